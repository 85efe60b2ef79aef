#pragma once
// Where the outside tools come from: every release path in one place, each
// asset with the checksum file its project publishes beside it.

#include <optional>
#include <string>

namespace zembra_app::bridge {

struct ReleaseAsset {
  std::string url;           // the asset itself
  std::string name;          // its file name, as the checksum file lists it
  std::string checksum_url;  // the checksum file published beside it
};

struct ToolSources {
  // Only this scheme is fetched, redirects included: the release host's own.
  std::string scheme;
  ReleaseAsset yt_dlp;
  ReleaseAsset ffmpeg_archive;  // holds both ffmpeg and ffprobe
  ReleaseAsset deno_zip;
};

// The sources on the release host `base` (scheme and host, no trailing "/").
ToolSources tool_sources(const std::string& base);

// The SHA-256 (64 lower-case hex digits) that a checksum file names for
// `asset`: either a list of "<hex>  <name>" lines (a "*" before the name
// marks binary mode) or a file holding one digest alone. Nothing when the
// asset is not listed or the digest is malformed.
std::optional<std::string> published_sha256(const std::string& text, const std::string& asset);

}  // namespace zembra_app::bridge
