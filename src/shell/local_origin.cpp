/*
 * Answers a request from the embedded asset table. It reduces the address to its path and
 * percent-decodes it. It then tries four keys in order: the exact file, the path plus .html, the
 * path's index.html, and finally /index.html. The first key with intact bytes wins, and its media
 * type comes from the extension.
 */
#include "shell/local_origin.h"

namespace zshell {

std::string request_path(std::string_view address) {
  std::string_view rest = address;
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.find_first_of("/?#") > scheme_end) {
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % needs two hex digits after it, otherwise it is copied as is. For example, "%41" becomes
    // "A", while "%4" and "%zz" stay literal.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::array<std::string, 4> candidate_keys(std::string_view raw_path) {
  std::string_view path = raw_path;
  // One trailing slash is dropped first, so "/docs/" yields "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html". An empty path or "/" falls back to index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  else if (decoded.front() == '/') decoded.erase(0, 1);
  return {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html", "/index.html"};
}

std::optional<LocalAnswer> answer_local_request(const AssetTable& table, std::string_view address) {
  // A damaged entry counts as absent, so the search goes on to the next key.
  for (const std::string& key : candidate_keys(request_path(address))) {
    if (auto bytes = asset_bytes(table, key))
      return LocalAnswer{key, std::move(*bytes), content_type_for(key)};
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Only the last path segment is examined, so a dot in a folder name does not count. Matching is
  // case-sensitive, and unknown or missing extensions get application/octet-stream.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const Kind& k : kinds)
      if (k.ext == ext) return std::string(k.type);
  }
  return "application/octet-stream";
}

}  // namespace zshell
