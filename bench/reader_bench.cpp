// Line throughput of the tool runner's output reader: a fake tool printing
// 100,000 progress lines, every line delivered to a counting sink, against
// `cat` of the same lines to /dev/null.

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/tool_runner.h"
#include "platform/process.h"

namespace {

// The count the lines file is written with and the count every round must see delivered to the
// sink.
constexpr int kLines = 100000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string dir = std::string(g_get_tmp_dir()) + "/zd-reader-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX of dir in place, so dir names the new folder from here
  // on.
  if (!mkdtemp(dir.data())) return 1;
  const std::string lines_file = dir + "/lines.txt";
  {
    // The writer lives in its own block so that the file is closed and flushed before the fake
    // tool reads it.
    std::ofstream out(lines_file);
    for (int i = 0; i < kLines; ++i)
      out << "PROG " << (i % 1000) / 10.0 << "%|2.50MiB/s|00:" << (i % 60) << "\n";
  }
  {
    std::ofstream fake(dir + "/yt-dlp");
    // A script named yt-dlp in dir that prints the lines file with cat; dir is the folder handed
    // to run_tool below.
    fake << "#!/bin/sh\nexec cat '" << lines_file << "'\n";
  }
  // Without the execute bits the script could not be started.
  std::filesystem::permissions(dir + "/yt-dlp", std::filesystem::perms(0755));

  int result = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<long> delivered{0};
    // Only the total matters, so a relaxed increment is enough.
    zembra_app::bridge::LineSink sink = [&](const std::string&) { delivered.fetch_add(1, std::memory_order_relaxed); };
    zplatform::StopSignal never;
    auto start = std::chrono::steady_clock::now();
    auto run = zembra_app::bridge::run_tool(sink, never, dir, {}, false);
    const double reader_s = seconds_since(start);

    start = std::chrono::steady_clock::now();
    zplatform::SpawnOptions cat{{"cat", lines_file}, std::nullopt, zplatform::Output::Null, zplatform::Output::Null};
    auto child = zplatform::ChildProcess::spawn(cat);
    if (child) (void)child->wait();
    const double cat_s = seconds_since(start);

    // A short count marks the run failed, but the round still prints its figures and the rounds go
    // on.
    if (!run.ok || delivered.load() != kLines) {
      std::fprintf(stderr, "run failed or lines lost: %ld of %d\n", delivered.load(), kLines);
      result = 1;
    }
    // Lines per second is the count over the seconds, e.g. 100000 lines in 0.5 s gives 200000
    // lines/s.
    std::printf("round %d: reader %ld lines in %.3f s = %.0f lines/s; cat to /dev/null %.3f s = %.0f lines/s\n",
                round + 1, delivered.load(), reader_s, delivered.load() / reader_s, cat_s, kLines / cat_s);
  }
  std::filesystem::remove_all(dir);
  return result;
}
