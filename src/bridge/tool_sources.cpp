#include "bridge/tool_sources.h"

#include <cctype>
#include <sstream>

namespace zembra_app::bridge {

namespace {

// Release paths of the four tools' Linux assets. Each is verified against the
// SHA-256 its project publishes beside it. ffmpeg and ffprobe come from the
// nightly build's archive, whose release lists every asset's digest; the
// static single-program builds publish no digests, so they are not used.
constexpr const char* kYtDlpRelease = "/yt-dlp/yt-dlp/releases/latest/download/";
constexpr const char* kYtDlpAsset = "yt-dlp_linux";
constexpr const char* kYtDlpSums = "SHA2-256SUMS";
constexpr const char* kNightlyRelease = "/BtbN/FFmpeg-Builds/releases/download/latest/";
constexpr const char* kNightlyAsset = "ffmpeg-master-latest-linux64-gpl.tar.xz";
constexpr const char* kNightlySums = "checksums.sha256";
constexpr const char* kDenoRelease = "/denoland/deno/releases/latest/download/";
constexpr const char* kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";

ReleaseAsset listed(const std::string& base, const char* release, const std::string& asset, const char* sums) {
  return ReleaseAsset{base + release + asset, asset, base + release + sums};
}

ReleaseAsset beside(const std::string& base, const char* release, const std::string& asset, const char* suffix) {
  return ReleaseAsset{base + release + asset, asset, base + release + asset + suffix};
}

bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ToolSources tool_sources(const std::string& base) {
  ToolSources s;
  s.scheme = base.substr(0, base.find("://"));
  s.yt_dlp = listed(base, kYtDlpRelease, kYtDlpAsset, kYtDlpSums);
  s.ffmpeg_archive = listed(base, kNightlyRelease, kNightlyAsset, kNightlySums);
  s.deno_zip = beside(base, kDenoRelease, kDenoAsset, ".sha256sum");
  return s;
}

std::optional<std::string> published_sha256(const std::string& text, const std::string& asset) {
  std::istringstream in(text);
  std::string line;
  std::optional<std::string> alone;
  int lines = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string digest, name;
    if (!(fields >> digest)) continue;
    ++lines;
    std::getline(fields, name);
    const auto start = name.find_first_not_of(" \t");
    name = start == std::string::npos ? "" : name.substr(start);
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    if (!is_digest(digest)) continue;
    if (name.empty())
      alone = lower(digest);
    else if (name == asset)
      return lower(digest);
  }
  // A file with one bare digest is the checksum of the asset it sits beside.
  if (alone && lines == 1) return alone;
  return std::nullopt;
}

}  // namespace zembra_app::bridge
