// The frontend as the test build serves it: the real embedded table, with the
// pages' hosts file made at run time from the test's origins. The table is
// rebuilt here (same hash as the embedded one) so that the hosts file is
// served whether or not the real table holds one.

#include <brotli/encode.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/fail_fast.h"
#include "shell/asset_hash.h"
#include "test_hosts.h"

namespace zembra_test {

namespace {

struct OwnedTable {
  std::vector<zshell::AssetEntry> slots;
  std::vector<std::uint32_t> seeds;
  std::vector<unsigned char> hosts_file;  // brotli stream of hosts_script()
  zshell::AssetTable table{};
};

std::vector<unsigned char> brotli_encode(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    zplatform::fail_fast("Testhosts", "hosts.js konnte nicht komprimiert werden");
  out.resize(size);
  return out;
}

// Hash and displace, as the build's generator does: keys go to buckets by
// seed 0; buckets are placed largest first, each trying seeds until all its
// keys land in free, distinct slots.
bool place(const std::vector<zshell::AssetEntry>& entries, OwnedTable& t) {
  const std::size_t n = entries.size();
  t.seeds.assign(n / 2 + 1, 1);
  t.slots.assign(n, zshell::AssetEntry{nullptr, nullptr, 0});
  std::vector<std::vector<std::size_t>> members(t.seeds.size());
  for (std::size_t i = 0; i < n; ++i) members[zshell::asset_hash(entries[i].key, 0) % t.seeds.size()].push_back(i);
  std::vector<std::size_t> order(members.size());
  for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < 1000000 && !placed; ++seed) {
      std::vector<std::size_t> slots;
      for (std::size_t i : members[b]) {
        const std::size_t s = zshell::asset_hash(entries[i].key, seed) % n;
        if (t.slots[s].key != nullptr || std::find(slots.begin(), slots.end(), s) != slots.end()) break;
        slots.push_back(s);
      }
      if (slots.size() != members[b].size()) continue;
      for (std::size_t k = 0; k < slots.size(); ++k) t.slots[slots[k]] = entries[members[b][k]];
      t.seeds[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

const zshell::AssetTable& assets_with_test_hosts(const zshell::AssetTable& real) {
  static const std::unique_ptr<OwnedTable> built = [&real] {
    auto t = std::make_unique<OwnedTable>();
    t->hosts_file = brotli_encode(hosts_script());
    std::vector<zshell::AssetEntry> entries;
    for (std::size_t i = 0; i < real.slot_count; ++i) {
      const zshell::AssetEntry& e = real.slots[i];
      if (e.key != nullptr && std::string_view(e.key) != kHostsFileKey) entries.push_back(e);
    }
    entries.push_back(zshell::AssetEntry{kHostsFileKey, t->hosts_file.data(), t->hosts_file.size()});
    if (!place(entries, *t)) zplatform::fail_fast("Testhosts", "keine Hash-Tabelle für das Frontend gefunden");
    // The real scripts' hashes stay; the generated hosts file has none, and
    // nothing in the window checks them.
    t->table = zshell::AssetTable{t->slots.data(), t->slots.size(), t->seeds.data(), t->seeds.size(),
                                  real.script_hashes, real.script_hash_count};
    return t;
  }();
  return built->table;
}

}  // namespace zembra_test
