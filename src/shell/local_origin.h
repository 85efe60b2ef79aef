#pragma once
// How the local origin answers a request from the asset table.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace zshell {

// The URL scheme word of the shell; the local origin is "zembra://localhost".
inline constexpr std::string_view kSchemeWord = "zembra";
inline constexpr std::string_view kLocalOrigin = "zembra://localhost";

struct LocalAnswer {
  std::string key;  // the asset key that was served
  std::string bytes;
  std::string content_type;
};

// The path part of an address: without scheme and authority, query and
// fragment. "zembra://localhost/a/b?x#y" gives "/a/b"; a bare path stays.
std::string request_path(std::string_view address);

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The keys to try for a request path (already without query and fragment),
// in order: the path, with ".html", with "/index.html", the start page last.
std::array<std::string, 4> candidate_keys(std::string_view path);

// The whole answer: path → first existing key → decompressed bytes and a
// content type. The start page answers every path without an entry.
std::optional<LocalAnswer> answer_local_request(const AssetTable& table, std::string_view address);

// Content type from the key's extension.
std::string content_type_for(std::string_view key);

}  // namespace zshell
