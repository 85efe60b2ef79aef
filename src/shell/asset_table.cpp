/*
 * Looks up an embedded asset in a two-level perfect-hash table and decompresses its brotli stream
 * into a string. find_asset hashes the key with seed 0 to pick a bucket, hashes it again with that
 * bucket's seed to pick the slot, then confirms the slot's key. asset_bytes chains that lookup
 * with brotli_decode.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <cstring>

#include "shell/asset_hash.h"

namespace zshell {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // An empty table would make the modulo below divide by zero.
  if (table.slot_count == 0 || table.seed_count == 0) return nullptr;
  const std::uint32_t bucket = asset_hash(key, 0) % table.seed_count;
  const std::uint32_t slot = asset_hash(key, table.seeds[bucket]) % table.slot_count;
  const AssetEntry& entry = table.slots[slot];
  // The hash sends any key, present or not, to some slot, so only this exact comparison rejects
  // unknown keys.
  if (entry.key == nullptr || key != entry.key) return nullptr;
  return &entry;
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round decodes into a 64 KiB stack buffer and appends what was written, until the decoder
  // stops asking for more output room.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[1 << 16];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Anything but a clean end with all input used (an error, a truncated
  // stream, trailing bytes) means the entry is damaged.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset(table, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->data, entry->size);
}

}  // namespace zshell
