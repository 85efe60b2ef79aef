#pragma once
// The start of a window test of the program's real pages: the loopback fake
// services of tests/app as a child process, their origins handed to the test
// build in ZEMBRA_TEST_HOSTS, and the app built with the test build's hosts.

#include <glib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/app_config.h"
#include "shell/shell.h"

namespace wtest {

// The running fake services; they end with this record (closing their
// standard input ends them).
struct FakeServices {
  GPid pid = 0;
  int in_fd = -1;
  int out_fd = -1;
  nlohmann::json report;  // their ready line

  FakeServices() = default;
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;
  ~FakeServices();
};

// Starts the fake services with the seed set `seed` and waits (bounded) for
// their ready line; nullptr, with `error` said, when they did not start.
std::unique_ptr<FakeServices> start_fake_services(const std::string& seed, int timeout_ms, std::string* error);

// What a test of the real pages works with; run_page_tests() fills it
// before the tests run.
struct Pages {
  zshell::App* app = nullptr;
  zembra_app::AppContext ctx;
  const zshell::AssetTable* assets = nullptr;  // what the window serves
  nlohmann::json fake;                         // what the fake services reported when ready
};

struct PageTestRun {
  std::string seed;         // the fake services' seed set
  std::string data_prefix;  // names the run's throwaway data folder
  int ready_timeout_ms = 60000;
  std::function<void(const std::string&)> opener;  // hands addresses to the system; none when empty
};

// The whole main() of such a test: parses the test flags, starts the fakes,
// sets the hosts variable before anything asks for a host, builds the app
// into `pages`, runs the tests and stops the fakes again.
int run_page_tests(int argc, char** argv, const PageTestRun& run, Pages* pages);

}  // namespace wtest
