// Peak memory of taking one program out of a tool archive, for a small and a
// large member, in ZIP and tar.xz: streaming keeps the peak flat whatever
// the member's size. Each extraction runs in a child of its own, and the
// figure is the child's peak resident size above where it started (heap the
// child inherits already resident does not count, so small figures differ
// by a few MiB from run to run; a peak that followed the member would be
// hundreds of MiB).
//
// Then the bound on decoded bytes: a 5 MB tar.xz whose first member, one
// nobody wants, is 32 GiB of zeros, unpacked with the default bound (the time
// until it fails), and again with a stop raised after one second (the time
// from the stop to the end).

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/provisioning.h"
#include "proc_status.h"
#include "tool_fakes.h"

namespace {

// An archive holding `deno` of `bytes` zero bytes, written piece by piece.
bool make_archive(const std::string& path, const std::string& format, std::size_t bytes) {
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "pkg/deno");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes));
  ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
  const std::vector<char> zeros(1 << 20, 0);
  for (std::size_t left = bytes; ok && left > 0;) {
    const std::size_t n = left < zeros.size() ? left : zeros.size();
    ok = archive_write_data(a, zeros.data(), n) == static_cast<la_ssize_t>(n);
    left -= n;
  }
  archive_entry_free(entry);
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The child's peak resident size above its start, in KiB; -1 on failure.
long extraction_peak_kb(const std::string& archive_path, const std::string& dest) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const long before = proc_status_kib("VmRSS:");
    const bool ok = zembra_app::bridge::extract_from_zip(archive_path, dest, {"deno"});
    const long grown = ok ? proc_status_kib("VmHWM:") - before : -1;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long grown = -1;
  if (::read(pipe_fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return grown;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The zeros archive: the time to fail at the bound, and from a stop to the
// end. False when an extraction succeeded.
bool zeros_figures(const std::string& dir) {
  const std::string bytes = tool_fakes::make_zeros_tar_xz(
      "top/share/zeros", 32ull << 30, {{"top/bin/ffmpeg", "#!/bin/sh\n"}, {"top/bin/ffprobe", "#!/bin/sh\n"}});
  const std::string path = dir + "/ffmpeg.tar.xz";
  zembra_app::bridge::Unpacking how;
  how.folder = "bin";
  tool_fakes::write_file(path, bytes);
  auto start = std::chrono::steady_clock::now();
  const bool bounded_ok = zembra_app::bridge::extract_from_zip(path, dir, {"ffmpeg", "ffprobe"}, how);
  const double to_bound = seconds_since(start);

  tool_fakes::write_file(path, bytes);
  std::atomic<bool> stop{false};
  start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point stopped_at;
  how.stopped = [&] {
    if (!stop && seconds_since(start) >= 1.0) {
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    }
    return stop.load();
  };
  const bool stopped_ok = zembra_app::bridge::extract_from_zip(path, dir, {"ffmpeg", "ffprobe"}, how);
  const double after_stop = stop ? seconds_since(stopped_at) : -1;
  std::printf("zeros  archive %.1f MB, 32 GiB inside: fails after %.1f s at the %llu GiB bound (goal: under 60 s); "
              "ends %.0f ms after a stop (goal: under 2000 ms)\n",
              bytes.size() / 1e6, to_bound,
              static_cast<unsigned long long>(zembra_app::bridge::kMaxDecodedBytes >> 30), after_stop * 1000);
  return !bounded_ok && !stopped_ok;
}

}  // namespace

int main() {
  std::string dir = std::string(g_get_tmp_dir()) + "/zd-extract-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  int result = 0;
  for (const std::string format : {"zip", "tar.xz"}) {
    long peaks[2] = {0, 0};
    const std::size_t sizes[2] = {16u << 20, 512u << 20};
    for (int i = 0; i < 2; ++i) {
      const std::string archive_path = dir + "/deno." + format;
      if (!make_archive(archive_path, format, sizes[i])) {
        std::fprintf(stderr, "cannot make the %s archive\n", format.c_str());
        result = 1;
        break;
      }
      peaks[i] = extraction_peak_kb(archive_path, dir);
      std::filesystem::remove(dir + "/deno");
      if (peaks[i] < 0) {
        std::fprintf(stderr, "the %s extraction failed\n", format.c_str());
        result = 1;
        break;
      }
    }
    if (result != 0) break;
    std::printf("%-6s member 16 MiB: peak +%ld KiB; member 512 MiB: peak +%ld KiB; 32x the member: %.2fx the peak "
                "(goal: about 1x)\n",
                format.c_str(), peaks[0], peaks[1], peaks[0] > 0 ? static_cast<double>(peaks[1]) / peaks[0] : 0.0);
  }
  if (result == 0 && !zeros_figures(dir)) {
    std::fprintf(stderr, "the zeros archive was unpacked\n");
    result = 1;
  }
  std::filesystem::remove_all(dir);
  return result;
}
