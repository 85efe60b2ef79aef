#pragma once
// The download job: provisioning, a yt-dlp run with one retry after a
// self-update, and a conversion to H.264 MP4 where the result needs one.
// Every step is told to the page as a task line; the last is one "END ".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "bridge/tool_runner.h"
#include "platform/result.h"
#include "shell/shell.h"

namespace zembra_app::bridge {

// The file the output of the latest failed yt-dlp run is kept in.
constexpr const char* kLastErrorFile = "letzter-fehler.txt";

// "mp3", "wav" and "m4a" exactly; every other mode is a video mode.
bool is_audio_mode(const std::string& mode);

// The whole yt-dlp argument list of a job.
std::vector<std::string> yt_dlp_arguments(const std::string& tools_dir, const std::string& output_dir,
                                          const std::string& mode, const std::string& link);

// What ffprobe says about the result file.
struct StreamInfo {
  std::string video_codec;
  std::string pix_fmt;
  std::string audio_codec;
  std::uint32_t width = 0;
};

// A width as ffprobe prints it: "+" and digits only, else 0; too large is 0.
std::uint32_t parse_width(const std::string& text);

// The lower-cased extension of a file name, empty when it has none.
std::string lower_extension(const std::string& path);

bool needs_conversion(const StreamInfo& info, const std::string& extension);

std::vector<std::string> ffmpeg_arguments(const std::string& source, const std::string& temp, const StreamInfo& info);

// The path of the converted file: the source's with the extension "mp4".
// Its temporary file is made beside it, exclusively, under a name of its own
// that starts with `conversion_temp_prefix`.
std::string converted_path(const std::string& source);
std::string conversion_temp_prefix(const std::string& source);

// Where the converted file goes. `converted_path` when it is free or is the
// source itself (the job's own download); else the first free
// "<name> (n).mp4", n from 2. Nothing when no name up to n = 999 is free.
// `taken` tells whether something exists under a path.
std::optional<std::string> free_converted_path(const std::string& source,
                                               const std::function<bool(const std::string&)>& taken);

// Whether `path` names something inside `folder` (links resolved).
bool lies_inside(const std::string& path, const std::string& folder);

void write_error_file(const std::string& path, const std::string& link, const std::string& mode,
                      const std::vector<std::string>& lines);

struct JobContext {
  LineSink sink;
  // Raised by "cancel": every tool of the job ends, and so does the job.
  std::shared_ptr<zplatform::StopSignal> stop = std::make_shared<zplatform::StopSignal>();
  // The tools folder, or why it cannot be had.
  zplatform::Result<std::string> tools_dir = zplatform::fail("");
  zplatform::Result<std::string> output_dir = zplatform::fail("");
  // Provisioning for the tools folder.
  std::function<zplatform::Status(const std::string& tools_dir)> ensure_tools;
};

void download_job(const JobContext& ctx, const std::string& link, const std::string& mode);

// The body of a job's detached thread; `stop` is listed in the state, so
// that "cancel" reaches the job.
void job_thread(zshell::App* app, std::shared_ptr<State> state, std::shared_ptr<zplatform::StopSignal> stop,
                std::string link, std::string mode);

}  // namespace zembra_app::bridge
