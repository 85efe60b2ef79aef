/*
 * Checks how the local origin maps an address to an entry of an asset table built into the test.
 * It covers splitting the path from scheme, host, query and fragment, percent decoding, and
 * falling back through candidate keys to the start page. It also checks choosing a content type by
 * extension. Each case goes through answer_local_request or one of the helpers it uses, and a
 * failure names its address. The traversal tests load a real file beside the asset folder and show
 * that no plain or escaped climb returns its bytes.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/local_origin.h"

// Declared extern, so its entries come from another translation unit of the test build; every key
// expected below must exist in it.
extern const zshell::AssetTable zembra_test_assets;

TEST(LocalOrigin, AnswersEachPathFromTheRightEntry) {
  // Each address pairs with the key it must be served from. A folder name gains "/index.html" and
  // "kunde" gains ".html". Anything without a match ends at the start page: a differently cased
  // name, an empty last segment as in "/dir//", or an unknown path.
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
  // The bytes must equal the entry exactly, trailing newline included.
  EXPECT_EQ(page->bytes, "<!doctype html><meta charset=\"utf-8\"><title>kunde</title>\n");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");

  // The type follows the last extension only: "/x.tar.unknown" is unknown, and the dot in
  // "/dir.d/noext" belongs to a folder, so it does not count.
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

// Malformed escapes are copied as written: a trailing "%", a "%" with one digit, or a non-hex
// digit. "%%41" keeps the first "%" and decodes "%41" to "A". "%2F" becomes "/", so traversal is
// tested separately below.
TEST(LocalOrigin, PercentDecodingAndPathSplitting) {
  struct Case {
    const char* in;
    const char* out;
  } decode[] = {{"a%20b", "a b"}, {"%C3%A4", "\xC3\xA4"}, {"100%", "100%"}, {"%4", "%4"},
                {"%g1", "%g1"},   {"%2F", "/"},             {"%%41", "%A"}};
  for (const Case& c : decode) EXPECT_EQ(zshell::percent_decode(c.in), c.out) << c.in;

  // The scheme, host and port are dropped, and the path is cut at whichever of "?" or "#" comes
  // first. So "/a?b/c" and "/a#b?c" both give "/a", and an address without a path gives "".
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

// The local origin answers from the table alone. A path that climbs out of
// the folder the table was made from (written plainly, escaped, or with
// backslashes) must never reach a file next to it on disk; it gets the start
// page, which every path without an entry gets.
TEST(LocalOrigin, TraversalNeverReachesAFileOutsideTheTable) {
  // A file known to sit one level above the asset folder; its bytes must never come back as an
  // answer.
  const std::string outside = ZEMBRA_TEST_WWW_DIR "/../local_origin_test.cpp";
  gchar* text = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents(outside.c_str(), &text, &size, nullptr)) << outside;
  const std::string on_disk(text, size);
  g_free(text);
  // The start page read straight from the table, the answer every attempt must equal.
  const auto start_page = zshell::asset_bytes(zembra_test_assets, "/index.html");
  ASSERT_TRUE(start_page.has_value());

  const char* attempts[] = {
      "zembra://localhost/../local_origin_test.cpp",
      "zembra://localhost/%2e%2e/local_origin_test.cpp",
      "zembra://localhost/%2E%2E%2Flocal_origin_test.cpp",
      "zembra://localhost/..%2flocal_origin_test.cpp",
      "zembra://localhost/dir/../../local_origin_test.cpp",
      "zembra://localhost/dir/%2e%2e/%2e%2e/local_origin_test.cpp",
      "zembra://localhost/..\\local_origin_test.cpp",
      "zembra://localhost/....//local_origin_test.cpp",
      "zembra://localhost/../../../../../../../../../../etc/passwd",
      "zembra://localhost/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "zembra://localhost/../index.html",
      "zembra://localhost/../zembra-delivery/index.html",
  };
  for (const char* address : attempts) {
    auto answer = zshell::answer_local_request(zembra_test_assets, address);
    ASSERT_TRUE(answer.has_value()) << address;
    EXPECT_EQ(answer->key, "/index.html") << address;
    EXPECT_EQ(answer->bytes, *start_page) << address;
    EXPECT_NE(answer->bytes, on_disk) << address;
    // Catches a system password file reached through the deep climbs.
    EXPECT_EQ(answer->bytes.find("root:"), std::string::npos) << address;
    // No candidate key climbs: each is looked up in the table as one name.
    for (const std::string& key : zshell::candidate_keys(zshell::request_path(address)))
      EXPECT_EQ(zshell::find_asset(zembra_test_assets, key) != nullptr, key == "/index.html") << address << " " << key;
  }
}

// A "%" that starts no escape is part of the name: it is neither dropped
// nor read as some other byte, so such a path can match no other entry.
TEST(LocalOrigin, StrayPercentSignsStayPartOfTheName) {
  // Each path's first candidate is its decoded self, the second adds ".html", and the fourth is
  // the start page. None of these exists, so the answer falls back.
  struct Case {
    const char* path;
    const char* first_key;
  } cases[] = {{"/%zz", "/%zz"},
               {"/a%20b.txt%", "/a b.txt%"},
               {"/zembra-delivery/kunde%", "/zembra-delivery/kunde%"},
               {"/%7A%", "/z%"},
               {"/%", "/%"}};
  for (const Case& c : cases) {
    const auto keys = zshell::candidate_keys(c.path);
    EXPECT_EQ(keys[0], c.first_key) << c.path;
    EXPECT_EQ(keys[1], std::string(c.first_key) + ".html") << c.path;
    EXPECT_EQ(keys[3], "/index.html") << c.path;
    auto answer = zshell::answer_local_request(zembra_test_assets, std::string("zembra://localhost") + c.path);
    ASSERT_TRUE(answer.has_value()) << c.path;
    EXPECT_EQ(answer->key, "/index.html") << c.path;
  }
  // An escape next to a stray "%" is still decoded.
  auto spaced = zshell::answer_local_request(zembra_test_assets, "zembra://localhost/a%20b.txt");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->key, "/a b.txt");
}
