// The tool runner's line handling, environment and process bookkeeping,
// with small shell programs standing in for yt-dlp.

#include "bridge/tool_runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "process_table.h"
#include "tool_fakes.h"

namespace {

using namespace zembra_app::bridge;
using namespace tool_fakes;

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
  RunResult run(bool forward_errors) { return run_tool(sink, stop, tools.path(), {}, forward_errors); }
};

TEST(ToolRunner, KeepsEveryLineAndSendsTheAllowedOnes) {
  for (bool forward : {false, true}) {
    Runner r;
    r.fake(R"SH(printf 'one\r\n\nmid\rdle\n'
printf 'ERROR: broken\nWARNING: careful\nwarning: lower case\nFILE C:\\x\\y.mp4\nbad \xff\xfe byte\n'
printf 'tail without newline'
exit 0
)SH");
    RunResult res = r.run(forward);
    EXPECT_TRUE(res.ok);
    const std::vector<std::string> kept = {"one", "", "middle", "ERROR: broken", "WARNING: careful",
                                           "warning: lower case", "FILE C:\\x\\y.mp4",
                                           "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "tail without newline"};
    EXPECT_EQ(res.lines, kept);
    std::vector<std::string> sent = {"one", "", "middle"};
    if (forward) sent.push_back("ERROR: broken");
    sent.insert(sent.end(), {"warning: lower case", "FILE C:\\x\\y.mp4", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte",
                             "tail without newline"});
    EXPECT_EQ(r.sent, sent) << forward;
  }
}

TEST(ToolRunner, ExitCodeDecidesOk) {
  Runner r;
  r.fake("echo out; echo err >&2; exit 4\n");
  RunResult res = r.run(false);
  EXPECT_FALSE(res.ok);
  std::sort(res.lines.begin(), res.lines.end());
  EXPECT_EQ(res.lines, (std::vector<std::string>{"err", "out"}));
}

TEST(ToolRunner, MissingToolGivesOneErrorLineAndSendsNothing) {
  Runner r;
  RunResult res = r.run(true);
  EXPECT_FALSE(res.ok);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0].rfind("ERROR: ", 0), 0u) << res.lines[0];
  EXPECT_TRUE(r.sent.empty());
}

TEST(ToolRunner, ReadsWhatAProgramTheToolStartedWritesAfterTheToolHasExited) {
  Runner r;
  // The tool exits at once; a program it started keeps the pipe a while.
  r.fake("echo started\n(read -t 20 < \"$(dirname \"$0\")/go\"; echo late) &\ntouch \"$(dirname \"$0\")/exiting\"\nexit 0\n");
  ASSERT_EQ(::mkfifo((r.tools / "go").c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return r.run(false); });
  ASSERT_TRUE(until([&] {
    std::lock_guard<std::mutex> hold(r.lock);
    return !r.sent.empty();
  }));
  // The tool itself exits at once, but the run goes on while a program it
  // started still holds the pipe.
  ASSERT_TRUE(until([&] { return exists(r.tools / "exiting"); }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  write_file(r.tools / "go", "now\n");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  RunResult res = done.get();
  EXPECT_EQ(res.lines, (std::vector<std::string>{"started", "late"}));
}

// What "cancel" does to a run.
void cancel_run(Runner& r) { r.stop.raise(); }

TEST(ToolRunner, OutputWithoutLineBreaksStaysBoundedAndCancelEndsIt) {
  Runner r;
  // "y" forever, never a line break.
  r.fake("yes y | tr -d '\\n'\n");
  auto done = std::async(std::launch::async, [&] { return r.run(true); });
  // The endless line reaches the page cut, and says so.
  const bool sent = until([&] {
    std::lock_guard<std::mutex> hold(r.lock);
    return !r.sent.empty();
  });
  if (!sent) cancel_run(r);  // so the run can end
  ASSERT_TRUE(sent) << "no line of an endless line was ever sent";
  {
    std::lock_guard<std::mutex> hold(r.lock);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], std::string(kMaxToolLineBytes, 'y') + kCutLineMark);
  }
  cancel_run(r);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  RunResult res = done.get();
  EXPECT_FALSE(res.ok);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0].size(), kMaxToolLineBytes + std::string(kCutLineMark).size());
}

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

TEST(ToolRunnerDeathTest, QuittingEndsEveryRunningToolWithWhatItDetached) {
  TempDir dir;
  const std::vector<std::string> detached = {"sleep", ptable::unique_seconds(3)};
  const std::vector<std::string> waiting = {"sleep", ptable::unique_seconds(2)};
  write_file(dir / "yt-dlp", "#!/bin/bash\nsetsid " + detached[0] + " " + detached[1] + " &\n" + waiting[0] + " " +
                                 waiting[1] + "\n",
             0755);
  // The program quits (leaves through exit) while a run is under way.
  EXPECT_EXIT(
      {
        std::thread([&] {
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
  ptable::kill_each(ptable::running_with_args(detached));
  ptable::kill_each(ptable::running_with_args(waiting));
  EXPECT_TRUE(all_gone) << "the tool or what it detached outlived the program";
}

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
    LineSplitter splitter([&](const std::string& l) { got.push_back(l); }, 8);
    for (const auto& chunk : c.chunks) splitter.feed(chunk.data(), chunk.size());
    splitter.finish();
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
}

TEST(KeptLines, KeepsHeadAndTailWithinItsBudget) {
  KeptLines kept(4000);
  for (int i = 0; i < 1000; ++i) kept.add("line " + std::to_string(i));
  const auto lines = kept.lines();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 32;
  EXPECT_LE(bytes, 4000u + 64u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 999");
  const std::size_t shown = lines.size() - 1;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "… [" + std::to_string(1000 - shown) + " Zeilen ausgelassen]"),
            lines.end());
  KeptLines few(4000);
  few.add("a");
  few.add("");
  EXPECT_EQ(few.lines(), (std::vector<std::string>{"a", ""}));
}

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

TEST(ToolRunner, ToolSeesTheBuiltEnvironment) {
  Runner r;
  r.fake("echo \"$PYTHONIOENCODING\"; echo \"${PATH%%:*}\"\n");
  RunResult res = r.run(false);
  EXPECT_EQ(res.lines, (std::vector<std::string>{"utf-8", r.tools.path()}));
}

TEST(StreamProbe, FirstLineTrimmedAndEmptyOnFailure) {
  TempDir tools;
  write_file(tools / "ffprobe", "#!/bin/sh\nprintf ' h264 \\r\\nsecond\\n'\n", 0755);
  EXPECT_EQ(probe_stream_field(tools.path(), "x", "v:0", "codec_name"), "h264");
  write_file(tools / "ffprobe", "#!/bin/sh\necho \"$@\" >&2\nexit 1\n", 0755);
  EXPECT_EQ(probe_stream_field(tools.path(), "x", "a:0", "codec_name"), "");
  EXPECT_EQ(probe_stream_field(tools / "missing", "x", "a:0", "codec_name"), "");
}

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
