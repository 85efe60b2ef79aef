// The real executable under the test display, looked at from outside the
// way the window manager sees it.

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

struct Started {
  GPid pid = 0;
  int err_fd = -1;
};

// Starts the program with a fresh data folder; extra words are passed as
// command-line arguments, which the program must ignore.
Started start_app(const std::vector<std::string>& extra_args, const std::vector<std::string>& env_unset = {},
                  bool capture_stderr = false) {
  static gchar* data = g_dir_make_tmp("zd-app-XXXXXX", nullptr);
  std::vector<std::string> args = {ZEMBRA_APP_EXE};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  envp = g_environ_setenv(envp, "XDG_DATA_HOME", data, TRUE);
  for (const auto& name : env_unset) envp = g_environ_unsetenv(envp, name.c_str());
  Started s;
  GError* error = nullptr;
  // An unread pipe could fill up and stall the program, so standard error is
  // only captured where the test reads it to the end.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                              (capture_stderr ? 0 : G_SPAWN_STDERR_TO_DEV_NULL));
  EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), envp, flags, nullptr, nullptr, &s.pid, nullptr, nullptr,
                                       capture_stderr ? &s.err_fd : nullptr, &error))
      << (error ? error->message : "");
  g_strfreev(envp);
  return s;
}

std::string find_window_id() {
  for (int i = 0; i < 100; ++i) {
    std::string id = sh("xdotool search --onlyvisible --name '^Zembra Delivery$' | head -n1");
    if (!id.empty()) return id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// Waits for the child and gives its wait status; -1 when it does not end.
int wait_exit(GPid pid, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// "WxH" of the window's client area as X reports it.
std::string client_size(const std::string& id) {
  const std::string info = sh("xwininfo -id " + id);
  int w = 0, h = 0;
  const auto wpos = info.find("Width:"), hpos = info.find("Height:");
  if (wpos == std::string::npos || hpos == std::string::npos) return "?";
  std::sscanf(info.c_str() + wpos, "Width: %d", &w);
  std::sscanf(info.c_str() + hpos, "Height: %d", &h);
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

TEST(App, OpensOneMaximizedMainWindowAndExitsCleanlyWhenItCloses) {
  Started app = start_app({"--ignored", "zembra://localhost/kunde.html"});
  const std::string id = find_window_id();
  ASSERT_FALSE(id.empty()) << "no window titled Zembra Delivery";

  const std::string props = sh("xprop -id " + id + " _NET_WM_STATE WM_NORMAL_HINTS");
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
  EXPECT_NE(props.find("minimum size: 960 by 600"), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;

  // Restored, the client area takes its default size.
  sh("wmctrl -i -r " + id + " -b remove,maximized_vert,maximized_horz");
  std::string geometry;
  for (int i = 0; i < 50 && (geometry = client_size(id)) != "1440x900"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(geometry, "1440x900");

  // Asking for less than the minimum leaves the minimum.
  sh("xdotool windowsize " + id + " 300 200");
  for (int i = 0; i < 50 && (geometry = client_size(id)) != "960x600"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(geometry, "960x600");

  sh("wmctrl -i -c " + id);
  const int status = wait_exit(app.pid);
  ASSERT_NE(status, -1) << "the program did not end when its window closed";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(App, WithoutADisplayItSaysWhyOnStandardErrorAndEndsAtOnce) {
  Started app = start_app({}, {"DISPLAY", "WAYLAND_DISPLAY"}, true);
  const std::string err = read_all(app.err_fd);
  const int status = wait_exit(app.pid);
  ASSERT_NE(status, -1);
  EXPECT_EQ(err.rfind("Zembra App konnte nicht gestartet werden: ", 0), 0u) << err;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}
