#pragma once
// The embedded frontend: every file of the frontend folder, brotli-compressed
// at build time and placed in a perfect-hash table, so a lookup is one hash,
// one displacement and one exact key comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zshell {

struct AssetEntry {
  const char* key;  // "/index.html"; nullptr marks an empty slot
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

struct AssetTable {
  const AssetEntry* slots;
  std::size_t slot_count;
  const std::uint32_t* seeds;  // one displacement seed per first-level bucket
  std::size_t seed_count;
  const char* const* script_hashes;  // "'sha256-…'" per embedded .js file
  std::size_t script_hash_count;
};

// The slot whose key equals `key` exactly (case included), or nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The decompressed bytes of `key`. Decompresses anew on every call; an entry
// whose stream is damaged counts as absent.
std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view key);

// Plain brotli decoding of a whole stream; nothing on any error.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace zshell
