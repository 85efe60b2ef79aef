// One request at the local origin for the largest page (lookup plus brotli
// decompression) against a plain copy of the same uncompressed bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "shell/local_origin.h"

extern const zshell::AssetTable zembra_dist_assets;

namespace {

std::string largest_page() {
  std::string best;
  std::size_t size = 0;
  for (std::size_t i = 0; i < zembra_dist_assets.slot_count; ++i) {
    const auto& e = zembra_dist_assets.slots[i];
    const std::string key = e.key;
    if (key.size() < 5 || key.substr(key.size() - 5) != ".html") continue;
    const auto bytes = zshell::asset_bytes(zembra_dist_assets, key);
    if (bytes && bytes->size() > size) {
      size = bytes->size();
      best = key;
    }
  }
  return best;
}

const std::string kPage = largest_page();

void BM_AssetRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = zshell::answer_local_request(zembra_dist_assets, "zembra://localhost" + kPage);
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(kPage);
}

void BM_PlainCopy(benchmark::State& state) {
  const std::string bytes = *zshell::asset_bytes(zembra_dist_assets, kPage);
  for (auto _ : state) {
    std::string copy = bytes;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_AssetRequest);
BENCHMARK(BM_PlainCopy);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The ratio is what matters; print it beside the usual table.
  struct Collect : benchmark::ConsoleReporter {
    double request = 0, copy = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.benchmark_name().rfind("BM_AssetRequest", 0) == 0) request = r.GetAdjustedRealTime();
        if (r.benchmark_name().rfind("BM_PlainCopy", 0) == 0) copy = r.GetAdjustedRealTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.copy > 0)
    std::printf("asset request / plain copy for %s: %.1fx\n", kPage.c_str(), reporter.request / reporter.copy);
  benchmark::Shutdown();
  return 0;
}
