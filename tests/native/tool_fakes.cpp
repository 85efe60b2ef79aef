/*
 * Stands up loopback fixtures for tool tests: FakeReleaseHost serves canned HTTP answers from a
 * background thread, and the free functions build archives, huge xz tarballs of zeros, checksums,
 * files and a fake yt-dlp script head. Tests register answers with the put calls, which share
 * answers_ and requests_ with the serving thread under lock_. One connection is handled at a time,
 * so a slow or endless answer holds up the next client. The destructor wakes the thread through
 * stop_pipe_ and joins it before closing anything.
 */
#include "tool_fakes.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <lzma.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tool_fakes {

namespace {

// Loops because send may take only part of the data; on an error or a closed peer it gives up
// silently, and MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Port 0 lets the kernel pick a free loopback port, which getsockname then reads back into port_.
FakeReleaseHost::FakeReleaseHost() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake release host cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The stop pipe must exist before the thread starts, since serve() polls its read end from the
  // first loop.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

FakeReleaseHost::~FakeReleaseHost() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeReleaseHost::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The Answer fields are status, body, announced length, Location and bytes per second; zero bytes
// per second means the whole body is sent at once.
void FakeReleaseHost::put(const std::string& path, const std::string& body, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{status, body, body.size(), "", 0};
}

// With announced larger than body.size(), Content-Length promises more than is sent before the
// connection closes.
void FakeReleaseHost::put_truncated(const std::string& path, const std::string& body, std::size_t announced) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{200, body, announced, "", 0};
}

void FakeReleaseHost::put_redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> hold(lock_);
  // A 302 answer with an empty body and Content-Length 0.
  answers_[path] = Answer{302, "", 0, location, 0};
}

void FakeReleaseHost::put_slow(const std::string& path, const std::string& body, int bytes_per_second) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{200, body, body.size(), "", bytes_per_second};
}

// An endless answer ignores status text, length and body; only the endless flag matters.
void FakeReleaseHost::put_endless(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  Answer a;
  a.endless = true;
  answers_[path] = a;
}

// Returns a copy, so callers can read it while the server keeps appending.
std::vector<std::string> FakeReleaseHost::requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void FakeReleaseHost::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll (such as EINTR) is retried, not treated as a stop.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeReleaseHost::answer(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the request head; a silence of 5 seconds or a closed
  // socket drops the request with no reply.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Only the first line is parsed: "GET /a HTTP/1.1" gives method "GET" and path "/a"; headers and
  // any body are ignored.
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  Answer a{404, "not found", 9, "", 0};
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Each request path is recorded, unregistered ones too, before the lookup.
    requests_.push_back(path);
    auto it = answers_.find(path);
    if (it != answers_.end()) a = it->second;
  }
  // Every status below 400 is labelled OK, 302 included.
  std::string reply = "HTTP/1.1 " + std::to_string(a.status) + (a.status < 400 ? " OK" : " Error") + "\r\n";
  if (a.endless) {
    send_all(fd, reply + "Connection: close\r\n\r\n");
    const std::string piece(65536, 'z');
    for (;;) {
      // Each 64 KiB piece waits 15 ms; the client hanging up, the stop pipe or a poll error ends
      // the stream, since poll then returns nonzero.
      pollfd waits[2] = {{fd, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(waits, 2, 15) != 0) return;
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
    }
  }
  if (!a.location.empty()) reply += "Location: " + a.location + "\r\n";
  reply += "Content-Length: " + std::to_string(a.announced) + "\r\nConnection: close\r\n\r\n";
  if (a.bytes_per_second <= 0) {
    send_all(fd, reply + a.body);
    return;
  }
  send_all(fd, reply);
  for (char c : a.body) {
    // Between bytes: the client leaving, or the host being closed, ends it.
    pollfd waits[2] = {{fd, POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Waits 1000 / bytes_per_second ms before each byte: 100 gives 10 ms; above 1000 the wait is
    // zero and bytes go out as fast as poll allows.
    if (::poll(waits, 2, 1000 / a.bytes_per_second) != 0) return;
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
  }
}

// Any format other than "zip" or "tar" gives an xz-compressed pax tar.
std::string make_archive(const std::string& format, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else if (format == "tar") {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  const bool any_encrypted =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.encrypted; });
  // Encryption is set for the whole archive when any entry asks for it.
  if (any_encrypted) {
    archive_write_set_options(a, "zip:encryption=zipcrypt");
    archive_write_set_passphrase(a, "geheim");
  }
  // The whole archive must fit in this 16 MiB buffer; used ends as its written length.
  std::vector<char> out(16 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

namespace {

std::string xz(const std::string& data) {
  // The buffer bound is large enough for any input, so a single call suffices.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(&out[0]), &used, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(used);
  return out;
}

// A ustar header whose size field is in base 256, as GNU tar writes sizes
// beyond the 8 GiB of the octal field.
std::string tar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  name.copy(&h[0], 100);
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  // 0x80 marks the size field as base 256; the size goes big-endian into bytes 128 to 135, so 64
  // MiB (0x4000000) puts 0x04 in byte 132 and zeros elsewhere.
  h[124] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  std::memcpy(&h[136], "00000000000", 11);
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The checksum is summed with its own field as spaces, then written as six octal digits and a
  // NUL, leaving the eighth byte a space.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  return h;
}

}  // namespace

// Builds the file as concatenated xz streams (header, then one stream per 64 MiB of zeros, then
// the rest archive), so a gigantic entry costs only a few compressions.
std::string make_zeros_tar_xz(const std::string& name, std::uint64_t zero_bytes, const std::vector<Entry>& rest) {
  constexpr std::uint64_t kChunk = 64ull << 20;
  // Whole chunks keep the data a multiple of 512, so the rest archive starts on a tar block
  // boundary with no padding.
  if (zero_bytes % kChunk != 0) throw std::runtime_error("zeros: whole 64 MiB only");
  // Compressed once and reused for every chunk.
  const std::string chunk = xz(std::string(kChunk, '\0'));
  std::string out = xz(tar_header(name, zero_bytes));
  out.reserve(out.size() + chunk.size() * (zero_bytes / kChunk) + 4096);
  for (std::uint64_t i = 0; i < zero_bytes / kChunk; ++i) out += chunk;
  return out + xz(make_archive("tar", rest));
}

std::string sha256_hex(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  // lstat counts a dangling symlink as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  // Follows symlinks; gives 0 when the path cannot be stat'ed.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

unsigned program_mode() {
  // umask can only be read by setting it, so the old mask is restored at once; mask 022 gives
  // 0755.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0777u & ~static_cast<unsigned>(mask);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

TempDir::TempDir() {
  std::string templ = std::string(g_get_tmp_dir()) + "/zd-tools-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Only the opening of the script: it logs -U calls and runs, saves its arguments, takes the -o
// template, --ffmpeg-location and last argument, and defines name_of to fill the template.
std::string fake_yt_dlp_head() {
  return R"SH(#!/bin/bash
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$1" = "-U" ]; then echo U >> "$here/updates.log"; exit 0; fi
echo run >> "$here/runs.log"
printf '%s\n' "$@" > "$here/args.txt"
out=""; ffdir=""; link=""; prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  [ "$prev" = "--ffmpeg-location" ] && ffdir="$a"
  prev="$a"; link="$a"
done
name_of() { local t="${out//%(title).90B/$1}"; echo "${t//%(ext)s/$2}"; }
)SH";
}

}  // namespace tool_fakes
