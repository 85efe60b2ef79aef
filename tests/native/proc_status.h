#pragma once
// Memory figures of this process from /proc/self/status, for the tests and
// benchmarks that bound or print them.

#include <fstream>
#include <string>

// The value in KiB of a line such as "VmHWM:" or "VmRSS:"; -1 when absent.
inline long proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}
