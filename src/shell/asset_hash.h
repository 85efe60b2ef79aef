#pragma once
// The hash of the embedded asset table. The build-time generator and the
// runtime lookup include this one definition, so the two can never disagree.

#include <cstdint>
#include <string_view>

namespace zshell {

// FNV-1a over the key, started from a seed-dependent basis and finished with
// a murmur-style mix so that nearby seeds give unrelated slots.
inline std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace zshell
