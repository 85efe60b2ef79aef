// One request at the local origin for the largest page (lookup, brotli
// decompression and the answer) against brotli decoding alone of the same
// compressed bytes into a buffer of the right size: the ratio is what the
// request adds to the decoding it cannot avoid.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <string>
#include <vector>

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

void BM_BrotliDecode(benchmark::State& state) {
  const zshell::AssetEntry* entry = zshell::find_asset(zembra_dist_assets, kPage);
  const std::size_t decoded_size = zshell::asset_bytes(zembra_dist_assets, kPage)->size();
  std::vector<uint8_t> out(decoded_size);
  for (auto _ : state) {
    std::size_t size = out.size();
    const auto rc = BrotliDecoderDecompress(entry->size, entry->data, &size, out.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != decoded_size) {
      state.SkipWithError("the page does not decode");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded_size));
}

}  // namespace

BENCHMARK(BM_AssetRequest);
BENCHMARK(BM_BrotliDecode);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The ratio is what matters; print it beside the usual table.
  struct Collect : benchmark::ConsoleReporter {
    double request = 0, decode = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.benchmark_name().rfind("BM_AssetRequest", 0) == 0) request = r.GetAdjustedRealTime();
        if (r.benchmark_name().rfind("BM_BrotliDecode", 0) == 0) decode = r.GetAdjustedRealTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.decode > 0)
    std::printf("asset request / brotli decode alone for %s: %.2fx (%.1f us against %.1f us)\n", kPage.c_str(),
                reporter.request / reporter.decode, reporter.request / 1000.0, reporter.decode / 1000.0);
  benchmark::Shutdown();
  return 0;
}
