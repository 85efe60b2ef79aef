/*
 * `download_job` first checks and provisions the tools folder. It then runs yt-dlp with arguments
 * chosen by mode, and on failure it saves the output to the error file, self-updates yt-dlp and
 * retries once. A video result that lies inside the output folder is probed field by field. When
 * it is not H.264 yuv420p MP4 with AAC or no audio, ffmpeg converts it into an exclusively created
 * temporary file, which is moved to a free name before the original is deleted. Progress reaches
 * the page through `ctx.sink`, and each path ends with an "END" line, which is 143 once the shared
 * stop is raised.
 */
#include "bridge/job.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "bridge/part_file.h"
#include "bridge/provisioning.h"

namespace zembra_app::bridge {

namespace {

namespace fs = std::filesystem;

// A yt-dlp format filter that excludes video streams whose codec starts with "av01".
constexpr const char* kNoAv1 = "[vcodec!^=av01]";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Returns "" for text that is empty or all whitespace; otherwise it cuts from the first to the
// last non-whitespace character.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// `v` takes the best non-AV1 video with the best audio, then any best video with audio, then the
// best single file. `c` for "fcp" prefers H.264 up to 1080 lines with m4a audio and steps down
// from there. An unknown mode gets `v` with an MP4 merge and no sort keys.
std::vector<std::string> mode_arguments(const std::string& mode) {
  const std::string v = std::string("bv*") + kNoAv1 + "+ba/bv*+ba/b";
  const std::string c = std::string("bv*[vcodec^=avc1][height<=1080]+ba[ext=m4a]/bv*[vcodec^=avc1][height<=1080]+ba/bv*") +
                        kNoAv1 + "[height<=1080]+ba/b[height<=1080]/bv*+ba/b";
  if (mode == "p1080") return {"-f", v, "-S", "res:1080,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (mode == "p720") return {"-f", v, "-S", "res:720,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (mode == "best") return {"-f", v, "-S", "res,fps,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (mode == "fcp") return {"-f", c, "-S", "res,fps", "--merge-output-format", "mp4"};
  if (mode == "mp3") return {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"};
  if (mode == "wav") return {"-f", "ba/b", "-x", "--audio-format", "wav"};
  if (mode == "m4a") return {"-f", "ba[ext=m4a]/ba/b", "-x", "--audio-format", "m4a"};
  return {"-f", v, "--merge-output-format", "mp4"};
}

// `stat` follows links, so a dangling link reads as absent here, unlike in `taken`.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty ffmpeg output counts as a failed conversion, so it is never placed.
bool non_empty_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The job's last line: a job that was cancelled ends "END 143" whatever
// came of its steps.
void finish(const JobContext& ctx, int code) {
  ctx.sink("END " + std::to_string(ctx.stop->raised() ? 143 : code));
}

// Runs ffmpeg contained; the job's stop ends it with all it started.
bool run_ffmpeg(const JobContext& ctx, const std::string& tools_dir, const std::vector<std::string>& args) {
  zplatform::SpawnOptions opts;
  opts.args.push_back(tool_path(tools_dir, "ffmpeg"));
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.stdout_to = zplatform::Output::Null;
  opts.stderr_to = zplatform::Output::Null;
  opts.contain = true;
  auto child = zplatform::ChildProcess::spawn(opts);
  if (!child) return false;
  // Waiting on the stop's descriptor lets "cancel" end the wait. A failed spawn or a nonzero exit
  // gives false.
  auto status = child->wait(ctx.stop->fd());
  return status.ok() && status->success();
}

// The conversion's temporary file, made by the job itself. Only the file
// that is still this very one (same device and inode) is ever moved or
// removed: a file that took its name meanwhile is left alone.
struct OwnFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // `lstat` does not follow links, so a symlink placed at the name never matches the recorded
  // file.
  bool still_ours() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  }
  void remove() const {
    if (still_ours()) ::unlink(path.c_str());
  }
};

// For example, "/v/Clip.webm" gives the prefix "/v/Clip.konvertiert-", the folder "/v/" and a file
// "Clip.konvertiert-<12 token characters>.mp4". The descriptor closes when this function returns,
// and ffmpeg's "-y" writes over the file.
std::optional<OwnFile> make_conversion_temp(const std::string& source) {
  const std::string prefix = conversion_temp_prefix(source);
  const std::size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
  zplatform::Fd fd;
  auto made = create_exclusive(folder, prefix.substr(folder.size()), ".mp4", 0666, fd);
  struct stat st {};
  if (!made || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return OwnFile{*made, st.st_dev, st.st_ino};
}

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves `from` to `to` unless something stands at `to`; the check and the
// move are one step, so a file that appears meanwhile is never replaced.
bool move_without_replacing(const std::string& from, const std::string& to) {
  // `RENAME_NOREPLACE` fails with EEXIST when `to` exists; the caller reads that errno.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that move: a hard link fails as well when `to`
  // exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Puts the finished conversion at a free name (or over the job's own
// download); the name it got, or nothing.
std::optional<std::string> place_converted(const OwnFile& temp, const std::string& source) {
  // A name found free can be taken before the move: then the next one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The identity is checked again on each attempt, so a temp file that was replaced is never
    // moved.
    if (!temp.still_ours()) return std::nullopt;
    const std::optional<std::string> target = free_converted_path(source, taken);
    if (!target) return std::nullopt;
    // A plain rename replaces the source here because that name is the job's own download, e.g.
    // "Clip.mp4" converted in place.
    if (*target == source) {
      if (::rename(temp.path.c_str(), target->c_str()) == 0) return target;
      return std::nullopt;
    }
    if (move_without_replacing(temp.path, *target)) return target;
    // Only a clash with a name taken since the check leads to another try, for up to 8 tries in
    // all.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void convert(const JobContext& ctx, const std::string& tools_dir, const std::string& source, const StreamInfo& info) {
  ctx.sink("STAT Wird umgewandelt (H.264) …");
  const std::optional<OwnFile> temp = make_conversion_temp(source);
  const bool converted = temp && run_ffmpeg(ctx, tools_dir, ffmpeg_arguments(source, temp->path, info));
  // A cancelled conversion removes its temp file, keeps the original and ends with 143.
  if (ctx.stop->raised()) {
    if (temp) temp->remove();
    ctx.sink("END 143");
    return;
  }
  // The converted file takes its place first; the original goes only once
  // that worked, so a failed move never loses the video.
  std::optional<std::string> placed;
  // The result is placed only when ffmpeg succeeded and wrote a non-empty file.
  if (converted && non_empty_file(temp->path)) placed = place_converted(*temp, source);
  if (placed) {
    // When the result went over the source, the name now holds the converted file, so it must not
    // be removed.
    if (source != *placed) ::unlink(source.c_str());
    ctx.sink("FILE " + *placed);
  } else {
    if (temp) temp->remove();
    ctx.sink("STAT Umwandeln nicht möglich, Originaldatei bleibt.");
  }
  // The job still ends with 0 when conversion failed, since the original download remains.
  finish(ctx, 0);
}

}  // namespace

bool is_audio_mode(const std::string& mode) { return mode == "mp3" || mode == "wav" || mode == "m4a"; }

std::vector<std::string> yt_dlp_arguments(const std::string& tools_dir, const std::string& output_dir,
                                          const std::string& mode, const std::string& link) {
  // Audio files get " (Ton)" added to the name; the title is cut to 90 bytes.
  const std::string name = is_audio_mode(mode) ? "%(title).90B (Ton).%(ext)s" : "%(title).90B.%(ext)s";
  // The "TITLE" and "FILE" lines printed by `--print` are read back from the tool's output; "FILE"
  // names the finished file after its move.
  std::vector<std::string> args = {
      "--ffmpeg-location", tools_dir, "--no-playlist", "--newline", "--progress", "--no-colors", "--no-mtime",
      "--windows-filenames", "--trim-filenames", "120", "--encoding", "utf-8", "-o", tool_path(output_dir, name),
      "--progress-template", "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s",
      "--print", "before_dl:TITLE %(title)s", "--print", "after_move:FILE %(filepath)s", "--retries", "5",
      "--fragment-retries", "5"};
  for (auto& a : mode_arguments(mode)) args.push_back(std::move(a));
  // "--" keeps a link that starts with "-" from being read as an option.
  args.push_back("--");
  args.push_back(link);
  return args;
}

// For example, "+1920" gives 1920, while "", "+", "19a0" and "4294967296" give 0. The check after
// each digit keeps `value` far below the 64-bit limit.
std::uint32_t parse_width(const std::string& text) {
  std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return 0;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// The extension includes its dot, so the dot is dropped first. Only ASCII letters are lowered,
// e.g. "Clip.MP4" gives "mp4".
std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return ext;
}

static bool h264_video_fits(const StreamInfo& info) {
  return info.video_codec == "h264" && info.pix_fmt == "yuv420p" && info.width <= 4096;
}

// An empty video codec (an audio file or a probe that printed nothing) never converts. For
// example, H.264 yuv420p video in "webm" converts by copying the video, while VP9 in "mp4" is
// re-encoded.
bool needs_conversion(const StreamInfo& info, const std::string& extension) {
  if (info.video_codec.empty()) return false;
  const bool audio_fits = info.audio_codec.empty() || info.audio_codec == "aac";
  return !(h264_video_fits(info) && extension == "mp4" && audio_fits);
}

std::vector<std::string> ffmpeg_arguments(const std::string& source, const std::string& temp, const StreamInfo& info) {
  // "0:a:0?" maps the first audio stream only if there is one, so video-only input still works.
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error", "-i", source, "-map", "0:v:0", "-map", "0:a:0?"};
  if (h264_video_fits(info)) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // Width is capped at 4096 with the aspect kept and an even height: 7680x4320 becomes
    // 4096x2304.
    args.insert(args.end(), {"-vf", "scale='min(iw,4096)':-2:flags=lanczos,format=yuv420p", "-c:v", "libx264",
                             "-preset", "fast", "-crf", "18", "-profile:v", "high"});
  }
  args.insert(args.end(), {"-tag:v", "avc1"});
  // Without audio, no audio options are added at all.
  if (info.audio_codec == "aac")
    args.insert(args.end(), {"-c:a", "copy"});
  else if (!info.audio_codec.empty())
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "256k"});
  // "+faststart" puts the MP4 index at the front of the file.
  args.insert(args.end(), {"-movflags", "+faststart", temp});
  return args;
}

std::string converted_path(const std::string& source) { return fs::path(source).replace_extension("mp4").string(); }

std::string conversion_temp_prefix(const std::string& source) {
  return fs::path(source).replace_extension("konvertiert-").string();
}

std::optional<std::string> free_converted_path(const std::string& source,
                                               const std::function<bool(const std::string&)>& taken) {
  // For example, "/v/Clip.webm" with "/v/Clip.mp4" taken gives "/v/Clip (2).mp4", because `stem`
  // is the target without its extension.
  const std::string target = converted_path(source);
  if (target == source || !taken(target)) return target;
  const std::string stem = fs::path(target).replace_extension().string();
  for (int n = 2; n <= 999; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ").mp4";
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// Both paths are made canonical as far as they exist, then compared component by component. The
// path needs at least one component beyond the folder, so the folder itself is not inside it. For
// example, "/x/Z/a.mp4" lies inside "/x/Z", but "/x/Zx/a.mp4" does not.
bool lies_inside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path inner = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  const fs::path outer = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return false;
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing "" of a folder written with "/"
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

void write_error_file(const std::string& path, const std::string& link, const std::string& mode,
                      const std::vector<std::string>& lines) {
  // The file is truncated, and failing to open it is ignored. Its layout is "Link:" and "Format:"
  // lines followed by the tool's lines, with a final newline.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << "Link: " << link << "\nFormat: " << mode << "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i + 1 < lines.size() ? "\n" : "");
  out << "\n";
}

void download_job(const JobContext& ctx, const std::string& link, const std::string& mode) {
  // Without a tools folder, the job ends with 2 directly, without consulting the stop.
  if (!ctx.tools_dir) {
    ctx.sink("ERR " + std::string(kSetupFailedText));
    ctx.sink("END 2");
    return;
  }
  const std::string tools = *ctx.tools_dir;
  const std::string error_file = tool_path(tools, kLastErrorFile);
  if (auto ready = ctx.ensure_tools(tools); !ready) {
    ctx.sink("ERR " + ready.error());
    finish(ctx, 2);
    return;
  }
  if (ctx.stop->raised()) {
    finish(ctx, 143);
    return;
  }
  // The "ERROR: " prefix matches the failure lines the tool itself prints.
  if (!ctx.output_dir) {
    ctx.sink("ERROR: " + ctx.output_dir.error());
    ctx.sink("END 1");
    return;
  }
  const std::string output = *ctx.output_dir;
  ctx.sink("STAT Link wird gelesen …");
  const auto args = yt_dlp_arguments(tools, output, mode, link);

  RunResult run = run_tool(ctx.sink, *ctx.stop, tools, args, false);
  if (ctx.stop->raised()) {
    finish(ctx, 143);
    return;
  }
  if (!run.ok) {
    write_error_file(error_file, link, mode, run.lines);
    ctx.sink("STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …");
    run_quietly(tool_path(tools, "yt-dlp"), {"-U"}, ctx.stop.get());
    if (ctx.stop->raised()) {
      finish(ctx, 143);
      return;
    }
    touch_file(tool_path(tools, "yt-dlp"));
    run = run_tool(ctx.sink, *ctx.stop, tools, args, true);
    if (ctx.stop->raised()) {
      finish(ctx, 143);
      return;
    }
    if (!run.ok) {
      write_error_file(error_file, link, mode, run.lines);
      // When the tool printed no "ERROR:" line, its last output line is sent as one, so the page
      // still gets a reason.
      const bool has_error = std::any_of(run.lines.begin(), run.lines.end(),
                                         [](const std::string& l) { return starts_with(l, "ERROR:"); });
      if (!has_error) ctx.sink("ERROR: " + (run.lines.empty() ? std::string() : run.lines.back()));
      finish(ctx, 1);
      return;
    }
  }

  std::string result;
  // The search starts from the end so the last reported file wins; the 5-character prefix is cut
  // off and the rest trimmed.
  for (auto it = run.lines.rbegin(); it != run.lines.rend(); ++it) {
    if (starts_with(*it, "FILE ")) {
      result = trim(it->substr(5));
      break;
    }
  }
  // Nothing is probed, converted or deleted outside the output folder,
  // whatever path the tool reports.
  if (result.empty() || is_audio_mode(mode) || !exists(result) || !lies_inside(result, output)) {
    finish(ctx, 0);
    return;
  }
  StreamInfo info;
  // The stop is handed to each probe so that "cancel" also ends probing.
  const zplatform::StopSignal* stop = ctx.stop.get();
  info.video_codec = probe_stream_field(tools, result, "v:0", "codec_name", stop);
  info.pix_fmt = probe_stream_field(tools, result, "v:0", "pix_fmt", stop);
  info.audio_codec = probe_stream_field(tools, result, "a:0", "codec_name", stop);
  info.width = parse_width(probe_stream_field(tools, result, "v:0", "width", stop));
  // A stopped probe reads as empty, which must not pass for a finished job.
  if (ctx.stop->raised() || !needs_conversion(info, lower_extension(result))) {
    finish(ctx, 0);
    return;
  }
  convert(ctx, tools, result, info);
}

}  // namespace zembra_app::bridge
