#pragma once
// Fakes for the tool tests: a release host on loopback, archives and gzip
// files made at test time, checksums, temporary folders and bounded waits.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gzip_text.h"
#include "until.h"

namespace tool_fakes {

// A loopback HTTP server on an ephemeral port. Each path answers with a
// status and a body; a "truncated" answer announces more bytes than it sends
// and then closes. Unknown paths get 404.
class FakeReleaseHost {
 public:
  FakeReleaseHost();
  ~FakeReleaseHost();
  FakeReleaseHost(const FakeReleaseHost&) = delete;
  FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"
  void put(const std::string& path, const std::string& body, int status = 200);
  void put_truncated(const std::string& path, const std::string& body, std::size_t announced);
  void put_redirect(const std::string& path, const std::string& location);
  // Sends the body at `bytes_per_second`, stopping when the client leaves.
  void put_slow(const std::string& path, const std::string& body, int bytes_per_second);
  // An answer without a length that never ends: 64 KiB pieces at about
  // 4 MiB/s until the client leaves or the host is closed.
  void put_endless(const std::string& path);
  std::vector<std::string> requests();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::size_t announced = 0;
    std::string location;
    int bytes_per_second = 0;  // 0: all at once
    bool endless = false;
  };
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

struct Entry {
  std::string name;
  std::string content;
  bool encrypted = false;
};
// "zip", "tar.xz" or "tar" (no compression).
std::string make_archive(const std::string& format, const std::vector<Entry>& entries);

// A tar.xz whose first member `name` holds `zero_bytes` of zeros (a whole
// number of 64 MiB), followed by `rest`: made in well under a second and a
// few MB large, since the zeros are one small xz stream repeated (an xz
// file may be several streams one after another).
std::string make_zeros_tar_xz(const std::string& name, std::uint64_t zero_bytes, const std::vector<Entry>& rest);

std::string sha256_hex(const std::string& data);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
bool exists(const std::string& path);
unsigned file_mode(const std::string& path);
// The mode a new program gets here: 0777 less this process's umask.
unsigned program_mode();
std::vector<std::string> list_dir(const std::string& dir);

// A fresh folder below the build's temporary area, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where the tools' projects publish their Linux assets on the release host,
// and the set-up lines that say which tool is being fetched.
inline const std::string kYtRelease = "/yt-dlp/yt-dlp/releases/latest/download/";
inline const std::string kNightly = "/BtbN/FFmpeg-Builds/releases/download/latest/";
inline const std::string kNightlyAsset = "ffmpeg-master-latest-linux64-gpl.tar.xz";
inline const std::string kDeno = "/denoland/deno/releases/latest/download/";
inline const std::string kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";
inline const std::string kStatYt = "STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …";
inline const std::string kStatFf = "STAT Einmalige Einrichtung: ffmpeg wird geladen …";
inline const std::string kStatDeno = "STAT Einmalige Einrichtung: YouTube-Modul wird geladen …";

using ttest::gzip;
using ttest::until;

// The head of every fake yt-dlp (a bash script; its scripted part follows):
// "-U" leaves a mark in "updates.log" beside it and ends; a run records
// itself in "runs.log" and its arguments in "args.txt", and sets `here` (its
// folder), `out` (the "-o" template), `ffdir` (the "--ffmpeg-location") and
// `link` (the last argument); `name_of TITLE EXT` fills the template.
std::string fake_yt_dlp_head();

}  // namespace tool_fakes
