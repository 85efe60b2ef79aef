// A 64 MiB portal reply through vl_fetch against plain curl writing the same
// reply to /dev/null: wall time and peak memory, printed as ratios.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <string>

#include "loopback_http.h"
#include "main/vl_fetch.h"
#include "proc_status.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident memory is reset so each run measures only itself.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = 0;
  double peak_mib = 0;  // above the resident memory before the run
  bool ok = false;
};

Run run_vl_fetch(const std::string& origin) {
  Run run;
  const long before = proc_status_kib("VmRSS:");
  reset_peak();
  const auto start = Clock::now();
  auto reply = zembra_app::vl_fetch_blocking({{"url", origin + "/api/big"}, {"method", "GET"}}, origin);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_mib = static_cast<double>(proc_status_kib("VmHWM:") - before) / 1024.0;
  run.ok = reply.ok();
  if (!reply) std::fprintf(stderr, "vl_fetch failed: %s\n", reply.error().c_str());
  return run;
}

// curl's peak comes from /usr/bin/time: the rusage of a child spawned from
// this process would count this process's memory as well.
Run run_curl(const std::string& origin) {
  Run run;
  const std::string url = origin + "/api/big";
  char report[] = "/tmp/vl-fetch-bench-XXXXXX";
  const int report_fd = mkstemp(report);
  if (report_fd < 0) return run;
  close(report_fd);
  char* argv[] = {const_cast<char*>("/usr/bin/time"), const_cast<char*>("-f"), const_cast<char*>("%M"),
                  const_cast<char*>("-o"), report, const_cast<char*>("curl"), const_cast<char*>("-s"),
                  const_cast<char*>("-o"), const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/time", nullptr, nullptr, argv, environ) != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(report);
  long kib = -1;
  in >> kib;
  unlink(report);
  run.peak_mib = static_cast<double>(kib) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && kib > 0;
  return run;
}

// 64 calls of the page command at once, each for the whole body: the
// budget keeps the reply texts held at once to about one. Without a window
// the share goes back as soon as the answer is given, so this shows the
// worker side alone; the window's whole figure is the burst window test.
struct Burst {
  double peak_mib = 0;  // above the resident memory before the burst
  int whole = 0, refused = 0;
  bool ok = false;
};

Burst run_burst(const std::string& origin, std::size_t body) {
  constexpr int kCalls = 64;
  Burst burst;
  std::mutex lock;
  std::condition_variable done;
  int answered = 0;
  const long before = proc_status_kib("VmRSS:");
  reset_peak();
  const std::string args = nlohmann::json{{"url", origin + "/api/big"}, {"method", "GET"}}.dump();
  for (int i = 0; i < kCalls; ++i) {
    zembra_app::vl_fetch(nullptr, args, origin, [&, body](zplatform::Result<std::string> reply) {
      const bool whole = reply && reply->size() > body;
      std::lock_guard<std::mutex> hold(lock);
      (whole ? burst.whole : burst.refused) += 1;
      ++answered;
      done.notify_all();
    });
  }
  std::unique_lock<std::mutex> hold(lock);
  burst.ok = done.wait_for(hold, std::chrono::minutes(5), [&] { return answered == kCalls; });
  burst.peak_mib = static_cast<double>(proc_status_kib("VmHWM:") - before) / 1024.0;
  return burst;
}

}  // namespace

int main() {
  const std::size_t body = zembra_app::kMaxFetchBody;
  ltest::Server server([body](const ltest::Request&) {
    ltest::Reply reply;
    reply.head_and_body = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\nConnection: close\r\n\r\n";
    reply.filler = body;
    return reply;
  });
  const std::string origin = server.origin();
  const double body_mib = static_cast<double>(body) / (1024.0 * 1024.0);

  constexpr int kRuns = 3;
  Run best_fetch, best_curl;
  best_fetch.seconds = best_curl.seconds = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const Run f = run_vl_fetch(origin);
    const Run c = run_curl(origin);
    if (!f.ok || !c.ok) {
      std::fprintf(stderr, "a run failed (vl_fetch %d, curl %d)\n", f.ok, c.ok);
      return 1;
    }
    if (f.seconds < best_fetch.seconds) best_fetch.seconds = f.seconds;
    if (c.seconds < best_curl.seconds) best_curl.seconds = c.seconds;
    best_fetch.peak_mib = std::max(best_fetch.peak_mib, f.peak_mib);
    best_curl.peak_mib = std::max(best_curl.peak_mib, c.peak_mib);
  }
  std::printf("reply body                 %.0f MiB\n", body_mib);
  std::printf("vl_fetch wall time (best)  %.3f s\n", best_fetch.seconds);
  std::printf("curl -o /dev/null (best)   %.3f s\n", best_curl.seconds);
  std::printf("time ratio vl_fetch/curl   %.2f  (goal <= 1.5)\n", best_fetch.seconds / best_curl.seconds);
  std::printf("vl_fetch peak memory       %.1f MiB above its start\n", best_fetch.peak_mib);
  std::printf("curl peak memory           %.1f MiB (whole process)\n", best_curl.peak_mib);
  std::printf("memory ratio vl_fetch/body %.2f  (goal <= 3.5)\n", best_fetch.peak_mib / body_mib);
  std::printf("memory ratio vl_fetch/curl %.2f\n", best_fetch.peak_mib / best_curl.peak_mib);

  const Burst burst = run_burst(origin, body);
  if (!burst.ok) {
    std::fprintf(stderr, "the burst was not answered in time\n");
    return 1;
  }
  const double budget_mib = static_cast<double>(zembra_app::kFetchBudgetBytes) / (1024.0 * 1024.0);
  std::printf("burst of 64 calls at once   %d whole, %d refused\n", burst.whole, burst.refused);
  std::printf("burst peak memory          %.1f MiB above its start\n", burst.peak_mib);
  std::printf("memory ratio burst/budget  %.2f  (budget %.0f MiB of reply text)\n", burst.peak_mib / budget_mib,
              budget_mib);
  return 0;
}
