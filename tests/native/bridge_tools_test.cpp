// Tool provisioning against a fake release host on loopback: fresh
// installs, partial installs, the ffmpeg archive, checksums, deno's
// optional failure, the yt-dlp update rule and archive extraction.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "bridge/bridge.h"
#include "bridge/job.h"
#include "bridge/provisioning.h"
#include "bridge/setup.h"
#include "bridge/tool_sources.h"
#include "platform/process.h"
#include "process_table.h"
#include "tool_fakes.h"

namespace {

using namespace zembra_app::bridge;
using namespace tool_fakes;

// Path prefix of the source that publishes no checksums. The fresh-install test checks that no
// request ever begins with it.
const std::string kStatic = "/eugeneware/ffmpeg-static/releases/download/b6.0/";

// The status line expected after deno's download fails; provisioning still goes on.
const std::string kStatDenoFailed = "STAT YouTube-Modul nicht geladen, es wird trotzdem versucht …";
// The status line expected before yt-dlp is run with "-U".
const std::string kStatUpdate = "STAT Download-Werkzeug wird aktualisiert …";

// The fake yt-dlp of the release host: "-U" leaves a mark beside it.
const std::string kFakeYtDlp =
    "#!/bin/sh\n"
    "if [ \"$1\" = \"-U\" ]; then echo U >> \"$(dirname \"$0\")/updates.log\"; fi\n"
    "exit 0\n";
// Contents the fake nightly archive carries. Installed programs are compared against these byte
// for byte.
const std::string kArFfmpeg = "#!/bin/sh\n# ffmpeg from the nightly archive\n";
const std::string kArFfprobe = "#!/bin/sh\n# ffprobe from the nightly archive\n";
const std::string kDenoProgram = "#!/bin/sh\n# deno\n";

// A fake release host holding every asset a full install needs. Each asset is listed with its
// SHA-256 in the sum file its release publishes, except the static builds, which have no sum file.
struct Release {
  FakeReleaseHost host;

  Release() {
    put_listed(kYtRelease, "yt-dlp_linux", kFakeYtDlp, "SHA2-256SUMS");
    // The static builds publish no checksums: only the programs.
    host.put(kStatic + "ffmpeg-linux-x64.gz", gzip("#!/bin/sh\n# unverifiable\n"));
    host.put(kStatic + "ffprobe-linux-x64.gz", gzip("#!/bin/sh\n# unverifiable\n"));
    std::string archive = make_archive("tar.xz", {{"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", kArFfmpeg},
                                                  {"ffmpeg-master-latest-linux64-gpl/bin/ffprobe", kArFfprobe},
                                                  {"ffmpeg-master-latest-linux64-gpl/LICENSE.txt", "GPL"}});
    put_listed(kNightly, kNightlyAsset, archive, "checksums.sha256");
    std::string deno = make_archive("zip", {{"deno", kDenoProgram}});
    host.put(kDeno + kDenoAsset, deno);
    host.put(kDeno + kDenoAsset + ".sha256sum", sha256_hex(deno) + "\n");
  }
  void put_listed(const std::string& release, const std::string& asset, const std::string& body,
                  const std::string& sums) {
    host.put(release + asset, body);
    // The sum file lists an unrelated asset first, so the lookup must match the asset's name
    // rather than take the first line. Two spaces separate the digest from the name.
    host.put(release + sums, sha256_hex("other") + "  other-asset.zip\n" + sha256_hex(body) + "  " + asset + "\n");
  }
  // Counts how often the host was asked for this path. This shows, for example, that one archive
  // serving two programs is fetched only once.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : host.requests()) n += r == path;
    return n;
  }
};

// Each Provision owns an empty tools folder and collects every status line. now is fixed at
// construction, so all the age checks in one test see a single clock.
struct Provision {
  TempDir tools;
  std::vector<std::string> lines;
  std::int64_t now = system_now_ns();

  // The last field, the stop object, is null here. Tests that need cancellation set stopped, or
  // the stop, on the returned context themselves.
  ProvisionContext context(const std::string& base) {
    return ProvisionContext{[this](const std::string& l) { lines.push_back(l); }, tools.path(), tool_sources(base),
                            [this] { return now; }, nullptr};
  }
};

std::int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const std::string& path, std::int64_t ns) {
  // The first timespec is the access time, left alone by UTIME_OMIT. The second sets the
  // modification time, split into whole seconds and the remaining nanoseconds; for example,
  // 1500000000 ns becomes {1, 500000000}.
  const timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Into an empty folder, the status lines come in the order yt-dlp, ffmpeg, deno. ffprobe gets no
// line of its own because it comes out of ffmpeg's archive.
TEST(Provisioning, FreshInstallOfAllFour) {
  Release rel;
  Provision p;
  auto status = ensure_tools(p.context(rel.host.base()));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(p.lines, (std::vector<std::string>{kStatYt, kStatFf, kStatDeno}));
  EXPECT_EQ(read_file(p.tools / "yt-dlp"), kFakeYtDlp);
  EXPECT_EQ(read_file(p.tools / "ffmpeg"), kArFfmpeg);
  EXPECT_EQ(read_file(p.tools / "ffprobe"), kArFfprobe);
  EXPECT_EQ(read_file(p.tools / "deno"), kDenoProgram);
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe", "deno"})
    EXPECT_EQ(file_mode(p.tools / name), program_mode()) << name;
  // No gzip file, archive or half-written program is left behind.
  EXPECT_EQ(list_dir(p.tools.path()), (std::vector<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
  // One verified download gives both; the source without checksums is
  // never asked.
  EXPECT_EQ(rel.count(kNightly + kNightlyAsset), 1);
  // rfind(prefix, 0) returns 0 only when the request starts with kStatic, so npos means the static
  // source was never asked.
  for (const auto& r : rel.host.requests()) EXPECT_EQ(r.rfind(kStatic, 0), std::string::npos) << r;
  // A fresh download is not updated.
  EXPECT_FALSE(exists(p.tools / "updates.log"));
}

// With only ffprobe missing, the sum file and then the archive are requested, exactly those two
// and in that order. Only ffprobe is taken from the archive, and the existing ffmpeg keeps its old
// content.
TEST(Provisioning, OnlyFfprobeMissingTakesOnlyItFromTheArchive) {
  Release rel;
  Provision p;
  write_file(p.tools / "yt-dlp", kFakeYtDlp, 0755);
  write_file(p.tools / "ffmpeg", "old ffmpeg", 0755);
  write_file(p.tools / "deno", "old deno", 0755);
  ASSERT_TRUE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_EQ(p.lines, (std::vector<std::string>{kStatFf}));
  EXPECT_EQ(rel.host.requests(), (std::vector<std::string>{kNightly + "checksums.sha256", kNightly + kNightlyAsset}));
  EXPECT_EQ(read_file(p.tools / "ffprobe"), kArFfprobe);
  EXPECT_EQ(read_file(p.tools / "ffmpeg"), "old ffmpeg");
}

// The checksum matches the cut bytes, so the download is accepted and the failure comes from
// unpacking. yt-dlp, installed earlier in the run, stays. Neither ffmpeg nor ffprobe appears.
TEST(Provisioning, DamagedArchiveInstallsNeitherProgram) {
  Release rel;
  // An archive cut in half, with a checksum that matches the cut bytes.
  std::string noise(300000, '\0');
  unsigned x = 7;
  // A fixed-seed multiply-add sequence whose top byte fills each position. Every run builds the
  // same bytes, and they barely compress.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string archive = make_archive("tar.xz", {{"bin/ffmpeg", noise}, {"bin/ffprobe", noise}});
  archive.resize(archive.size() / 2);
  rel.put_listed(kNightly, kNightlyAsset, archive, "checksums.sha256");
  Provision p;
  auto status = ensure_tools(p.context(rel.host.base()));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.");
  EXPECT_FALSE(exists(p.tools / "ffmpeg"));
  EXPECT_FALSE(exists(p.tools / "ffprobe"));
  // deno is not looked at after a failure.
  EXPECT_FALSE(exists(p.tools / "deno"));
  EXPECT_EQ(list_dir(p.tools.path()), (std::vector<std::string>{"yt-dlp"}));
}

// In the first round yt-dlp's bytes are changed after its sum was published. The run stops with
// the general setup message after yt-dlp's status line and leaves the folder empty. The second
// round restores yt-dlp but replaces the archive without updating its sum, so ffmpeg's own message
// appears and only yt-dlp remains.
TEST(Provisioning, ChecksumMismatchInstallsNothing) {
  Release rel;
  // Every source serves bytes other than the ones its checksum names.
  rel.host.put(kYtRelease + "yt-dlp_linux", kFakeYtDlp + "# tampered\n");
  Provision p;
  auto status = ensure_tools(p.context(rel.host.base()));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Einrichtung fehlgeschlagen. Bitte Internet prüfen und nochmal versuchen.");
  EXPECT_EQ(p.lines, (std::vector<std::string>{kStatYt}));
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{});

  rel.host.put(kYtRelease + "yt-dlp_linux", kFakeYtDlp);
  rel.host.put(kNightly + kNightlyAsset, make_archive("tar.xz", {{"ffmpeg", "evil"}, {"ffprobe", "evil"}}));
  Provision q;
  status = ensure_tools(q.context(rel.host.base()));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.");
  EXPECT_EQ(list_dir(q.tools.path()), (std::vector<std::string>{"yt-dlp"}));
}

TEST(Provisioning, SourceWithoutPublishedChecksumCountsAsFailed) {
  Release rel;
  // A list that does not name the asset is no checksum for it.
  rel.host.put(kNightly + "checksums.sha256", sha256_hex("x") + "  ffmpeg-n6.1-linux64-gpl.tar.xz\n");
  Provision p;
  auto status = ensure_tools(p.context(rel.host.base()));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(rel.count(kNightly + kNightlyAsset), 0);
  EXPECT_FALSE(exists(p.tools / "ffmpeg"));
}

TEST(Provisioning, TruncatedDownloadInstallsNothing) {
  Release rel;
  // The host announces the full length but sends only the first 10 bytes.
  rel.host.put_truncated(kYtRelease + "yt-dlp_linux", kFakeYtDlp.substr(0, 10), kFakeYtDlp.size());
  Provision p;
  ASSERT_FALSE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{});
}

// A 404 for deno adds kStatDenoFailed after deno's status line, while the run as a whole still
// succeeds and ffprobe is installed.
TEST(Provisioning, DenoFailureStillSucceeds) {
  Release rel;
  rel.host.put(kDeno + kDenoAsset, "", 404);
  Provision p;
  ASSERT_TRUE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_EQ(p.lines, (std::vector<std::string>{kStatYt, kStatFf, kStatDeno, kStatDenoFailed}));
  EXPECT_FALSE(exists(p.tools / "deno"));
  EXPECT_TRUE(exists(p.tools / "ffprobe"));
}

// The scheme is forced to https while the host speaks plain http. No request reaches the host and
// the folder stays untouched. The first call only checks that an https base gives the https
// scheme.
TEST(Provisioning, HttpsReleaseHostIsNeverLeftForHttp) {
  Release rel;
  Provision p;
  // The same fake host, but the sources demand https: nothing is fetched.
  ToolSources https = tool_sources("https://127.0.0.1:1");
  EXPECT_EQ(https.scheme, "https");
  ProvisionContext ctx = p.context(rel.host.base());
  ctx.sources.scheme = "https";
  EXPECT_FALSE(ensure_tools(ctx).ok());
  EXPECT_TRUE(rel.host.requests().empty());
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{});
}

TEST(Provisioning, RedirectToAnotherSchemeIsRefused) {
  Release rel;
  // The sum file redirects to an https address while the sources use http. The change of scheme is
  // refused, so yt-dlp is never installed.
  rel.host.put_redirect(kYtRelease + "SHA2-256SUMS", "https://127.0.0.1:1/elsewhere");
  Provision p;
  EXPECT_FALSE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_FALSE(exists(p.tools / "yt-dlp"));
}

TEST(Provisioning, RedirectOnTheSameSchemeIsFollowed) {
  Release rel;
  rel.host.put_redirect(kYtRelease + "yt-dlp_linux", rel.host.base() + "/mirror/yt-dlp_linux");
  rel.host.put("/mirror/yt-dlp_linux", kFakeYtDlp);
  Provision p;
  ASSERT_TRUE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_EQ(read_file(p.tools / "yt-dlp"), kFakeYtDlp);
}

// A chain of hops redirects ends at the real asset. Five hops must succeed and six must fail. The
// sum file is reached through one separate redirect of its own.
TEST(Provisioning, AtMostFiveRedirectsAreFollowed) {
  for (int hops : {5, 6}) {
    Release rel;
    std::string target = kYtRelease + "yt-dlp_linux";
    // The chain is built backwards. The first pass makes /hopN point at the asset, and each later
    // pass points /hopi at the path made before it. After the loop, target is /hop1.
    for (int i = hops; i >= 1; --i) {
      const std::string path = "/hop" + std::to_string(i);
      rel.host.put_redirect(path, rel.host.base() + target);
      target = path;
    }
    rel.host.put_redirect(kYtRelease + "SHA2-256SUMS", rel.host.base() + "/sums");
    rel.host.put("/sums", sha256_hex(kFakeYtDlp) + "  yt-dlp_linux\n");
    Provision p;
    ProvisionContext ctx = p.context(rel.host.base());
    // yt-dlp's address is replaced by the start of the chain.
    ctx.sources.yt_dlp.url = rel.host.base() + target;
    EXPECT_EQ(ensure_tools(ctx).ok(), hops == 5) << hops;
    EXPECT_EQ(exists(p.tools / "yt-dlp"), hops == 5) << hops;
  }
}

// Every tool present and fresh: nothing to fetch.
void install_all(Provision& p) {
  // Each tool is a one-byte file with mode 0755, which counts as present.
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe", "deno"}) write_file(p.tools / name, "x", 0755);
}

TEST(Provisioning, ASlowDownloadHoldsUpNoOtherFolderAndCancelEndsIt) {
  Release rel;
  // Two bytes a second: the checksum list alone would take minutes.
  rel.host.put_slow(kYtRelease + "SHA2-256SUMS", std::string(300, ' ') + sha256_hex(kFakeYtDlp) + "  yt-dlp_linux\n", 2);
  Provision slow, waiting, ready;
  std::atomic<bool> stop_slow{false}, stop_waiting{false};
  ProvisionContext slow_ctx = slow.context(rel.host.base());
  slow_ctx.stopped = [&] { return stop_slow.load(); };
  auto slow_run = std::async(std::launch::async, [&] { return ensure_tools(slow_ctx); });
  // Polls until the host has seen the slow request, so the slow run is inside its folder before
  // the others start.
  ASSERT_TRUE(until([&] { return rel.count(kYtRelease + "SHA2-256SUMS") == 1; }));

  // Another folder whose tools are all there goes on at once.
  install_all(ready);
  // The ready folder is a different one. Finishing within 5 seconds shows that provisioning one
  // folder does not hold up another.
  auto ready_run = std::async(std::launch::async, [&] { return ensure_tools(ready.context(rel.host.base())); });
  ASSERT_EQ(ready_run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited behind a download";
  EXPECT_TRUE(ready_run.get().ok());
  EXPECT_TRUE(ready.lines.empty());

  // A second provisioning of the same folder waits its turn, and a cancel
  // ends the wait.
  ProvisionContext waiting_ctx = waiting.context(rel.host.base());
  // Aimed at the slow run's folder, so both runs contend for the same folder.
  waiting_ctx.tools_dir = slow.tools.path();
  waiting_ctx.stopped = [&] { return stop_waiting.load(); };
  auto waiting_run = std::async(std::launch::async, [&] { return ensure_tools(waiting_ctx); });
  // Still running after 300 ms shows the second run is waiting, not failing at once.
  EXPECT_EQ(waiting_run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop_waiting = true;
  ASSERT_EQ(waiting_run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The cancelled wait ends with the same setup failure text as the cancelled download.
  EXPECT_EQ(waiting_run.get().error(), kSetupFailedText);

  // A cancel ends the download itself.
  stop_slow = true;
  ASSERT_EQ(slow_run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The cancelled download leaves no file behind, and only yt-dlp's status line was printed.
  EXPECT_EQ(slow_run.get().error(), kSetupFailedText);
  EXPECT_EQ(slow.lines, (std::vector<std::string>{kStatYt}));
  EXPECT_EQ(list_dir(slow.tools.path()), std::vector<std::string>{});
}

// A download job whose provisioning runs against the fake release host, as
// "run get" starts one: listed for "cancel", its lines collected.
struct ProvisioningJob {
  // The job's stop is listed in state->running, which is where zembra_bridge's "cancel" message
  // looks.
  std::shared_ptr<State> state = std::make_shared<State>();
  // lines is filled by the job's thread while the test thread reads it through snapshot, so both
  // sides take this lock.
  std::mutex lock;
  std::vector<std::string> lines;
  JobContext job;

  ProvisioningJob(Provision& p, Release& rel) {
    job.sink = [this](const std::string& l) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(l);
    };
    job.stop = listed_stop_signal(state->running);
    job.tools_dir = p.tools.path();
    // Output goes to the tools folder as well, so the converted file ends up beside the tools.
    job.output_dir = p.tools.path();
    // The hook ignores its argument and builds a fresh context for the fake host. It wires in the
    // job's sink, a poll of the job's stop and the stop object itself. It captures p and rel by
    // reference, so the job must not outlive them.
    job.ensure_tools = [this, &p, &rel](const std::string&) {
      ProvisionContext ctx = p.context(rel.host.base());
      ctx.sink = job.sink;
      ctx.stopped = [this] { return job.stop->raised(); };
      ctx.stop = job.stop.get();
      return ensure_tools(ctx);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
};

TEST(Provisioning, CancelDuringAJobsProvisioningEndsTheJob) {
  Release rel;
  rel.host.put_slow(kYtRelease + "SHA2-256SUMS", std::string(300, ' ') + sha256_hex(kFakeYtDlp) + "  yt-dlp_linux\n", 2);
  Provision p;
  ProvisioningJob j(p, rel);
  // download_job runs on its own thread while the test waits for the slow sum file to be
  // requested.
  auto run = std::async(std::launch::async, [&] { download_job(j.job, "https://v.example/1", "best"); });
  ASSERT_TRUE(until([&] { return rel.count(kYtRelease + "SHA2-256SUMS") == 1; }));
  // The first argument is null. The cancel reaches the job only through the shared State.
  zembra_bridge(nullptr, j.state, nlohmann::json{{"t", "cancel"}});
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Expected lines: yt-dlp's status line, an ERR line with the setup failure text, then END 143.
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{kStatYt, std::string("ERR ") + kSetupFailedText, "END 143"}));
}

TEST(Provisioning, AnEndlessDownloadEndsAtTheBoundAndLeavesNothing) {
  Release rel;
  // The host streams this asset without end.
  rel.host.put_endless(kYtRelease + "yt-dlp_linux");
  Provision p;
  std::atomic<bool> stop{false};
  ProvisionContext ctx = p.context(rel.host.base());
  // 1 << 20 is 1048576 bytes. The download must stop at this bound on its own, within 20 seconds.
  ctx.max_download_bytes = 1 << 20;
  ctx.stopped = [&] { return stop.load(); };
  auto run = std::async(std::launch::async, [&] { return ensure_tools(ctx); });
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;  // lets a run that does not keep the bound end
  EXPECT_TRUE(ended) << "the download ran on past its bound";
  EXPECT_EQ(run.get().error(), kSetupFailedText);
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{});
}

TEST(Provisioning, AFailedArchiveLeavesNothingNewInTheToolsFolder) {
  // ffmpeg is found in bin but ffprobe is not, so the archive is incomplete. Neither program is
  // installed, and the ffmpeg failure text is returned.
  Release rel;
  // The archive names ffprobe only in capitals: it is not the wanted file.
  rel.put_listed(kNightly, kNightlyAsset,
                 make_archive("tar.xz", {{"bin/ffmpeg", kArFfmpeg}, {"bin/FFPROBE", kArFfprobe}}),
                 "checksums.sha256");
  Provision p;
  auto status = ensure_tools(p.context(rel.host.base()));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kFfmpegFailedText);
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{"yt-dlp"});
}

TEST(Provisioning, AMemberAboveTheBoundInstallsNothing) {
  Release rel;
  Provision p;
  ProvisionContext ctx = p.context(rel.host.base());
  // ffprobe's script is one byte longer than ffmpeg's, so ffmpeg fits the bound exactly and only
  // ffprobe exceeds it. Even so, neither program is installed.
  ctx.max_member_bytes = kArFfprobe.size() - 1;
  auto status = ensure_tools(ctx);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{"yt-dlp"});
}

// Programs are created as 0777 filtered by the umask: 077 gives 0700, 022 gives 0755 and 002 gives
// 0775. The old mask is restored right after the call, before the ASSERT can return.
TEST(Provisioning, ToolsTakeTheUsersUmask) {
  for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}}) {
    Release rel;
    Provision p;
    const mode_t old = ::umask(mask);
    auto status = ensure_tools(p.context(rel.host.base()));
    ::umask(old);
    ASSERT_TRUE(status.ok()) << status.error();
    for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe", "deno"})
      EXPECT_EQ(file_mode(p.tools / name), 0777u & ~mask) << name << " " << std::oct << mask;
  }
}

TEST(Provisioning, CancelDuringAJobsSelfUpdateEndsIt) {
  Release rel;
  Provision p;
  // The argument list of this sleep is what running_with_args searches for, so the update's
  // process can be found and swept.
  const std::vector<std::string> update = {"sleep", ptable::unique_seconds(51)};
  // Asked for "-U", this yt-dlp replaces itself with the sleep. Any other call exits with 1.
  write_file(p.tools / "yt-dlp", "#!/bin/bash\n[ \"$1\" = \"-U\" ] && exec sleep " + update[1] + "\nexit 1\n", 0755);
  for (const char* name : {"ffmpeg", "ffprobe", "deno"}) write_file(p.tools / name, "#!/bin/sh\n", 0755);
  // The write time is set 60 seconds past kUpdateAgeSeconds, so the job's provisioning decides the
  // update is due.
  set_mtime_ns(p.tools / "yt-dlp", p.now - (kUpdateAgeSeconds + 60) * 1000000000);
  ProvisioningJob j(p, rel);
  auto run = std::async(std::launch::async, [&] { download_job(j.job, "https://v.example/1", "best"); });
  // Declared after the job's future, so that it runs first.
  struct Sweep {
    std::vector<std::string> args;
    // Kills whatever sleep with these arguments is still running, so an early return leaves no
    // stray process.
    ~Sweep() { ptable::kill_each(ptable::running_with_args(args)); }
  } sweep{update};
  ASSERT_TRUE(until([&] { return !ptable::running_with_args(update).empty(); }));
  zembra_bridge(nullptr, j.state, nlohmann::json{{"t", "cancel"}});
  // The job must print a line starting with "END " within 2000 ms of the cancel, and the sleep
  // must be gone by then.
  EXPECT_TRUE(until([&] {
    const auto lines = j.snapshot();
    return !lines.empty() && lines.back().rfind("END ", 0) == 0;
  }, 2000)) << "no END line within 2 s of the cancel";
  EXPECT_TRUE(ptable::running_with_args(update).empty());
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto lines = j.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "STAT Download-Werkzeug wird aktualisiert …");
  EXPECT_EQ(lines.back(), "END 143");
}

// The nightly archive as the release lays it out: every program in bin/,
// beside them documentation and shell completions named like them.
const std::string kTop = "ffmpeg-master-latest-linux64-gpl/";
// A completion script named like the programs but kept outside bin. It is reused by several
// archives.
const std::string kCompletion = "complete -F _ffmpeg -o default ffmpeg # completion\n";

// Entries in the nightly release's layout, with the given program contents. ffplay, documentation
// and completions are present but unwanted.
std::vector<Entry> real_shaped(const std::string& ffmpeg, const std::string& ffprobe) {
  return {{kTop + "LICENSE.txt", "GPL"},
          {kTop + "bin/ffmpeg", ffmpeg},
          {kTop + "bin/ffplay", "#!/bin/sh\n"},
          {kTop + "bin/ffprobe", ffprobe},
          {kTop + "doc/ffmpeg.html", "<html></html>"},
          {kTop + "man/man1/ffmpeg.1", ".TH FFMPEG 1"},
          {kTop + "share/bash-completion/completions/ffmpeg", kCompletion},
          {kTop + "share/bash-completion/completions/ffprobe", kCompletion}};
}

// A fresh yt-dlp that downloads "Clip.webm" and names it.
const std::string kDownloadingYtDlp =
    fake_yt_dlp_head() + "f=\"$(name_of Clip webm)\"\necho video > \"$f\"\necho \"FILE $f\"\nexit 0\n";

// yt-dlp is already present, so only ffmpeg, ffprobe and deno are provisioned. The fake ffmpeg
// writes "converted" into its last argument and appends to ffmpeg.log, which makes the later job's
// conversion visible.
TEST(Provisioning, ARealShapedArchiveInstallsBothProgramsAndALaterJobUsesThem) {
  Release rel;
  const std::string ffmpeg =
      "#!/bin/sh\nfor a; do last=\"$a\"; done\necho converted > \"$last\"\necho ran >> \"$(dirname \"$0\")/ffmpeg.log\"\n";
  const std::string ffprobe = "#!/bin/sh\necho vp9\n";
  rel.put_listed(kNightly, kNightlyAsset, make_archive("tar.xz", real_shaped(ffmpeg, ffprobe)), "checksums.sha256");
  Provision p;
  write_file(p.tools / "yt-dlp", kDownloadingYtDlp, 0755);
  ASSERT_TRUE(ensure_tools(p.context(rel.host.base())).ok());
  EXPECT_EQ(read_file(p.tools / "ffmpeg"), ffmpeg);
  EXPECT_EQ(read_file(p.tools / "ffprobe"), ffprobe);
  EXPECT_EQ(list_dir(p.tools.path()), (std::vector<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));

  // A job afterwards finds every tool present and converts with them.
  ProvisioningJob j(p, rel);
  download_job(j.job, "https://v.example/1", "best");
  const auto lines = j.snapshot();
  // The last three lines are the conversion status, the FILE line naming the .mp4 and END 0. The
  // archive was fetched once, by the provisioning, and not again by the job.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"STAT Wird umgewandelt (H.264) …", "FILE " + (p.tools / "Clip.mp4"), "END 0"}));
  EXPECT_EQ(read_file(p.tools / "Clip.mp4"), "converted\n");
  EXPECT_EQ(read_file(p.tools / "ffmpeg.log"), "ran\n");
  EXPECT_EQ(rel.count(kNightly + kNightlyAsset), 1);
}

// Each layout must fail with the ffmpeg text and leave only yt-dlp: ffmpeg twice in one bin, a
// second bin folder, ffmpeg only as a completion script, or programs outside any bin.
TEST(Provisioning, SeveralOrNoFfmpegsInTheBinFolderInstallNothing) {
  const std::string program = "#!/bin/sh\n";
  struct Case {
    std::string what;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"ffmpeg twice", {{kTop + "bin/ffmpeg", program}, {kTop + "bin/ffprobe", program}, {kTop + "bin/ffmpeg", "x"}}},
      {"a second bin folder",
       {{kTop + "bin/ffmpeg", program}, {kTop + "bin/ffprobe", program}, {"extra/bin/ffprobe", "x"}}},
      {"ffmpeg only as a completion script",
       {{kTop + "bin/ffprobe", program}, {kTop + "share/bash-completion/completions/ffmpeg", kCompletion}}},
      {"no bin folder", {{kTop + "ffmpeg", program}, {kTop + "ffprobe", program}}},
  };
  for (const auto& c : cases) {
    Release rel;
    rel.put_listed(kNightly, kNightlyAsset, make_archive("tar.xz", c.entries), "checksums.sha256");
    Provision p;
    write_file(p.tools / "yt-dlp", kFakeYtDlp, 0755);
    auto status = ensure_tools(p.context(rel.host.base()));
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error(), kFfmpegFailedText) << c.what;
    EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{"yt-dlp"}) << c.what;
  }
}

// The nightly archive whose first member, one nobody wants, unpacks to
// 32 GiB of zeros; the archive itself is some 5 MB, with a valid checksum.
void publish_zeros_archive(Release& rel) {
  // 32ull << 30 is 32 GiB of zeros, placed before the wanted programs.
  rel.put_listed(kNightly, kNightlyAsset,
                 make_zeros_tar_xz(kTop + "share/zeros", 32ull << 30, real_shaped("#!/bin/sh\n", "#!/bin/sh\n")),
                 "checksums.sha256");
}

// Provisioning keeps downloads and unpacked programs in private folders of
// its own inside the tools folder; the second one is the unpacking's.
bool unpacking_under_way(const std::string& tools) {
  // Counts entries starting with ".zd-provisioning-". Two or more means the download's folder and
  // the unpacking's folder both exist.
  int private_folders = 0;
  for (const auto& name : list_dir(tools)) private_folders += name.rfind(".zd-provisioning-", 0) == 0;
  return private_folders >= 2;
}

TEST(Provisioning, CancelDuringUnpackingEndsTheJobAtOnceAndInstallsNothing) {
  Release rel;
  publish_zeros_archive(rel);
  Provision p;
  write_file(p.tools / "yt-dlp", kFakeYtDlp, 0755);
  ProvisioningJob j(p, rel);
  auto run = std::async(std::launch::async, [&] { download_job(j.job, "https://v.example/1", "best"); });
  // Waits up to 30 seconds for unpacking to begin. Only then is the cancel sent, so it lands
  // during the unpacking.
  ASSERT_TRUE(until([&] { return unpacking_under_way(p.tools.path()); }, 30000));
  zembra_bridge(nullptr, j.state, nlohmann::json{{"t", "cancel"}});
  EXPECT_TRUE(until([&] {
    const auto lines = j.snapshot();
    return !lines.empty() && lines.back().rfind("END ", 0) == 0;
  }, 2000)) << "no END line within 2 s of the cancel";
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The ERR line carries ffmpeg's failure text because the cancel interrupts ffmpeg's step. The
  // private folders are gone, leaving only yt-dlp.
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{kStatFf, std::string("ERR ") + kFfmpegFailedText, "END 143"}));
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{"yt-dlp"});
}

// Without any cancel, 32 GiB of decoded zeros must run into the decoded-size bound and fail within
// 60 seconds.
TEST(Provisioning, AnArchiveThatUnpacksPastTheBoundFailsAndInstallsNothing) {
  Release rel;
  publish_zeros_archive(rel);
  Provision p;
  write_file(p.tools / "yt-dlp", kFakeYtDlp, 0755);
  std::atomic<bool> stop{false};
  ProvisionContext ctx = p.context(rel.host.base());
  ctx.stopped = [&] { return stop.load(); };
  auto run = std::async(std::launch::async, [&] { return ensure_tools(ctx); });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;  // lets a run that does not keep the bound end sooner
  EXPECT_TRUE(ended) << "the unpacking ran on past its bound";
  EXPECT_EQ(run.get().error(), kFfmpegFailedText);
  EXPECT_EQ(list_dir(p.tools.path()), std::vector<std::string>{"yt-dlp"});
}

// Here the cancel comes while yt-dlp's download runs, after provisioning has finished. The job
// ends with END 143, but ffmpeg, ffprobe and deno stay installed.
TEST(Provisioning, ACancelAfterProvisioningKeepsWhatItInstalled) {
  Release rel;
  const std::string ffmpeg = "#!/bin/sh\n# ffmpeg\n";
  const std::string ffprobe = "#!/bin/sh\n# ffprobe\n";
  rel.put_listed(kNightly, kNightlyAsset, make_archive("tar.xz", real_shaped(ffmpeg, ffprobe)), "checksums.sha256");
  Provision p;
  const std::vector<std::string> download = {"sleep", ptable::unique_seconds(52)};
  write_file(p.tools / "yt-dlp", fake_yt_dlp_head() + "exec sleep " + download[1] + "\n", 0755);
  ProvisioningJob j(p, rel);
  auto run = std::async(std::launch::async, [&] { download_job(j.job, "https://v.example/1", "best"); });
  struct Sweep {
    std::vector<std::string> args;
    ~Sweep() { ptable::kill_each(ptable::running_with_args(args)); }
  } sweep{download};
  ASSERT_TRUE(until([&] { return !ptable::running_with_args(download).empty(); }));
  zembra_bridge(nullptr, j.state, nlohmann::json{{"t", "cancel"}});
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(j.snapshot().back(), "END 143");
  EXPECT_EQ(read_file(p.tools / "ffmpeg"), ffmpeg);
  EXPECT_EQ(read_file(p.tools / "ffprobe"), ffprobe);
  EXPECT_TRUE(exists(p.tools / "deno"));
}

TEST(Provisioning, UpdateRuleByLastWriteTime) {
  struct Case {
    double age_seconds;
    bool updated;
  };
  // Ages are measured against the context's fixed now. 172800 and 172800.9 seconds are not due,
  // 172801 seconds is, and a write time 60 seconds in the future is not. Every tool exists, so the
  // host gets no request in any case.
  for (const Case c : {Case{172800.0, false}, Case{172800.9, false}, Case{172801.0, true}, Case{-60.0, false}}) {
    Release rel;
    Provision p;
    write_file(p.tools / "yt-dlp", kFakeYtDlp, 0755);
    write_file(p.tools / "ffmpeg", "x", 0755);
    write_file(p.tools / "ffprobe", "x", 0755);
    write_file(p.tools / "deno", "x", 0755);
    // The age is converted to whole nanoseconds; 172800.9 seconds becomes 172800900000000.
    const std::int64_t written = p.now - static_cast<std::int64_t>(c.age_seconds * 1e9);
    set_mtime_ns(p.tools / "yt-dlp", written);
    ASSERT_TRUE(ensure_tools(p.context(rel.host.base())).ok());
    EXPECT_EQ(exists(p.tools / "updates.log"), c.updated) << c.age_seconds;
    EXPECT_EQ(p.lines, c.updated ? std::vector<std::string>{kStatUpdate} : std::vector<std::string>{})
        << c.age_seconds;
    // After "-U" the file's time moves to now.
    if (c.updated)
      EXPECT_GT(mtime_ns(p.tools / "yt-dlp"), written + 172000LL * 1000000000);
    else
      EXPECT_EQ(mtime_ns(p.tools / "yt-dlp"), written);
    EXPECT_TRUE(rel.host.requests().empty());
  }
}

// update_due takes the write time, then now. It is due at 172801 whole seconds, not 900 ms past
// 172800, and never when the write time lies after now.
TEST(Provisioning, UpdateDueTable) {
  const std::int64_t s = 1000000000;
  const std::int64_t t = 1700000000 * s;
  EXPECT_FALSE(update_due(t, t + 172800 * s));
  EXPECT_FALSE(update_due(t, t + 172800 * s + 900000000));
  EXPECT_TRUE(update_due(t, t + 172801 * s));
  EXPECT_FALSE(update_due(t + 5 * s, t));
}

// run_setup ends with END 0 in both outcomes. Success adds "STAT bereit" after the tool lines.
// Failure prints its own short ERR text instead of ensure_tools' full message.
TEST(SetupRun, ReportsReadinessOrFailureAndAlwaysEndsZero) {
  Release rel;
  Provision ok;
  std::vector<std::string> lines;
  LineSink sink = [&](const std::string& l) { lines.push_back(l); };
  ProvisionContext ctx = ok.context(rel.host.base());
  ctx.sink = sink;
  run_setup(sink, ctx);
  EXPECT_EQ(lines, (std::vector<std::string>{kStatYt, kStatFf, kStatDeno, "STAT bereit", "END 0"}));

  rel.host.put(kYtRelease + "yt-dlp_linux", "", 404);
  Provision bad;
  lines.clear();
  ctx = bad.context(rel.host.base());
  ctx.sink = sink;
  run_setup(sink, ctx);
  EXPECT_EQ(lines, (std::vector<std::string>{kStatYt, "ERR Einrichtung fehlgeschlagen.", "END 0"}));
}

// A line is a digest, then two spaces or " *", then the name; a CR before the LF is allowed. An
// uppercase digest comes back in lowercase. A lone nameless digest counts when it is the list's
// only line, but two nameless lines give nothing. A longer name or a digest shorter than 64 digits
// gives nothing.
TEST(ChecksumFile, FindsTheAssetsDigest) {
  const std::string a(64, 'a'), b(64, 'B');
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {a + "  yt-dlp_linux\n" + b + "  yt-dlp.exe\n", a},
      {a + "  yt-dlp.exe\n" + b + " *yt-dlp_linux\r\n", std::string(64, 'b')},
      {b + "\n", std::string(64, 'b')},
      {a + "  yt-dlp_linux.zip\n", std::nullopt},
      {"", std::nullopt},
      {"abc  yt-dlp_linux\n", std::nullopt},
      {a + "\n" + b + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(published_sha256(c.text, "yt-dlp_linux"), c.digest) << c.text;
}

TEST(Extract, SubfolderEntryLandsFlatAndArchiveIsDeleted) {
  TempDir dir;
  // With the default unpacking, the folder entry "bin/" is skipped and the later of the two deno
  // entries wins. It is written flat, with program_mode, and the archive file is gone afterwards.
  write_file(dir / "a.zip", make_archive("zip", {{"bin/", ""}, {"pkg/bin/deno", "first"}, {"other/deno", "last"}}));
  EXPECT_TRUE(extract_from_zip(dir / "a.zip", dir.path(), {"deno"}));
  EXPECT_EQ(read_file(dir / "deno"), "last");
  EXPECT_EQ(file_mode(dir / "deno"), program_mode());
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"deno"});
}

TEST(Extract, NameMatchesWithoutAsciiCaseAndKeepsItsSpelling) {
  TempDir dir;
  write_file(dir / "a.zip", make_archive("zip", {{"x/FFmpeg", "ff"}}));
  // Taken under the archive's own spelling; the wanted spelling is then not
  // present, so the extraction does not count as complete and installs
  // nothing.
  EXPECT_FALSE(extract_from_zip(dir / "a.zip", dir.path(), {"ffmpeg"}));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  // Once a file under the wanted spelling exists, the extraction counts as complete. FFmpeg is
  // added beside it, and the existing file is left untouched.
  write_file(dir / "ffmpeg", "from before", 0755);
  write_file(dir / "b.zip", make_archive("zip", {{"x/FFmpeg", "ff"}}));
  EXPECT_TRUE(extract_from_zip(dir / "b.zip", dir.path(), {"ffmpeg"}));
  EXPECT_EQ(read_file(dir / "FFmpeg"), "ff");
  EXPECT_EQ(read_file(dir / "ffmpeg"), "from before");
}

TEST(Extract, AnIncompleteExtractionLeavesNothingNew) {
  std::string noise(300000, '\0');
  unsigned x = 99;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // ffprobe's data is damaged after ffmpeg was read whole.
  std::string damaged = make_archive("zip", {{"ffmpeg", "f"}, {"ffprobe", noise}});
  // XOR with 0x55 changes the middle byte. With ffmpeg's one-byte entry first, that byte lies
  // inside ffprobe's data.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  struct Case {
    std::string what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a wanted name only in other letter case", make_archive("tar.xz", {{"bin/ffmpeg", "f"}, {"bin/FFPROBE", "p"}})},
      {"a wanted name missing", make_archive("zip", {{"bin/ffmpeg", "f"}, {"bin/readme", "r"}})},
      {"a later entry damaged", damaged},
      {"a later entry encrypted", make_archive("zip", {{"ffmpeg", "f"}, {"ffprobe", "p"}, {"x", "x", true}})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "ffmpeg.tar.xz", c.bytes);
    EXPECT_FALSE(extract_from_zip(dir / "ffmpeg.tar.xz", dir.path(), {"ffmpeg", "ffprobe"})) << c.what;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{}) << c.what;
  }
}

// Default unpacking with only the per-member size bound changed.
Unpacking member_bound(std::uint64_t bytes) {
  Unpacking how;
  how.max_member_bytes = bytes;
  return how;
}

TEST(Extract, AMemberAboveTheBoundFailsAndLeavesNothing) {
  TempDir dir;
  write_file(dir / "deno.zip", make_archive("zip", {{"deno", std::string(5000, 'd')}}));
  // A bound of 4999 rejects the 5000-byte member, and a bound of 5000 accepts it, so a member
  // equal to the bound is allowed.
  EXPECT_FALSE(extract_from_zip(dir / "deno.zip", dir.path(), {"deno"}, member_bound(4999)));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  write_file(dir / "deno.zip", make_archive("zip", {{"deno", std::string(5000, 'd')}}));
  EXPECT_TRUE(extract_from_zip(dir / "deno.zip", dir.path(), {"deno"}, member_bound(5000)));
  EXPECT_EQ(read_file(dir / "deno"), std::string(5000, 'd'));
}

// Rewrites the dictionary size that the first block of an xz stream
// announces (LZMA2's one property byte) and the block header's CRC. The
// decoder sizes its window by it; the data stays valid, since it was packed
// with a smaller window.
void set_xz_dictionary(std::string& xz, unsigned char property) {
  // Stream header (12 bytes), then the block header: size, flags (one
  // filter, no sizes), the LZMA2 filter id 0x21 and its one property byte.
  ASSERT_GE(xz.size(), 24u);
  // Checks the first block header has the layout the fixed offsets assume before any byte is
  // changed.
  ASSERT_EQ(static_cast<unsigned char>(xz[12]), 0x02);
  ASSERT_EQ(static_cast<unsigned char>(xz[13]), 0x00);
  ASSERT_EQ(static_cast<unsigned char>(xz[14]), 0x21);
  ASSERT_EQ(static_cast<unsigned char>(xz[15]), 0x01);
  xz[16] = static_cast<char>(property);
  // CRC32 over the header's eight bytes from offset 12, stored little-endian at offsets 20 to 23,
  // so the decoder still accepts the rewritten header.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + 12), 8);
  for (int i = 0; i < 4; ++i) xz[20 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

TEST(Extract, AnXzArchiveIsReadWithABoundedWindow) {
  struct Case {
    unsigned char property;
    const char* window;
    bool ok;
  };
  // 64 MiB is the window of xz's largest preset; 768 MiB would let the
  // decoder's memory grow with the member up to that size.
  for (const Case c : {Case{28, "64 MiB", true}, Case{35, "768 MiB", false}}) {
    TempDir dir;
    std::string xz = make_archive("tar.xz", {{"bin/ffmpeg", "f"}, {"bin/ffprobe", "p"}});
    set_xz_dictionary(xz, c.property);
    write_file(dir / "ffmpeg.tar.xz", xz);
    // With a failed read, the folder must end up empty, so the archive is deleted and no program
    // is written.
    EXPECT_EQ(extract_from_zip(dir / "ffmpeg.tar.xz", dir.path(), {"ffmpeg", "ffprobe"}), c.ok) << c.window;
    EXPECT_EQ(list_dir(dir.path()), c.ok ? (std::vector<std::string>{"ffmpeg", "ffprobe"}) : std::vector<std::string>{})
        << c.window;
  }
}

TEST(Extract, ZipEntriesAreReadOnlyStoredOrDeflated) {
  // Python's zipfile writes the methods libarchive's writer does not.
  struct Case {
    const char* method;
    bool ok;
  };
  for (const Case c : {Case{"ZIP_STORED", true}, Case{"ZIP_DEFLATED", true}, Case{"ZIP_LZMA", false},
                       Case{"ZIP_BZIP2", false}}) {
    TempDir dir;
    const std::string zip = dir / "deno.zip";
    // python3 writes a zip with one 5000-byte entry, pkg/deno, using the named method. Stored and
    // deflated entries extract to deno; LZMA and bzip2 entries fail and leave nothing.
    auto made = zplatform::run_capture(zplatform::SpawnOptions{
        {"python3", "-c",
         std::string("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.") + c.method +
             ") as z: z.writestr('pkg/deno', 'd' * 5000)\n",
         zip},
        std::nullopt});
    ASSERT_TRUE(made && made->status.success()) << c.method;
    EXPECT_EQ(extract_from_zip(zip, dir.path(), {"deno"}), c.ok) << c.method;
    EXPECT_EQ(list_dir(dir.path()), c.ok ? std::vector<std::string>{"deno"} : std::vector<std::string>{}) << c.method;
  }
}

TEST(Extract, TheDefaultBoundsLieFarAboveTheRealTools) {
  // The largest real download and program (the ffmpeg archive and the
  // programs in it) are some 100 to 200 MB: the bounds leave room for
  // several times that.
  EXPECT_GE(kMaxReleaseDownloadBytes, 4 * 200ull * 1000 * 1000);
  EXPECT_GE(kMaxMemberBytes, 4 * 200ull * 1000 * 1000);
  // The ffmpeg archive unpacks to some hundreds of MB in all.
  EXPECT_GE(kMaxDecodedBytes, 4 * 800ull * 1000 * 1000);
}

// The virtual memory of this process, from the kernel's own account.
std::uint64_t vm_size_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(Extract, MemoryDoesNotGrowWithTheMembersSize) {
  // A member of 128 MiB (zeros, so the archive is small) extracted in a
  // child whose address space may grow by 48 MiB only: it fits only when
  // the member is streamed to its file.
  TempDir dir;
  {
    // Kept in its own scope, so the 128 MiB string is freed before the fork.
    const std::string big(128u << 20, '\0');
    write_file(dir / "deno.zip", make_archive("zip", {{"deno-x86_64/deno", big}}));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is the child's current size plus 48 MiB. The child's exit codes: 3 if the limit
    // cannot be set, 4 on any exception, 1 if the extraction fails, 0 on success. _exit skips
    // gtest's teardown in the child.
    const rlimit limit{vm_size_bytes() + (48u << 20), vm_size_bytes() + (48u << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    bool ok = false;
    try {
      ok = extract_from_zip(dir / "deno.zip", dir.path(), {"deno"});
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "deno").c_str(), &st), 0);
  // 128 << 20 is 134217728 bytes, the member's full size.
  EXPECT_EQ(st.st_size, 128 << 20);
}

// In every failure the archive file itself must be deleted as well, and no program written.
TEST(Extract, FailuresDeleteTheArchiveAndWriteNoProgram) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  // Incompressible content, so a cut or a flipped byte lands inside it.
  std::string noise(300000, '\0');
  unsigned x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string good = make_archive("tar.xz", {{"ffmpeg", noise}, {"ffprobe", "p"}});
  std::string cut = good.substr(0, good.size() / 2);
  std::string zip = make_archive("zip", {{"ffmpeg", noise}, {"ffprobe", "p"}});
  std::string flipped = zip;
  flipped[1000] = static_cast<char>(flipped[1000] ^ 0x55);
  const std::vector<Case> cases = {
      {"encrypted entry, not wanted",
       make_archive("zip", {{"readme", "r", true}, {"ffmpeg", "f"}, {"ffprobe", "p"}})},
      {"not an archive", "this is not an archive at all, only some text"},
      {"truncated tar.xz", cut},
      {"damaged zip data", flipped},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "ffmpeg.zip", c.bytes);
    EXPECT_FALSE(extract_from_zip(dir / "ffmpeg.zip", dir.path(), {"ffmpeg", "ffprobe"})) << c.what;
    EXPECT_FALSE(exists(dir / "ffmpeg.zip")) << c.what;
    EXPECT_FALSE(exists(dir / "ffmpeg")) << c.what;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{}) << c.what;
  }
}

// Both formats give the two wanted programs and leave out the unwanted readme.
TEST(Extract, UndamagedArchivesOfBothFormatsExtract) {
  for (const char* format : {"zip", "tar.xz"}) {
    TempDir dir;
    write_file(dir / "a", make_archive(format, {{"readme", "r"}, {"ffmpeg", "f"}, {"ffprobe", "p"}}));
    EXPECT_TRUE(extract_from_zip(dir / "a", dir.path(), {"ffmpeg", "ffprobe"})) << format;
    EXPECT_EQ(read_file(dir / "ffprobe"), "p") << format;
    EXPECT_FALSE(exists(dir / "readme")) << format;
  }
}

TEST(Extract, KeepsNoDescriptorOpen) {
  // Counts the entries of /proc/self/fd. The descriptor list_dir opens to read them is counted the
  // same way in each call.
  const auto open_descriptors = [] { return list_dir("/proc/self/fd").size(); };
  const std::size_t before = open_descriptors();
  for (const char* format : {"zip", "tar.xz"}) {
    TempDir dir;
    write_file(dir / "a", make_archive(format, {{"deno", "d"}}));
    EXPECT_TRUE(extract_from_zip(dir / "a", dir.path(), {"deno"})) << format;
    EXPECT_EQ(open_descriptors(), before) << format;
  }
}

TEST(Extract, ProgramFolderTable) {
  struct Case {
    const char* path;
    const char* folder;
    bool in;
  };
  // With "bin", the path must end in bin/name directly below the top folder or at the root,
  // allowing a leading "./" and backslashes. Deeper folders, a leading ".." or another folder
  // fail. With "", the program must be at the root or one folder down, and a folder entry such as
  // "bin/" fails.
  const Case cases[] = {
      {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", "bin", true},
      {"bin/ffmpeg", "bin", true},
      {"./top/bin/ffmpeg", "bin", true},
      {"top\\bin\\ffmpeg", "bin", true},
      {"top/share/bash-completion/completions/ffmpeg", "bin", false},
      {"top/ffmpeg", "bin", false},
      {"ffmpeg", "bin", false},
      {"a/top/bin/ffmpeg", "bin", false},
      {"top/doc/bin/ffmpeg", "bin", false},
      {"../bin/ffmpeg", "bin", false},
      {"deno", "", true},
      {"deno-x86_64/deno", "", true},
      {"pkg/bin/deno", "", false},
      {"bin/", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_program_folder(c.path, c.folder), c.in) << c.path << " in " << c.folder;
}

TEST(Extract, TakesEachProgramFromTheFolderTheReleasePutsItIn) {
  const std::string top = "ffmpeg-master-latest-linux64-gpl/";
  const std::string completion = "complete -F _ffmpeg -o default ffmpeg # completion\n";
  struct Case {
    std::string what;
    std::string format;
    std::string folder;
    std::string wanted;
    std::vector<Entry> entries;
    // Ambiguity fails: two matches, two spellings of one name, or a match only outside the
    // required folder. A completion script beside the real program, before it or after it, does
    // not disturb the match.
    std::string installed;  // empty: the extraction fails and leaves nothing new
  };
  const std::vector<Case> cases = {
      {"the completion script after the program", "tar.xz", "bin", "ffmpeg",
       {{top + "bin/ffmpeg", "program"}, {top + "share/bash-completion/completions/ffmpeg", completion}},
       "program"},
      {"the completion script before the program", "tar.xz", "bin", "ffmpeg",
       {{top + "share/bash-completion/completions/ffmpeg", completion}, {top + "bin/ffmpeg", "program"}},
       "program"},
      {"two programs in two bin folders", "tar.xz", "bin", "ffmpeg",
       {{top + "bin/ffmpeg", "one"}, {"other/bin/ffmpeg", "two"}}, ""},
      {"the same program twice", "tar.xz", "bin", "ffmpeg", {{top + "bin/ffmpeg", "one"}, {top + "bin/ffmpeg", "two"}},
       ""},
      {"two spellings of one name", "tar.xz", "bin", "ffmpeg", {{top + "bin/ffmpeg", "one"}, {top + "bin/FFmpeg", "two"}},
       ""},
      {"only the completion script", "tar.xz", "bin", "ffmpeg",
       {{top + "share/bash-completion/completions/ffmpeg", completion}}, ""},
      {"the program outside bin", "tar.xz", "bin", "ffmpeg", {{top + "ffmpeg", "program"}}, ""},
      {"deno at the archive's root", "zip", "", "deno", {{"deno", "program"}, {"pkg/bin/deno", "text"}}, "program"},
      {"deno at the root and in a folder", "zip", "", "deno", {{"deno", "one"}, {"deno-x86_64/deno", "two"}}, ""},
      {"deno deeper down only", "zip", "", "deno", {{"pkg/bin/deno", "program"}}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "archive", make_archive(c.format, c.entries));
    Unpacking how;
    how.folder = c.folder;
    EXPECT_EQ(extract_from_zip(dir / "archive", dir.path(), {c.wanted}, how), !c.installed.empty()) << c.what;
    if (c.installed.empty())
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{}) << c.what;
    else
      EXPECT_EQ(read_file(dir / c.wanted), c.installed) << c.what;
  }
}

// An archive whose first member, one nobody wants, is 4 MiB of zeros.
std::string zeros_first(const std::string& format) {
  // 4u << 20 is 4 MiB of zeros, decoded before the wanted program is reached.
  return make_archive(format, {{"top/share/zeros", std::string(4u << 20, '\0')}, {"top/bin/ffmpeg", "program"}});
}

TEST(Extract, MoreDecodedBytesThanTheBoundFailAndLeaveNothing) {
  for (const char* format : {"tar.xz", "zip"}) {
    for (const std::uint64_t bound : {std::uint64_t{1} << 20, std::uint64_t{64} << 20}) {
      TempDir dir;
      write_file(dir / "archive", zeros_first(format));
      Unpacking how;
      how.folder = "bin";
      how.max_decoded_bytes = bound;
      // A 1 MiB bound is used up by the zeros before ffmpeg is reached, while 64 MiB is not.
      const bool fits = bound > (4u << 20);
      EXPECT_EQ(extract_from_zip(dir / "archive", dir.path(), {"ffmpeg"}, how), fits) << format << " " << bound;
      EXPECT_EQ(list_dir(dir.path()), fits ? std::vector<std::string>{"ffmpeg"} : std::vector<std::string>{})
          << format << " " << bound;
    }
  }
}

TEST(Extract, AStopEndsTheUnpackingAndLeavesNothing) {
  // The stop comes before the first byte, or amid the zeros; never, the
  // program is installed.
  for (const char* format : {"tar.xz", "zip"}) {
    for (const int stop_after : {0, 10, -1}) {
      TempDir dir;
      write_file(dir / "archive", zeros_first(format));
      int asked = 0;
      Unpacking how;
      how.folder = "bin";
      // stopped counts its calls. stop_after 0 stops at the first poll, 10 at the eleventh, and -1
      // never stops.
      how.stopped = [&] { return stop_after >= 0 && asked++ >= stop_after; };
      const bool ok = extract_from_zip(dir / "archive", dir.path(), {"ffmpeg"}, how);
      EXPECT_EQ(ok, stop_after < 0) << format << " " << stop_after;
      EXPECT_EQ(list_dir(dir.path()), stop_after < 0 ? std::vector<std::string>{"ffmpeg"} : std::vector<std::string>{})
          << format << " " << stop_after;
    }
  }
}

TEST(Extract, MissingArchiveFails) {
  TempDir dir;
  // An archive that does not exist fails instead of throwing.
  EXPECT_FALSE(extract_from_zip(dir / "none.zip", dir.path(), {"deno"}));
}

}  // namespace
