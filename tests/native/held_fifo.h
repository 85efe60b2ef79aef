#pragma once
// A FIFO that every process of a hostile tool holds open for writing: its
// reader sees the end once the last of them is gone, which proves that none
// runs any more without reading the process table at the right moment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "process_table.h"

struct HeldFifo {
  std::string path;
  int fd = -1;
  explicit HeldFifo(const std::string& dir) : path(dir + "/held") {
    if (::mkfifo(path.c_str(), 0600) == 0 && ::chmod(path.c_str(), 0666) == 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~HeldFifo() {
    if (fd >= 0) ::close(fd);
  }
  // Kills whatever else holds the FIFO until nothing does, after a failure.
  void sweep() const {
    for (int round = 0; round < 2000 && !released_within(0); ++round)
      for (const auto& name : ptable::numbered_entries("/proc")) {
        const std::string fds = "/proc/" + name + "/fd/";
        for (const auto& fd : ptable::numbered_entries(fds)) {
          char target[512] = {};
          if (std::atoi(name.c_str()) != ::getpid() && ::readlink((fds + fd).c_str(), target, sizeof target - 1) > 0 &&
              path == target)
            ::kill(std::atoi(name.c_str()), SIGKILL);
        }
      }
  }
  // Sweeps when it goes, so that a failed test can end: declared after a
  // job's future, it runs before the future waits for the job.
  struct Sweep {
    const HeldFifo& fifo;
    ~Sweep() {
      if (!fifo.released_within(0)) fifo.sweep();
    }
  };
  // Whether every writer has gone within `ms`.
  bool released_within(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (p.revents & POLLHUP) return true;
      char buf[64];
      (void)!::read(fd, buf, sizeof buf);
    }
  }
};
