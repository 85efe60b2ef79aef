#include "bridge/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace zembra_app::bridge {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

zplatform::Status write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zplatform::fail(errno_text("write"));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

zplatform::Status write_via_part_file(const std::string& dest, const std::function<zplatform::Status(int fd)>& fill,
                                      std::int64_t min_size) {
  // A name of our own, made exclusively: it can be no other save's file and
  // no file of the user's, and it is short whatever the destination's name.
  const std::size_t slash = dest.rfind('/');
  std::string part = (slash == std::string::npos ? std::string() : dest.substr(0, slash + 1)) + kPartFilePattern;
  zplatform::Fd fd(::mkostemps(part.data(), 5, O_CLOEXEC));
  if (!fd.valid()) return zplatform::fail(errno_text(dest));
  auto drop = [&](zplatform::Failure failure) -> zplatform::Status {
    fd.reset();
    ::unlink(part.c_str());
    return failure;
  };
  // mkostemps makes the file readable by its owner only; a saved file gets
  // the usual rights.
  if (::fchmod(fd.get(), 0644) != 0) return drop(zplatform::fail(errno_text("fchmod")));

  if (auto filled = fill(fd.get()); !filled) return drop(zplatform::fail(filled.error()));
  // On disk before the rename, so a crash cannot leave an empty destination
  // where a whole file stood.
  if (::fsync(fd.get()) != 0) return drop(zplatform::fail(errno_text("fsync")));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return drop(zplatform::fail(errno_text("fstat")));
  if (min_size >= 0 && info.st_size <= min_size) {
    return drop(zplatform::fail("zu klein: " + std::to_string(info.st_size) + " Bytes"));
  }
  if (::close(fd.release()) != 0) {
    ::unlink(part.c_str());
    return zplatform::fail(errno_text("close"));
  }
  // A part file that is gone (removed while we wrote) fails the rename: a
  // save that lost its file is never reported as done.
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    const auto failure = zplatform::fail(errno_text("rename"));
    ::unlink(part.c_str());
    return failure;
  }
  return {};
}

}  // namespace zembra_app::bridge
