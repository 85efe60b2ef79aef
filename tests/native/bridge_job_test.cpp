// The download job with a fake yt-dlp (a shell script with scripted output)
// and Debian's real ffmpeg and ffprobe; fixtures are made with ffmpeg when
// the suite starts.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/job.h"
#include "platform/process.h"
#include "containment_ways.h"
#include "held_fifo.h"
#include "process_table.h"
#include "tool_fakes.h"

namespace {

using namespace zembra_app::bridge;
using namespace tool_fakes;

// Header of every fake yt-dlp: "-U" leaves a mark; a run records its
// arguments and finds its "-o" template; `name_of TITLE EXT` fills it.
const std::string kFakeHead = fake_yt_dlp_head();

// Builds the shared media fixtures once with the real ffmpeg and hands out their paths. `get()`
// builds them on its first call through a function-local static, whose start-up C++ runs only once
// even across threads. If any file cannot be made, the constructor throws, so every test that asks
// for a fixture fails instead of running against a missing file.
class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }
  // Only joins the temporary directory and the name. Nothing checks that the file exists, so a
  // name the constructor never made yields a path to nothing.
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

 private:
  // Makes four files. A VP9/Opus WebM that the job must re-encode, an H.264/AAC MKV that only
  // needs a new container, and two H.264 MP4s on either side of the 4096 pixel width limit. 4098
  // is the nearest even width above the limit, as yuv420p frames take even sizes.
  Fixtures() {
    make("vp9.webm", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
    make("h264aac.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                         "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    make("w4096.mp4", {"-f", "lavfi", "-i", "color=size=4096x16:rate=5:duration=0.4", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p"});
    make("w4098.mp4", {"-f", "lavfi", "-i", "color=size=4098x16:rate=5:duration=0.4", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p"});
  }
  // Builds the ffmpeg command line. `-nostdin` keeps ffmpeg from reading the terminal, `-v error`
  // keeps its output short, `-y` overwrites a file left by an earlier run, and the output path
  // goes last. A spawn that fails or a non-zero exit throws with the fixture's name.
  void make(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> full = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(path(name));
    auto run = zplatform::run_capture(zplatform::SpawnOptions{full, std::nullopt});
    if (!run || !run->status.success()) throw std::runtime_error("cannot make fixture " + name);
  }
  TempDir dir;
};

// Reads one field of one stream with the system's ffprobe, for example `probe(mp4, "v:0",
// "codec_name")` gives "h264" after a conversion.
std::string probe(const std::string& file, const std::string& sel, const std::string& field) {
  return probe_stream_field("/usr/bin", file, sel, field);
}

// The video stream's packets as an MD5: equal after a stream copy.
std::string video_md5(const std::string& file) {
  // ffmpeg's md5 muxer hashes the packets of the first video stream after a stream copy and writes
  // the hash to stdout ("-"). Two files with the same video packets therefore give the same text,
  // whatever their containers.
  auto run = zplatform::run_capture(zplatform::SpawnOptions{
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:v:0", "-c", "copy", "-f", "md5", "-"},
      std::nullopt});
  // Gives an empty string when the spawn fails. Two such failures would compare equal, which is
  // why the MKV test also checks that the hash is not empty.
  return run ? run->out : "";
}

// One download job's surroundings. A tools folder holds the fake download tool and links to the
// real ffmpeg and ffprobe, and an output folder takes the files. The job's sink collects its
// lines, and a `State` is shared with the bridge so that a "cancel" message reaches the job. Tests
// that run the job on another thread read the lines through `snapshot`.
struct Job {
  TempDir tools;
  TempDir output;
  // Guards `lines`, because in the asynchronous tests the sink appends from the job's thread while
  // the test thread reads.
  std::mutex lock;
  std::vector<std::string> lines;
  // Each Job gets a `State` of its own. Tests with two jobs assign `second.state = first.state`
  // before either job starts, so that one "cancel" reaches both.
  std::shared_ptr<zembra_app::bridge::State> state = std::make_shared<zembra_app::bridge::State>();
  // Whatever `ensure_tools` returns. Left default-constructed, provisioning succeeds, as the tests
  // that end with "END 0" show. Setting a failure makes the job stop before the tool runs.
  zplatform::Status provisioning;

  // Links the real ffmpeg and ffprobe into the tools folder, because the job looks for its tools
  // there. The return values are ignored, since the folder is new for each Job.
  Job() {
    ::symlink("/usr/bin/ffmpeg", (tools / "ffmpeg").c_str());
    ::symlink("/usr/bin/ffprobe", (tools / "ffprobe").c_str());
  }
  // Each call rewrites the whole script: the shared head followed by this test's body, executable
  // (0755). A later call replaces the earlier fake.
  void fake_yt_dlp(const std::string& body) { write_file(tools / "yt-dlp", kFakeHead + body, 0755); }
  // The link is removed first. Writing through the symlink would otherwise open its target, the
  // system's ffmpeg, instead of making a script in the tools folder.
  void fake_ffmpeg(const std::string& script) {
    ::unlink((tools / "ffmpeg").c_str());
    write_file(tools / "ffmpeg", script, 0755);
  }
  // Builds a fresh context for each run. The stop signal is listed in `state->running` only while
  // it lives, so the job drops out of the list when it ends and `listed()` turns false.
  JobContext context() {
    JobContext ctx;
    ctx.sink = [this](const std::string& l) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(l);
    };
    // Listed as "run" lists a job, so that "cancel" reaches it.
    ctx.stop = listed_stop_signal(state->running);
    ctx.tools_dir = tools.path();
    ctx.output_dir = output.path();
    // Ignores which tool is asked for and answers with the same `provisioning` status for every
    // request.
    ctx.ensure_tools = [this](const std::string&) { return provisioning; };
    return ctx;
  }
  // Runs the job on the calling thread and returns its lines once it has ended. Tests that start
  // the job on another thread read through `snapshot()` instead.
  std::vector<std::string> run(const std::string& mode = "best", const std::string& link = "https://v.example/1") {
    download_job(context(), link, mode);
    return lines;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
  // `rfind(prefix, 0) == 0` is true only when the line starts with the prefix, so "PROG 5%" also
  // matches "PROG 5%|…".
  bool saw(const std::string& prefix) {
    for (const auto& l : snapshot())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Sends the same message the front end sends, with no app handle, so it raises the stop of every
  // job listed in this Job's state.
  void cancel() { zembra_bridge(nullptr, state, nlohmann::json{{"t", "cancel"}}); }
  // Whether the job has listed itself for "cancel" and not yet gone.
  bool listed() {
    std::lock_guard<std::mutex> hold(state->running->lock);
    return !state->running->value.empty();
  }
};

// The fixture copied in is already H.264 at 4096 width, so no conversion follows. The status line
// comes first, then the tool's lines in order. The stderr WARNING line is not passed on, and a
// successful run writes no error file.
TEST(DownloadJob, SuccessForwardsProgressAndNamesTheFile) {
  Job job;
  job.fake_yt_dlp(R"SH(
f="$(name_of Clip mp4)"
echo "TITLE Clip"
echo "PROG  10.0%|1.00MiB/s|00:09"
echo "WARNING: something minor" >&2
echo "PROG 100.0%|1.00MiB/s|00:00"
cp ")SH" + Fixtures::get().path("w4096.mp4") + R"SH(" "$f"
echo "FILE $f"
)SH");
  const std::string file = job.output / "Clip.mp4";
  // The mode "p720" is passed on to the tool as "-S res:720,…" in the expected arguments below.
  EXPECT_EQ(job.run("p720"), (std::vector<std::string>{"STAT Link wird gelesen …", "TITLE Clip",
                                                       "PROG  10.0%|1.00MiB/s|00:09", "PROG 100.0%|1.00MiB/s|00:00",
                                                       "FILE " + file, "END 0"}));
  // args.txt holds one argument per line. The output template cuts titles to 90 bytes, the
  // `--print` templates make the tool report the TITLE and FILE lines the job reads, and "--" ends
  // the options so that a link starting with "-" can't be taken as one.
  const std::string expected_args =
      "--ffmpeg-location\n" + job.tools.path() +
      "\n--no-playlist\n--newline\n--progress\n--no-colors\n--no-mtime\n--windows-filenames\n--trim-filenames\n120\n"
      "--encoding\nutf-8\n-o\n" + job.output.path() +
      "/%(title).90B.%(ext)s\n--progress-template\n"
      "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s\n"
      "--print\nbefore_dl:TITLE %(title)s\n--print\nafter_move:FILE %(filepath)s\n--retries\n5\n"
      "--fragment-retries\n5\n-f\nbv*[vcodec!^=av01]+ba/bv*+ba/b\n-S\nres:720,vcodec:h264,acodec:m4a\n"
      "--merge-output-format\nmp4\n--\nhttps://v.example/1\n";
  EXPECT_EQ(read_file(job.tools / "args.txt"), expected_args);
  EXPECT_FALSE(exists(job.tools / "letzter-fehler.txt"));
  EXPECT_FALSE(job.listed());
}

// Every argument list has a fixed head of 24 items, then the mode's own tail, then "--" and the
// link. For "p1080" the tail has 6 items, so the size must be 24 + 6 + 2 = 32. Mode names are
// matched exactly: "MP3" and "" both fall back to the plain video selector, with no "-S" sort.
TEST(DownloadJob, ModeArgumentsFollowTheMode) {
  // Prefers any best video that is not AV1 plus the best audio, then any video plus audio, then a
  // single file with both.
  const std::string v = "bv*[vcodec!^=av01]+ba/bv*+ba/b";
  // The "fcp" selector asks first for H.264 up to 1080 lines with M4A audio, then loosens the
  // audio, then the codec, then the height, and ends with the plain selector.
  const std::string c =
      "bv*[vcodec^=avc1][height<=1080]+ba[ext=m4a]/bv*[vcodec^=avc1][height<=1080]+ba/bv*[vcodec!^=av01]"
      "[height<=1080]+ba/b[height<=1080]/bv*+ba/b";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"p1080", {"-f", v, "-S", "res:1080,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"}},
      {"best", {"-f", v, "-S", "res,fps,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"}},
      {"fcp", {"-f", c, "-S", "res,fps", "--merge-output-format", "mp4"}},
      {"mp3", {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"}},
      {"wav", {"-f", "ba/b", "-x", "--audio-format", "wav"}},
      {"m4a", {"-f", "ba[ext=m4a]/ba/b", "-x", "--audio-format", "m4a"}},
      {"MP3", {"-f", v, "--merge-output-format", "mp4"}},
      {"", {"-f", v, "--merge-output-format", "mp4"}},
  };
  for (const auto& [mode, tail] : cases) {
    auto args = yt_dlp_arguments("/t", "/o", mode, "L");
    ASSERT_EQ(args.size(), 24 + tail.size() + 2) << mode;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 24, args.end() - 2), tail) << mode;
    // Index 13 is the value after "-o". Audio modes add " (Ton)" before the extension, so an audio
    // file and a video of the same title don't clash.
    EXPECT_EQ(args[13], is_audio_mode(mode) ? "/o/%(title).90B (Ton).%(ext)s" : "/o/%(title).90B.%(ext)s") << mode;
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), "L");
  }
}

// The fake fails while the head's update mark is missing. Its "-U" run leaves the mark, so the
// second run succeeds. The second run's lines are all passed on, even its "ERROR:" line, because
// that run ends with 0.
TEST(DownloadJob, FirstRunFailsThenRetryAfterUpdateSucceeds) {
  Job job;
  job.fake_yt_dlp(R"SH(
if [ ! -f "$here/updates.log" ]; then echo "ERROR: first attempt"; echo "detail" >&2; exit 1; fi
echo "ERROR: only a scare"
echo "TITLE Clip"
)SH");
  auto lines = job.run("mp3", "https://v.example/2");
  // The first run's "ERROR:" line is held back; its other lines go on.
  EXPECT_EQ(lines, (std::vector<std::string>{"STAT Link wird gelesen …", "detail",
                                             "STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …",
                                             "ERROR: only a scare", "TITLE Clip", "END 0"}));
  // A single "U" line shows the tool was updated exactly once.
  EXPECT_EQ(read_file(job.tools / "updates.log"), "U\n");
  const std::string err = read_file(job.tools / "letzter-fehler.txt");
  // The error file keeps the first run's stdout and stderr lines. Their order depends on which
  // pipe was read first, so both orders are accepted.
  EXPECT_TRUE(err == "Link: https://v.example/2\nFormat: mp3\nERROR: first attempt\ndetail\n" ||
              err == "Link: https://v.example/2\nFormat: mp3\ndetail\nERROR: first attempt\n")
      << err;
}

// Both runs fail, so the job ends with 1 and reports the last line as an error. An "ERROR:" line
// stays as it is, any other line gets "ERROR: " in front of it, and with no output at all the text
// after "ERROR: " is empty.
TEST(DownloadJob, BothRunsFailing) {
  struct Case {
    std::string body;
    std::vector<std::string> tail;
    std::string error_file_lines;
  };
  const std::vector<Case> cases = {
      {"echo 'PROG 1%'; echo 'WARNING: last words'; exit 2",
       {"PROG 1%", "ERROR: WARNING: last words", "END 1"},
       "PROG 1%\nWARNING: last words\n"},
      {"echo 'ERROR: Video unavailable'; exit 1", {"ERROR: Video unavailable", "END 1"}, "ERROR: Video unavailable\n"},
      {"exit 1", {"ERROR: ", "END 1"}, ""},
  };
  for (const auto& c : cases) {
    Job job;
    job.fake_yt_dlp(c.body + "\n");
    auto lines = job.run("best", "L");
    // The first run passes on only its PROG lines, then comes the update status line, then the
    // second run's full tail.
    std::vector<std::string> expected = {"STAT Link wird gelesen …"};
    // The first run's lines, errors held back.
    for (const auto& l : c.tail)
      if (l.rfind("PROG", 0) == 0) expected.push_back(l);
    expected.push_back("STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …");
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(lines, expected) << c.body;
    // The error file starts with the link and the mode. When the tool printed nothing, one empty
    // line follows them.
    EXPECT_EQ(read_file(job.tools / "letzter-fehler.txt"), "Link: L\nFormat: best\n" + c.error_file_lines +
                                                               (c.error_file_lines.empty() ? "\n" : ""))
        << c.body;
    // Two "run" lines show there was exactly one retry.
    EXPECT_EQ(read_file(job.tools / "runs.log"), "run\nrun\n");
  }
}

// A provisioning failure turns into an ERR line with the status's message and ends with 2. It
// comes before the opening status line, so the tool never starts.
TEST(DownloadJob, ProvisioningFailureEndsTwo) {
  Job job;
  job.provisioning = zplatform::fail("ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.");
  EXPECT_EQ(job.run(), (std::vector<std::string>{"ERR ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.",
                                                 "END 2"}));
}

// Each `unique_seconds` value gives the sleep an argument no other test uses, so the process-table
// lookups find only this test's processes. 143 is 128 + 15, the shell's exit code for a process
// ended by SIGTERM. The single "run" line shows a cancelled run is not retried.
TEST(DownloadJob, CancelDuringYtDlpEndsItsTree) {
  Job job;
  const std::vector<std::string> started = {"sleep", ptable::unique_seconds(41)};
  const std::vector<std::string> waited = {"sleep", ptable::unique_seconds(42)};
  job.fake_yt_dlp("sleep " + started[1] + " &\necho \"PROG 5%\"\nsleep " + waited[1] + "\n");
  auto done = std::async(std::launch::async, [&] { job.run(); });
  ASSERT_TRUE(until([&] { return job.saw("PROG 5%") && !ptable::running_with_args(waited).empty(); }));
  job.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(job.snapshot().back(), "END 143");
  EXPECT_TRUE(ptable::running_with_args(started).empty());
  EXPECT_TRUE(ptable::running_with_args(waited).empty());
  EXPECT_EQ(read_file(job.tools / "runs.log"), "run\n");
  EXPECT_FALSE(exists(job.tools / "letzter-fehler.txt"));
  EXPECT_FALSE(job.listed());
}

// A `setsid` child leaves the tool's process group and keeps its stdout, so the pipe never reaches
// end of file by itself. In the second pass the test also holds the tool's stdout through /proc,
// from outside the tool's tree. Either way, the job must end within 10 s after "cancel".
TEST(DownloadJob, CancelEndsWhatLeftTheGroupAndTheJobEndsEvenIfThePipeIsHeld) {
  // A program the tool starts in a session of its own keeps the output pipe;
  // in the second case something outside the tool's tree holds it too.
  for (bool held_outside : {false, true}) {
    Job job;
    const std::vector<std::string> detached = {"sleep", ptable::unique_seconds(held_outside ? 43 : 44)};
    // The tool's id as this system's table shows it (inside a namespace $$
    // is another number).
    job.fake_yt_dlp("setsid sleep " + detached[1] + " &\n" + R"SH(
read -r me rest < /proc/self/stat
echo "$me" > "$here/tool.tmp"; mv "$here/tool.tmp" "$here/tool.pid"
echo "PROG 5%"
sleep 301
)SH");
    auto done = std::async(std::launch::async, [&] { job.run(); });
    int held = -1;
    // Whatever happens below, nothing outlives the test and the job can end.
    struct Cleanup {
      std::vector<std::string> args;
      int& fd;
      ~Cleanup() {
        ptable::kill_each(ptable::running_with_args(args));
        if (fd >= 0) ::close(fd);
      }
    } cleanup{detached, held};
    ASSERT_TRUE(until([&] {
      return job.saw("PROG 5%") && exists(job.tools / "tool.pid") && !ptable::running_with_args(detached).empty();
    }));
    if (held_outside) {
      const std::string tool = read_file(job.tools / "tool.pid");
      // `substr` drops the newline that `echo` added. Opening fd 1 through /proc gives the test
      // its own write end of the tool's output pipe.
      held = ::open(("/proc/" + tool.substr(0, tool.find('\n')) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
    }
    job.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << held_outside;
    EXPECT_TRUE(ptable::running_with_args(detached).empty()) << held_outside;
    EXPECT_EQ(job.snapshot().back(), "END 143");
    EXPECT_FALSE(job.listed());
  }
}

// The fake ffmpeg writes "partial" into its last argument, the conversion's output, and marks that
// it started. It then waits on a background sleep so that it stays alive. After the cancel, the
// conversion's status line is the last one before "END 143", the sleep is gone and only the
// original WebM is left.
TEST(DownloadJob, CancelDuringFfmpegKeepsTheOriginal) {
  Job job;
  job.fake_yt_dlp(std::string("f=\"$(name_of Clip webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  job.fake_ffmpeg("#!/bin/bash\nfor a; do last=\"$a\"; done\necho partial > \"$last\"\n"
                  "touch \"$(dirname \"$0\")/ffmpeg.started\"\nsleep " + ptable::unique_seconds(45) + " & wait\n");
  auto done = std::async(std::launch::async, [&] { job.run(); });
  ASSERT_TRUE(until([&] { return exists(job.tools / "ffmpeg.started"); }));
  job.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto lines = job.snapshot();
  EXPECT_EQ(lines.back(), "END 143");
  EXPECT_EQ(lines[lines.size() - 2], "STAT Wird umgewandelt (H.264) …");
  EXPECT_TRUE(ptable::running_with_args({"sleep", ptable::unique_seconds(45)}).empty());
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Clip.webm"});
}

// VP9 and Opus are re-encoded to H.264 yuv420p and AAC. The FILE line is sent again with the MP4's
// path, and the WebM is removed.
TEST(DownloadJob, Vp9WebmBecomesH264Mp4AndTheOriginalGoes) {
  Job job;
  job.fake_yt_dlp(std::string("f=\"$(name_of Clip webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  auto lines = job.run();
  const std::string mp4 = job.output / "Clip.mp4";
  EXPECT_EQ(lines, (std::vector<std::string>{"STAT Link wird gelesen …", "FILE " + (job.output / "Clip.webm"),
                                             "STAT Wird umgewandelt (H.264) …", "FILE " + mp4, "END 0"}));
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Clip.mp4"});
  EXPECT_EQ(probe(mp4, "v:0", "codec_name"), "h264");
  EXPECT_EQ(probe(mp4, "v:0", "pix_fmt"), "yuv420p");
  EXPECT_EQ(probe(mp4, "a:0", "codec_name"), "aac");
}

// Both streams already fit, so only the container changes. The equal packet hashes show the video
// was copied, not re-encoded.
TEST(DownloadJob, H264AacMkvIsCopiedIntoMp4) {
  Job job;
  const std::string src = Fixtures::get().path("h264aac.mkv");
  job.fake_yt_dlp("f=\"$(name_of Clip mkv)\"; cp \"" + src + "\" \"$f\"; echo \"FILE $f\"\n");
  auto lines = job.run();
  const std::string mp4 = job.output / "Clip.mp4";
  ASSERT_EQ(lines.back(), "END 0");
  EXPECT_EQ(lines[lines.size() - 2], "FILE " + mp4);
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Clip.mp4"});
  // A stream copy keeps the video packets as they were.
  EXPECT_EQ(video_md5(mp4), video_md5(src));
  EXPECT_FALSE(video_md5(src).empty());
  EXPECT_EQ(probe(mp4, "a:0", "codec_name"), "aac");
}

// At exactly 4096 pixels wide no conversion runs, so there is no conversion status line. At 4098
// the video is scaled down to 4096, and the new file takes the old name.
TEST(DownloadJob, WidthLimit) {
  {
    Job job;
    job.fake_yt_dlp("f=\"$(name_of Wide mp4)\"; cp \"" + Fixtures::get().path("w4096.mp4") +
                    "\" \"$f\"; echo \"FILE $f\"\n");
    EXPECT_EQ(job.run(), (std::vector<std::string>{"STAT Link wird gelesen …", "FILE " + (job.output / "Wide.mp4"),
                                                   "END 0"}));
  }
  {
    Job job;
    job.fake_yt_dlp("f=\"$(name_of Wide mp4)\"; cp \"" + Fixtures::get().path("w4098.mp4") +
                    "\" \"$f\"; echo \"FILE $f\"\n");
    auto lines = job.run();
    EXPECT_EQ(lines[lines.size() - 3], "STAT Wird umgewandelt (H.264) …");
    EXPECT_EQ(lines[lines.size() - 2], "FILE " + (job.output / "Wide.mp4"));
    EXPECT_EQ(probe(job.output / "Wide.mp4", "v:0", "width"), "4096");
    EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Wide.mp4"});
  }
}

// ffmpeg exits with 0 but leaves an empty file. The job counts that as a failed conversion, sends
// a status line saying so, keeps the original byte for byte and still ends with 0.
TEST(DownloadJob, EmptyConversionOutputKeepsTheOriginal) {
  Job job;
  job.fake_yt_dlp(std::string("f=\"$(name_of Clip webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  job.fake_ffmpeg("#!/bin/sh\nfor a; do last=\"$a\"; done\n: > \"$last\"\nexit 0\n");
  EXPECT_EQ(job.run(), (std::vector<std::string>{"STAT Link wird gelesen …", "FILE " + (job.output / "Clip.webm"),
                                                 "STAT Wird umgewandelt (H.264) …", "STAT Umwandeln nicht möglich, Originaldatei bleibt.", "END 0"}));
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Clip.webm"});
  EXPECT_EQ(read_file(job.output / "Clip.webm"), read_file(Fixtures::get().path("vp9.webm")));
}

// A folder counts as a taken name. The converted file moves on to " (2)", and the folder and its
// contents stay.
TEST(DownloadJob, AFolderInTheFinalPlaceIsKeptAndTheFileTakesAFreeName) {
  Job job;
  job.fake_yt_dlp(std::string("f=\"$(name_of Clip webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  ASSERT_EQ(::mkdir((job.output / "Clip.mp4").c_str(), 0755), 0);
  write_file(job.output / "Clip.mp4/keep", "x");
  auto lines = job.run();
  EXPECT_EQ(lines[lines.size() - 2], "FILE " + (job.output / "Clip (2).mp4"));
  EXPECT_EQ(read_file(job.output / "Clip.mp4/keep"), "x");
  EXPECT_EQ(list_dir(job.output.path()), (std::vector<std::string>{"Clip (2).mp4", "Clip.mp4"}));
}

// The first two candidate names belong to the user, so the conversion goes to " (3)" and neither
// of the user's files is touched.
TEST(DownloadJob, AUsersFileOfTheTargetNameIsNeverReplaced) {
  Job job;
  write_file(job.output / "Trailer.mp4", "the user's own trailer");
  write_file(job.output / "Trailer (2).mp4", "and another");
  job.fake_yt_dlp(std::string("f=\"$(name_of Trailer webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  const std::string converted = job.output / "Trailer (3).mp4";
  EXPECT_EQ(job.run(), (std::vector<std::string>{"STAT Link wird gelesen …", "FILE " + (job.output / "Trailer.webm"),
                                                 "STAT Wird umgewandelt (H.264) …", "FILE " + converted, "END 0"}));
  EXPECT_EQ(read_file(job.output / "Trailer.mp4"), "the user's own trailer");
  EXPECT_EQ(read_file(job.output / "Trailer (2).mp4"), "and another");
  EXPECT_EQ(probe(converted, "v:0", "codec_name"), "h264");
  EXPECT_EQ(list_dir(job.output.path()),
            (std::vector<std::string>{"Trailer (2).mp4", "Trailer (3).mp4", "Trailer.mp4"}));
}

// `-c:v copy -an` puts the VP9 video into an MP4 with no audio. The download then sits at
// "Clip.mp4", which is also the target name, and its H.264 conversion takes its place.
TEST(DownloadJob, TheJobsOwnMp4IsReplacedByItsConversion) {
  Job job;
  // VP9 in an MP4 file: the download itself holds the target name.
  const std::string vp9_mp4 = job.tools / "vp9.mp4";
  auto made = zplatform::run_capture(zplatform::SpawnOptions{
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", Fixtures::get().path("vp9.webm"), "-c:v", "copy", "-an",
       vp9_mp4},
      std::nullopt});
  ASSERT_TRUE(made && made->status.success());
  job.fake_yt_dlp("f=\"$(name_of Clip mp4)\"; cp \"" + vp9_mp4 + "\" \"$f\"; echo \"FILE $f\"\n");
  auto lines = job.run();
  EXPECT_EQ(lines[lines.size() - 2], "FILE " + (job.output / "Clip.mp4"));
  EXPECT_EQ(probe(job.output / "Clip.mp4", "v:0", "codec_name"), "h264");
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Clip.mp4"});
}

// A conversion that fails (exit 1) still ends with 0, because the download itself succeeded. A
// cancelled one ends with 143. In both cases the user's "Clip.konvertiert.mp4" keeps its content,
// and only the original remains beside it.
TEST(DownloadJob, AFailedOrCancelledConversionRemovesOnlyItsOwnFile) {
  for (const bool cancel : {false, true}) {
    Job job;
    // A file of the user's under the name a conversion once used.
    write_file(job.output / "Clip.konvertiert.mp4", "the user's");
    job.fake_yt_dlp(std::string("f=\"$(name_of Clip webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                    "\" \"$f\"; echo \"FILE $f\"\n");
    job.fake_ffmpeg("#!/bin/bash\nfor a; do last=\"$a\"; done\necho partial > \"$last\"\n"
                    "echo \"$last\" > \"$(dirname \"$0\")/ffmpeg.output\"\n" +
                    std::string(cancel ? "sleep 60 & wait\n" : "exit 1\n"));
    auto done = std::async(std::launch::async, [&] { job.run(); });
    if (cancel) {
      ASSERT_TRUE(until([&] { return exists(job.tools / "ffmpeg.output"); }));
      job.cancel();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << cancel;
    EXPECT_EQ(job.snapshot().back(), cancel ? "END 143" : "END 0");
    EXPECT_EQ(read_file(job.output / "Clip.konvertiert.mp4"), "the user's") << cancel;
    EXPECT_EQ(list_dir(job.output.path()), (std::vector<std::string>{"Clip.konvertiert.mp4", "Clip.webm"})) << cancel;
    // The conversion wrote into a file of its own, in the output folder.
    const std::string written = read_file(job.tools / "ffmpeg.output");
    // The fake recorded its output path. It must lie in the output folder and start with "Clip.",
    // yet not be the user's file. The compared text ends in "\n" because `echo` added one.
    EXPECT_EQ(written.rfind(job.output.path() + "/Clip.", 0), 0u) << written;
    EXPECT_NE(written, job.output / "Clip.konvertiert.mp4\n");
  }
}

// A FILE line pointing outside the output folder is passed on unchanged, but the job neither
// converts nor removes the file. This is tried with an absolute path, a path with "..", and a path
// through a link inside the output folder.
TEST(DownloadJob, FileOutsideTheOutputFolderIsLeftAlone) {
  Job job;
  TempDir elsewhere;
  const std::string outside = elsewhere / "Clip.webm";
  write_file(outside, read_file(Fixtures::get().path("vp9.webm")));
  ::symlink(elsewhere.path().c_str(), (job.output / "link").c_str());
  for (const std::string& reported : {outside, job.output / "../" + elsewhere.path() + "/Clip.webm",
                                      job.output / "link/Clip.webm"}) {
    // `lines` is cleared without the lock, since no job runs at that point. Each pass then sees
    // only its own lines.
    job.lines.clear();
    job.fake_yt_dlp("echo \"FILE " + reported + "\"\n");
    EXPECT_EQ(job.run(), (std::vector<std::string>{"STAT Link wird gelesen …", "FILE " + reported, "END 0"}))
        << reported;
    EXPECT_EQ(read_file(outside), read_file(Fixtures::get().path("vp9.webm")));
    EXPECT_FALSE(exists(elsewhere / "Clip.mp4"));
  }
}

// The fake ffmpeg leaves a mark whenever it starts. In an audio mode the WebM keeps its name with
// the " (Ton)" suffix, and the missing mark shows ffmpeg never ran.
TEST(DownloadJob, AudioIsNeverProbedOrConverted) {
  Job job;
  job.fake_ffmpeg("#!/bin/sh\ntouch \"$(dirname \"$0\")/ffmpeg.ran\"\n");
  job.fake_yt_dlp(std::string("f=\"$(name_of Song webm)\"; cp \"") + Fixtures::get().path("vp9.webm") +
                  "\" \"$f\"; echo \"FILE $f\"\n");
  auto lines = job.run("m4a");
  EXPECT_EQ(lines.back(), "END 0");
  EXPECT_EQ(list_dir(job.output.path()), std::vector<std::string>{"Song (Ton).webm"});
  EXPECT_FALSE(exists(job.tools / "ffmpeg.ran"));
}

// A file is left as it is only in an MP4 with H.264 yuv420p video at most 4096 wide and either AAC
// or no audio. A file with no video at all is never converted. The container alone (MKV), a width
// of 4097, Opus audio or yuv422p each force a conversion.
TEST(JobRules, ConversionDecisionAndArguments) {
  StreamInfo ok{"h264", "yuv420p", "aac", 1920};
  EXPECT_FALSE(needs_conversion(ok, "mp4"));
  EXPECT_TRUE(needs_conversion(ok, "mkv"));
  EXPECT_FALSE(needs_conversion(StreamInfo{"", "", "aac", 0}, "webm"));
  EXPECT_FALSE(needs_conversion(StreamInfo{"h264", "yuv420p", "", 4096}, "mp4"));
  EXPECT_TRUE(needs_conversion(StreamInfo{"h264", "yuv420p", "", 4097}, "mp4"));
  EXPECT_TRUE(needs_conversion(StreamInfo{"h264", "yuv420p", "opus", 1920}, "mp4"));
  EXPECT_TRUE(needs_conversion(StreamInfo{"h264", "yuv422p", "aac", 1920}, "mp4"));
  // With H.264 video only the audio is re-encoded, to AAC at 256k. "0:a:0?" makes the audio map
  // optional, so a file without audio does not fail.
  EXPECT_EQ(ffmpeg_arguments("/o/C.mp4", "/o/C.konvertiert.mp4", StreamInfo{"h264", "yuv420p", "opus", 1920}),
            (std::vector<std::string>{"-nostdin", "-y", "-v", "error", "-i", "/o/C.mp4", "-map", "0:v:0", "-map",
                                      "0:a:0?", "-c:v", "copy", "-tag:v", "avc1", "-c:a", "aac", "-b:a", "256k",
                                      "-movflags", "+faststart", "/o/C.konvertiert.mp4"}));
  // VP9 is re-encoded with libx264. The width is capped at 4096, and "-2" keeps the aspect ratio
  // with an even height. StreamInfo lists no audio, so no audio codec is set.
  EXPECT_EQ(ffmpeg_arguments("s", "t", StreamInfo{"vp9", "yuv420p", "", 640}),
            (std::vector<std::string>{"-nostdin", "-y", "-v", "error", "-i", "s", "-map", "0:v:0", "-map", "0:a:0?",
                                      "-vf", "scale='min(iw,4096)':-2:flags=lanczos,format=yuv420p", "-c:v",
                                      "libx264", "-preset", "fast", "-crf", "18", "-profile:v", "high", "-tag:v",
                                      "avc1", "-movflags", "+faststart", "t"}));
  // `converted_path` swaps the extension for ".mp4", or adds one when there is none.
  // `lower_extension` looks only at the last path part, so the dot in "a.b" doesn't count.
  EXPECT_EQ(converted_path("/o/Clip.webm"), "/o/Clip.mp4");
  EXPECT_EQ(converted_path("/o/Clip"), "/o/Clip.mp4");
  EXPECT_EQ(lower_extension("/o/a.b/Clip.MKV"), "mkv");
  EXPECT_EQ(lower_extension("/o/a.b/Clip"), "");
}

// Candidates go "X.mp4", "X (2).mp4", "X (3).mp4" and so on, and the first one not taken wins,
// even with a gap before a later taken name. The source counts as free only when it is exactly the
// target, case included. A name that already ends in " (2)" gets another " (2)".
TEST(JobRules, TheConvertedFileTakesAFreeName) {
  struct Case {
    std::string source;
    std::set<std::string> taken;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"/o/Trailer.webm", {}, "/o/Trailer.mp4"},
      {"/o/Trailer.webm", {"/o/Trailer.mp4"}, "/o/Trailer (2).mp4"},
      {"/o/Trailer.webm", {"/o/Trailer.mp4", "/o/Trailer (2).mp4"}, "/o/Trailer (3).mp4"},
      {"/o/Trailer.webm", {"/o/Trailer (2).mp4"}, "/o/Trailer.mp4"},
      // The download itself is the target: its conversion replaces it.
      {"/o/Trailer.mp4", {"/o/Trailer.mp4"}, "/o/Trailer.mp4"},
      {"/o/Trailer.MP4", {"/o/Trailer.MP4", "/o/Trailer.mp4"}, "/o/Trailer (2).mp4"},
      {"/o/Trailer", {"/o/Trailer", "/o/Trailer.mp4"}, "/o/Trailer (2).mp4"},
      {"/o/a.b/Clip.mkv", {"/o/a.b/Clip.mp4"}, "/o/a.b/Clip (2).mp4"},
      {"/o/Clip (2).webm", {"/o/Clip (2).mp4"}, "/o/Clip (2) (2).mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(free_converted_path(c.source, [&](const std::string& p) { return c.taken.count(p) != 0; }), c.name)
        << c.source;
  // Every name taken: none is made up.
  EXPECT_EQ(free_converted_path("/o/Clip.webm", [](const std::string&) { return true; }), std::nullopt);
}

// Only decimal digits, with an optional leading "+", are accepted. An empty text, a lone "+", a
// minus, trailing letters, a leading space, or a value above 4294967295 (2^32 − 1) all give 0.
TEST(JobRules, WidthText) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"1920", 1920}, {"+4096", 4096}, {"", 0},          {"+", 0},         {"-1", 0},
      {"12a", 0},     {" 12", 0},      {"4294967295", 4294967295u},       {"4294967296", 0}};
  for (const auto& [text, width] : cases) EXPECT_EQ(parse_width(text), width) << text;
}

}  // namespace

// ---- cancel: at once, every process of every job, always an END ------------

namespace cancelling {

const nlohmann::json kCancel = {{"t", "cancel"}};

// Whatever a failed test left running ends, so that its job can end: the
// processes below this test program, and the ones named. Declared after the
// job's future, so that it runs before the future waits for the job.
struct Sweep {
  std::vector<std::vector<std::string>> args;
  std::vector<int> pids;
  // Ends every process below this test program, then every process whose arguments match one of
  // `args`, then each listed id. A hung tool therefore cannot keep `std::async`'s future, whose
  // destructor blocks, waiting forever.
  void now() {
    ptable::kill_each(ptable::descendants(getpid()));
    for (const auto& a : args) ptable::kill_each(ptable::running_with_args(a));
    ptable::kill_each(pids);
  }
  ~Sweep() { now(); }
};

// A job of `job` on a thread of its own.
std::future<void> start(Job& job, const std::string& mode = "best") {
  // The job is captured by reference and must outlive the future. The mode is copied into the
  // thread.
  return std::async(std::launch::async, [&job, mode] { job.run(mode); });
}

// Sends "cancel" and returns how long the call took.
std::chrono::milliseconds cancel_all(const std::shared_ptr<State>& state) {
  // Measured with `steady_clock`, so a change of the wall clock during the call cannot skew the
  // result.
  const auto before = std::chrono::steady_clock::now();
  zembra_bridge(nullptr, state, kCancel);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
}

// False while the job has produced no lines yet. The END line is always a job's last line.
bool ended(Job& job) {
  const auto lines = job.snapshot();
  return !lines.empty() && lines.back().rfind("END ", 0) == 0;
}


// Each test runs with every way of holding the tools that this system
// allows, the fallback included.
class DownloadJobCancel : public ContainmentWays {};
INSTANTIATE_FOR_EVERY_CONTAINMENT(DownloadJobCancel);

// The fake tool replaces itself with a helper that keeps a thread running and detaches a process,
// writing both ids to linger.pids. The call must return within 50 ms, and the END line must follow
// within 2 s. Both ids go into `sweep` first, so a failed check does not leave them running.
TEST_P(DownloadJobCancel, ReturnsAtOnceAndEndsAToolThatLingersInAThreadWithWhatItDetached) {
  Job job;
  std::future<void> done, second_done;
  Sweep sweep;
  job.fake_yt_dlp(std::string("echo \"PROG 5%\"\nexec ") + ZEMBRA_LINGERING_TOOL + " \"$here/linger.pids\" detach\n");
  done = start(job);
  ASSERT_TRUE(until([&] { return job.saw("started") && exists(job.tools / "linger.pids"); }));
  const auto [tool, detached] = ptable::lingering(ZEMBRA_LINGERING_TOOL, job.tools / "linger.pids");
  sweep.pids = {tool, detached};
  ASSERT_TRUE(ptable::running(tool));
  ASSERT_TRUE(ptable::running(detached));

  // This checks that the cancel call itself returns at once and does not wait for the job to end.
  EXPECT_LT(cancel_all(job.state).count(), 50);
  EXPECT_TRUE(until([&] { return ended(job); }, 2000)) << "no END line within 2 s of the cancel";
  EXPECT_FALSE(ptable::running(tool));
  EXPECT_FALSE(ptable::running(detached));
  sweep.now();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(job.snapshot().back(), "END 143");
}

// The fake tool makes a FIFO under the output name and reports it. The probe's open then blocks,
// since a FIFO open for reading waits for a writer. The probe is found by its full argument list.
TEST_P(DownloadJobCancel, EndsAProbeThatHangsOnAFifo) {
  Job job;
  std::future<void> done, second_done;
  Sweep sweep;
  job.fake_yt_dlp("f=\"$(name_of Clip mkv)\"; mkfifo \"$f\"; echo \"FILE $f\"\n");
  const std::string fifo = job.output / "Clip.mkv";
  const std::vector<std::string> probe = {job.tools / "ffprobe", "-v", "error", "-select_streams", "v:0",
                                          "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", fifo};
  sweep.args = {probe};
  done = start(job);
  ASSERT_TRUE(until([&] { return !ptable::running_with_args(probe).empty(); }));

  cancel_all(job.state);
  // The END deadline is read before the FIFO is released, so the release below cannot hide a slow
  // cancel.
  const bool in_time = until([&] { return ended(job); }, 2000);
  // A job held by the probe is let go, so that the test can end.
  until([&] {
    // A non-blocking open for writing succeeds only while a reader waits, and it unblocks that
    // reader's open. It is tried over and over until the job's future is ready, for up to 20 s.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }, 20000);
  EXPECT_TRUE(in_time) << "no END line within 2 s of the cancel";
  EXPECT_EQ(job.snapshot().back(), "END 143");
  EXPECT_TRUE(ptable::running_with_args(probe).empty());
}

// This fake does not use the shared head. Its normal run always fails, sending the job into the
// update, and the update hangs in a sleep. After the cancel, the single "run" line shows no second
// run started.
TEST_P(DownloadJobCancel, EndsTheSelfUpdateAndStartsNoSecondRun) {
  Job job;
  const std::string seconds = ptable::unique_seconds(11);
  std::future<void> done, second_done;
  Sweep sweep;
  sweep.args = {{"sleep", seconds}};
  write_file(job.tools / "yt-dlp",
             "#!/bin/bash\nhere=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
             "if [ \"$1\" = \"-U\" ]; then echo U >> \"$here/updates.log\"; exec sleep " + seconds + "; fi\n"
             "echo run >> \"$here/runs.log\"; exit 1\n",
             0755);
  done = start(job);
  ASSERT_TRUE(until([&] { return !ptable::running_with_args({"sleep", seconds}).empty(); }));

  cancel_all(job.state);
  EXPECT_TRUE(until([&] { return ended(job); }, 2000)) << "no END line within 2 s of the cancel";
  EXPECT_TRUE(ptable::running_with_args({"sleep", seconds}).empty());
  sweep.now();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(job.snapshot().back(), "END 143");
  EXPECT_EQ(read_file(job.tools / "runs.log"), "run\n");
}

// The two Jobs share one State, so both stop signals sit in the same list and a single "cancel"
// must end both jobs' sleeps and END lines.
TEST_P(DownloadJobCancel, EndsBothOfTwoJobs) {
  Job first;
  Job second;
  second.state = first.state;
  const std::string one = ptable::unique_seconds(21), two = ptable::unique_seconds(22);
  std::future<void> done, second_done;
  Sweep sweep;
  sweep.args = {{"sleep", one}, {"sleep", two}};
  first.fake_yt_dlp("echo \"PROG 5%\"\nexec sleep " + one + "\n");
  second.fake_yt_dlp("echo \"PROG 5%\"\nexec sleep " + two + "\n");
  done = start(first);
  second_done = start(second);
  ASSERT_TRUE(until([&] {
    return !ptable::running_with_args({"sleep", one}).empty() && !ptable::running_with_args({"sleep", two}).empty();
  }));

  cancel_all(first.state);
  EXPECT_TRUE(until([&] { return ended(first) && ended(second); }, 2000)) << "no END lines within 2 s of the cancel";
  EXPECT_TRUE(ptable::running_with_args({"sleep", one}).empty());
  EXPECT_TRUE(ptable::running_with_args({"sleep", two}).empty());
  sweep.now();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.snapshot().back(), "END 143");
  EXPECT_EQ(second.snapshot().back(), "END 143");
}

// `$PPID` is the process that started the tool script. The sleep moves to a new session with its
// output closed, so the run ends when the tool exits with 0. Even though the tool killed the
// process that started it, the sleep must not run on after the job.
TEST_P(DownloadJobCancel, AToolThatKillsItsKeeperLeavesNothingRunning) {
  Job job;
  const std::string seconds = ptable::unique_seconds(31);
  std::future<void> done, second_done;
  Sweep sweep;
  sweep.args = {{"sleep", seconds}};
  // The sleep leaves the pipes, so that the run ends with the tool.
  job.fake_yt_dlp("setsid sleep " + seconds + " >/dev/null 2>&1 &\nkill -9 $PPID\nexit 0\n");
  done = start(job);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(job.snapshot().back(), "END 0");
  EXPECT_EQ(read_file(job.tools / "runs.log"), "run\n");
  EXPECT_TRUE(ptable::running_with_args({"sleep", seconds}).empty()) << "a sleep the tool started runs on";
}

}  // namespace cancelling

// ---- whatever a tool does, nothing it started outlives its job ---------------

namespace outliving {

using cancelling::ended;
using cancelling::start;
using cancelling::Sweep;

// The fake download tool runs the hostile one with the FIFO.
void hostile(Job& job, const HeldFifo& fifo, const std::string& mode, const std::string& then = "") {
  // The fake prints a progress line and then replaces itself with the hostile helper, passing it
  // the mode, the held FIFO's path and an optional last word.
  job.fake_yt_dlp("echo \"PROG 5%\"\nexec " + std::string(ZEMBRA_HOSTILE_TOOL) + " " + mode + " \"" + fifo.path +
                  "\" " + then + "\n");
}


class DownloadJobOutliving : public ContainmentWays {};
INSTANTIATE_FOR_EVERY_CONTAINMENT(DownloadJobOutliving);

// Both jobs share one State, so a cancel on `first` reaches `second`. The second FIFO is checked
// with no extra wait because the first check has already spent up to 2 s.
TEST_P(DownloadJobOutliving, ForkChainsEndWithTheirCancelledJobs) {
  // Two jobs at once, each with a tool that runs chains of processes.
  Job first, second;
  second.state = first.state;
  HeldFifo first_fifo(first.tools.path()), second_fifo(second.tools.path());
  ASSERT_GE(first_fifo.fd, 0);
  ASSERT_GE(second_fifo.fd, 0);
  std::future<void> first_done, second_done;
  Sweep sweep;
  HeldFifo::Sweep first_sweep{first_fifo}, second_sweep{second_fifo};
  hostile(first, first_fifo, "chain");
  hostile(second, second_fifo, "chain");
  first_done = start(first);
  second_done = start(second);
  ASSERT_TRUE(until([&] { return first.saw("started") && second.saw("started"); }));
  first.cancel();
  EXPECT_TRUE(until([&] { return ended(first) && ended(second); }, 2000)) << "no END lines within 2 s of the cancel";
  const bool released = first_fifo.released_within(2000) && second_fifo.released_within(0);
  EXPECT_TRUE(released) << "a process of a chain runs 2 s after the END lines";
  ASSERT_EQ(first_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.snapshot().back(), "END 143");
  EXPECT_EQ(second.snapshot().back(), "END 143");
}

// The "setown" and "setstop" modes come from the hostile helper. Without "exit" the job is
// cancelled and must end with 143. With "exit" nobody cancels it, it gets up to 10 s to end on its
// own, and its exit code is not checked. Either way no process of the tool may hold the FIFO 2 s
// after the END line.
TEST_P(DownloadJobOutliving, AToolThatKillsOrStopsItsKeeperThroughAsyncIoLeavesNothingRunning) {
  struct Case {
    std::string mode;
    std::string then;  // "exit": the tool exits and the job is left alone
  };
  const Case cases[] = {{"setown", ""}, {"setown", "exit"}, {"setstop", ""}, {"setstop", "exit"}};
  for (const auto& c : cases) {
    const std::string name = c.mode + " " + c.then;
    Job job;
    HeldFifo fifo(job.tools.path());
    ASSERT_GE(fifo.fd, 0);
    std::future<void> done;
    Sweep sweep;
    HeldFifo::Sweep fifo_sweep{fifo};
    const bool cancelled = c.then.empty();
    hostile(job, fifo, c.mode, c.then);
    done = start(job);
    // In the "exit" cases the job may end before "started" is seen, so an END line also ends the
    // wait.
    ASSERT_TRUE(until([&] { return job.saw("started") || ended(job); })) << name;
    if (cancelled) job.cancel();
    EXPECT_TRUE(until([&] { return ended(job); }, cancelled ? 2000 : 10000)) << "no END line; " << name;
    const bool released = fifo.released_within(2000);
    // The FIFO's processes are swept right away, so a failed case doesn't leave them running into
    // the next loop pass.
    if (!released) fifo.sweep();
    EXPECT_TRUE(released) << "a process of the tool runs 2 s after the END line; " << name;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (cancelled) {
      EXPECT_EQ(job.snapshot().back(), "END 143") << name;
    }
  }
}

// The child holds the tool's stdout and stderr after the tool exits with 0. The job must not wait
// for those pipes to close: the END line comes within 2 s, the child's line is passed on, and the
// child is gone.
TEST_P(DownloadJobOutliving, AToolThatExitsLeavingAChildOnItsOutputEndsItsJob) {
  Job job;
  const std::vector<std::string> child = {"sleep", ptable::unique_seconds(51)};
  std::future<void> done;
  Sweep sweep;
  sweep.args = {child};
  // The child writes a line, then holds both pipes; the tool exits 0.
  job.fake_yt_dlp("(echo \"from the child\"; touch \"$here/written\"; exec " + child[0] + " " + child[1] +
                  ") &\nwhile [ ! -e \"$here/written\" ]; do sleep 0.01; done\ntouch \"$here/exiting\"\nexit 0\n");
  done = start(job);
  ASSERT_TRUE(until([&] { return exists(job.tools / "exiting"); }));
  EXPECT_TRUE(until([&] { return ended(job); }, 2000)) << "no END line within 2 s of the tool's exit";
  EXPECT_TRUE(ptable::running_with_args(child).empty()) << "the child the tool left runs on";
  sweep.now();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto lines = job.snapshot();
  EXPECT_EQ(lines, (std::vector<std::string>{"STAT Link wird gelesen …", "from the child", "END 0"}));
}

// Under each containment way, an ordinary job converts the VP9 WebM with the real ffmpeg. It
// passes on every line in order and ends with 0.
TEST_P(DownloadJobOutliving, AnOrdinaryJobConvertsWithTheRealFfmpegAndEndsZero) {
  Job job;
  job.fake_yt_dlp(std::string("echo \"PROG 5%\"\nf=\"$(name_of Clip webm)\"; cp \"") +
                  Fixtures::get().path("vp9.webm") + "\" \"$f\"; echo \"FILE $f\"\n");
  auto lines = job.run();
  const std::string mp4 = job.output / "Clip.mp4";
  EXPECT_EQ(lines, (std::vector<std::string>{"STAT Link wird gelesen …", "PROG 5%", "FILE " + (job.output / "Clip.webm"),
                                             "STAT Wird umgewandelt (H.264) …", "FILE " + mp4, "END 0"}));
  EXPECT_EQ(probe(mp4, "v:0", "codec_name"), "h264");
  EXPECT_EQ(probe(mp4, "a:0", "codec_name"), "aac");
}

}  // namespace outliving
