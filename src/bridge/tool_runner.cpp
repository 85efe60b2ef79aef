#include "bridge/tool_runner.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fail_fast.h"

namespace zembra_app::bridge {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::thread start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    zplatform::fail_fast("cannot start a reader thread", e.what());
  }
}

}  // namespace

std::string tool_path(const std::string& tools_dir, const std::string& name) {
  if (!tools_dir.empty() && tools_dir.back() == '/') return tools_dir + name;
  return tools_dir + "/" + name;
}

std::vector<std::string> tool_environment(const std::string& tools_dir, const std::vector<std::string>& base) {
  std::vector<std::string> env;
  std::string old_path;
  for (const auto& entry : base) {
    if (starts_with(entry, "PATH=")) {
      old_path = entry.substr(5);
      continue;
    }
    if (starts_with(entry, "PYTHONIOENCODING=")) continue;
    env.push_back(entry);
  }
  std::string path = tools_dir;
  std::size_t start = 0;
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
  if (starts_with(line, "ERROR:")) return forward_errors ? std::optional<std::string>(line) : std::nullopt;
  if (starts_with(line, "WARNING:")) return std::nullopt;
  // "FILE " lines carry a path; on this system its separators are already
  // "/" and a "\" is part of a file name, so the path goes on unchanged.
  return line;
}

void read_tool_output(const LineSink& sink, zplatform::Fd fd, const std::shared_ptr<OutputLines>& lines,
                      bool forward_errors) {
  auto deliver = [&](const std::string& raw) {
    std::string line = clean_tool_line(raw);
    {
      std::lock_guard<std::mutex> hold(lines->lock);
      lines->lines.push_back(line);
    }
    if (auto out = page_line_for(line, forward_errors)) sink(*out);
  };
  char buf[8192];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // A read error drops the unfinished line.
    if (n == 0) break;
    std::size_t from = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + from, i - from);
      deliver(pending);
      pending.clear();
      from = i + 1;
    }
    pending.append(buf + from, static_cast<std::size_t>(n) - from);
  }
  if (!pending.empty()) deliver(pending);
}

RunResult run_tool(const LineSink& sink, const ChildPid& child_pid, const std::string& tools_dir,
                   const std::vector<std::string>& args, bool forward_errors) {
  zplatform::SpawnOptions opts;
  opts.args.push_back(tool_path(tools_dir, "yt-dlp"));
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = tool_environment(tools_dir, zplatform::current_environment());
  auto child = zplatform::ChildProcess::spawn(opts);
  if (!child) return RunResult{false, {"ERROR: " + child.error()}};

  {
    std::lock_guard<std::mutex> hold(child_pid->lock);
    child_pid->value = static_cast<std::uint32_t>(child->pid());
  }
  auto lines = std::make_shared<OutputLines>();
  std::thread out_reader = start_thread(
      [&sink, fd = std::make_shared<zplatform::Fd>(child->take_stdout()), lines, forward_errors]() mutable {
        read_tool_output(sink, std::move(*fd), lines, forward_errors);
      });
  std::thread err_reader = start_thread(
      [&sink, fd = std::make_shared<zplatform::Fd>(child->take_stderr()), lines, forward_errors]() mutable {
        read_tool_output(sink, std::move(*fd), lines, forward_errors);
      });
  // Exited but not reaped: the id stays taken until `wait` below.
  const bool exited = child->wait_exited().ok();
  out_reader.join();
  err_reader.join();
  {
    std::lock_guard<std::mutex> hold(child_pid->lock);
    child_pid->value.reset();
  }
  auto status = child->wait();
  RunResult result;
  result.ok = exited && status.ok() && status->success();
  std::lock_guard<std::mutex> hold(lines->lock);
  result.lines = lines->lines;
  return result;
}

void run_quietly(const std::string& program, const std::vector<std::string>& args) {
  zplatform::SpawnOptions opts;
  opts.args.push_back(program);
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.stdout_to = zplatform::Output::Null;
  opts.stderr_to = zplatform::Output::Null;
  auto child = zplatform::ChildProcess::spawn(opts);
  if (child) (void)child->wait();
}

std::string probe_stream_field(const std::string& tools_dir, const std::string& media, const std::string& selector,
                               const std::string& field) {
  zplatform::SpawnOptions opts;
  opts.args = {tool_path(tools_dir, "ffprobe"), "-v", "error", "-select_streams", selector, "-show_entries",
               "stream=" + field, "-of", "default=nw=1:nk=1", media};
  auto run = zplatform::run_capture(opts);
  if (!run) return "";
  std::string first = run->out.substr(0, run->out.find('\n'));
  return trim(clean_tool_line(first));
}

void touch_file(const std::string& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace zembra_app::bridge
