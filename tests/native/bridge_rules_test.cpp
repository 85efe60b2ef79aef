// The bridge's pure rules: the page's message, names, part files, base64,
// the scripts sent back to the page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/bridge_rules.h"
#include "platform/file_manager.h"

using nlohmann::json;
using namespace zembra_app::bridge;

namespace {

// Each case pairs a JSON text with the t, url and name that decode_message must return. A
// non-object, or a key whose value is not a string, gives an empty string. data stays empty in
// every case, even when the message carries a number under it. msg_str must agree with the decoded
// t for each case.
TEST(BridgeMessage, ReadsStringKeysAndTreatsEverythingElseAsEmpty) {
  struct Case {
    const char* message;
    const char* t;
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"null", "", "", ""},
      {"42", "", "", ""},
      {"[\"run\", \"setup\"]", "", "", ""},
      {"\"run\"", "", "", ""},
      {"{}", "", "", ""},
      {R"({"t": 5, "url": null, "name": ["a"]})", "", "", ""},
      {R"({"t": "Run"})", "Run", "", ""},
      {R"({"t": "save", "url": "https://x/y", "name": "a.mp4", "data": 1})", "save", "https://x/y", "a.mp4"},
  };
  for (const auto& c : cases) {
    // Every text here is valid JSON, so json::parse does not throw and only decode_message's
    // handling of value types is exercised.
    const BridgeMessage m = decode_message(json::parse(c.message));
    EXPECT_EQ(m.t, c.t) << c.message;
    EXPECT_EQ(m.url, c.url) << c.message;
    EXPECT_EQ(m.name, c.name) << c.message;
    EXPECT_EQ(m.data, "") << c.message;
    EXPECT_EQ(msg_str(json::parse(c.message), "t"), c.t) << c.message;
  }
}

TEST(BridgeMessage, ArgsKeepTheStringElementsInOrder) {
  struct Case {
    const char* message;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"({"t": "run"})", {}},
      {R"({"t": "run", "args": "get"})", {}},
      {R"({"t": "run", "args": {"0": "get"}})", {}},
      {R"({"t": "run", "args": ["get", 7, "https://v/1", null, {"a": 1}, "mp3", ["x"], true]})",
       {"get", "https://v/1", "mp3"}},
      {R"(["get", "a", "b"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(json::parse(c.message)).args, c.args) << c.message;
}

// The first argument is matched case-sensitively. "setup" gives Setup whatever follows it. "get"
// needs both a link and a mode after it and ignores anything beyond them. Any other word,
// including "Setup" and "GET", gives None with an empty link and mode.
TEST(BridgeMessage, RunStartsSetupOrACompleteGetOnly) {
  struct Case {
    std::vector<std::string> args;
    RunKind kind;
    const char* link;
    const char* mode;
  };
  const Case cases[] = {
      {{}, RunKind::None, "", ""},
      {{"setup"}, RunKind::Setup, "", ""},
      {{"setup", "get", "x"}, RunKind::Setup, "", ""},
      {{"Setup"}, RunKind::None, "", ""},
      {{"get"}, RunKind::None, "", ""},
      {{"get", "https://v/1"}, RunKind::None, "", ""},
      {{"get", "https://v/1", "mp4"}, RunKind::Get, "https://v/1", "mp4"},
      {{"get", "https://v/1", "mp3", "extra"}, RunKind::Get, "https://v/1", "mp3"},
      {{"GET", "a", "b"}, RunKind::None, "", ""},
      {{"other", "a", "b"}, RunKind::None, "", ""},
  };
  for (const auto& c : cases) {
    const RunRequest r = run_request(c.args);
    EXPECT_EQ(r.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.link, c.link);
    EXPECT_EQ(r.mode, c.mode);
  }
  // Non-strings are skipped before the rule applies: "get", 7, two strings.
  const auto m = decode_message(json::parse(R"({"t":"run","args":["get",7,"L","M"]})"));
  const RunRequest r = run_request(m.args);
  EXPECT_EQ(r.kind, RunKind::Get);
  EXPECT_EQ(r.link, "L");
  EXPECT_EQ(r.mode, "M");
}

TEST(BridgeRules, OnlyHttpAndHttpsAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/", true}, {"http://example.org/", true}, {"http://", true},
      {"HTTPS://example.org/", false}, {"Http://example.org/", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false}, {"mailto:a@b", false}, {"", false}, {" https://x", false},
      {"https:/x", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_web_address(url), ok) << url;
}

// A name passes only when it is non-empty, is not "." or "..", and contains no '/' and no zero
// byte. Dots elsewhere, non-ASCII letters and a ".part" ending are all allowed.
TEST(BridgeRules, ANameMustBeOnePlainFileName) {
  const std::pair<std::string, bool> cases[] = {
      {"clip.mp4", true}, {"Größe – Teil 1.mp3", true}, {".hidden", true}, {"a..b", true}, {"x.part", true},
      {"back\\slash", true},  // an ordinary character in a file name here
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/etc/passwd", false}, {"../x", false},
      {"x/", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_plain_file_name(name), ok) << name;
}

// An empty text decodes to zero bytes, not to a failure. Input must come in groups of four
// standard symbols, with '=' only at the very end. For example, "aGl=" fails because 'l' leaves
// nonzero bits below the two decoded bytes, and "aB==" fails because 'B' leaves nonzero bits below
// the one decoded byte.
TEST(BridgeRules, Base64IsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"aGVsbG8=", std::string("hello")},
      {"aGk=", std::string("hi")},
      {"aA==", std::string("h")},
      {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"aGVsbG8", std::nullopt},                  // padding missing
      {"aGVsbG8==", std::nullopt},                // too much padding
      {"aA=", std::nullopt},
      {"a===", std::nullopt},                     // padding after one symbol
      {"aG=k", std::nullopt},                     // padding inside a group
      {"aA==aGk=", std::nullopt},                 // padding before the end
      {"aGl=", std::nullopt},                     // unused bits not zero
      {"aB==", std::nullopt},
      {"-_-_", std::nullopt},                     // URL-safe alphabet
      {"aGVs\nbG8=", std::nullopt},               // line break
      {"aGVs bG8=", std::nullopt},
      {"data:text/plain;base64,aGk=", std::nullopt},
      {std::string("aG\0=", 4), std::nullopt},
  };
  // Comparing two std::optional values treats nullopt as equal to nullopt and otherwise compares
  // the contents, so one EXPECT_EQ covers both success and failure.
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
}

// The line gains a trailing newline inside the JSON string. Quotes, backslashes and tabs are
// escaped, while "</script>" is left as it is. The && guard calls window.zembraTask only when the
// page defines it.
TEST(BridgeRules, TaskLineScriptCarriesTheLineAsAJsonString) {
  EXPECT_EQ(task_line_script("STAT Lädt \"x\" \\ y"),
            "window.zembraTask&&window.zembraTask(\"STAT Lädt \\\"x\\\" \\\\ y\\n\")");
  EXPECT_EQ(task_line_script("a\tb</script>"), "window.zembraTask&&window.zembraTask(\"a\\tb</script>\\n\")");
  // Tool output that is not UTF-8 is replaced, never thrown on.
  std::string script;
  EXPECT_NO_THROW(script = task_line_script("bad \xff\xfe end"));
  // Each of the bytes 0xFF and 0xFE becomes U+FFFD, encoded as EF BF BD, instead of making the
  // JSON encoder throw.
  EXPECT_EQ(script, "window.zembraTask&&window.zembraTask(\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\\n\")");
}

// "ok" is written before "path", and the quote and backslash in the path are escaped. The last
// check passes a lone 0xC3 lead byte, an incomplete UTF-8 sequence, and expects no exception.
TEST(BridgeRules, SaveReportScriptHasOkThenPath) {
  EXPECT_EQ(save_report_script(true, "/home/u/Videos/Zembra Delivery/a\"b\\c.mp4"),
            R"(window.zembraSaved&&window.zembraSaved({"ok":true,"path":"/home/u/Videos/Zembra Delivery/a\"b\\c.mp4"}))");
  EXPECT_EQ(save_report_script(false, ""), R"(window.zembraSaved&&window.zembraSaved({"ok":false,"path":""}))");
  EXPECT_NO_THROW((void)save_report_script(false, "/v/\xc3"));
}

// An empty HOME counts as unset. The user database's value is used only in that case, and when it
// is also empty or null there is no home at all.
TEST(BridgeFolders, HomeComesFromTheEnvironmentElseTheUserDatabase) {
  EXPECT_EQ(choose_home("/home/a", "/home/db"), std::optional<std::string>("/home/a"));
  EXPECT_EQ(choose_home("", "/home/db"), std::optional<std::string>("/home/db"));
  EXPECT_EQ(choose_home(nullptr, "/home/db"), std::optional<std::string>("/home/db"));
  EXPECT_EQ(choose_home(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(choose_home("", ""), std::nullopt);
}

// The given last component is appended to the videos folder when that folder is non-empty, and
// otherwise to home plus "/Videos". A trailing slash on either input does not double the slash, so
// a home of "/" gives "/Videos/…".
TEST(BridgeFolders, OutputFolderIsTheVideosFolderElseHomeVideos) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/home/u/Filme", "/home/u", "/home/u/Filme/Zembra Delivery"},
      {"", "/home/u", "/home/u/Videos/Zembra Delivery"},
      {"", "/home/u/", "/home/u/Videos/Zembra Delivery"},
      {"", "/", "/Videos/Zembra Delivery"},
      {"/media/v/", "", "/media/v/Zembra Delivery"},
  };
  for (const auto& [videos, home, out] : cases) EXPECT_EQ(output_folder_from(videos, home, "Zembra Delivery"), out);
}

// The folder opened is the file's parent. A file directly under "/" gives "/", and an empty path
// falls back to the given home.
TEST(BridgeReveal, FallbackOpensTheParentFolder) {
  EXPECT_EQ(zplatform::file_manager_fallback_folder("/home/u/Videos/a.mp4", "/home/u"), "/home/u/Videos");
  EXPECT_EQ(zplatform::file_manager_fallback_folder("/a.mp4", "/home/u"), "/");
  EXPECT_EQ(zplatform::file_manager_fallback_folder("", "/home/u"), "/home/u");
}

}  // namespace
