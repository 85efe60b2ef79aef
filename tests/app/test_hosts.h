#pragma once
// The test build's outside hosts. A test that starts the loopback fakes puts
// their origins into the environment variable ZEMBRA_TEST_HOSTS (a JSON
// object, name → origin) before anything asks for a host; the test build's
// twin of src/main/hosts.cpp and its hosts file for the pages both read it
// from there. The shipped build links neither and reads no setting.

#include <string>
#include <vector>

#include "shell/asset_table.h"

namespace zembra_test {

inline constexpr const char* kHostsVariable = "ZEMBRA_TEST_HOSTS";

// Every name the variable must hold: the pages' hosts (in the order of their
// hosts file) and the native side's MAKER and RELEASES.
const std::vector<std::string>& page_host_names();
const std::vector<std::string>& host_names();

// The origin the variable gives for `name`. Ends the process with a clear
// message when the variable is missing or does not name every host.
const std::string& test_host(const std::string& name);

// The pages' hosts file with the test's origins.
std::string hosts_script();

// The frontend table `real` as the test build serves it: the pages' hosts
// file made from the variable, every other entry exactly as in `real`.
// Built once, on the first call; lives until the process ends.
const zshell::AssetTable& assets_with_test_hosts(const zshell::AssetTable& real);

// The key under which the pages load their hosts file.
inline constexpr const char* kHostsFileKey = "/zembra-delivery/hosts.js";

}  // namespace zembra_test
