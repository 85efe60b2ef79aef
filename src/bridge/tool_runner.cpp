/*
 * Runs yt-dlp and ffprobe as contained children and turns their output into task lines. run_tool
 * spawns yt-dlp and starts one reader thread per pipe. Each reader cuts bytes into lines with a
 * LineSplitter, cleans each line, stores it in the shared KeptLines under its mutex, and sends it
 * to the sink when page_line_for lets it through. The run waits for the tool, then raises its own
 * drain signal so the readers take what is left and end. It joins both readers and copies out the
 * kept lines.
 */
#include "bridge/tool_runner.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/fail_fast.h"

namespace zembra_app::bridge {

namespace {

// rfind starting at position 0 can only match at the start, so this tests for a prefix without
// searching the rest.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  // For "  ab\n", b is 2 and e is 3, which gives "ab".
  return s.substr(b, e - b + 1);
}

std::thread start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    zplatform::fail_fast("cannot start a reader thread", e.what());
  }
}

// What every kept line costs beside its bytes, so that a flood of empty
// lines is bounded too.
constexpr std::size_t kLineOverhead = 32;

}  // namespace

const char* const kCutLineMark = " … [Zeile gekürzt]";

LineSplitter::LineSplitter(std::function<void(const std::string&)> on_line, std::size_t max_bytes)
    : on_line_(std::move(on_line)), max_bytes_(max_bytes) {}

void LineSplitter::feed(const char* data, std::size_t size) {
  while (size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t part = nl ? static_cast<std::size_t>(nl - data) : size;
    if (!skipping_) {
      // pending_ never holds more than max_bytes_, since the cut path clears it, so room cannot
      // wrap. A line of exactly max_bytes_ still fits and is handed on whole.
      const std::size_t room = max_bytes_ - pending_.size();
      if (part <= room) {
        pending_.append(data, part);
      } else {
        pending_.append(data, room);
        // Cut at a character boundary: never before a UTF-8 continuation
        // byte (the byte after the cut is the next one of the stream).
        auto continues = [&](std::size_t i) {
          // Only the first check reaches index pending_.size(); the byte there is data[room], the
          // first byte not appended.
          const char c = i < pending_.size() ? pending_[i] : data[room];
          return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        };
        std::size_t cut = pending_.size();
        // A UTF-8 character has at most three continuation bytes, so the cut moves back at most
        // three. For example, with max 10, bytes 8 and 9 are a lead byte and its first
        // continuation, and data[room] is the last continuation: the cut moves 10, then 9, then 8.
        // Byte 8 is the lead byte, so 8 bytes are kept.
        const std::size_t lowest = cut > 3 ? cut - 3 : 0;
        while (cut > lowest && continues(cut)) --cut;
        pending_.resize(cut);
        // The mark is added after the byte limit, so a cut line is longer than max_bytes_.
        on_line_(pending_ + kCutLineMark);
        pending_.clear();
        // Until the next "\n", in this feed or a later one, bytes are dropped.
        skipping_ = true;
      }
    }
    // With no "\n" the segment stays pending for the next feed or for finish.
    if (!nl) return;
    if (!skipping_) on_line_(pending_);
    pending_.clear();
    skipping_ = false;
    data = nl + 1;
    // part + 1 never exceeds size, since nl lies inside the buffer.
    size -= part + 1;
  }
}

void LineSplitter::finish() {
  // An empty pending line is not handed on, so a stream ending in "\n" gives no extra empty line.
  // The state is reset either way.
  if (!skipping_ && !pending_.empty()) on_line_(pending_);
  pending_.clear();
  skipping_ = false;
}

// A quarter goes to the head and the rest to the tail. The default 1 MiB gives 262144 and 786432
// bytes.
KeptLines::KeptLines(std::size_t budget) : head_budget_(budget / 4), tail_budget_(budget - budget / 4) {}

void KeptLines::add(const std::string& line) {
  const std::size_t cost = line.size() + kLineOverhead;
  // Once a line misses the head, head_full_ keeps every later line out of it, even a shorter one.
  // The head thus stays the unbroken first lines, and the dropped lines lie right after it.
  if (!head_full_ && head_bytes_ + cost <= head_budget_) {
    head_.push_back(line);
    head_bytes_ += cost;
    return;
  }
  head_full_ = true;
  tail_.push_back(line);
  tail_bytes_ += cost;
  // The newest line always stays, even if it alone is over the budget. Each oldest line removed is
  // counted for the marker.
  while (tail_bytes_ > tail_budget_ && tail_.size() > 1) {
    tail_bytes_ -= tail_.front().size() + kLineOverhead;
    tail_.pop_front();
    ++dropped_;
  }
}

std::vector<std::string> KeptLines::lines() const {
  std::vector<std::string> out(head_);
  if (dropped_ > 0) out.push_back("… [" + std::to_string(dropped_) + " Zeilen ausgelassen]");
  out.insert(out.end(), tail_.begin(), tail_.end());
  return out;
}

std::string tool_path(const std::string& tools_dir, const std::string& name) {
  // This avoids a doubled "/". An empty tools_dir gives "/name".
  if (!tools_dir.empty() && tools_dir.back() == '/') return tools_dir + name;
  return tools_dir + "/" + name;
}

std::vector<std::string> tool_environment(const std::string& tools_dir, const std::vector<std::string>& base) {
  std::vector<std::string> env;
  std::string old_path;
  for (const auto& entry : base) {
    // With several PATH entries in base the last one wins. Any PYTHONIOENCODING is dropped so that
    // only the one set below remains.
    if (starts_with(entry, "PATH=")) {
      old_path = entry.substr(5);
      continue;
    }
    if (starts_with(entry, "PYTHONIOENCODING=")) continue;
    env.push_back(entry);
  }
  std::string path = tools_dir;
  std::size_t start = 0;
  // The "<=" lets the entry after the last ":" be visited. For old "/usr/bin::/bin:" and tools
  // "/t" the result is "/t:/usr/bin:/bin". An empty old PATH leaves just the tools folder.
  while (start <= old_path.size()) {
    auto end = old_path.find(':', start);
    if (end == std::string::npos) end = old_path.size();
    if (end > start) path += ":" + old_path.substr(start, end - start);
    start = end + 1;
  }
  env.push_back("PATH=" + path);
  env.push_back("PYTHONIOENCODING=utf-8");
  return env;
}

std::string clean_tool_line(const std::string& raw) {
  // The result is a new NUL-terminated string, freed below with g_free once it is copied.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string line;
  line.reserve(raw.size());
  // g_utf8_make_valid stops at nothing: its length argument covers NUL bytes.
  for (const gchar* p = valid; *p; ++p)
    if (*p != '\r') line.push_back(*p);
  g_free(valid);
  return line;
}

std::optional<std::string> page_line_for(const std::string& line, bool forward_errors) {
  // The reader keeps every line before this filter, so held-back ERROR and WARNING lines still
  // reach the result.
  if (starts_with(line, "ERROR:")) return forward_errors ? std::optional<std::string>(line) : std::nullopt;
  if (starts_with(line, "WARNING:")) return std::nullopt;
  // "FILE " lines carry a path; on this system its separators are already
  // "/" and a "\" is part of a file name, so the path goes on unchanged.
  return line;
}

void read_tool_output(const LineSink& sink, zplatform::Fd fd, const std::shared_ptr<OutputLines>& lines,
                      bool forward_errors, int stop_fd, int drain_fd) {
  // The sink is called after the lock is released, so one reader's slow sink does not block the
  // other reader's keeping.
  LineSplitter splitter([&](const std::string& raw) {
    std::string line = clean_tool_line(raw);
    {
      std::lock_guard<std::mutex> hold(lines->lock);
      lines->lines.add(line);
    }
    if (auto out = page_line_for(line, forward_errors)) sink(*out);
  });
  // Told to stop, or on a read error, the unfinished line is dropped.
  const auto feed = [&splitter](const char* data, std::size_t n) { splitter.feed(data, n); };
  if (zplatform::read_through(fd.get(), stop_fd, drain_fd, feed)) splitter.finish();
}

RunResult run_tool(const LineSink& sink, const zplatform::StopSignal& stop, const std::string& tools_dir,
                   const std::vector<std::string>& args, bool forward_errors) {
  zplatform::SpawnOptions opts;
  opts.args.push_back(tool_path(tools_dir, "yt-dlp"));
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = tool_environment(tools_dir, zplatform::current_environment());
  opts.contain = true;
  auto child = zplatform::ChildProcess::spawn(opts);
  // A spawn failure sends nothing to the sink; the caller gets one "ERROR: " line and no success.
  if (!child) return RunResult{false, {"ERROR: " + child.error()}};

  auto lines = std::make_shared<OutputLines>();
  const int stop_fd = stop.fd();
  // drain lives until after both readers are joined, so its fd stays open while they use it.
  zplatform::StopSignal drain;
  const int drain_fd = drain.fd();
  auto reader = [&sink, lines, forward_errors, stop_fd, drain_fd](zplatform::Fd fd) {
    // The pipe is held through a shared_ptr so that the body is copyable whatever Fd allows, as
    // std::function needs. sink is taken by reference, which holds because both threads are joined
    // before run_tool returns.
    return [&sink, lines, forward_errors, stop_fd, drain_fd, pipe = std::make_shared<zplatform::Fd>(std::move(fd))] {
      read_tool_output(sink, std::move(*pipe), lines, forward_errors, stop_fd, drain_fd);
    };
  };
  std::thread out_reader = start_thread(reader(child->take_stdout()));
  std::thread err_reader = start_thread(reader(child->take_stderr()));
  // On a stop the readers leave their pipes at once, whoever still holds
  // them, and the whole tree is ended. Once the tool itself has exited,
  // whatever it left running is ended (a child that holds its output would
  // otherwise hold the run), then the readers take what is left in the
  // pipes and end.
  const auto waited = child->wait_exited(stop_fd);
  // This is true only when the wait saw the tool itself exit, not a stop or a wait error.
  const bool exited = waited.ok() && *waited == zplatform::ChildProcess::Waited::Exited;
  auto status = child->wait(stop_fd);
  // The drain comes after both waits, so no reader leaves its pipe before the tree is ended.
  drain.raise();
  out_reader.join();
  err_reader.join();
  RunResult result;
  // A tool that exited with success still fails the run if stop was raised by now.
  result.ok = exited && !stop.raised() && status.ok() && status->success();
  std::lock_guard<std::mutex> hold(lines->lock);
  result.lines = lines->lines.lines();
  return result;
}

void run_quietly(const std::string& program, const std::vector<std::string>& args, const zplatform::StopSignal* stop) {
  zplatform::SpawnOptions opts;
  opts.args.push_back(program);
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.stdout_to = zplatform::Output::Null;
  opts.stderr_to = zplatform::Output::Null;
  opts.contain = true;
  auto child = zplatform::ChildProcess::spawn(opts);
  // -1 means no stop fd. The exit status is dropped.
  if (child) (void)child->wait(stop ? stop->fd() : -1);
}

std::string probe_stream_field(const std::string& tools_dir, const std::string& media, const std::string& selector,
                               const std::string& field, const zplatform::StopSignal* stop) {
  zplatform::SpawnOptions opts;
  opts.args = {tool_path(tools_dir, "ffprobe"), "-v", "error", "-select_streams", selector, "-show_entries",
               "stream=" + field, "-of", "default=nw=1:nk=1", media};
  opts.contain = true;
  auto run = zplatform::run_capture(opts, stop ? stop->fd() : -1);
  if (!run) return "";
  // Only the first output line counts; with no "\n", find gives npos and the whole output is
  // taken. For "1920\n1080\n" it is "1920".
  std::string first = run->out.substr(0, run->out.find('\n'));
  return trim(clean_tool_line(first));
}

void touch_file(const std::string& path) {
  // UTIME_OMIT leaves the access time as it is and UTIME_NOW sets the modification time; tv_sec is
  // ignored for both. A missing file makes utimensat fail, so nothing is created.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace zembra_app::bridge
