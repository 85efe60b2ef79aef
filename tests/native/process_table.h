#pragma once
// What the system's process table says, for tests that prove that nothing a
// tool started runs on: a process counts as running while any of its threads
// has not exited (its main thread may have ended before the others).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ptable {

// The state letter of /proc/<path>/stat, 0 when it cannot be read.
inline char stat_state(const std::string& path) {
  std::ifstream in(path + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

inline std::vector<std::string> numbered_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Whether any thread of process `pid` has not exited.
inline bool running(int pid) {
  if (pid <= 1) return false;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  for (const auto& task : numbered_entries(base)) {
    const char s = stat_state(base + task);
    if (s != 0 && s != 'Z' && s != 'X') return true;
  }
  return false;
}

// The running processes whose argument list is exactly `args`.
inline std::vector<int> running_with_args(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string want;
  for (const auto& a : args) want += a + '\0';
  std::vector<int> found;
  for (const auto& name : numbered_entries("/proc")) {
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    std::stringstream cmd;
    cmd << in.rdbuf();
    const int pid = std::atoi(name.c_str());
    if (cmd.str() == want && running(pid)) found.push_back(pid);
  }
  return found;
}

// A sleep that no other test runs: its argument names the test process and
// `n`, so the table shows exactly which sleeps are this test's.
inline std::string unique_seconds(int n) {
  return std::to_string(300 + n) + "." + std::to_string(getpid());
}

// Ends whatever a failed test left running, so the test program can end.
inline void kill_each(const std::vector<int>& pids) {
  for (int pid : pids)
    if (pid > 1) ::kill(pid, SIGKILL);
}

}  // namespace ptable

namespace ptable {

// Every process below `root`, as the table shows them now.
inline std::vector<int> descendants(int root) {
  std::vector<std::pair<int, int>> parents;  // pid, parent
  for (const auto& name : numbered_entries("/proc")) {
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parents.emplace_back(std::atoi(name.c_str()), ppid);
  }
  std::vector<int> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, ppid] : parents)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

}  // namespace ptable

namespace ptable {

// The parent of `pid` as the table shows it; 0 when it is gone.
inline int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  char state = 0;
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// The lingering tool started as `tool file ...` and its child, as this
// system's table shows them, once the tool has written `file`; zeros when
// they do not appear within the bound.
inline std::pair<int, int> lingering(const std::string& tool, const std::string& file) {
  std::pair<int, int> pids{0, 0};
  for (int i = 0; i < 5000 && pids.first == 0; ++i) {
    std::ifstream written(file);
    const auto children = written ? running_with_args({tool, file, "child"}) : std::vector<int>{};
    if (children.size() == 1) pids = {parent_of(children[0]), children[0]};
    if (pids.first == 0) usleep(2000);
  }
  return pids;
}

}  // namespace ptable
