#include "bridge/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "bridge/bridge_rules.h"
#include "platform/process.h"

namespace zembra_app::bridge {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Part files in use by this process. Two destinations that differ only in
// their extension share a part file, so the second transfer waits for the
// first instead of writing into the same file.
struct PartClaims {
  std::mutex lock;
  std::condition_variable released;
  std::set<std::string> busy;
};

PartClaims& claims() {
  static PartClaims instance;
  return instance;
}

class PartClaim {
 public:
  explicit PartClaim(std::string path) : path_(std::move(path)) {
    std::unique_lock<std::mutex> guard(claims().lock);
    claims().released.wait(guard, [&] { return claims().busy.count(path_) == 0; });
    claims().busy.insert(path_);
  }
  ~PartClaim() {
    {
      std::lock_guard<std::mutex> guard(claims().lock);
      claims().busy.erase(path_);
    }
    claims().released.notify_all();
  }
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;

 private:
  std::string path_;
};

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
  const std::string part = part_file_of(dest);
  PartClaim claim(part);

  zplatform::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const auto failure = zplatform::fail(errno_text(part));
    ::unlink(part.c_str());
    return failure;
  }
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
  if (::rename(part.c_str(), dest.c_str()) != 0) return zplatform::fail(errno_text("rename"));
  return {};
}

}  // namespace zembra_app::bridge
