#include "bridge/provisioning.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "bridge/release_fetch.h"
#include "platform/process.h"

namespace zembra_app::bridge {

const char* const kSetupFailedText = "Einrichtung fehlgeschlagen. Bitte Internet prüfen und nochmal versuchen.";
const char* const kFfmpegFailedText = "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.";

namespace {

// Checksum files are a few lines; anything larger is not one.
constexpr std::size_t kChecksumFileLimit = 1 << 20;

bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The name a program is written under until it is complete; presence tests
// never see it.
std::string unpacking_name(const std::string& dir, const std::string& name) {
  return tool_path(dir, "." + name + ".unpacking");
}

// Makes a complete temporary file the program `final_path`.
bool install_program(const std::string& tmp, const std::string& final_path) {
  if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Fetches `asset` to `dest` and keeps it only when its SHA-256 matches the
// one its project publishes beside it. No published checksum is a failure.
zplatform::Status fetch_verified(const ReleaseAsset& asset, const ProvisionContext& ctx, const std::string& dest) {
  const std::string& scheme = ctx.sources.scheme;
  auto sums = fetch_text(asset.checksum_url, scheme, kChecksumFileLimit, ctx.stopped);
  if (!sums) return zplatform::fail("no checksum: " + sums.error());
  auto expected = published_sha256(*sums, asset.name);
  if (!expected) return zplatform::fail("no checksum listed for " + asset.name);
  if (auto got = fetch_to_file(asset.url, scheme, dest, ctx.stopped); !got) return got;
  if (file_sha256(dest) != *expected) {
    ::unlink(dest.c_str());
    return zplatform::fail("checksum mismatch for " + asset.name);
  }
  return {};
}

bool same_name_ascii_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string base_name(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool extract_entries(const std::string& path, const std::string& dest, const std::vector<std::string>& wanted) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return false;
  archive_read_support_filter_all(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) return false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN) return false;
    // An entry that cannot be read fails the whole archive, wanted or not.
    if (archive_entry_is_encrypted(entry)) return false;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string base = base_name(raw_name ? raw_name : "");
    bool match = false;
    for (const auto& w : wanted) match = match || same_name_ascii_case(base, w);
    if (!match || archive_entry_filetype(entry) != AE_IFREG) continue;
    // The entry is held whole, then written in one piece; the reader checks
    // the stored CRC at its end.
    std::string content;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    const std::string tmp = unpacking_name(dest, base);
    zplatform::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    const bool written = write_all(out.get(), content.data(), content.size());
    if (::close(out.release()) != 0 || !written) {
      ::unlink(tmp.c_str());
      return false;
    }
    if (!install_program(tmp, tool_path(dest, base))) return false;
  }
}

zplatform::Status provide_yt_dlp(const ProvisionContext& ctx) {
  const std::string exe = tool_path(ctx.tools_dir, "yt-dlp");
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    ctx.sink("STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …");
    const std::string tmp = unpacking_name(ctx.tools_dir, "yt-dlp");
    if (!fetch_verified(ctx.sources.yt_dlp, ctx, tmp).ok() || !install_program(tmp, exe))
      return zplatform::fail(kSetupFailedText);
    return {};  // A fresh download is not updated.
  }
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (update_due(mtime_ns, ctx.now_ns())) {
    ctx.sink("STAT Download-Werkzeug wird aktualisiert …");
    run_quietly(exe, {"-U"}, ctx.stop);
    touch_file(exe);
  }
  return {};
}

zplatform::Status provide_ffmpeg(const ProvisionContext& ctx) {
  const std::string& dir = ctx.tools_dir;
  std::vector<std::string> missing;
  for (const char* name : {"ffmpeg", "ffprobe"})
    if (!present(tool_path(dir, name))) missing.push_back(name);
  if (missing.empty()) return {};
  ctx.sink("STAT Einmalige Einrichtung: ffmpeg wird geladen …");
  // One verified archive holds both; only what is missing is taken from it.
  const std::string archive = tool_path(dir, "ffmpeg.tar.xz");
  if (!fetch_verified(ctx.sources.ffmpeg_archive, ctx, archive).ok() || !extract_from_zip(archive, dir, missing))
    return zplatform::fail(kFfmpegFailedText);
  return {};
}

void provide_deno(const ProvisionContext& ctx) {
  if (present(tool_path(ctx.tools_dir, "deno"))) return;
  ctx.sink("STAT Einmalige Einrichtung: YouTube-Modul wird geladen …");
  const std::string zip = tool_path(ctx.tools_dir, "deno.zip");
  if (!fetch_verified(ctx.sources.deno_zip, ctx, zip).ok() ||
      !extract_from_zip(zip, ctx.tools_dir, {"deno"}))
    ctx.sink("STAT YouTube-Modul nicht geladen, es wird trotzdem versucht …");
}

// The tools folders being provisioned in this process.
struct BusyFolders {
  std::mutex lock;
  std::condition_variable released;
  std::set<std::string> busy;
};

BusyFolders& busy_folders() {
  static BusyFolders* instance = new BusyFolders;  // detached threads may outlive statics
  return *instance;
}

// One provisioning's turn at a tools folder.
class FolderTurn {
 public:
  explicit FolderTurn(std::string dir) : dir_(std::move(dir)) {}
  ~FolderTurn() {
    if (!held_) return;
    {
      std::lock_guard<std::mutex> hold(busy_folders().lock);
      busy_folders().busy.erase(dir_);
    }
    busy_folders().released.notify_all();
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

  // Waits for the folder; false when `stopped` says so first.
  bool take(const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> hold(busy_folders().lock);
    while (busy_folders().busy.count(dir_) != 0) {
      if (stopped && stopped()) return false;
      busy_folders().released.wait_for(hold, std::chrono::milliseconds(100));
    }
    busy_folders().busy.insert(dir_);
    held_ = true;
    return true;
  }

 private:
  std::string dir_;
  bool held_ = false;
};

// Every tool present and yt-dlp not due: nothing would be written.
bool nothing_to_do(const ProvisionContext& ctx) {
  for (const char* name : {"ffmpeg", "ffprobe", "deno"})
    if (!present(tool_path(ctx.tools_dir, name))) return false;
  struct stat st {};
  if (::stat(tool_path(ctx.tools_dir, "yt-dlp").c_str(), &st) != 0) return false;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return !update_due(mtime_ns, ctx.now_ns());
}

}  // namespace

std::int64_t system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool update_due(std::int64_t mtime_ns, std::int64_t now_ns) {
  if (now_ns < mtime_ns) return false;
  return (now_ns - mtime_ns) / 1000000000 > kUpdateAgeSeconds;
}

zplatform::Status ensure_tools(const ProvisionContext& ctx) {
  if (nothing_to_do(ctx)) return {};
  // Two provisionings of one tools folder would write the same files; those
  // of other folders go on meanwhile.
  FolderTurn turn(ctx.tools_dir);
  if (!turn.take(ctx.stopped)) return zplatform::fail(kSetupFailedText);
  if (auto yt = provide_yt_dlp(ctx); !yt) return yt;
  if (auto ff = provide_ffmpeg(ctx); !ff) return ff;
  provide_deno(ctx);
  // A cancel that came during the optional step still fails the whole.
  if (ctx.stopped && ctx.stopped()) return zplatform::fail(kSetupFailedText);
  return {};
}

bool extract_from_zip(const std::string& archive, const std::string& dest, const std::vector<std::string>& wanted) {
  const bool read_ok = extract_entries(archive, dest, wanted);
  ::unlink(archive.c_str());
  if (!read_ok) return false;
  for (const auto& w : wanted)
    if (!present(tool_path(dest, w))) return false;
  return true;
}

std::string file_sha256(const std::string& path) {
  zplatform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    g_checksum_update(sum, reinterpret_cast<const guchar*>(buf), n);
  }
  std::string hex = ok ? g_checksum_get_string(sum) : "";
  g_checksum_free(sum);
  return hex;
}

}  // namespace zembra_app::bridge
