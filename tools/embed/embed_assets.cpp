// Build step: turns every file below a folder into a brotli-compressed,
// perfect-hash asset table compiled into the executable.
//
//   embed_assets <folder> <out.cpp> <symbol>
//
// The output defines `const zshell::AssetTable <symbol>`.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string compressed;
  std::string script_hash;  // empty unless a .js file
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return s.str();
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-" + standard base64 of the SHA-256 digest + "'".
std::string script_hash(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Hash and displace: keys go to first-level buckets by seed 0; buckets are
// placed largest first, each trying seeds until all its keys land in free,
// distinct slots. The table has exactly one slot per key.
bool place(const std::vector<File>& files, std::vector<std::uint32_t>& seeds,
           std::vector<int>& slot_of_file) {
  const std::size_t n = files.size();
  const std::size_t buckets = seeds.size();
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i)
    members[zshell::asset_hash(files[i].key, 0) % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    if (members[b].empty()) {
      seeds[b] = 1;
      continue;
    }
    bool done = false;
    for (std::uint32_t seed = 1; seed < 1000000 && !done; ++seed) {
      std::vector<std::size_t> slots;
      bool ok = true;
      for (std::size_t i : members[b]) {
        std::size_t s = zshell::asset_hash(files[i].key, seed) % n;
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < slots.size(); ++k) {
        taken[slots[k]] = true;
        slot_of_file[members[b][k]] = static_cast<int>(slots[k]);
      }
      seeds[b] = seed;
      done = true;
    }
    if (!done) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <folder> <out.cpp> <symbol>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string symbol = argv[3];
  std::vector<File> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string rel = fs::relative(item.path(), root).generic_string();
    const std::string bytes = read_all(item.path());
    File f{"/" + rel, compress(bytes), {}};
    if (item.path().extension() == ".js") f.script_hash = script_hash(bytes);
    files.push_back(std::move(f));
  }
  // A stable order keeps the generated file the same from build to build.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::uint32_t> seeds(std::max<std::size_t>(1, files.size() / 2 + 1));
  std::vector<int> slot_of_file(files.size(), -1);
  if (!files.empty() && !place(files, seeds, slot_of_file))
    throw std::runtime_error("no perfect hash found");

  std::ostringstream out;
  out << "// Generated by embed_assets from " << root.generic_string() << ". Do not edit.\n"
      << "#include \"shell/asset_table.h\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "const unsigned char data_" << i << "[] = {";
    const std::string& c = files[i].compressed;
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k % 24 == 0) out << "\n ";
      out << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ',';
    }
    out << "};\n";
  }
  std::vector<int> file_at_slot(files.size(), -1);
  for (std::size_t i = 0; i < files.size(); ++i) file_at_slot[slot_of_file[i]] = static_cast<int>(i);
  out << "const zshell::AssetEntry slots[] = {\n";
  for (int i : file_at_slot)
    out << "  {" << c_string(files[i].key) << ", data_" << i << ", sizeof data_" << i << "},\n";
  if (files.empty()) out << "  {nullptr, nullptr, 0},\n";
  out << "};\nconst std::uint32_t seeds[] = {";
  for (std::uint32_t s : seeds) out << s << "u,";
  out << "};\nconst char* const script_hashes[] = {\n";
  std::size_t hash_count = 0;
  for (const File& f : files)
    if (!f.script_hash.empty()) {
      out << "  " << c_string(f.script_hash) << ",\n";
      ++hash_count;
    }
  if (hash_count == 0) out << "  nullptr,\n";
  out << "};\n}  // namespace\n\n"
      << "extern const zshell::AssetTable " << symbol << ";\n"
      << "const zshell::AssetTable " << symbol << " = {slots, " << files.size()
      << ", seeds, " << seeds.size() << ", script_hashes, " << hash_count << "};\n";

  // Write only when changed, so an unchanged frontend does not recompile.
  const std::string text = out.str();
  if (fs::exists(argv[2]) && read_all(argv[2]) == text) return 0;
  std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
} catch (const std::exception& e) {
  std::cerr << "embed_assets: " << e.what() << "\n";
  return 1;
}
