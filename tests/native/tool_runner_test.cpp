// The tool runner's line handling, environment and process bookkeeping,
// with small shell programs standing in for yt-dlp.

#include "bridge/tool_runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <future>
#include <mutex>
#include <thread>

#include "containment_ways.h"
#include "held_fifo.h"
#include "process_table.h"
#include "tool_fakes.h"

namespace {

using namespace zembra_app::bridge;
using namespace tool_fakes;

// Runner bundles what one run needs: a fresh tools folder, a stop signal, and a sink that records
// every line sent to the page. The sink takes the lock because several tests read `sent` while
// run_tool is still calling the sink on another thread.
struct Runner {
  TempDir tools;
  std::mutex lock;
  std::vector<std::string> sent;
  zplatform::StopSignal stop;
  LineSink sink = [this](const std::string& l) {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(l);
  };
  void fake(const std::string& body) { write_file(tools / "yt-dlp", "#!/bin/bash\n" + body, 0755); }
  // Runs with no extra arguments; `forward_errors` decides whether "ERROR:" lines reach the sink,
  // as the first test shows.
  RunResult run(bool forward_errors) { return run_tool(sink, stop, tools.path(), {}, forward_errors); }
};

// Each setting of `forward` gets a fresh Runner, so the sink record starts empty each time.
TEST(ToolRunner, KeepsEveryLineAndSendsTheAllowedOnes) {
  for (bool forward : {false, true}) {
    Runner r;
    // The output mixes a CRLF ending, an empty line, a lone carriage return inside "mid\rdle",
    // invalid bytes, and a last line with no line break.
    r.fake(R"SH(printf 'one\r\n\nmid\rdle\n'
printf 'ERROR: broken\nWARNING: careful\nwarning: lower case\nFILE C:\\x\\y.mp4\nbad \xff\xfe byte\n'
printf 'tail without newline'
exit 0
)SH");
    // The exit status is 0, so the run is ok whatever the lines say.
    RunResult res = r.run(forward);
    EXPECT_TRUE(res.ok);
    // "mid\rdle" is kept as "middle": a carriage return inside a line is dropped rather than
    // splitting it. Each of the two invalid bytes becomes its own U+FFFD (EF BF BD), and the
    // unterminated tail is still kept.
    const std::vector<std::string> kept = {"one", "", "middle", "ERROR: broken", "WARNING: careful",
                                           "warning: lower case", "FILE C:\\x\\y.mp4",
                                           "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "tail without newline"};
    EXPECT_EQ(res.lines, kept);
    // "WARNING: careful" is kept but never sent, while "warning: lower case" is sent, so the
    // prefix filter is case-sensitive. "ERROR: broken" is sent only when forwarding is on.
    std::vector<std::string> sent = {"one", "", "middle"};
    if (forward) sent.push_back("ERROR: broken");
    sent.insert(sent.end(), {"warning: lower case", "FILE C:\\x\\y.mp4", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte",
                             "tail without newline"});
    EXPECT_EQ(r.sent, sent) << forward;
  }
}

// Exit status 4 makes `ok` false even though the tool wrote output.
TEST(ToolRunner, ExitCodeDecidesOk) {
  Runner r;
  r.fake("echo out; echo err >&2; exit 4\n");
  RunResult res = r.run(false);
  EXPECT_FALSE(res.ok);
  // stdout and stderr both end up in `lines`, but their relative order is not fixed, so the lines
  // are sorted before comparing.
  std::sort(res.lines.begin(), res.lines.end());
  EXPECT_EQ(res.lines, (std::vector<std::string>{"err", "out"}));
}

// No yt-dlp is written into the tools folder, so starting fails. The run reports exactly one line
// starting with "ERROR: " and sends nothing, even with forwarding on.
TEST(ToolRunner, MissingToolGivesOneErrorLineAndSendsNothing) {
  Runner r;
  RunResult res = r.run(true);
  EXPECT_FALSE(res.ok);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0].rfind("ERROR: ", 0), 0u) << res.lines[0];
  EXPECT_TRUE(r.sent.empty());
}

// What "cancel" does to a run.
void cancel_run(Runner& r) { r.stop.raise(); }

// The tool prints "y" forever with no line break. The sink gets exactly one line,
// kMaxToolLineBytes of "y" followed by kCutLineMark; the rest of that endless line is dropped, not
// sent in further pieces. Only cancelling ends the run, and the run is then not ok.
TEST(ToolRunner, OutputWithoutLineBreaksStaysBoundedAndCancelEndsIt) {
  Runner r;
  // "y" forever, never a line break.
  r.fake("yes y | tr -d '\\n'\n");
  // The run never ends on its own, so it runs on another thread.
  auto done = std::async(std::launch::async, [&] { return r.run(true); });
  // The endless line reaches the page cut, and says so.
  const bool sent = until([&] {
    std::lock_guard<std::mutex> hold(r.lock);
    return !r.sent.empty();
  });
  // Raising the stop before the assertion lets the async run finish. Otherwise the future's
  // destructor would block on a run that never ends.
  if (!sent) cancel_run(r);  // so the run can end
  ASSERT_TRUE(sent) << "no line of an endless line was ever sent";
  {
    // The run thread may still be calling the sink, so `sent` is read under the lock.
    std::lock_guard<std::mutex> hold(r.lock);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], std::string(kMaxToolLineBytes, 'y') + kCutLineMark);
  }
  cancel_run(r);
  // After cancelling, the run must return within 10 s.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  RunResult res = done.get();
  EXPECT_FALSE(res.ok);
  ASSERT_EQ(res.lines.size(), 1u);
  // The same cut line is what `lines` keeps: its size is the limit plus the mark's length.
  EXPECT_EQ(res.lines[0].size(), kMaxToolLineBytes + std::string(kCutLineMark).size());
}

// The tool prints 300002 lines: "first", the numbers 1 to 300000, and a FILE line. The kept lines
// stay within kKeptOutputBytes, keep the first and the last, and mark the gap with a line starting
// "… [" that names the omitted lines.
TEST(ToolRunner, AFloodOfLinesKeepsItsFirstAndLastLines) {
  Runner r;
  r.fake("echo first; seq 1 300000; echo FILE /v/last.mp4\n");
  RunResult res = r.run(false);
  ASSERT_TRUE(res.ok);
  std::size_t bytes = 0;
  for (const auto& l : res.lines) bytes += l.size();
  EXPECT_LE(bytes, kKeptOutputBytes);
  ASSERT_GE(res.lines.size(), 3u);
  EXPECT_EQ(res.lines.front(), "first");
  EXPECT_EQ(res.lines.back(), "FILE /v/last.mp4");
  const auto mark = std::find_if(res.lines.begin(), res.lines.end(),
                                 [](const std::string& l) { return l.rfind("… [", 0) == 0; });
  ASSERT_NE(mark, res.lines.end());
  EXPECT_NE(mark->find("Zeilen ausgelassen]"), std::string::npos) << *mark;
  // Every line is still sent to the page.
  EXPECT_EQ(r.sent.size(), 300002u);
}

// EXPECT_EXIT runs its block in a child process. The script starts one sleep in a new session with
// setsid and waits on a second sleep. The child exits 0 only once both sleeps are seen running,
// and 3 if they never appear. Both must then vanish within until's default 10 s after the child
// has exited.
TEST(ToolRunnerDeathTest, QuittingEndsEveryRunningToolWithWhatItDetached) {
  TempDir dir;
  // The argument lists come from ptable::unique_seconds and are used to find these sleeps in the
  // process table.
  const std::vector<std::string> detached = {"sleep", ptable::unique_seconds(3)};
  const std::vector<std::string> waiting = {"sleep", ptable::unique_seconds(2)};
  write_file(dir / "yt-dlp", "#!/bin/bash\nsetsid " + detached[0] + " " + detached[1] + " &\n" + waiting[0] + " " +
                                 waiting[1] + "\n",
             0755);
  // The program quits (leaves through exit) while a run is under way.
  EXPECT_EXIT(
      {
        std::thread([&] {
          // This stop is never raised, so only the process exit can end the run.
          zplatform::StopSignal never;
          run_tool([](const std::string&) {}, never, dir.path(), {}, false);
        }).detach();
        if (!until([&] {
              return !ptable::running_with_args(detached).empty() && !ptable::running_with_args(waiting).empty();
            }))
          std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const bool all_gone = until([&] {
    return ptable::running_with_args(detached).empty() && ptable::running_with_args(waiting).empty();
  });
  // Leftovers are killed before the check, so a failing run leaves no sleeps behind.
  ptable::kill_each(ptable::running_with_args(detached));
  ptable::kill_each(ptable::running_with_args(waiting));
  EXPECT_TRUE(all_gone) << "the tool or what it detached outlived the program";
}

// The splitter's limit is 8 bytes. "abcdefgh" fits exactly and gets no mark. "abcdefghi" keeps 8
// bytes plus the mark and drops "i". "abcdefg"+"ä" would need 9 bytes, so the cut falls before the
// "ä" at 7 bytes and "äxyz" is dropped. "abcdef"+"ä" is exactly 8 and stays whole. A cut line
// drops everything up to its newline, even across chunks, and the second "\n" then gives an empty
// line.
TEST(LineSplitter, CutsLongLinesAtACharacterBoundary) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string mark = kCutLineMark;
  const std::string ae = "\xC3\xA4";  // two bytes
  const std::vector<Case> cases = {
      {{"abcdefgh\n"}, {"abcdefgh"}},               // exactly the limit
      {{"abcd", "efgh", "\n"}, {"abcdefgh"}},        // in pieces
      {{"abcdefghi\nnext\n"}, {"abcdefgh" + mark, "next"}},
      {{"abcdefg" + ae + "xyz\nok"}, {"abcdefg" + mark, "ok"}},  // "ä" would straddle the limit
      {{"abcdef" + ae + "x\n"}, {"abcdef" + ae + mark}},
      {{"abcdefghijklmnopqrstuvwxyz", "abc", "\n", "\n"}, {"abcdefgh" + mark, ""}},
      {{"\n\n"}, {"", ""}},
      {{"tail"}, {"tail"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // A limit of 8 keeps the cases short; the same splitter runs with the program's real limit
    // elsewhere.
    LineSplitter splitter([&](const std::string& l) { got.push_back(l); }, 8);
    for (const auto& chunk : c.chunks) splitter.feed(chunk.data(), chunk.size());
    // finish() hands out an unterminated last line, such as "tail".
    splitter.finish();
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
}

// The check counts each kept line as its bytes plus 32 and allows 64 over the budget of 4000. With
// 1000 lines added, the first and last survive. The gap line counts the dropped lines as 1000
// minus the real lines shown; for example, 150 returned lines means 149 shown and "… [851 Zeilen
// ausgelassen]".
TEST(KeptLines, KeepsHeadAndTailWithinItsBudget) {
  KeptLines kept(4000);
  for (int i = 0; i < 1000; ++i) kept.add("line " + std::to_string(i));
  const auto lines = kept.lines();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 32;
  EXPECT_LE(bytes, 4000u + 64u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 999");
  // One returned line is the gap marker itself, so it is not counted among the shown lines.
  const std::size_t shown = lines.size() - 1;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "… [" + std::to_string(1000 - shown) + " Zeilen ausgelassen]"),
            lines.end());
  // Below the budget the lines come back as given, with no marker, and empty lines are kept.
  KeptLines few(4000);
  few.add("a");
  few.add("");
  EXPECT_EQ(few.lines(), (std::vector<std::string>{"a", ""}));
}

// tool_environment puts the tools folder first in PATH and drops empty PATH elements, so
// ":/usr/bin::/bin:" becomes "/t:/usr/bin:/bin". It adds PATH when it is missing or empty.
// PYTHONIOENCODING is forced to utf-8: it keeps its place when present and is appended otherwise.
// Other entries keep their order.
TEST(ToolRunner, EnvironmentLeadsPathWithTheToolsFolder) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {{"HOME=/h", "PATH=/usr/bin:/bin", "PYTHONIOENCODING=latin-1"},
       {"HOME=/h", "PATH=/t:/usr/bin:/bin", "PYTHONIOENCODING=utf-8"}},
      {{"PATH=:/usr/bin::/bin:"}, {"PATH=/t:/usr/bin:/bin", "PYTHONIOENCODING=utf-8"}},
      {{}, {"PATH=/t", "PYTHONIOENCODING=utf-8"}},
      {{"PATH="}, {"PATH=/t", "PYTHONIOENCODING=utf-8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_environment("/t", c.base), c.env);
}

// `${PATH%%:*}` cuts everything from the first colon, so the script prints the first PATH element,
// which must be the tools folder.
TEST(ToolRunner, ToolSeesTheBuiltEnvironment) {
  Runner r;
  r.fake("echo \"$PYTHONIOENCODING\"; echo \"${PATH%%:*}\"\n");
  RunResult res = r.run(false);
  EXPECT_EQ(res.lines, (std::vector<std::string>{"utf-8", r.tools.path()}));
}

// A fake ffprobe shows that only the first output line is used, trimmed of spaces and "\r". A
// failing exit gives "" even when the tool wrote to stderr, and so does a folder with no ffprobe.
TEST(StreamProbe, FirstLineTrimmedAndEmptyOnFailure) {
  TempDir tools;
  write_file(tools / "ffprobe", "#!/bin/sh\nprintf ' h264 \\r\\nsecond\\n'\n", 0755);
  EXPECT_EQ(probe_stream_field(tools.path(), "x", "v:0", "codec_name"), "h264");
  write_file(tools / "ffprobe", "#!/bin/sh\necho \"$@\" >&2\nexit 1\n", 0755);
  EXPECT_EQ(probe_stream_field(tools.path(), "x", "a:0", "codec_name"), "");
  EXPECT_EQ(probe_stream_field(tools / "missing", "x", "a:0", "codec_name"), "");
}

// Uses the system's ffmpeg and ffprobe in /usr/bin to make a 0.2 s, 64x48 H.264 video from lavfi's
// color source. The video has no audio stream, so asking for "a:0" gives "".
TEST(StreamProbe, RealFfprobeOnAFileWithoutSound) {
  TempDir dir;
  auto made = zplatform::run_capture(zplatform::SpawnOptions{
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=size=64x48:duration=0.2", "-c:v",
       "libx264", "-pix_fmt", "yuv420p", dir / "v.mp4"},
      std::nullopt});
  ASSERT_TRUE(made.ok() && made->status.success());
  EXPECT_EQ(probe_stream_field("/usr/bin", dir / "v.mp4", "v:0", "codec_name"), "h264");
  EXPECT_EQ(probe_stream_field("/usr/bin", dir / "v.mp4", "v:0", "width"), "64");
  EXPECT_EQ(probe_stream_field("/usr/bin", dir / "v.mp4", "a:0", "codec_name"), "");
}

// Both times are set to 1000 s after the epoch. touch_file moves only the write time to now
// (checked as past 1e9 s) and leaves the access time at 1000 and the content unchanged. On a
// missing path it creates nothing.
TEST(TouchFile, MovesTheWriteTimeAndCreatesNothing) {
  TempDir dir;
  write_file(dir / "f", "x");
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), old, 0), 0);
  touch_file(dir / "f");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(read_file(dir / "f"), "x");
  touch_file(dir / "missing");
  EXPECT_FALSE(exists(dir / "missing"));
}

}  // namespace

// ---- a run ends with its tool, and its tool with the program -----------------

namespace ways {

// Each TEST_P on ToolRun runs once for every value INSTANTIATE_FOR_EVERY_CONTAINMENT supplies, and
// GetParam() gives that value.
class ToolRun : public ContainmentWays {};
INSTANTIATE_FOR_EVERY_CONTAINMENT(ToolRun);

// The tool prints "started". A background subshell then writes "from the child" with no newline,
// marks "written", and execs a long sleep that keeps the tool's output pipes open. The tool waits
// for that mark, marks "exiting" and exits 0. The run must end within 2 s, the sleep must be gone
// by then, and the child's partial line must be kept.
TEST_P(ToolRun, AProgramTheToolLeftOnItsOutputEndsWithItAndWhatItWroteIsKept) {
  Runner r;
  const std::vector<std::string> left = {"sleep", ptable::unique_seconds(61)};
  struct Sweep {
    std::vector<std::string> args;
    // The destructor kills the sleep on every way out of the test, including a failed ASSERT.
    ~Sweep() { ptable::kill_each(ptable::running_with_args(args)); }
  } sweep{left};
  // The child writes a line without its line break, then holds both pipes.
  r.fake("here=\"$(dirname \"$0\")\"\necho started\n(printf 'from the child'; touch \"$here/written\"; exec " +
         left[0] + " " + left[1] + ") &\nwhile [ ! -e \"$here/written\" ]; do sleep 0.01; done\n"
         "touch \"$here/exiting\"\nexit 0\n");
  auto done = std::async(std::launch::async, [&] { return r.run(false); });
  // The 2 s are measured from the tool's own exit, which the "exiting" mark shows.
  ASSERT_TRUE(until([&] { return exists(r.tools / "exiting"); }));
  const bool in_time = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the run waits for the child the tool left";
  EXPECT_TRUE(ptable::running_with_args(left).empty()) << "the child the tool left runs on";
  // The sleep is killed before get() so that getting the result cannot hang on pipes the sleep
  // still holds.
  ptable::kill_each(ptable::running_with_args(left));
  RunResult res = done.get();
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.lines, (std::vector<std::string>{"started", "from the child"}));
}

// The driver's output, line by line, with a bound on each line.
struct Driver {
  zplatform::Fd out;
  std::string pending;
  // Hands out a line already in `pending` first; otherwise it polls and reads more until the
  // deadline. It returns nothing at end of stream, on a read error, or when time runs out. A line
  // already buffered is returned even after the deadline.
  std::optional<std::string> line(int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{out.get(), POLLIN, 0};
      // A poll that times out, fails or is interrupted loops back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one equals `want`; false at the end or the bound.
  bool until_line(const std::string& want, std::vector<std::string>* seen = nullptr) {
    // Each line() call gets its own 10 s bound, so until_line can run longer in total while lines
    // keep coming.
    while (auto l = line()) {
      if (seen) seen->push_back(*l);
      if (*l == want) return true;
    }
    return false;
  }
};

// The fake prints one progress line, then execs the hostile program with a mode and the fifo path.
// The exec keeps the tool's process, so the runner watches the hostile program as its tool.
void hostile(Runner& r, const HeldFifo& fifo, const std::string& mode) {
  r.fake("echo \"PROG 5%\"\nexec " + std::string(ZEMBRA_HOSTILE_TOOL) + " " + mode + " \"" + fifo.path + "\"\n");
}

// The names are indexed by the parameter's integer value, so their order must match the
// containment values. For each end, the driver is spawned with the tools folder, the way and the
// end, and its stdout is piped. It must first print "WAY <name>", then "started". On "kill" the
// driver is sent SIGKILL at once; on "quit" it must exit successfully by itself.
TEST_P(ToolRun, KillingOrQuittingTheProgramEndsItsRunningToolWithAForkChain) {
  const char* names[] = {"PidNamespace", "UserAndPidNamespace", "Bubblewrap", "Keeper"};
  const std::string way = names[static_cast<int>(GetParam())];
  for (const std::string end : {"kill", "quit"}) {
    Runner r;
    HeldFifo fifo(r.tools.path());
    ASSERT_GE(fifo.fd, 0);
    hostile(r, fifo, "chain");
    auto driver = zplatform::ChildProcess::spawn(zplatform::SpawnOptions{
        {ZEMBRA_TOOL_DRIVER, r.tools.path(), way, end}, std::nullopt, zplatform::Output::Pipe,
        zplatform::Output::Null});
    ASSERT_TRUE(driver.ok()) << driver.error();
    Driver d{driver->take_stdout(), ""};
    EXPECT_EQ(d.line(), "WAY " + way);
    const bool started = d.until_line("started");
    if (end == "kill") ::kill(driver->pid(), SIGKILL);
    // If "started" never came, the driver is killed so that wait() cannot block.
    if (!started) ::kill(driver->pid(), SIGKILL);
    ASSERT_TRUE(started) << end;
    auto st = driver->wait();
    ASSERT_TRUE(st.ok());
    if (end == "kill") {
      EXPECT_EQ(st->signal, SIGKILL);
    } else {
      EXPECT_TRUE(st->success()) << st->code << " " << st->signal;
    }
    // By the failure message, a fifo not released within 2000 ms means a process of the tool
    // outlived the program. sweep() cleans up after such a failure.
    const bool released = fifo.released_within(2000);
    EXPECT_TRUE(released) << "a process of the tool runs 2 s after the program ended; " << end;
    if (!released) fifo.sweep();
  }
}

}  // namespace ways

// ---- a system that refuses every namespace ------------------------------------

namespace refused {

using ways::Driver;

// Starts the driver as an ordinary user (uid 1000, no capabilities) inside a
// user namespace that may make no further ones, so that neither the
// program's own namespaces nor bubblewrap's are allowed. Fails when this
// system cannot make such a namespace.
zplatform::Result<std::pair<int, Driver>> start_unprivileged(const std::string& tools) {
  // `out` carries the driver's stdout, `ready` carries the child's unshare errno, and `sync_pipe`
  // holds the child until the id maps are written. All are close-on-exec; dup2 onto fd 1 clears
  // that flag for stdout alone, so the driver inherits only its output.
  int out[2], sync_pipe[2], ready[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(sync_pipe, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
    return zplatform::fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    char go = 0;
    // 0 means the child is in its new user namespace; otherwise errno is passed on for the skip
    // message.
    int err = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    (void)!::write(ready[1], &err, sizeof err);
    // The exit codes 120 to 122 tell the failing step apart: no namespace or no go byte, the
    // sysctl write, then exec.
    if (err != 0 || ::read(sync_pipe[0], &go, 1) != 1) ::_exit(120);
    // Writing 0 to max_user_namespaces inside the new namespace forbids any further user namespace
    // from there on.
    const int fd = ::open("/proc/sys/user/max_user_namespaces", O_WRONLY);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(121);
    ::close(fd);
    ::dup2(out[1], 1);
    ::execl(ZEMBRA_TOOL_DRIVER, ZEMBRA_TOOL_DRIVER, tools.c_str(), "auto", static_cast<char*>(nullptr));
    ::_exit(122);
  }
  ::close(out[1]);
  ::close(ready[1]);
  ::close(sync_pipe[0]);
  // `err` starts at -1, so a child that dies before writing counts as a failure.
  int err = -1;
  (void)!::read(ready[0], &err, sizeof err);
  ::close(ready[0]);
  // Maps uid and gid 1000 inside the namespace to this process's ids. `mapped` is false if either
  // write fails, and the child is then killed and reaped.
  const std::string proc = "/proc/" + std::to_string(pid);
  const bool mapped = err == 0 && (std::ofstream(proc + "/uid_map") << "1000 " << ::getuid() << " 1\n") &&
                      (std::ofstream(proc + "/gid_map") << "1000 " << ::getgid() << " 1\n");
  (void)!::write(sync_pipe[1], "g", 1);
  ::close(sync_pipe[1]);
  // The read end is wrapped before the checks, so it belongs to the Driver on both paths.
  Driver d{zplatform::Fd(out[0]), ""};
  if (!mapped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return zplatform::fail(err != 0 ? std::string("no user namespace: ") + std::strerror(err) : "no id map");
  }
  return std::make_pair(static_cast<int>(pid), std::move(d));
}

// One tools folder and one fifo serve three runs. With namespaces refused, the driver must pick
// "Keeper". In "plain", `id -u` prints 1000, the mapped uid. "setown" ends with "DONE 0". In
// "chain" the driver is killed after "started", and every process of the tool must then let go of
// the fifo within 2000 ms.
TEST(ToolRunWhereNamespacesAreRefused, TheFallbackIsChosenAndHoldsAHostileTool) {
  Runner r;
  HeldFifo fifo(r.tools.path());
  ASSERT_GE(fifo.fd, 0);
  ::chmod(r.tools.path().c_str(), 0755);
  // An ordinary run; a tool that kills its keeper; fork chains when the
  // program is killed.
  for (const std::string mode : {"plain", "setown", "chain"}) {
    // Each mode rewrites the fake, so the modes do not affect each other.
    if (mode == "plain") r.fake("echo \"PROG 5%\"\nid -u\nexit 0\n");
    else ways::hostile(r, fifo, mode);
    auto started = start_unprivileged(r.tools.path());
    // Skips on systems that cannot make the restricted user namespace, instead of failing.
    if (!started.ok()) GTEST_SKIP() << "this system cannot refuse namespaces to a test: " << started.error();
    auto& [pid, d] = *started;
    std::vector<std::string> seen;
    EXPECT_EQ(d.line(), "WAY Keeper") << mode;
    const std::string last = mode == "plain" ? "DONE 1" : mode == "setown" ? "DONE 0" : "started";
    const bool done = d.until_line(last, &seen);
    // A driver that never reached its last line is killed too, so that waitpid returns.
    if (!done || mode == "chain") ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(done) << mode;
    if (mode == "plain") {
      EXPECT_EQ(seen, (std::vector<std::string>{"PROG 5%", "1000", "DONE 1"}));
    } else {
      const bool released = fifo.released_within(2000);
      if (!released) fifo.sweep();
      EXPECT_TRUE(released) << "a process of the tool runs 2 s after its run or its program ended; " << mode;
    }
  }
}

}  // namespace refused
