#include "bridge/provisioning.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// A folder of our own inside the tools folder (hidden, readable by us only)
// that holds downloads and unpacked programs until they are complete. It
// goes with everything in it, so a provisioning that fails or is cancelled
// leaves nothing new behind; presence tests never look inside it.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& parent) {
    std::string templ = tool_path(parent, ".zd-provisioning-XXXXXX");
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  bool made() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return tool_path(path_, name); }

 private:
  std::string path_;
};

// Moves the complete file `from` to `to`, replacing what stands there.
bool install_program(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// Fetches `asset` to `dest` and keeps it only when its SHA-256 matches the
// one its project publishes beside it. No published checksum is a failure.
// Programs are made with the usual mode of programs, 0777, less the umask.
zplatform::Status fetch_verified(const ReleaseAsset& asset, const ProvisionContext& ctx, const std::string& dest,
                                 mode_t mode) {
  const std::string& scheme = ctx.sources.scheme;
  auto sums = fetch_text(asset.checksum_url, scheme, kChecksumFileLimit, ctx.stopped);
  if (!sums) return zplatform::fail("no checksum: " + sums.error());
  auto expected = published_sha256(*sums, asset.name);
  if (!expected) return zplatform::fail("no checksum listed for " + asset.name);
  if (auto got = fetch_to_file(asset.url, scheme, dest, ctx.max_download_bytes, mode, ctx.stopped); !got) return got;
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

// What one layer of an unpacking may still decode: up to a bound, and only
// while no stop has come. Checked for every block, so that neither a member
// that inflates without end nor a cancel has to wait for the archive's end.
struct DecodeBudget {
  std::uint64_t max_bytes = 0;
  std::function<bool()> stopped;
  std::uint64_t used = 0;

  // Counts `n` more decoded bytes; false once past the bound or stopped.
  bool take(std::size_t n) {
    used += n;
    return used <= max_bytes && !(stopped && stopped());
  }
};

// The xz layer of a tar.xz, decoded by liblzma with a bound on its memory.
// libarchive's own xz reader takes whatever window the stream announces (up
// to gigabytes), and the window fills as the member is read, so memory would
// follow the member's size after all. xz's largest preset needs 65 MiB.
constexpr std::uint64_t kXzMemoryLimit = 128ull << 20;

struct XzSource {
  XzSource(int fd, DecodeBudget budget) : fd(fd), budget(std::move(budget)) {}
  ~XzSource() { lzma_end(&stream); }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  zplatform::Fd fd;
  // The tar stream inside, headers and members nobody wants included.
  DecodeBudget budget;
  lzma_stream stream = LZMA_STREAM_INIT;
  bool input_ended = false;
  bool stream_ended = false;
  std::uint8_t in[65536];
  std::uint8_t out[65536];
};

la_ssize_t read_xz(archive* a, void* data, const void** block) {
  auto* src = static_cast<XzSource*>(data);
  if (src->stream_ended) return 0;
  lzma_stream& z = src->stream;
  z.next_out = src->out;
  z.avail_out = sizeof src->out;
  while (z.avail_out == sizeof src->out) {
    if (z.avail_in == 0 && !src->input_ended) {
      const ssize_t n = ::read(src->fd.get(), src->in, sizeof src->in);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "read");
        return -1;
      }
      src->input_ended = n == 0;
      z.next_in = src->in;
      z.avail_in = static_cast<std::size_t>(n);
    }
    const lzma_ret r = lzma_code(&z, src->input_ended ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) {
      src->stream_ended = true;
      break;
    }
    if (r != LZMA_OK) {
      // A window above the bound, damaged data or a stream cut short.
      archive_set_error(a, EINVAL, "xz: %d", static_cast<int>(r));
      return -1;
    }
  }
  const std::size_t produced = sizeof src->out - z.avail_out;
  if (!src->budget.take(produced)) {
    archive_set_error(a, ECANCELED, "xz: stopped or past the bound");
    return -1;
  }
  *block = src->out;
  return static_cast<la_ssize_t>(produced);
}

bool starts_as_xz(int fd) {
  static const unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  unsigned char head[6] = {0};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof head) == 0;
}

// ZIP entries are read only when stored or deflated (deno's archive is):
// libarchive decodes the other methods, LZMA and xz among them, with no
// bound on their memory. libarchive names the current entry's method only
// in the format name ("ZIP 2.0 (deflation)").
bool readable_compression(archive* a) {
  if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) return true;
  const char* name = archive_format_name(a);
  const std::string format = name ? name : "";
  return format.find("(uncompressed)") != std::string::npos || format.find("(deflation)") != std::string::npos;
}

// What an archive reader reads from; it must outlive the reader, which
// neither closes a descriptor it is given nor owns the xz source.
struct ArchiveInput {
  zplatform::Fd fd;
  std::unique_ptr<XzSource> xz;
};

// Opens `path` for reading entries: a tar inside xz through the bounded
// decoder above, else a ZIP or a plain tar. No other compression is read:
// each brings a decoder whose memory we could not bound.
bool open_archive(archive* a, const std::string& path, ArchiveInput& input, const DecodeBudget& budget) {
  zplatform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (starts_as_xz(fd.get())) {
    input.xz = std::make_unique<XzSource>(fd.release(), budget);
    if (lzma_stream_decoder(&input.xz->stream, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return false;
    archive_read_support_format_tar(a);
    return archive_read_open(a, input.xz.get(), nullptr, read_xz, nullptr) == ARCHIVE_OK;
  }
  input.fd = std::move(fd);
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  return archive_read_open_fd(a, input.fd.get(), 65536) == ARCHIVE_OK;
}

// Reads the current entry's data through, to `out` when it is valid (else
// it is dropped), so memory stays at one buffer whatever the entry's size.
// More than `max_bytes`, or a budget spent, fails.
bool read_entry(archive* a, const zplatform::Fd& out, std::uint64_t max_bytes, DecodeBudget& budget) {
  std::uint64_t read = 0;
  char buf[65536];
  for (;;) {
    // The reader checks the stored CRC at the entry's end.
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    read += static_cast<std::uint64_t>(n);
    if (read > max_bytes || !budget.take(static_cast<std::size_t>(n))) return false;
    if (out.valid() && !write_all(out.get(), buf, static_cast<std::size_t>(n))) return false;
  }
}

// Copies the current entry, a program, to `path`.
bool stream_entry(archive* a, archive_entry* entry, const std::string& path, std::uint64_t max_bytes,
                  DecodeBudget& budget) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes)
    return false;
  zplatform::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777));
  if (!out.valid() || !read_entry(a, out, max_bytes, budget)) return false;
  return ::close(out.release()) == 0;
}

std::vector<std::string> path_parts(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// The wanted name that `base` is, ASCII case ignored; -1 for none.
int wanted_index(const std::string& base, const std::vector<std::string>& wanted) {
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (same_name_ascii_case(base, wanted[i])) return static_cast<int>(i);
  return -1;
}

// Unpacks the one program of each wanted name from the release's program
// folder into `into`, under the base name as the archive spells it; every
// other entry is read through and dropped, so that the budget sees all that
// is decoded. The names written, or nothing when the archive could not be
// read whole, a budget ran out, or a wanted name has no program there or
// more than one.
std::optional<std::set<std::string>> extract_entries(const std::string& path, const StagingFolder& into,
                                                     const std::vector<std::string>& wanted, const Unpacking& how) {
  DecodeBudget budget{how.max_decoded_bytes, how.stopped};
  if (!budget.take(0)) return std::nullopt;
  ArchiveInput input;  // declared first: the reader goes before what it reads
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a || !open_archive(a.get(), path, input, budget)) return std::nullopt;
  std::set<std::string> written;
  std::set<int> found;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::nullopt;
    // An entry that cannot be read fails the whole archive, wanted or not.
    if (archive_entry_is_encrypted(entry) || !readable_compression(a.get())) return std::nullopt;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const std::string base = base_name(name);
    const int w = wanted_index(base, wanted);
    if (w < 0 || !in_program_folder(name, how.folder)) {
      if (!read_entry(a.get(), zplatform::Fd(), how.max_decoded_bytes, budget)) return std::nullopt;
      continue;
    }
    // The program must be a file of its own, and the only one of its name.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return std::nullopt;
    if (!found.insert(w).second) return std::nullopt;
    if (!stream_entry(a.get(), entry, into / base, how.max_member_bytes, budget)) return std::nullopt;
    written.insert(base);
  }
  if (found.size() != std::set<std::string>(wanted.begin(), wanted.end()).size()) return std::nullopt;
  return written;
}

zplatform::Status provide_yt_dlp(const ProvisionContext& ctx, const StagingFolder& staging) {
  const std::string exe = tool_path(ctx.tools_dir, "yt-dlp");
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    ctx.sink("STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …");
    const std::string tmp = staging / "yt-dlp";
    if (!fetch_verified(ctx.sources.yt_dlp, ctx, tmp, 0777).ok() || !install_program(tmp, exe))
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

// The release's program folder `folder`, with the context's bounds and stop.
Unpacking unpacking(const ProvisionContext& ctx, const std::string& folder) {
  return Unpacking{folder, ctx.max_member_bytes, ctx.max_decoded_bytes, ctx.stopped};
}

zplatform::Status provide_ffmpeg(const ProvisionContext& ctx, const StagingFolder& staging) {
  const std::string& dir = ctx.tools_dir;
  std::vector<std::string> missing;
  for (const char* name : {"ffmpeg", "ffprobe"})
    if (!present(tool_path(dir, name))) missing.push_back(name);
  if (missing.empty()) return {};
  ctx.sink("STAT Einmalige Einrichtung: ffmpeg wird geladen …");
  // One verified archive holds both; only what is missing is taken from it.
  const std::string archive = staging / "ffmpeg.tar.xz";
  if (!fetch_verified(ctx.sources.ffmpeg_archive, ctx, archive, 0666).ok() ||
      !extract_from_zip(archive, dir, missing, unpacking(ctx, "bin")))
    return zplatform::fail(kFfmpegFailedText);
  return {};
}

void provide_deno(const ProvisionContext& ctx, const StagingFolder& staging) {
  if (present(tool_path(ctx.tools_dir, "deno"))) return;
  ctx.sink("STAT Einmalige Einrichtung: YouTube-Modul wird geladen …");
  const std::string zip = staging / "deno.zip";
  if (!fetch_verified(ctx.sources.deno_zip, ctx, zip, 0666).ok() ||
      !extract_from_zip(zip, ctx.tools_dir, {"deno"}, unpacking(ctx, "")))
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
  const StagingFolder staging(ctx.tools_dir);
  if (!staging.made()) return zplatform::fail(kSetupFailedText);
  if (auto yt = provide_yt_dlp(ctx, staging); !yt) return yt;
  if (auto ff = provide_ffmpeg(ctx, staging); !ff) return ff;
  provide_deno(ctx, staging);
  // A cancel that came during the optional step still fails the whole.
  if (ctx.stopped && ctx.stopped()) return zplatform::fail(kSetupFailedText);
  return {};
}

bool in_program_folder(const std::string& path, const std::string& folder) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return false;  // a folder's own entry
  std::vector<std::string> parts = path_parts(path);
  if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  parts.pop_back();  // the program's own name
  const std::vector<std::string> want = path_parts(folder);
  if (parts.size() == want.size() + 1) parts.erase(parts.begin());  // the release's top folder
  return parts == want;
}

bool extract_from_zip(const std::string& archive, const std::string& dest, const std::vector<std::string>& wanted,
                      const Unpacking& how) {
  // Everything is unpacked beside `dest` first and moved in only once the
  // archive was read whole and every wanted name is there: a failure leaves
  // nothing new in `dest`.
  bool ok = false;
  {
    const StagingFolder unpacked(dest);
    if (unpacked.made()) {
      const auto written = extract_entries(archive, unpacked, wanted, how);
      // A cancel that came while the last bytes were read installs nothing.
      ok = written.has_value() && !(how.stopped && how.stopped());
      for (const auto& w : wanted)
        ok = ok && (written->count(w) != 0 || present(tool_path(dest, w)));
      if (ok)
        for (const auto& name : *written) ok = ok && install_program(unpacked / name, tool_path(dest, name));
    }
  }
  ::unlink(archive.c_str());
  return ok;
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
