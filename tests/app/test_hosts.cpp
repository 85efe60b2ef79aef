// The test build's twin of src/main/hosts.cpp: the same functions, pointed at
// the loopback fakes of the running test through ZEMBRA_TEST_HOSTS.

#include "test_hosts.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <map>

#include "main/hosts.h"
#include "platform/fail_fast.h"

namespace zembra_test {

namespace {

// Only an origin: scheme http or https, a host, maybe a port, nothing after.
bool is_origin(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0' &&
                  g_uri_get_userinfo(uri) == nullptr && *g_uri_get_path(uri) == '\0' &&
                  g_uri_get_query(uri) == nullptr && g_uri_get_fragment(uri) == nullptr;
  g_uri_unref(uri);
  return ok;
}

const std::map<std::string, std::string>& hosts() {
  // Built once, on the first call, so the variable is read only then; changing it afterwards has
  // no effect for the rest of the process.
  static const std::map<std::string, std::string> table = [] {
    const char* text = g_getenv(kHostsVariable);
    if (text == nullptr)
      zplatform::fail_fast("Testhosts fehlen", std::string(kHostsVariable) + " ist nicht gesetzt");
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object, so it ends the process with the raw text.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) zplatform::fail_fast("Testhosts unlesbar", text);
    std::map<std::string, std::string> out;
    // Keys outside host_names() are ignored; each listed name must map to a string that passes
    // is_origin.
    for (const std::string& name : host_names()) {
      const auto it = json.find(name);
      if (it == json.end() || !it->is_string() || !is_origin(it->get<std::string>()))
        zplatform::fail_fast("Testhosts: kein Ursprung für " + name, text);
      out[name] = it->get<std::string>();
    }
    return out;
  }();
  return table;
}

}  // namespace

const std::vector<std::string>& page_host_names() {
  // This order is the order of the constants in hosts_script().
  static const std::vector<std::string> names = {"DBX_WEB", "DBX_API", "DBX_CONTENT", "DBX_DIRECT",
                                                 "PORTAL",  "NICE",    "FORMSUBMIT"};
  return names;
}

const std::vector<std::string>& host_names() {
  static const std::vector<std::string> names = [] {
    // The page names come first, then the names only the native side uses.
    std::vector<std::string> all = page_host_names();
    all.push_back("MAKER");
    all.push_back("RELEASES");
    return all;
  }();
  return names;
}

const std::string& test_host(const std::string& name) {
  const auto& table = hosts();
  const auto it = table.find(name);
  if (it == table.end()) zplatform::fail_fast("Testhosts: unbekannter Name", name);
  return it->second;
}

std::string hosts_script() {
  std::string script = "'use strict';\n// The loopback fakes of the running test.\n";
  for (const std::string& name : page_host_names())
    script += "const " + name + " = " + nlohmann::json(test_host(name)).dump() + ";\n";
  return script;
}

}  // namespace zembra_test

namespace zembra_app {

const std::string& portal_origin() { return zembra_test::test_host("PORTAL"); }

const std::string& dropbox_web_host() {
  static const std::string value = [] {
    GUri* uri = g_uri_parse(zembra_test::test_host("DBX_WEB").c_str(), G_URI_FLAGS_NONE, nullptr);
    std::string host = uri != nullptr ? g_uri_get_host(uri) : "";
    if (uri != nullptr) g_uri_unref(uri);
    return host;
  }();
  return value;
}

const std::string& maker_site() { return zembra_test::test_host("MAKER"); }

const std::string& tool_release_base() { return zembra_test::test_host("RELEASES"); }

}  // namespace zembra_app
