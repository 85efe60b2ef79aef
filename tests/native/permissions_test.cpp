/*
 * Checks the shipped permissions from build_context: which commands a page may call, which
 * addresses the opener's scope lets through, and the glob matching under both. Each test walks a
 * table of cases and prints the inputs of any case that fails.
 */
#include <gtest/gtest.h>

#include "main/app_config.h"
#include "shell/permissions.h"

TEST(Permissions, CommandsAreAllowedOnlyListedFromLocalPagesInMain) {
  const auto perms = zembra_app::build_context().permissions;
  const char* local = "zembra://localhost/zembra-delivery/index.html";
  struct Case {
    const char* command;
    const char* window;
    const char* page;
    const char* url;
    bool allowed;
  } cases[] = {
      {"plugin:opener|open_url", "main", local, "https://example.org/x", true},
      {"plugin:opener|open_url", "main", local, "http://example.org", true},
      {"plugin:opener|open_url", "main", local, "mailto:a@b.de", true},
      {"plugin:opener|open_url", "main", local, "tel:+49301234", true},
      {"plugin:opener|open_url", "main", local, "sms:+49301234?body=Hallo", true},
      {"plugin:opener|open_url", "main", local, "whatsapp://send?text=Hallo", true},
      {"plugin:opener|open_url", "main", local, "smb://127.0.0.1/share", false},
      {"plugin:opener|open_url", "main", local, "ssh://attacker@127.0.0.1/", false},
      {"plugin:opener|open_url", "main", local, "file:///etc/passwd", false},
      {"plugin:opener|open_url", "main", local, "javascript:alert(1)", false},
      {"plugin:opener|open_url", "main", local, "HTTPS://example.org", true},
      {"plugin:opener|open_url", "main", local, "SMB://127.0.0.1/share", false},
      {"plugin:opener|open_url", "main", local, "", false},
      {"plugin:opener|open_path", "main", local, "/tmp", false},
      {"plugin:opener|reveal_item_in_dir", "main", local, "", true},
      {"plugin:window|is_maximized", "main", local, "", true},
      {"plugin:window|set_size", "main", local, "", false},
      {"plugin:app|version", "main", local, "", true},
      {"plugin:app|version", "other", local, "", false},
      {"plugin:app|version", "main", "https://www.dropbox.com/oauth2/authorize", "", false},
      {"plugin:opener|open_url", "main", "https://www.dropbox.com/oauth2/authorize", "https://x.de", false},
      {"plugin:app|version", "main", "zembra://localhost.evil.com/x", "", false},
      {"plugin:app|version", "main", "http://localhost/x", "", false},
      {"plugin:app|version", "main", "zembra://localhost", "", true},
      {"vl_fetch", "main", local, "", false},
  };
  // Every input goes into the failure message, so a failing row can be found in the table.
  for (const Case& c : cases)
    EXPECT_EQ(zshell::command_allowed(perms, c.command, c.window, c.page, c.url), c.allowed)
        << c.command << " " << c.window << " " << c.page << " " << c.url;
}

// URLs define their scheme without regard to letter case; the rest of the
// address is compared as written.
TEST(Permissions, TheOpenersScopeTakesSchemesInAnyLetterCase) {
  // Copied from the shipped context, so these cases check the scope the program really uses.
  const auto scope = zembra_app::build_context().permissions.opener_scope;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:x@example.org", true},
      {"MAILTO:x@example.org", true},
      {"MailTo:x@example.org", true},
      {"HTTPS://example.org/", true},
      {"Http://example.org/", true},
      {"TEL:+4930123456", true},
      {"WhatsApp://send?text=Hallo", true},
      {"smb://127.0.0.1/share", false},
      {"SMB://127.0.0.1/share", false},
      {"Ssh://attacker@127.0.0.1/", false},
      {"FILE:///etc/passwd", false},
      {"JAVASCRIPT:alert(1)", false},
      {"MAILTO", false},
      {"", false},
  };
  // Only the scheme's letter case is ignored; "MAILTO" alone has no colon and fails like the empty
  // text.
  for (const Case& c : cases) EXPECT_EQ(zshell::opener_scope_allows(scope, c.url), c.allowed) << c.url;
}

TEST(Permissions, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"https://*", "https://", true},     {"https://*", "https:/", false},
               {"*", "", true},                     {"a*b*c", "aXbYc", true},
               {"a*b*c", "aXbY", false},            {"main", "main2", false},
               {"*.de", "x.de.com", false},         {"m*n", "main", true}};
  for (const Case& c : cases) EXPECT_EQ(zshell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}
