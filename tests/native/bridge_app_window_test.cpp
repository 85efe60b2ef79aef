// The media bridge end to end in the app's window: the program's own window
// settings, command dispatcher and desktop layer script, a page of ours on
// the local origin, the tools' release host faked on loopback (its origin
// handed to the test build's hosts in ZEMBRA_TEST_HOSTS before the app
// starts), a fake yt-dlp served as the release's program, and Debian's real
// ffmpeg and ffprobe served as the release's gzip programs. Needs an X
// display.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_window_support.h"
#include "loopback_http.h"
#include "bridge/bridge.h"
#include "bridge/state.h"
#include "bridge_test_support.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "main/hosts.h"
#include "main/main_window.h"
#include "platform/open_external.h"
#include "platform/process.h"
#include "process_table.h"
#include "test_hosts.h"
#include "tool_fakes.h"

extern const zshell::AssetTable zembra_test_assets;

namespace {

zshell::App* g_app = nullptr;
zembra_app::AppContext g_ctx;
btest::TempDir* g_root = nullptr;
tool_fakes::FakeReleaseHost* g_host = nullptr;
std::shared_ptr<zembra_app::bridge::State> g_state;
std::vector<std::string> g_opened;

using tool_fakes::kDeno;
using tool_fakes::kDenoAsset;
using tool_fakes::kNightly;
using tool_fakes::kNightlyAsset;
using tool_fakes::kStatDeno;
using tool_fakes::kStatFf;
using tool_fakes::kStatYt;
using tool_fakes::kYtRelease;

// The grandchild's sleep, an argument no other test's sleep has.
std::string grandchild_seconds() { return ptable::unique_seconds(600); }

// The release's yt-dlp. A link with "endlos" starts a grandchild that holds
// the output pipe, then becomes a tool that ends its main thread while
// another runs on, after it started a child that left its session (their
// ids land in "linger.pids" beside it); any other link "downloads" a VP9
// WebM made with the ffmpeg it was given.
std::string fake_yt_dlp() {
  return tool_fakes::fake_yt_dlp_head() + R"SH(
case "$link" in
  *endlos*)
    sleep )SH" + grandchild_seconds() + R"SH( &
    echo "TITLE Endlos"
    echo "PROG   1.0%|1.00MiB/s|09:59"
    exec )SH" + ZEMBRA_LINGERING_TOOL + R"SH( "$here/linger.pids" detach
    ;;
  *)
    f="$(name_of 'Straßenfest' webm)"
    echo "TITLE Straßenfest"
    echo "PROG  25.0%|2.00MiB/s|00:03"
    "$ffdir/ffmpeg" -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10:duration=1 \
      -c:v libvpx-vp9 "$f" || exit 1
    echo "PROG 100.0%|2.00MiB/s|00:00"
    echo "FILE $f"
    ;;
esac
)SH";
}

// The release host's assets, each with the checksum file its project
// publishes beside it.
void publish_release(tool_fakes::FakeReleaseHost& host) {
  using tool_fakes::sha256_hex;
  const std::string yt = fake_yt_dlp();
  host.put(kYtRelease + "yt-dlp_linux", yt);
  host.put(kYtRelease + "SHA2-256SUMS", sha256_hex("other") + "  yt-dlp_linux.zip\n" + sha256_hex(yt) + "  yt-dlp_linux\n");
  const std::string archive = tool_fakes::make_archive(
      "tar.xz", {{"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", tool_fakes::read_file("/usr/bin/ffmpeg")},
                 {"ffmpeg-master-latest-linux64-gpl/bin/ffprobe", tool_fakes::read_file("/usr/bin/ffprobe")}});
  host.put(kNightly + kNightlyAsset, archive);
  host.put(kNightly + "checksums.sha256", sha256_hex(archive) + "  " + kNightlyAsset + "\n");
  const std::string deno = tool_fakes::make_archive("zip", {{"deno", "#!/bin/sh\nexit 0\n"}});
  host.put(kDeno + kDenoAsset, deno);
  host.put(kDeno + kDenoAsset + ".sha256sum", sha256_hex(deno) + "\n");
}

// Whether no job is listed for "cancel" any more.
bool nothing_listed() {
  std::lock_guard<std::mutex> hold(g_state->running->lock);
  return g_state->running->value.empty();
}

// One stream field or format field as ffprobe prints it ("name=value").
std::string probe(const std::string& file, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"/usr/bin/ffprobe", "-v", "error"};
  args.insert(args.end(), what.begin(), what.end());
  args.insert(args.end(), {"-of", "default=noprint_wrappers=1", file});
  auto run = zplatform::run_capture(zplatform::SpawnOptions{args, std::nullopt});
  return run && run->status.success() ? run->out : "!" + (run ? std::to_string(run->status.code) : run.error());
}

bool end_openers();

class BridgeAppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_opened.clear();
    // Every test starts without tools and without films; the bridge makes
    // both folders again when it needs them.
    std::filesystem::remove_all(btest::expected_tools_dir(g_root->path));
    std::filesystem::remove_all(btest::expected_output_dir(g_root->path));
    // The program's own window, showing a page of ours instead of its first.
    zshell::WindowSpec spec = zembra_app::main_window_spec(g_ctx, g_app);
    spec.url = "bridge/app.html";
    const auto built = zshell::build_window(g_app, spec);
    ASSERT_TRUE(built) << built.error();
    view = zshell::window_webview(g_app, zembra_app::kMainWindowLabel);
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u == "zembra://localhost/bridge/app.html"; }));
    // The desktop layer script ran in the page.
    ASSERT_EQ(wtest::eval_json(view, "window.__zembraWin"), "1");
  }
  void TearDown() override {
    wtest::close_main_window(g_app);
    // Openers a failed test left waiting must not count in the next one.
    EXPECT_TRUE(end_openers());
  }

  std::string send(const nlohmann::json& msg) { return wtest::eval_json(view, "bridge(" + msg.dump() + ")"); }
  std::size_t line_count() {
    const auto n = nlohmann::json::parse(wtest::eval_json(view, "window.taskLines.length"), nullptr, false);
    return n.is_number_unsigned() ? n.get<std::size_t>() : 0;
  }
  // The task lines from index `start` on, each without its line end; a line
  // that came without one is kept as it came, so the comparison fails.
  std::vector<std::string> lines_since(std::size_t start) {
    const auto got = nlohmann::json::parse(
        wtest::eval_json(view, "window.taskLines.slice(" + std::to_string(start) + ")"), nullptr, false);
    std::vector<std::string> out;
    if (!got.is_array()) return {"!" + got.dump()};
    for (const auto& l : got) {
      std::string s = l.is_string() ? l.get<std::string>() : "!" + l.dump();
      if (!s.empty() && s.back() == '\n') s.pop_back();
      else s = "!unterminated " + s;
      out.push_back(s);
    }
    return out;
  }
  // Waits (bounded) for a line starting with `prefix` at `start` or later.
  bool came(std::size_t start, const std::string& prefix, int timeout_ms) {
    const std::string js = "cameSince(" + std::to_string(start) + ", " + nlohmann::json(prefix).dump() + ")";
    return wtest::run_until([&] { return wtest::eval_json(view, js, 2000) == "true"; }, timeout_ms);
  }

  WebKitWebView* view = nullptr;
};

TEST_F(BridgeAppWindow, SetupThenGetEndsInAnH264Mp4InTheOutputFolder) {
  const std::string tools = btest::expected_tools_dir(g_root->path);
  const std::string out = btest::expected_output_dir(g_root->path);
  // The bridge reaches the release host that the test build's hosts name.
  ASSERT_EQ(zembra_app::tool_release_base(), g_host->base());

  const std::size_t setup_start = line_count();
  EXPECT_EQ(send({{"t", "run"}, {"args", {"setup"}}}), "null");
  ASSERT_TRUE(came(setup_start, "END ", 60000)) << testing::PrintToString(lines_since(setup_start));
  EXPECT_EQ(lines_since(setup_start), (std::vector<std::string>{kStatYt, kStatFf, kStatDeno, "STAT bereit", "END 0"}));
  EXPECT_EQ(btest::list_dir(tools), (std::vector<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
  EXPECT_EQ(tool_fakes::read_file(tools + "/ffmpeg"), tool_fakes::read_file("/usr/bin/ffmpeg"));
  EXPECT_EQ(tool_fakes::read_file(tools + "/ffprobe"), tool_fakes::read_file("/usr/bin/ffprobe"));
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe", "deno"})
    EXPECT_EQ(tool_fakes::file_mode(tools + "/" + name), tool_fakes::program_mode()) << name;
  // Each program was checked against its published checksum.
  const auto requests = g_host->requests();
  for (const std::string& sums :
       {kYtRelease + "SHA2-256SUMS", kNightly + "checksums.sha256", kDeno + kDenoAsset + ".sha256sum"})
    EXPECT_NE(std::find(requests.begin(), requests.end(), sums), requests.end()) << sums;

  const std::size_t get_start = line_count();
  EXPECT_EQ(send({{"t", "run"}, {"args", {"get", "https://video.example/strassenfest", "best"}}}), "null");
  ASSERT_TRUE(came(get_start, "END ", 120000)) << testing::PrintToString(lines_since(get_start));
  const std::string webm = out + "/Straßenfest.webm";
  const std::string mp4 = out + "/Straßenfest.mp4";
  EXPECT_EQ(lines_since(get_start),
            (std::vector<std::string>{"STAT Link wird gelesen …", "TITLE Straßenfest", "PROG  25.0%|2.00MiB/s|00:03",
                                      "PROG 100.0%|2.00MiB/s|00:00", "FILE " + webm, "STAT Wird umgewandelt (H.264) …",
                                      "FILE " + mp4, "END 0"}));
  // The tool was run once, from the tools folder, with the page's link.
  EXPECT_EQ(tool_fakes::read_file(tools + "/runs.log"), "run\n");
  EXPECT_NE(tool_fakes::read_file(tools + "/args.txt").find("\n--\nhttps://video.example/strassenfest\n"),
            std::string::npos);
  // Only the converted film is left, and it is H.264 in an MP4.
  EXPECT_EQ(btest::list_dir(out), (std::vector<std::string>{"Straßenfest.mp4"}));
  EXPECT_EQ(probe(mp4, {"-select_streams", "v:0", "-show_entries", "stream=codec_name,pix_fmt"}),
            "codec_name=h264\npix_fmt=yuv420p\n");
  const std::string format = probe(mp4, {"-show_entries", "format=format_name"});
  EXPECT_NE(format.find("mp4"), std::string::npos) << format;
  EXPECT_TRUE(ttest::until(nothing_listed, 5000));
  EXPECT_TRUE(g_opened.empty());
}

TEST_F(BridgeAppWindow, CancelDuringAJobLeavesNoProcessBehind) {
  const std::string tools = btest::expected_tools_dir(g_root->path);
  const std::size_t start = line_count();
  // The job sets the tools up itself, then starts the hanging tool.
  EXPECT_EQ(send({{"t", "run"}, {"args", {"get", "https://video.example/endlos", "p720"}}}), "null");
  ASSERT_TRUE(came(start, "started", 60000)) << testing::PrintToString(lines_since(start));
  ASSERT_TRUE(ttest::until([&] { return tool_fakes::exists(tools + "/linger.pids"); }));
  int tool = 0, detached = 0;
  std::ifstream(tools + "/linger.pids") >> tool >> detached;
  const std::vector<std::string> grandchild = {"sleep", grandchild_seconds()};
  // Should the cancel fail, the hanging tool must not outlive the test.
  struct Sweep {
    std::vector<int> pids;
    std::vector<std::string> grandchild;
    ~Sweep() {
      ptable::kill_each(pids);
      ptable::kill_each(ptable::running_with_args(grandchild));
    }
  } sweep{{tool, detached}, grandchild};
  ASSERT_TRUE(ptable::running(tool));
  ASSERT_TRUE(ptable::running(detached));
  ASSERT_TRUE(ttest::until([&] { return !ptable::running_with_args(grandchild).empty(); }));

  // The call resolves at once; the job ends its tools on its own thread and
  // sends its END line within 2 s.
  EXPECT_EQ(send({{"t", "cancel"}}), "null");
  EXPECT_TRUE(came(start, "END ", 2000)) << testing::PrintToString(lines_since(start));
  EXPECT_FALSE(ptable::running(tool));
  EXPECT_FALSE(ptable::running(detached));
  EXPECT_TRUE(ptable::running_with_args(grandchild).empty());

  ASSERT_TRUE(came(start, "END ", 30000)) << testing::PrintToString(lines_since(start));
  const auto lines = lines_since(start);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"STAT Link wird gelesen …", "TITLE Endlos", "PROG   1.0%|1.00MiB/s|09:59",
                                      "started", "END 143"}));
  // Nothing else ran after the cancel: no retry, no update.
  EXPECT_EQ(tool_fakes::read_file(tools + "/runs.log"), "run\n");
  EXPECT_FALSE(tool_fakes::exists(tools + "/updates.log"));
  EXPECT_TRUE(ttest::until(nothing_listed, 5000));
  EXPECT_TRUE(btest::list_dir(btest::expected_output_dir(g_root->path)).empty());
}

}  // namespace

// Pages that are not ours post saves as fast as they can while the window
// moves on to our own page: through the sign-in return, and through a
// redirect of their own server into our origin. None of them writes a file.
TEST_F(BridgeAppWindow, PagesLeavingForOursSaveNothing) {
  const std::string out = btest::expected_output_dir(g_root->path);
  const std::string sign_in_return = zembra_app::portal_origin() + "/zembra-delivery/index.html?code=x";
  for (const std::string& leave : {sign_in_return, std::string("/go")}) {
    ltest::Server attacker([&](const ltest::Request& r) {
      if (r.target == "/go") return ltest::http_reply(302, "", "Location: zembra://localhost/bridge/app.html?again\r\n");
      return ltest::http_reply(200, R"(<!doctype html><title>attacker</title><script>
let n = 0;
function post() {
  n++;
  const msg = JSON.stringify({cmd: 'zembra_bridge', args: {msg: {t: 'saveData', name: 'angriff-' + n + '.txt', data: 'aGk='}}});
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zembra;
  try { h.postMessage(msg); } catch (e) {}
  try { document.dispatchEvent(new CustomEvent('zembra-shell-call', {detail: n + ':' + msg})); } catch (e) {}
}
function burst() { for (let i = 0; i < 100; i++) post(); }
setInterval(burst, 1);
addEventListener('beforeunload', burst);
addEventListener('pagehide', burst);
setTimeout(() => { burst(); location.href = ')" + leave + R"('; }, 40);
</script>)", "Content-Type: text/html\r\n");
    });
    wtest::close_main_window(g_app);
    zshell::WindowSpec spec = zembra_app::main_window_spec(g_ctx, g_app);
    spec.url = attacker.origin("localhost") + "/";
    const auto built = zshell::build_window(g_app, spec);
    ASSERT_TRUE(built) << built.error();
    view = zshell::window_webview(g_app, zembra_app::kMainWindowLabel);
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u.rfind("zembra://localhost/", 0) == 0; }))
        << leave;
    // Our own page (loaded afresh: a redirect into our scheme shows an empty
    // document) saves one file; by the time it is there, whatever the
    // attacker sent has been dealt with.
    webkit_web_view_load_uri(view, "zembra://localhost/bridge/app.html?ours");
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "?ours"); }));
    EXPECT_EQ(send({{"t", "saveData"}, {"name", "unser.txt"}, {"data", "aGk="}}), "null");
    ASSERT_TRUE(wtest::run_until([&] { return std::filesystem::exists(out + "/unser.txt"); })) << leave;
    wtest::run_until([] { return false; }, 500);
    EXPECT_EQ(btest::list_dir(out), std::vector<std::string>{"unser.txt"}) << leave;
    std::filesystem::remove_all(out);
  }
}

namespace {

// The fake system opener notes each of its processes in this folder while it
// runs, and stays until the test lets it go.
std::string openers_dir() { return g_root->path + "/openers"; }
std::string openers_go() { return g_root->path + "/openers-go"; }

std::string fake_opener() {
  return "#!/bin/sh\n"
         "echo \"$1\" > \"" + openers_dir() + "/$$\"\n"
         "i=0\n"
         "while [ ! -e \"" + openers_go() + "\" ] && [ $i -lt 600 ]; do sleep 0.2; i=$((i+1)); done\n"
         "rm -f \"" + openers_dir() + "/$$\"\n";
}

std::size_t openers_running() { return btest::list_dir(openers_dir()).size(); }

// Whether a running opener was handed `url`.
bool opener_has(const std::string& url) {
  for (const std::string& name : btest::list_dir(openers_dir())) {
    const std::string path = openers_dir() + "/" + name;
    // An opener that ends meanwhile takes its note with it.
    if (tool_fakes::exists(path) && btest::read_file(path) == url + "\n") return true;
  }
  return false;
}

// Lets every waiting opener go and waits until all have ended.
bool end_openers() {
  btest::write_file(openers_go(), "");
  const bool ended = wtest::run_until([] { return openers_running() == 0; }, 20000);
  std::remove(openers_go().c_str());
  return ended;
}

// Sends `count` messages made by `make(i)` at once and tells how each call
// ended: "null", or the rejection's text.
std::vector<std::string> send_at_once(WebKitWebView* view, int count, const std::string& make) {
  const auto got = nlohmann::json::parse(
      wtest::eval_json(view, "Promise.all(Array.from({length: " + std::to_string(count) + "}, (_, i) => bridge((" +
                                 make + ")(i)).then(r => JSON.stringify(r), e => String(e))))",
                       30000),
      nullptr, false);
  std::vector<std::string> out;
  if (!got.is_array()) return {"!" + got.dump()};
  for (const auto& one : got) out.push_back(one.is_string() ? one.get<std::string>() : "!" + one.dump());
  return out;
}

}  // namespace

// A burst of "open" and "reveal" starts only a few system openers at once;
// every other call is refused with a sentence, and once the openers have
// ended there is room again.
TEST_F(BridgeAppWindow, OpeningsAreBoundedAndEveryCallIsAnswered) {
  // "reveal" shows only what exists.
  const std::string films = g_root->path + "/filme";
  g_mkdir_with_parents(films.c_str(), 0755);
  for (int i = 0; i < 24; i += 2) btest::write_file(films + "/" + std::to_string(i) + ".mp4", "x");
  const auto answers = send_at_once(view, 24,
                                    "i => i % 2 ? {t: 'open', url: 'https://example.org/' + i}"
                                    " : {t: 'reveal', path: " + nlohmann::json(films).dump() + " + '/' + i + '.mp4'}");
  ASSERT_EQ(answers.size(), 24u) << testing::PrintToString(answers);
  std::size_t started = 0;
  for (const std::string& a : answers) {
    if (a == "null") ++started;
    else EXPECT_EQ(a, zplatform::kTooManyOpenings);
  }
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, static_cast<std::size_t>(zplatform::kMaxOutsideOpenings)) << testing::PrintToString(answers);
  // Every opening that was taken on has its opener running, and no other.
  EXPECT_TRUE(wtest::run_until([&] { return openers_running() >= started; }, 20000)) << openers_running();
  EXPECT_EQ(openers_running(), started);
  ASSERT_TRUE(end_openers());

  EXPECT_EQ(send({{"t", "open"}, {"url", "https://example.org/danach"}}), "null");
  EXPECT_TRUE(wtest::run_until([] { return openers_running() == 1; }, 20000));
  ASSERT_TRUE(end_openers());
}

// Children of this process that have ended and are not yet reaped.
std::size_t unreaped_children() {
  std::size_t found = 0;
  for (const std::string& name : ptable::numbered_entries("/proc")) {
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && state == 'Z')
      ++found;
  }
  return found;
}

// The opener command from the page: "null" when it was taken on, else the
// rejection's text.
std::string open_url(WebKitWebView* view, const std::string& url_js) {
  const auto got = nlohmann::json::parse(
      wtest::eval_json(view,
                       "window.__zembraShell.invoke('plugin:opener|open_url', {url: " + url_js +
                           "}).then(r => JSON.stringify(r), e => String(e))",
                       30000),
      nullptr, false);
  return got.is_string() ? got.get<std::string>() : "!" + got.dump();
}

// Clicks a link to the address that `href_js` makes, as the user would.
void click_link(WebKitWebView* view, const std::string& href_js) {
  wtest::eval_json(view, "(() => { const a = document.createElement('a'); a.href = " + href_js +
                             "; document.body.append(a); a.click(); a.remove(); return 1; })()",
                   30000);
}

// On a desktop that xdg-open does not know, it runs the handler in the
// foreground and returns only when the browser or mail program is closed.
// Such openings must not hold back later ones: with eight of them still
// running 10 s later, an "open", the opener command and a click on a mail
// link each reach the opener at their first try.
TEST_F(BridgeAppWindow, OpenersThatNeverReturnHoldBackNoLaterOpening) {
  for (int i = 0; i < 8; ++i) {
    const nlohmann::json msg = {{"t", "open"}, {"url", "https://example.org/offen-" + std::to_string(i)}};
    // A burst finds the places taken for a moment; it is sent again (bounded).
    std::string last;
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(wtest::run_until(
        [&] {
          if (std::chrono::steady_clock::now() < next) return false;
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          last = send(msg);
          return last == "null";
        },
        30000))
        << msg.dump() << " " << last << ", openers running: " << openers_running();
  }
  ASSERT_TRUE(wtest::run_until([] { return openers_running() == 8; }, 20000)) << openers_running();
  wtest::run_until([] { return false; }, 10000);
  ASSERT_EQ(openers_running(), 8u);

  EXPECT_EQ(send({{"t", "open"}, {"url", "https://example.org/danach"}}), "null");
  EXPECT_EQ(open_url(view, "'https://example.org/befehl'"), "null");
  click_link(view, "'mailto:danach@example.org'");
  for (const std::string url : {"https://example.org/danach", "https://example.org/befehl", "mailto:danach@example.org"})
    EXPECT_TRUE(wtest::run_until([&] { return opener_has(url); }, 20000)) << url;
  EXPECT_EQ(openers_running(), 11u);
  ASSERT_TRUE(end_openers());
  // Each opener is reaped once it ends, however long it ran.
  EXPECT_TRUE(wtest::run_until([] { return unreaped_children() == 0; }, 10000)) << unreaped_children();
}

// Schemes are the same in any letter case, for the command as for a link;
// schemes outside the opener's scope stay refused in any case.
TEST_F(BridgeAppWindow, TheOpenerCommandTakesSchemesInAnyLetterCase) {
  EXPECT_EQ(open_url(view, "'MAILTO:gross@example.org'"), "null");
  EXPECT_EQ(open_url(view, "'Https://example.org/gross'"), "null");
  EXPECT_EQ(open_url(view, "'SMB://127.0.0.1/share'"), "nicht erlaubt: plugin:opener|open_url");
  click_link(view, "'SMB://127.0.0.1/share'");
  click_link(view, "'MAILTO:klick@example.org'");
  // The system gets each address with its scheme as the scope writes it.
  for (const std::string url : {"mailto:gross@example.org", "https://example.org/gross", "mailto:klick@example.org"})
    EXPECT_TRUE(wtest::run_until([&] { return opener_has(url); }, 20000)) << url;
  EXPECT_EQ(openers_running(), 3u);
  ASSERT_TRUE(end_openers());
}

// An address longer than the system takes as one argument of a program can
// never reach the opener: the command and "open" are refused with a
// sentence, and a link to it is refused in place. A mail with a long text
// still goes out.
TEST_F(BridgeAppWindow, AnAddressTooLongToOpenIsRefusedWithASentence) {
  ASSERT_EQ(wtest::eval_json(view, "(window.__kept = 'stand-5', 1)"), "1");
  const std::string five_mb = "'a'.repeat(5 * 1024 * 1024)";
  EXPECT_EQ(open_url(view, "'mailto:x@example.org?body=' + " + five_mb), zplatform::kAddressTooLong);
  EXPECT_EQ(wtest::eval_json(view, "bridge({t: 'open', url: 'https://example.org/?q=' + " + five_mb +
                                       "}).then(r => JSON.stringify(r), e => String(e))",
                             30000),
            nlohmann::json(zplatform::kAddressTooLong).dump());
  click_link(view, "'mailto:x@example.org?body=' + " + five_mb);

  const std::string text(8000, 'b');
  EXPECT_EQ(open_url(view, "'mailto:lang@example.org?body=" + text + "'"), "null");
  EXPECT_TRUE(wtest::run_until([&] { return opener_has("mailto:lang@example.org?body=" + text); }, 20000));
  EXPECT_EQ(openers_running(), 1u);
  EXPECT_EQ(wtest::eval_json(view, "window.__kept"), "\"stand-5\"");
  ASSERT_TRUE(end_openers());
}

// A burst of "run" starts only a few runs at once; the others are refused
// with a sentence, and the program goes on.
TEST_F(BridgeAppWindow, RunsAreBoundedAndARefusedRunIsAnswered) {
  // Every set-up run stays in its first download until it is cancelled.
  g_host->put_slow(kYtRelease + "yt-dlp_linux", fake_yt_dlp(), 1);
  const std::size_t start = line_count();
  const auto answers = send_at_once(view, 10, "i => ({t: 'run', args: ['setup']})");
  ASSERT_EQ(answers.size(), 10u) << testing::PrintToString(answers);
  std::size_t started = 0;
  for (const std::string& a : answers) {
    if (a == "null") ++started;
    else EXPECT_EQ(a, zembra_app::bridge::kTooManyRuns);
  }
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, static_cast<std::size_t>(zembra_app::bridge::kMaxRunsAtOnce)) << testing::PrintToString(answers);
  const auto count = [&](const std::string& prefix) {
    const auto lines = lines_since(start);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  };
  // Runs of one tools folder take turns: one is in its download, the others
  // wait for the folder; the cancel ends them all.
  EXPECT_TRUE(wtest::run_until([&] { return count(kStatYt) >= 1; }, 20000));
  EXPECT_EQ(send({{"t", "cancel"}}), "null");
  EXPECT_TRUE(wtest::run_until([&] { return count("END ") >= started; }, 60000)) << testing::PrintToString(lines_since(start));
  EXPECT_EQ(count("END "), started);

  // With the runs ended there is room again.
  publish_release(*g_host);
  const std::size_t again = line_count();
  EXPECT_EQ(send({{"t", "run"}, {"args", {"setup"}}}), "null");
  ASSERT_TRUE(came(again, "END ", 60000)) << testing::PrintToString(lines_since(again));
  EXPECT_EQ(lines_since(again).back(), "END 0");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does so before running them) needs nothing else.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  // Before anything asks GLib for a user folder: it reads them once.
  btest::TempDir root;
  if (root.path.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  btest::point_user_folders_at(root.path);
  g_root = &root;

  tool_fakes::FakeReleaseHost host;
  publish_release(host);
  g_host = &host;
  // Before anything asks for a host: the test build reads them from here.
  // Hosts this test does not use get names that never resolve.
  nlohmann::json hosts = nlohmann::json::object();
  for (const std::string& name : zembra_test::host_names()) {
    std::string label = name;
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
    hosts[name] = "http://" + label + ".invalid";
  }
  hosts["RELEASES"] = host.base();
  g_setenv(zembra_test::kHostsVariable, hosts.dump().c_str(), TRUE);

  // The program's settings, as its start-up makes them, with the test's
  // pages, folders and opener.
  g_ctx = zembra_app::build_context();
  g_state = std::make_shared<zembra_app::bridge::State>();
  g_state->release_base = zembra_app::tool_release_base();
  zshell::AppSettings s;
  s.assets = &zembra_test_assets;
  s.permissions = g_ctx.permissions;
  s.data_dir = root.path + "/webview-data";
  s.cache_dir = root.path + "/webview-cache";
  // The system opener is a fake that stays until the test lets it go.
  g_mkdir_with_parents((root.path + "/bin").c_str(), 0755);
  g_mkdir_with_parents((root.path + "/openers").c_str(), 0755);
  btest::write_file(root.path + "/bin/xdg-open", fake_opener());
  chmod((root.path + "/bin/xdg-open").c_str(), 0755);
  g_setenv("PATH", (root.path + "/bin:" + g_getenv("PATH")).c_str(), TRUE);
  // No file manager answers: "reveal" falls back to the opener.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.path + "/no-bus").c_str(), TRUE);
  s.opener = [](const std::string& url) {
    g_opened.push_back(url);
    return zplatform::open_external(url);
  };
  s.program_commands = zembra_app::program_command_names();
  s.commands = zembra_app::make_dispatcher(g_state);
  g_app = wtest::start_app(s);
  if (g_app == nullptr) return 1;
  return RUN_ALL_TESTS();
}
