/*
 * Test helpers that build a scratch folder tree, point the user's home and XDG folders into it,
 * and start a loopback HTTP server as a python3 child that reports its port on its first line of
 * standard output. start_with_server calls point_user_folders_at before it starts the server,
 * because the folders must be in place before GLib is first asked for them. The other functions
 * read, write and list files for the tests' assertions, and running reads a process's state from
 * /proc.
 */
#include "bridge_test_support.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "until.h"

namespace btest {

namespace {

// Folders are detected with lstat, so a symbolic link to a folder is unlinked rather than
// followed. Children are removed first, because g_rmdir removes only empty folders. Failures are
// not reported.
void remove_tree(const std::string& path) {
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir != nullptr) {
    while (const char* name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      struct stat info {};
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) remove_tree(child);
      else g_unlink(child.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  // g_dir_make_tmp replaces XXXXXX with a unique suffix inside the system's temporary folder. On
  // failure path stays empty, and the destructor then removes nothing.
  gchar* made = g_dir_make_tmp("zd-bridge-XXXXXX", nullptr);
  path = made ? made : "";
  g_free(made);
}

TempDir::~TempDir() {
  if (!path.empty()) remove_tree(path);
}

void point_user_folders_at(const std::string& root) {
  const std::string config = root + "/config";
  g_mkdir_with_parents(config.c_str(), 0755);
  // $HOME in the user-dirs file resolves against the HOME set just below, so the videos folder
  // becomes root/Filme.
  write_file(config + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

std::string expected_output_dir(const std::string& root) { return root + "/Filme/Zembra Delivery"; }
std::string expected_tools_dir(const std::string& root) { return root + "/data/Zembra Delivery"; }

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

zplatform::Result<HttpServer> start_http_server() {
  zplatform::SpawnOptions options;
  options.args = {"python3", ZEMBRA_BRIDGE_HTTP_SERVER};
  options.stderr_to = zplatform::Output::Null;
  auto child = zplatform::ChildProcess::spawn(options);
  if (!child) return zplatform::fail("spawn: " + child.error());
  zplatform::Fd out = child->take_stdout();
  // The helper waits up to 20000 ms for the server's first line, which is expected to be the port.
  // Nothing after that line is read.
  const std::optional<std::string> line = ttest::read_line(out.get(), 20000);
  if (!line) return zplatform::fail("no port from the server");
  // atoi gives 0 for a line that does not start with a number, and the check on the next line
  // rejects that.
  HttpServer server{std::move(*child), std::atoi(line->c_str())};
  if (server.port <= 0) return zplatform::fail("bad port line: " + *line);
  return server;
}

std::optional<HttpServer> start_with_server(const std::string& root) {
  point_user_folders_at(root);
  auto server = start_http_server();
  if (server) return std::move(*server);
  std::fprintf(stderr, "no test server: %s\n", server.error().c_str());
  return std::nullopt;
}

std::string letters(std::size_t n) {
  std::string out(n, 'a');
  // Byte i is 'a' + i mod 26, so letters(28) is the alphabet followed by "ab".
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
    g_dir_close(dir);
  }
  // g_dir_read_name returns names in no set order, so sorting makes listings comparable with a
  // fixed vector.
  std::sort(names.begin(), names.end());
  return names;
}

bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')', so the last
  // ')' is used. The state letter comes one space after it. 'Z' and 'X' count as not running.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace btest
