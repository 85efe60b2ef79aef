#pragma once
// Helpers for the bridge's tests: a scratch folder, user folders pointed into
// it, and the loopback HTTP server of bridge_http_server.py.

#include <optional>
#include <string>

#include "platform/process.h"

namespace btest {

// A fresh folder removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// Points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME into `root` and names
// `root`/Filme as the videos folder in the user-dirs file. Call before
// anything asks GLib for a user folder: GLib reads them once.
void point_user_folders_at(const std::string& root);

// The folders the bridge must use after point_user_folders_at(root).
std::string expected_output_dir(const std::string& root);
std::string expected_tools_dir(const std::string& root);

// The server's child process and port; killed with its group at the end.
struct HttpServer {
  zplatform::ChildProcess child;
  int port = 0;
  std::string url(const std::string& path) const;
};
// Starts the server; the test fails when it does not report a port in time.
zplatform::Result<HttpServer> start_http_server();

// The start of a bridge test program: the user folders below `root`, then
// the server. Nothing, after saying why on standard error, when the server
// does not start.
std::optional<HttpServer> start_with_server(const std::string& root);

// N bytes of the letters a..z repeated: what /bytes/N serves.
std::string letters(std::size_t n);

bool exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The names in a folder, sorted.
std::vector<std::string> list_dir(const std::string& path);

// Whether `pid` is a process that has not exited; a zombie has.
bool running(int pid);

}  // namespace btest
