#pragma once
// Makes sure the four outside tools stand in the tools folder and keeps
// yt-dlp current. Runs at the start of every download job and as the set-up
// run; tells the user what it does through "STAT" task lines.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/tool_runner.h"
#include "bridge/tool_sources.h"
#include "platform/result.h"

namespace zembra_app::bridge {

extern const char* const kSetupFailedText;
extern const char* const kFfmpegFailedText;

// yt-dlp is renewed when its file is more than this many whole seconds old.
constexpr std::int64_t kUpdateAgeSeconds = 172800;

// Bounds on what a release host can make us store: one download, and one
// program taken from an archive. The real tools stay far below them (the
// largest, the ffmpeg archive and the programs in it, are some 100 to
// 200 MB), while a host that sends without end stops at them.
constexpr std::uint64_t kMaxReleaseDownloadBytes = 1ull << 30;
constexpr std::uint64_t kMaxMemberBytes = 1ull << 30;
// A bound on what unpacking one archive may decode, wanted or not: an archive
// of a few MB can inflate without end, and reading through it would hold a
// core for minutes. The real archives unpack to some hundreds of MB (the
// ffmpeg archive, the largest, to well under 1 GB); a decoder at a few
// hundred MB/s reaches this bound in some ten seconds.
constexpr std::uint64_t kMaxDecodedBytes = 4ull << 30;

struct ProvisionContext {
  LineSink sink;
  std::string tools_dir;
  ToolSources sources;
  // The current system time in nanoseconds since the epoch.
  std::function<std::int64_t()> now_ns;
  // True once a cancel has reached this provisioning: its download, or its
  // wait for another provisioning of the same folder, ends as failed.
  std::function<bool()> stopped;
  // The same cancel as a signal, which ends the self-update run of yt-dlp.
  const zplatform::StopSignal* stop = nullptr;
  std::uint64_t max_download_bytes = kMaxReleaseDownloadBytes;
  std::uint64_t max_member_bytes = kMaxMemberBytes;
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
};

// The system clock, for `ProvisionContext::now_ns`.
std::int64_t system_now_ns();

// Whether a yt-dlp last written at `mtime_ns` is due for "-U" at `now_ns`:
// its age in whole seconds, rounded down, exceeds 48 hours. A file time in
// the future never is.
bool update_due(std::int64_t mtime_ns, std::int64_t now_ns);

// Fetches what is missing. Fails with `kSetupFailedText` when yt-dlp cannot
// be had and with `kFfmpegFailedText` when ffmpeg and ffprobe cannot; a
// missing deno is tolerated. One provisioning runs at a time per tools
// folder; one that finds every tool present and yt-dlp not due for an
// update waits for none.
zplatform::Status ensure_tools(const ProvisionContext& ctx);

// How programs are taken out of a release archive.
struct Unpacking {
  // The folder the release keeps its programs in: "bin" in the ffmpeg
  // archive, "" in deno's, which holds its program at the top.
  std::string folder;
  std::uint64_t max_member_bytes = kMaxMemberBytes;
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
  // True once a cancel has come; the unpacking then ends as failed.
  std::function<bool()> stopped;
};

// Whether the archive entry `path` stands directly in the program folder
// `folder`, which lies at the archive's root or inside its one top folder
// (releases wrap everything in one folder named after the build).
bool in_program_folder(const std::string& path, const std::string& folder);

// Takes the programs named in `wanted` (base names, ASCII case ignored) out
// of a ZIP (entries stored or deflated) or tar.xz archive into `dest`, flat,
// each under its name as the archive spells it. Each is taken from the
// release's program folder only (a file of the same name elsewhere, such as
// a shell completion, is not the program); none there, or more than one,
// fails. They are streamed into a private folder inside `dest` first and
// moved into `dest` only when the archive was read whole and every wanted
// name is there, so a failure or a stop leaves nothing new in `dest`; a
// program above `max_member_bytes`, or more than `max_decoded_bytes` decoded
// from the archive, is a failure. The archive is deleted in every case.
// True when the archive was read without failure and every wanted name
// stands in `dest` afterwards.
bool extract_from_zip(const std::string& archive, const std::string& dest, const std::vector<std::string>& wanted,
                      const Unpacking& how = {});

// The SHA-256 of a file as 64 lower-case hex digits; empty when unreadable.
std::string file_sha256(const std::string& path);

}  // namespace zembra_app::bridge
