#include "real_pages_main.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "test_hosts.h"
#include "until.h"
#include "window_test_support.h"

namespace wtest {


FakeServices::~FakeServices() {
  if (in_fd >= 0) close(in_fd);
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (out_fd >= 0) close(out_fd);
}

std::unique_ptr<FakeServices> start_fake_services(const std::string& seed, int timeout_ms, std::string* error) {
  gchar* argv[] = {const_cast<gchar*>("node"), const_cast<gchar*>(ZEMBRA_SOURCE_DIR "/tests/app/fake-services.mjs"),
                   const_cast<gchar*>(seed.c_str()), nullptr};
  auto fakes = std::make_unique<FakeServices>();
  GError* spawn_error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, nullptr, nullptr, &fakes->pid, &fakes->in_fd,
                                &fakes->out_fd, nullptr, &spawn_error)) {
    *error = std::string("cannot start the fake services: ") + spawn_error->message;
    g_error_free(spawn_error);
    return nullptr;
  }
  const std::optional<std::string> line = ttest::read_line(fakes->out_fd, timeout_ms);
  fakes->report = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (!fakes->report.is_object() || !fakes->report.value("ready", false) || !fakes->report.contains("hosts")) {
    *error = "the fake services did not start: " + (line ? *line : std::string("(no answer in time)"));
    return nullptr;
  }
  return fakes;
}

namespace {

// A folder of this run only, removed with everything in it at the end.
struct DataFolder {
  gchar* path = nullptr;
  ~DataFolder() {
    if (path == nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    g_free(path);
  }
};

}  // namespace

int run_page_tests(int argc, char** argv, const PageTestRun& run, Pages* pages) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does so before running them) needs no services.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Every run has its own fake Dropbox, so it must not meet the tokens that an
  // earlier run's pages kept in web storage: a fresh data folder each time.
  DataFolder data;
  data.path = g_dir_make_tmp((run.data_prefix + "-XXXXXX").c_str(), nullptr);
  if (data.path == nullptr) {
    std::fprintf(stderr, "no temporary folder for the window's data\n");
    return 1;
  }
  std::string error;
  std::unique_ptr<FakeServices> fakes = start_fake_services(run.seed, run.ready_timeout_ms, &error);
  if (!fakes) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  pages->fake = fakes->report;
  // Before anything asks for a host: the test build reads them from here.
  g_setenv(zembra_test::kHostsVariable, pages->fake["hosts"].dump().c_str(), TRUE);

  pages->ctx = zembra_app::build_context();
  pages->assets = &zembra_test::assets_with_test_hosts(*pages->ctx.assets);
  zshell::AppSettings s;
  s.assets = pages->assets;
  s.permissions = pages->ctx.permissions;
  s.data_dir = std::string(data.path) + "/data";
  s.cache_dir = std::string(data.path) + "/cache";
  s.opener = [opener = run.opener](const std::string& url) {
    if (opener) opener(url);
    return zplatform::Status{};
  };
  pages->app = wtest::start_app(s);
  if (pages->app == nullptr) return 1;
  return RUN_ALL_TESTS();
}

}  // namespace wtest
