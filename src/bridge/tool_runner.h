#pragma once
// Runs the download tool as a child process and streams both of its output
// pipes line by line to a sink (the page's task lines), keeping every line
// for the caller. Beside it: the stream probe with ffprobe and `touch_file`.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "platform/process.h"

namespace zembra_app::bridge {

// Where task lines go: one call per line, without its "\n".
using LineSink = std::function<void(const std::string&)>;
using ChildPid = std::shared_ptr<Guarded<std::optional<std::uint32_t>>>;

// A program's file in the tools folder.
std::string tool_path(const std::string& tools_dir, const std::string& name);

// The environment of a tool run: `base` with "PATH" led by the tools folder
// (empty entries dropped, since an empty entry means the current folder) and
// "PYTHONIOENCODING" set to "utf-8".
std::vector<std::string> tool_environment(const std::string& tools_dir, const std::vector<std::string>& base);

// One raw line of tool output (its "\n" already cut off) in the form kept and
// sent: invalid UTF-8 replaced by U+FFFD, every "\r" removed.
std::string clean_tool_line(const std::string& raw);

// The text a kept line sends to the page, or nothing when it is held back.
std::optional<std::string> page_line_for(const std::string& line, bool forward_errors);

struct RunResult {
  bool ok = false;
  std::vector<std::string> lines;
};

// Lines of one run, shared by the run and its two readers.
struct OutputLines {
  std::mutex lock;
  std::vector<std::string> lines;
};

// The body of one reader thread: reads `fd` to its end through an 8 KiB
// buffer, keeps every line and sends those `page_line_for` lets through.
void read_tool_output(const LineSink& sink, zplatform::Fd fd, const std::shared_ptr<OutputLines>& lines,
                      bool forward_errors);

// Starts yt-dlp from the tools folder with `args`, registers it in
// `child_pid` while it runs and returns once it has exited and both pipes are
// read to their end. `child_pid` is cleared before the child is reaped, so a
// cancel can never kill a process that has taken over a freed id.
RunResult run_tool(const LineSink& sink, const ChildPid& child_pid, const std::string& tools_dir,
                   const std::vector<std::string>& args, bool forward_errors);

// Runs a program of the tools folder with `args`, output discarded, and waits
// for it. The outcome is not reported (the self-update of yt-dlp).
void run_quietly(const std::string& program, const std::vector<std::string>& args);

// One field of one stream of `media` as ffprobe reports it; empty when the
// stream is missing or ffprobe cannot be run.
std::string probe_stream_field(const std::string& tools_dir, const std::string& media, const std::string& selector,
                               const std::string& field);

// Sets the last-write time of an existing file to now; creates nothing and
// reports nothing.
void touch_file(const std::string& path);

}  // namespace zembra_app::bridge
