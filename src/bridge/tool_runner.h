#pragma once
// Runs the download tool as a child process and streams both of its output
// pipes line by line to a sink (the page's task lines), keeping every line
// for the caller. Beside it: the stream probe with ffprobe and `touch_file`.

#include <cstddef>
#include <deque>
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

// A tool line longer than this many bytes is cut there and marked; the rest
// of it, up to its line break, is dropped. A tool that prints without line
// breaks thus never grows a line without bound.
constexpr std::size_t kMaxToolLineBytes = 64 * 1024;
// What ends a cut line.
extern const char* const kCutLineMark;
// A run keeps at most about this many bytes of its output: its first lines
// and its last lines, with one line in between telling how many were left
// out. That is what the caller, and the last-error file, get.
constexpr std::size_t kKeptOutputBytes = 1024 * 1024;

// Splits a byte stream into lines at "\n" (the "\n" not included) and hands
// each to `on_line`; a line reaching `max_bytes` is handed on cut (at a
// character boundary, with `kCutLineMark`) and the rest of it is skipped.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const std::string&)> on_line, std::size_t max_bytes = kMaxToolLineBytes);
  void feed(const char* data, std::size_t size);
  // The last line, when the stream ended without a "\n".
  void finish();

 private:
  std::function<void(const std::string&)> on_line_;
  std::size_t max_bytes_;
  std::string pending_;
  bool skipping_ = false;
};

// The lines a run keeps, bounded as `kKeptOutputBytes` says.
class KeptLines {
 public:
  explicit KeptLines(std::size_t budget = kKeptOutputBytes);
  void add(const std::string& line);
  // The first lines, a line naming how many were left out (when any were),
  // then the last lines.
  std::vector<std::string> lines() const;

 private:
  std::size_t head_budget_;
  std::size_t tail_budget_;
  std::vector<std::string> head_;
  std::size_t head_bytes_ = 0;
  bool head_full_ = false;
  std::deque<std::string> tail_;
  std::size_t tail_bytes_ = 0;
  std::size_t dropped_ = 0;
};

struct RunResult {
  bool ok = false;
  std::vector<std::string> lines;
};

// Lines of one run, shared by the run and its two readers.
struct OutputLines {
  std::mutex lock;
  KeptLines lines;
};

// The body of one reader thread: reads `fd` to its end through an 8 KiB
// buffer, keeps every line and sends those `page_line_for` lets through.
// It stops early, dropping an unfinished line, once `stop_fd` (when given)
// becomes readable. Once `drain_fd` (when given) becomes readable, it reads
// only what the pipe holds at that moment and ends, as at the pipe's end.
void read_tool_output(const LineSink& sink, zplatform::Fd fd, const std::shared_ptr<OutputLines>& lines,
                      bool forward_errors, int stop_fd = -1, int drain_fd = -1);

// Starts yt-dlp from the tools folder with `args`, contained so that its
// whole tree can be ended (see `zplatform::SpawnOptions::contain`), and
// returns once the tool has exited: whatever it left running is then ended
// (also what still holds its pipes), and what is left in the pipes is read. Once
// `stop` is raised, the whole tree is ended at once on this thread, the
// pipes are left, and the run returns without success.
RunResult run_tool(const LineSink& sink, const zplatform::StopSignal& stop, const std::string& tools_dir,
                   const std::vector<std::string>& args, bool forward_errors);

// Runs a program of the tools folder with `args`, contained, output
// discarded, and waits for it, or until `stop` (when given) is raised. The
// outcome is not reported (the self-update of yt-dlp).
void run_quietly(const std::string& program, const std::vector<std::string>& args,
                 const zplatform::StopSignal* stop = nullptr);

// One field of one stream of `media` as ffprobe reports it; empty when the
// stream is missing, ffprobe cannot be run, or `stop` (when given) is raised
// first. ffprobe runs contained, so that a stop ends it wherever it hangs.
std::string probe_stream_field(const std::string& tools_dir, const std::string& media, const std::string& selector,
                               const std::string& field, const zplatform::StopSignal* stop = nullptr);

// Sets the last-write time of an existing file to now; creates nothing and
// reports nothing.
void touch_file(const std::string& path);

}  // namespace zembra_app::bridge
