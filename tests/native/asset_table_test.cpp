/*
 * Checks the compressed asset tables linked into the test. The frontend table must give back every
 * file below the built folder byte for byte under its '/'-rooted relative path. Lookups must match
 * keys exactly. An entry whose brotli stream is corrupt or truncated must read as absent while
 * other entries still decode. The script hash list must hold one quoted base64 SHA-256 per
 * JavaScript file, in the order the directory walk yields them.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shell/asset_table.h"

extern const zshell::AssetTable zembra_dist_assets;
extern const zshell::AssetTable zembra_test_assets;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(AssetTable, EveryFrontendFileRoundTripsByteForByte) {
  const fs::path root = ZEMBRA_DIST_DIR;
  const auto files = files_below(root);
  ASSERT_FALSE(files.empty());
  // The table must hold exactly one slot per file found on disk.
  EXPECT_EQ(zembra_dist_assets.slot_count, files.size());
  for (const auto& path : files) {
    // Keys use forward slashes and a leading slash, e.g. sub/app.js below the root becomes
    // /sub/app.js.
    const std::string key = "/" + fs::relative(path, root).generic_string();
    auto bytes = zshell::asset_bytes(zembra_dist_assets, key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(path)) << key;
  }
}

TEST(AssetTable, KeysAreExactIncludingCase) {
  for (const char* key : {"/INDEX.HTML", "index.html", "/index.html/", "/zembra-delivery", "", "/nope"})
    EXPECT_EQ(zshell::find_asset(zembra_test_assets, key), nullptr) << key;
  EXPECT_NE(zshell::find_asset(zembra_test_assets, "/index.html"), nullptr);
  EXPECT_NE(zshell::find_asset(zembra_test_assets, "/a b.txt"), nullptr);
}

TEST(AssetTable, DamagedEntryCountsAsAbsent) {
  // Same table, with one entry's stream replaced by bytes that are no brotli.
  std::vector<zshell::AssetEntry> slots(zembra_test_assets.slots,
                                        zembra_test_assets.slots + zembra_test_assets.slot_count);
  static const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0x00, 0x12};
  const zshell::AssetEntry* victim = zshell::find_asset(zembra_test_assets, "/a b.txt");
  ASSERT_NE(victim, nullptr);
  // The pointer difference gives the victim's index, so only the copy's matching slot is changed
  // and the linked table stays untouched.
  auto& slot = slots[victim - zembra_test_assets.slots];
  slot.data = garbage;
  slot.size = sizeof garbage;
  zshell::AssetTable damaged = zembra_test_assets;
  damaged.slots = slots.data();
  EXPECT_FALSE(zshell::asset_bytes(damaged, "/a b.txt").has_value());
  EXPECT_TRUE(zshell::asset_bytes(damaged, "/index.html").has_value());

  // A stream cut short is damaged too.
  slot = *victim;
  slot.size = victim->size - 1;
  EXPECT_FALSE(zshell::asset_bytes(damaged, "/a b.txt").has_value());
}

TEST(AssetTable, ScriptHashListHasOneSha256PerScript) {
  const fs::path root = ZEMBRA_TEST_WWW_DIR;
  std::vector<std::string> expected;
  for (const auto& path : files_below(root)) {
    if (path.extension() != ".js") continue;
    const std::string bytes = read_file(path);
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    guint8 digest[32];
    gsize len = sizeof digest;
    // len goes in as the buffer's capacity and comes back as the digest's length.
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    expected.push_back(std::string("'sha256-") + b64 + "'");
    g_free(b64);
  }
  ASSERT_EQ(zembra_test_assets.script_hash_count, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::string(zembra_test_assets.script_hashes[i]), expected[i]);
    // 53 = 8 for the quote and "sha256-", plus 44 base64 characters for 32 bytes, plus the closing
    // quote.
    EXPECT_EQ(expected[i].size(), 53u);
  }
}
