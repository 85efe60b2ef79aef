#include "bridge/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/random_token.h"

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

zplatform::Result<std::string> create_exclusive(const std::string& folder, const std::string& prefix,
                                                const std::string& suffix, mode_t mode, zplatform::Fd& fd) {
  // A clash with an existing name is retried under a fresh one; a few
  // tries are plenty for 48 random bits.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto token = zplatform::random_token();
    if (!token) return zplatform::fail(token.error());
    const std::string path = folder + prefix + token->substr(0, 12) + suffix;
    fd = zplatform::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return path;
    if (errno != EEXIST) return zplatform::fail(errno_text(path));
  }
  return zplatform::fail(folder + prefix + suffix + ": kein freier Name");
}

zplatform::Status write_via_part_file(const std::string& dest, const std::function<zplatform::Status(int fd)>& fill,
                                      std::int64_t min_size) {
  // A name of our own, made exclusively: it can be no other save's file and
  // no file of the user's, and it is short whatever the destination's name.
  // The mode is the usual one for data; the kernel takes the user's umask
  // (or the folder's default ACL) off it.
  const std::size_t slash = dest.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
  zplatform::Fd fd;
  auto made = create_exclusive(folder, kPartFilePrefix, kPartFileSuffix, 0666, fd);
  if (!made) return zplatform::fail(dest + ": " + made.error());
  const std::string part = *made;
  auto drop = [&](zplatform::Failure failure) -> zplatform::Status {
    fd.reset();
    ::unlink(part.c_str());
    return failure;
  };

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
