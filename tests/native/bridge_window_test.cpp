// The media bridge in the real window: a page of ours on the local origin
// sends "zembra_bridge" and receives save reports and task lines. Needs an X
// display.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/page_callbacks.h"
#include "bridge_test_support.h"
#include "until.h"
#include "window_test_support.h"

// Drives the media bridge end to end inside a real WebKit window. main creates a temp root, an
// HTTP server and the app. Each test then builds the "main" window on the test page. It talks to
// that page through the page's bridge() function or the bridge's emit and eval calls, and polls
// the page's recorded arrays while the GTK loop runs. The only program command, "zembra_bridge",
// passes the "msg" field to zembra_bridge with one State that every test shares. The globals are
// set in main before RUN_ALL_TESTS, so test_settings and the fixture must not run earlier.
extern const zshell::AssetTable zembra_test_assets;

namespace {

// Set once in main and read by every test; g_root must be set before test_settings runs, because
// the webview folders are built from its path.
zshell::App* g_app = nullptr;
btest::TempDir* g_root = nullptr;
btest::HttpServer* g_server = nullptr;
// URLs that were handed to the opener, cleared in SetUp so each test sees only the ones it caused.
std::vector<std::string> g_opened;
// One bridge state shared by all tests, so anything a test leaves in it stays visible to later
// tests; the last test reads its running list.
auto g_state = std::make_shared<zembra_app::bridge::State>();

// The data and cache folders sit inside the temp root. The opener only records the URL and always
// reports success.
zshell::AppSettings test_settings() {
  zshell::AppSettings s;
  s.assets = &zembra_test_assets;
  s.data_dir = g_root->path + "/webview-data";
  s.cache_dir = g_root->path + "/webview-cache";
  s.opener = [](const std::string& url) {
    g_opened.push_back(url);
    return zplatform::Status{};
  };
  s.program_commands = {"zembra_bridge"};
  s.commands = [](zshell::App* app, const zshell::CommandCall& call, zshell::Responder respond) {
    // Parsing with exceptions off yields a discarded value on bad JSON, which fails is_object, so
    // malformed arguments get the same failure as a missing msg.
    const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (!args.is_object() || !args.contains("msg")) {
      respond(zplatform::fail("msg fehlt"));
      return;
    }
    zembra_app::bridge::zembra_bridge(app, g_state, args["msg"]);
    // Resolves with JSON null right after dispatching, so bridge() on the page evaluates to "null"
    // for every operation; results reach the page later through its callbacks.
    respond(std::string("null"));
  };
  return s;
}

class BridgeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_opened.clear();
    zshell::WindowSpec spec;
    spec.label = "main";
    spec.url = "bridge/page.html";
    spec.title = "Bridge";
    // Each test gets a fresh window labelled "main"; TearDown removes it again.
    const auto built = zshell::build_window(g_app, spec);
    ASSERT_TRUE(built) << built.error();
    view = zshell::window_webview(g_app, "main");
    // Waits until the loaded URI ends with the test page, so the page's recording arrays exist
    // before any test reads them.
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/bridge/page.html"); }));
  }
  void TearDown() override {
    // Destroys the widget, then spins the loop until the app no longer knows the window, so the
    // next SetUp does not meet a stale "main".
    if (GtkWindow* w = zshell::window_widget(g_app, "main")) gtk_widget_destroy(GTK_WIDGET(w));
    wtest::run_until([] { return !zshell::has_window(g_app, "main"); });
  }
  // The message is serialized with dump, so non-object values also reach bridge() as JS literals;
  // the result is the promise's value as JSON text.
  std::string send(const nlohmann::json& msg) { return wtest::eval_json(view, "bridge(" + msg.dump() + ")"); }
  nlohmann::json page_value(const std::string& expr) {
    return nlohmann::json::parse(wtest::eval_json(view, expr), nullptr, false);
  }

  WebKitWebView* view = nullptr;
};

TEST_F(BridgeWindow, TaskLinesFromAFastToolWaitForTheLoop) {
  // Only the lines after this starting length are checked below.
  const auto before = page_value("window.taskLines.length");
  ASSERT_TRUE(before.is_number());
  constexpr int kLines = 3000;
  std::atomic<int> emitted{0};
  std::thread tool([&] {
    for (int i = 0; i < kLines; ++i) {
      zembra_app::bridge::emit_task_line(g_app, "PROG " + std::to_string(i));
      ++emitted;
    }
  });
  // While the loop does not run, the sender stops at the bound.
  ttest::until([] { return zembra_app::bridge::queued_task_lines() >= zembra_app::bridge::kMaxQueuedTaskLines; });
  EXPECT_EQ(zembra_app::bridge::queued_task_lines(), zembra_app::bridge::kMaxQueuedTaskLines);
  // emitted counts calls that returned, so matching the bound shows the tool is held on the next
  // line, not dropping it.
  EXPECT_EQ(emitted.load(), zembra_app::bridge::kMaxQueuedTaskLines);
  // Once the loop runs, every line reaches the page, in order.
  int most = 0;
  // Running the loop drains the queue and lets the tool go on. most tracks the peak queue length,
  // to show the bound held while both ran. The wait allows up to 30000 ms.
  const bool all = wtest::run_until([&] {
    most = std::max(most, zembra_app::bridge::queued_task_lines());
    return emitted.load() == kLines && zembra_app::bridge::queued_task_lines() == 0;
  }, 30000);
  tool.join();
  ASSERT_TRUE(all);
  EXPECT_LE(most, zembra_app::bridge::kMaxQueuedTaskLines);
  // The page adds a newline to each line, so with kLines = 3000 the slice runs from "PROG 0\n" to
  // "PROG 2999\n".
  const auto lines = page_value("window.taskLines.slice(" + before.dump() + ")");
  ASSERT_TRUE(lines.is_array());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(lines[0], "PROG 0\n");
  EXPECT_EQ(lines[kLines - 1], "PROG " + std::to_string(kLines - 1) + "\n");
}

TEST_F(BridgeWindow, SaveReportsOnceWithTheFullPath) {
  const std::string out = btest::expected_output_dir(g_root->path);
  // Two saves run on workers: a 4096-byte download from the local server under a name with
  // non-ASCII quotes, and an inline data write.
  EXPECT_EQ(send({{"t", "save"}, {"url", g_server->url("/bytes/4096")}, {"name", "Clip „Größe“.mp4"}}), "null");
  EXPECT_EQ(send({{"t", "saveData"}, {"name", "notiz.txt"}, {"data", "aGk="}}), "null");
  ASSERT_TRUE(wtest::run_until([&] { return page_value("window.savedReports.length") == 2; }, 30000));
  auto reports = page_value("window.savedReports");
  ASSERT_TRUE(reports.is_array());
  // The two workers may finish in either order; each reports exactly once.
  std::vector<std::string> texts;
  // Reports are compared as sorted JSON text because the workers may finish in either order.
  for (const auto& r : reports) texts.push_back(r.dump());
  std::sort(texts.begin(), texts.end());
  const std::vector<std::string> expected = {
      nlohmann::json({{"ok", true}, {"path", out + "/Clip „Größe“.mp4"}}).dump(),
      nlohmann::json({{"ok", true}, {"path", out + "/notiz.txt"}}).dump(),
  };
  std::vector<std::string> sorted_expected = expected;
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(texts, sorted_expected);
  // The saved file must equal btest::letters(4096) in full.
  EXPECT_EQ(btest::read_file(out + "/Clip „Größe“.mp4"), btest::letters(4096));
  EXPECT_EQ(btest::read_file(out + "/notiz.txt"), "hi");
}

TEST_F(BridgeWindow, RefusedSavesReportFalse) {
  const std::string out = btest::expected_output_dir(g_root->path);
  // This save is expected to be refused; its report has ok false and still gives the output folder
  // joined with the name.
  EXPECT_EQ(send({{"t", "save"}, {"url", g_server->url("/bytes/1000")}, {"name", "small.mp4"}}), "null");
  ASSERT_TRUE(wtest::run_until([&] { return page_value("window.savedReports.length") == 1; }, 30000));
  EXPECT_EQ(page_value("window.savedReports[0]"), nlohmann::json({{"ok", false}, {"path", out + "/small.mp4"}}));
  // A name with a parent-folder step is refused too, and the reported path keeps the name as
  // given.
  EXPECT_EQ(send({{"t", "save"}, {"url", g_server->url("/bytes/2000")}, {"name", "../escape.mp4"}}), "null");
  ASSERT_TRUE(wtest::run_until([&] { return page_value("window.savedReports.length") == 2; }, 30000));
  EXPECT_EQ(page_value("window.savedReports[1]"), nlohmann::json({{"ok", false}, {"path", out + "/../escape.mp4"}}));
  EXPECT_FALSE(btest::exists(out + "/small.mp4"));
  // A refused download also leaves no .part file behind.
  EXPECT_FALSE(btest::exists(out + "/small.part"));
  EXPECT_FALSE(btest::exists(out + "/../escape.mp4"));
}

TEST_F(BridgeWindow, TaskLinesArriveInOrderAndIntact) {
  const std::vector<std::string> lines = {
      "STAT Lade „Clip“ – 50 % fertig",
      "PROG  12.5%|1.20MiB/s|00:10",
      "TITLE 日本語 🎬 \"quoted\" and 'single' \\ back",
      "ERROR: </script><script>window.pwned=1</script>",
      "line\twith tab and \u2028 separator",
      "END 0",
  };
  // From a worker thread, as the tool runner sends them.
  std::thread worker([&] {
    // Sent from another thread, as the tool runner does; all six lines are queued before the loop
    // runs, far below the queue bound.
    for (const auto& line : lines) zembra_app::bridge::emit_task_line(g_app, line);
  });
  worker.join();
  ASSERT_TRUE(wtest::run_until([&] { return page_value("window.taskLines.length") == lines.size(); }, 20000));
  const auto got = page_value("window.taskLines");
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), lines.size());
  // Each line must arrive unchanged plus a newline, so quotes, backslashes, non-ASCII, tabs and
  // U+2028 must survive being put into script.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].get<std::string>(), lines[i] + "\n") << i;
  // The </script> line must stay text: if it had run, window.pwned would be defined.
  EXPECT_EQ(wtest::eval_json(view, "typeof window.pwned"), "\"undefined\"");
}

TEST_F(BridgeWindow, AScriptForAPageWithoutCallbacksIsIgnored) {
  // Removes both page callbacks; the comma expression ends in 1 so eval_json gets a value back.
  wtest::eval_json(view, "(delete window.zembraTask, delete window.zembraSaved, 1)");
  zembra_app::bridge::emit_task_line(g_app, "STAT ohne Empfänger");
  // Evaluated after the task line, so once afterGuard is set, the line has already gone to a page
  // that has no receiver.
  zembra_app::bridge::eval_in_window(g_app, "window.afterGuard = document.title");
  ASSERT_TRUE(wtest::run_until([&] { return page_value("window.afterGuard === 'Bridge'") == true; }));
  EXPECT_EQ(page_value("window.taskLines.length"), 0);
}

TEST_F(BridgeWindow, OpenHandsOnlyWebAddressesToTheOpener) {
  for (const char* url : {"https://example.org/a", "http://", "HTTPS://example.org/b", "file:///etc/passwd",
                          "javascript:alert(1)", ""}) {
    // Every call resolves with null, whether or not the URL was passed on.
    EXPECT_EQ(send({{"t", "open"}, {"url", url}}), "null") << url;
  }
  // The body runs before the call resolves, so the opener has been called.
  EXPECT_EQ(g_opened, (std::vector<std::string>{"https://example.org/a", "http://"}));
}

TEST_F(BridgeWindow, UnknownOperationsResolveWithNull) {
  // Non-objects, a wrong-case t, "run" with these arguments, an empty t and a numeric t must each
  // resolve with null and start nothing.
  for (const char* msg : {"null", "[1,2]", "\"run\"", R"({"t":"Run","args":["setup"]})", R"({"t":"run","args":["get","x"]})",
                          R"({"t":""})", R"({"t":7})"}) {
    EXPECT_EQ(wtest::eval_json(view, std::string("bridge(") + msg + ")"), "null") << msg;
  }
  EXPECT_EQ(page_value("window.taskLines.length"), 0);
  // No job or set-up run was started, so none is listed for "cancel".
  std::lock_guard<std::mutex> hold(g_state->running->lock);
  EXPECT_TRUE(g_state->running->value.empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Order matters: the temp root and the server must exist before test_settings reads g_root. Both
  // live on main's stack, which outlives RUN_ALL_TESTS.
  btest::TempDir root;
  auto server = btest::start_with_server(root.path);
  // A server or app that fails to start ends the run with 1 before any test runs.
  if (!server) return 1;
  g_root = &root;
  g_server = &*server;
  g_app = wtest::start_app(test_settings());
  if (g_app == nullptr) return 1;
  return RUN_ALL_TESTS();
}
