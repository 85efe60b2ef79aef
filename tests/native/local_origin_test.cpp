#include <gtest/gtest.h>

#include "shell/local_origin.h"

extern const zshell::AssetTable zembra_test_assets;

TEST(LocalOrigin, AnswersEachPathFromTheRightEntry) {
  struct Case {
    const char* address;
    const char* served;
  } cases[] = {
      {"zembra://localhost/", "/index.html"},
      {"zembra://localhost", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"zembra://localhost/index.html", "/index.html"},
      {"zembra://localhost/zembra-delivery/index.html?code=ABC&state=x", "/zembra-delivery/index.html"},
      {"zembra://localhost/zembra-delivery/index.html#frag", "/zembra-delivery/index.html"},
      {"zembra://localhost/zembra-delivery/", "/zembra-delivery/index.html"},
      {"zembra://localhost/zembra-delivery", "/zembra-delivery/index.html"},
      {"zembra://localhost/zembra-delivery/kunde", "/zembra-delivery/kunde.html"},
      {"zembra://localhost/zembra-delivery/kunde?d=xyz", "/zembra-delivery/kunde.html"},
      {"zembra://localhost/ZEMBRA-DELIVERY/INDEX.HTML", "/index.html"},
      {"zembra://localhost/a%20b.txt", "/a b.txt"},
      {"zembra://localhost/a b.txt", "/a b.txt"},
      {"zembra://localhost/%7A%65mbra-delivery/kunde.html", "/zembra-delivery/kunde.html"},
      {"zembra://localhost/dir/", "/dir/index.html"},
      {"zembra://localhost/dir", "/dir/index.html"},
      {"zembra://localhost/dir//", "/index.html"},
      {"zembra://localhost/nothing/here", "/index.html"},
      {"zembra://localhost/../index.html", "/index.html"},
      {"zembra://localhost/%zz", "/index.html"},
  };
  for (const Case& c : cases) {
    auto answer = zshell::answer_local_request(zembra_test_assets, c.address);
    ASSERT_TRUE(answer.has_value()) << c.address;
    EXPECT_EQ(answer->key, c.served) << c.address;
  }
}

TEST(LocalOrigin, ServesBytesUnchangedWithTypeByExtension) {
  auto page = zshell::answer_local_request(zembra_test_assets, "zembra://localhost/zembra-delivery/kunde.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<!doctype html><meta charset=\"utf-8\"><title>kunde</title>\n");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");

  struct Case {
    const char* key;
    const char* type;
  } types[] = {{"/a/b.js", "text/javascript; charset=utf-8"},
               {"/x.webmanifest", "application/manifest+json"},
               {"/x.png", "image/png"},
               {"/x.jpg", "image/jpeg"},
               {"/x.mp3", "audio/mpeg"},
               {"/x.woff", "font/woff"},
               {"/x.tar.unknown", "application/octet-stream"},
               {"/noext", "application/octet-stream"},
               {"/dir.d/noext", "application/octet-stream"}};
  for (const Case& c : types) EXPECT_EQ(zshell::content_type_for(c.key), c.type) << c.key;
}

TEST(LocalOrigin, PercentDecodingAndPathSplitting) {
  struct Case {
    const char* in;
    const char* out;
  } decode[] = {{"a%20b", "a b"}, {"%C3%A4", "\xC3\xA4"}, {"100%", "100%"}, {"%4", "%4"},
                {"%g1", "%g1"},   {"%2F", "/"},             {"%%41", "%A"}};
  for (const Case& c : decode) EXPECT_EQ(zshell::percent_decode(c.in), c.out) << c.in;

  struct Split {
    const char* address;
    const char* path;
  } splits[] = {{"zembra://localhost/a/b?x=1#y", "/a/b"},
                {"zembra://localhost?x", ""},
                {"/a?b/c", "/a"},
                {"/a#b?c", "/a"},
                {"http://h:8/p", "/p"}};
  for (const Split& s : splits) EXPECT_EQ(zshell::request_path(s.address), s.path) << s.address;
}
