#include <gtest/gtest.h>

#include <optional>

#include "main/app_config.h"
#include "main/hosts.h"
#include "main/navigation_policy.h"
#include "platform/open_external.h"
#include "shell/permissions.h"

using zembra_app::NavigationVerdict;

namespace {

zshell::NavigationTarget parsed(const std::string& address) {
  auto t = zshell::parse_navigation_target(address);
  EXPECT_TRUE(t.has_value()) << address;
  return t.value_or(zshell::NavigationTarget{});
}

const std::string portal(zembra_app::portal_origin());

// The program's one list of what the system may be handed: the opener
// command's scope.
const std::vector<std::string>& scope() {
  static const std::vector<std::string> shipped = zembra_app::build_context().permissions.opener_scope;
  return shipped;
}

NavigationVerdict decide(const zshell::NavigationTarget& t) { return zembra_app::decide_navigation(t, scope()); }

}  // namespace

TEST(NavigationPolicy, DecidesInTheOrderOfTheRules) {
  const auto allow = NavigationVerdict::allow;
  const auto outside = NavigationVerdict::open_outside;
  const auto back = NavigationVerdict::sign_in_return;
  const auto refused = NavigationVerdict::refuse;
  struct Case {
    std::string address;
    NavigationVerdict verdict;
  } cases[] = {
      // The webview's own documents and our origin stay.
      {"about:blank", allow},
      {"data:text/html,<p>x</p>", allow},
      {"blob:zembra://localhost/1234-5678", allow},
      {"zembra://localhost/zembra-delivery/index.html", allow},
      {"zembra://localhost/", allow},
      {"asset://localhost/x.png", allow},
      {"http://localhost:5173/dev", allow},
      {"https://app.localhost/x", allow},
      {"http://localhost/", allow},
      // Hosts compare as text: these are outside.
      {"https://127.0.0.1/x", outside},
      {"http://127.0.0.1:8080/", outside},
      {"https://localhost.example/x", outside},
      {"https://localhostx/", outside},
      {"https://.localhost/", allow},  // ".localhost" itself is 10 bytes and counts
      // Dropbox's sign-in stays in the window only under "/oauth2/".
      {"https://dropbox.com/oauth2/authorize?client_id=k", allow},
      {"https://www.dropbox.com/oauth2/authorize?client_id=k", allow},
      {"http://www.dropbox.com/oauth2/authorize", allow},
      {"https://www.dropbox.com/oauth2", outside},
      {"https://www.dropbox.com/login", outside},
      {"https://api.dropbox.com/oauth2/authorize", outside},
      {"https://www.dropbox.com.evil.de/oauth2/authorize", outside},
      // The sign-in return.
      {portal + "/zembra-delivery/index.html?code=ABC&state=x", back},
      {portal + "/zembra-delivery/index.html?error=access_denied&state=x", back},
      {portal + "/zembra-delivery/index.html?xcode=1", back},
      {portal + "/zembra-delivery/kunde.html?code=1", back},
      {portal + "/zembra-delivery/?code=1", back},
      {portal + "/zembra-delivery/index.html#code=1", outside},
      {portal + "/zembra-delivery/index.html?state=x#code=1", outside},
      {portal + "/zembra-delivery/index.html?state=x", outside},
      {portal + "/zembra-delivery/index.html", outside},
      {portal + "/ZEMBRA-DELIVERY/index.html?code=1", outside},
      {"http://" + portal.substr(8) + "/zembra-delivery/index.html?code=1", outside},
      {portal + "/other/index.html?code=1", outside},
      // A "%" that starts no escape is kept by the webview, so such addresses
      // load and are judged like any other.
      {"https://example.org/%zz", outside},
      {"https://example.org/?q=100%", outside},
      {"https://example.org/a%", outside},
      {portal + "/zembra-delivery/index.html?code=A%&state=x", back},
      {portal + "/zembra-delivery/index.html?state=100%&code=1", back},
      {"https://www.dropbox.com/oauth2/authorize?redirect_uri=%zz", allow},
      // The last "@" ends the user part, as in the webview.
      {"https://www.dropbox.com@evil.de/oauth2/authorize", outside},
      {"https://a@www.dropbox.com@evil.de/oauth2/authorize", outside},
      {"https://user@www.dropbox.com/oauth2/authorize", allow},
      // The webview shows no mail or phone addresses: the system gets them.
      {"mailto:info@example.org", outside},
      {"mailto:?subject=Eure%20Lieferung&body=100%", outside},
      {"MAILTO:info@example.org", outside},
      {"tel:+4930123456", outside},
      // Text messages and WhatsApp go there too.
      {"sms:+4930123456?body=Hallo", outside},
      {"whatsapp://send?text=Eure%20Lieferung", outside},
      // Every other scheme the window cannot show is refused in place: the
      // system's handlers for them (file sharing, remote shells, other
      // programs) are not ours to start.
      {"smb://127.0.0.1/share", refused},
      {"ssh://attacker@127.0.0.1/", refused},
      {"ftp://example.org/file", refused},
      {"webcal://example.org/cal.ics", refused},
      {"steam://run/1", refused},
      {"javascript:alert(1)", refused},
      {"x-scheme-handler:anything", refused},
      // Files it shows itself.
      {"file:///home/user/x.mp4", allow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(parsed(c.address)), c.verdict) << c.address;
    // What the policy hands to the system, the opener command may open too;
    // what it refuses for its scheme, the command refuses as well.
    const std::string handed = zembra_app::address_for_opener(parsed(c.address));
    if (c.verdict == outside) EXPECT_TRUE(zshell::opener_scope_allows(scope(), handed)) << c.address;
    if (c.verdict == refused) EXPECT_FALSE(zshell::opener_scope_allows(scope(), handed)) << c.address;
  }
}

// A server's redirect may lead the window only to our origin and to web
// addresses, which are judged as ever; the documents the webview makes of
// other addresses are for a page's own frames and media, never the goal of
// a redirect.
TEST(NavigationPolicy, RedirectsLeadOnlyToOurOriginAndWebAddresses) {
  const auto allow = NavigationVerdict::allow;
  const auto outside = NavigationVerdict::open_outside;
  const auto refused = NavigationVerdict::refuse;
  struct Case {
    std::string address;
    NavigationVerdict redirected, asked;
  } cases[] = {
      {"data:text/html,<title>fremd</title>", refused, allow},
      {"data:text/html;base64,PHRpdGxlPmZyZW1kPC90aXRsZT4=", refused, allow},
      {"blob:http://127.0.0.1:8080/5f0c5d1e-1c1a-4a57-9a3e-3f1a2b3c4d5e", refused, allow},
      {"file:///etc/hostname", refused, allow},
      {"about:blank", refused, allow},
      {"zembra://localhost/zembra-delivery/index.html", allow, allow},
      {"https://www.dropbox.com/oauth2/authorize?client_id=k", allow, allow},
      {"http://localhost:5173/dev", allow, allow},
      {"https://example.org/x", outside, outside},
      {portal + "/zembra-delivery/index.html?code=ABC&state=x", NavigationVerdict::sign_in_return,
       NavigationVerdict::sign_in_return},
  };
  for (const Case& c : cases) {
    zshell::NavigationTarget t = parsed(c.address);
    EXPECT_EQ(decide(t), c.asked) << c.address;
    t.redirect = true;
    EXPECT_EQ(decide(t), c.redirected) << c.address << " (redirect)";
  }
}

// The system takes an argument of a program only up to a length; an address
// above the bound could never reach the opener and is refused in place.
TEST(NavigationPolicy, AddressesTooLongForTheOpenerAreRefused) {
  const std::string mail = "mailto:x@example.org?body=";
  const std::size_t bound = zplatform::kMaxOpenedAddressBytes;
  struct Case {
    std::string address;
    NavigationVerdict verdict;
  } cases[] = {
      {mail + std::string(8000, 'a'), NavigationVerdict::open_outside},
      {mail + std::string(bound - mail.size(), 'a'), NavigationVerdict::open_outside},
      {mail + std::string(bound - mail.size() + 1, 'a'), NavigationVerdict::refuse},
      {mail + std::string(5 * 1024 * 1024, 'a'), NavigationVerdict::refuse},
      {"https://example.org/?q=" + std::string(5 * 1024 * 1024, 'a'), NavigationVerdict::refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(decide(parsed(c.address)), c.verdict) << c.address.size();
}

TEST(NavigationPolicy, AddressesThatDoNotParseAreRefused) {
  const std::string unparsable[] = {
      "https://example.org:port/x",
      "https://[::1/x",
      "https://[zz]/x",
      portal + ":x/zembra-delivery/index.html?code=1",
      "https://www.dropbox.com:99999999999/oauth2/authorize",
      "not an address",
      "",
  };
  for (const std::string& address : unparsable) {
    const zshell::NavigationTarget t = zshell::navigation_target_of(address);
    EXPECT_FALSE(t.parsed) << address;
    EXPECT_EQ(t.text, address);
    EXPECT_EQ(decide(t), NavigationVerdict::refuse) << address;
    // A refusal touches nothing else, so it needs no window.
    EXPECT_FALSE(zembra_app::filter_navigation(nullptr, t)) << address;
  }
}

TEST(NavigationPolicy, LetterCaseOfSchemeAndHostIsNormalisedBeforeDeciding) {
  EXPECT_EQ(decide(parsed("HTTPS://WWW.DROPBOX.COM/oauth2/authorize")), NavigationVerdict::allow);
  EXPECT_EQ(decide(parsed("https://WWW.DROPBOX.COM/OAUTH2/authorize")),
            NavigationVerdict::open_outside);
}

TEST(NavigationPolicy, ReturnTargetKeepsTheQueryAsWrittenAndDropsTheFragment) {
  struct Case {
    std::string address;
    std::string target;
  } cases[] = {
      {portal + "/zembra-delivery/index.html?code=ABC&state=x",
       "zembra://localhost/zembra-delivery/index.html?code=ABC&state=x"},
      {portal + "/zembra-delivery/kunde.html?code=1", "zembra://localhost/zembra-delivery/index.html?code=1"},
      {portal + "/zembra-delivery/index.html?error=access_denied&error_description=Nutzer%20lehnte%20ab#x",
       "zembra://localhost/zembra-delivery/index.html?error=access_denied&error_description=Nutzer%20lehnte%20ab"},
      {portal + "/zembra-delivery/index.html?code=A%&state=100%",
       "zembra://localhost/zembra-delivery/index.html?code=A%&state=100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(zembra_app::sign_in_return_target(parsed(c.address)), c.target);
}

TEST(NavigationTarget, PartsOfTheAddress) {
  auto t = parsed("https://www.dropbox.com/oauth2/authorize?a=%20b#frag");
  EXPECT_EQ(t.scheme, "https");
  EXPECT_EQ(t.host.value_or(""), "www.dropbox.com");
  EXPECT_EQ(t.path, "/oauth2/authorize");
  EXPECT_EQ(t.query.value_or(""), "a=%20b");
  auto blank = parsed("about:blank");
  EXPECT_FALSE(blank.host.has_value());
  EXPECT_FALSE(blank.query.has_value());
  auto empty_query = parsed("https://x.de/p?");
  ASSERT_TRUE(empty_query.query.has_value());
  EXPECT_EQ(*empty_query.query, "");
  EXPECT_FALSE(zshell::parse_navigation_target("not an address").has_value());
  EXPECT_TRUE(parsed("about:blank").parsed);
}

TEST(NavigationTarget, OnlyOurPagesTheWebAndTheBlankPageAreWindowDocuments) {
  struct Case {
    std::string address;
    bool window_document;
  } cases[] = {
      {"zembra://localhost/zembra-delivery/index.html", true},
      {"https://www.dropbox.com/oauth2/authorize", true},
      {"http://127.0.0.1:8080/oauth2/authorize", true},
      {"about:blank", true},
      {"ZEMBRA://localhost/", true},
      {"blob:http://127.0.0.1:8080/5f0c5d1e-1c1a-4a57-9a3e-3f1a2b3c4d5e", false},
      {"blob:zembra://localhost/5f0c5d1e-1c1a-4a57-9a3e-3f1a2b3c4d5e", false},
      {"data:text/html,<title>fremd</title>", false},
      {"file:///etc/hostname", false},
      {"asset://localhost/x.png", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zshell::may_be_window_document(parsed(c.address).scheme), c.window_document) << c.address;
}

TEST(NavigationTarget, StrayPercentSignsAreKeptAsWritten) {
  struct Case {
    std::string address, host, path;
    std::optional<std::string> query;
  } cases[] = {
      {"https://host/%zz", "host", "/%zz", std::nullopt},
      {"https://host/?q=100%", "host", "/", "q=100%"},
      {"https://host/a%2Fb%?x=%2F%", "host", "/a%2Fb%", "x=%2F%"},
      {"https://u@v@host/p", "host", "/p", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = parsed(c.address);
    EXPECT_EQ(t.host.value_or(""), c.host) << c.address;
    EXPECT_EQ(t.path, c.path) << c.address;
    EXPECT_EQ(t.query, c.query) << c.address;
    EXPECT_EQ(t.text, c.address);
  }
}
