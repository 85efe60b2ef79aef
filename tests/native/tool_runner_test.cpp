// The tool runner's line handling, environment and process bookkeeping,
// with small shell programs standing in for yt-dlp.

#include "bridge/tool_runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "tool_fakes.h"

namespace {

using namespace zembra_app::bridge;
using namespace tool_fakes;

struct Runner {
  TempDir tools;
  std::mutex lock;
  std::vector<std::string> sent;
  ChildPid child_pid = std::make_shared<Guarded<std::optional<std::uint32_t>>>();
  LineSink sink = [this](const std::string& l) {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(l);
  };
  void fake(const std::string& body) { write_file(tools / "yt-dlp", "#!/bin/bash\n" + body, 0755); }
  RunResult run(bool forward_errors) { return run_tool(sink, child_pid, tools.path(), {}, forward_errors); }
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
  r.child_pid->value = 77;
  RunResult res = r.run(true);
  EXPECT_FALSE(res.ok);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0].rfind("ERROR: ", 0), 0u) << res.lines[0];
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.child_pid->value, std::optional<std::uint32_t>(77));
}

TEST(ToolRunner, ChildPidNamesTheRunningToolAndIsClearedAfterTheReaders) {
  Runner r;
  // The tool exits at once; a program it started keeps the pipe a while.
  r.fake("echo started\n(read -t 20 < \"$(dirname \"$0\")/go\"; echo late) &\ntouch \"$(dirname \"$0\")/exiting\"\nexit 0\n");
  ASSERT_EQ(::mkfifo((r.tools / "go").c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return r.run(false); });
  ASSERT_TRUE(until([&] {
    std::lock_guard<std::mutex> hold(r.lock);
    return !r.sent.empty();
  }));
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard<std::mutex> hold(r.child_pid->lock);
    pid = r.child_pid->value;
  }
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The tool itself exits at once, but the id (its tree's keeper, which
  // stays while anything of the tree runs) is still published, since a
  // reader has not yet ended.
  ASSERT_TRUE(until([&] { return exists(r.tools / "exiting"); }));
  EXPECT_TRUE(zplatform::process_group_alive(static_cast<int>(*pid)));
  {
    std::lock_guard<std::mutex> hold(r.child_pid->lock);
    EXPECT_EQ(r.child_pid->value, pid);
  }
  write_file(r.tools / "go", "now\n");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  RunResult res = done.get();
  EXPECT_EQ(res.lines, (std::vector<std::string>{"started", "late"}));
  EXPECT_FALSE(r.child_pid->value.has_value());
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
