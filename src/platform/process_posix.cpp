#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fail_fast.h"

extern char** environ;

namespace zplatform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Owns the attribute and file-action objects of one posix_spawn call.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus decode_status(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.exited = true;
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  }
  return st;
}

Result<ExitStatus> reap(int pid) {
  int raw = 0;
  for (;;) {
    pid_t r = waitpid(pid, &raw, 0);
    if (r == pid) return decode_status(raw);
    if (r < 0 && errno == EINTR) continue;
    return fail("waitpid: " + errno_text(errno));
  }
}


// ---- contained children ----------------------------------------------------

// What a keeper tells its parent through the report pipe.
struct KeeperReport {
  // NoNamespace: the namespace was made but could not be set up; the keeper
  // ended without starting the program.
  enum Kind : int { Started, StartFailed, Exited, NoNamespace } kind;
  // The program's id as the keeper sees it once started, the errno of a
  // failed start, or the program's wait status.
  int value;
};

// The best way of holding a contained child that the system has not
// refused yet, and the way tests force (-1: none).
std::atomic<int> best_way{static_cast<int>(Containment::PidNamespace)};
std::atomic<int> forced_way{-1};

// Ends a contained child's whole tree (see below). Leaves the keeper
// unreaped.
void end_contained(int keeper, Containment way);

// Keepers not yet reaped, with how each holds its tree. Held for the whole
// life of the process (never destroyed), since the exit handler reads it.
struct Keepers {
  std::mutex lock;
  std::map<int, Containment> pids;
};
Keepers& keepers() {
  static Keepers* instance = new Keepers;
  return *instance;
}

// At exit, every contained child still running ends with its tree: no tool
// outlives the program.
void end_keepers_at_exit() {
  std::lock_guard<std::mutex> hold(keepers().lock);
  for (const auto& [pid, way] : keepers().pids) {
    end_contained(pid, way);
    // A namespace is gone once its first process can be waited for.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

void register_keeper(int pid, Containment way) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(end_keepers_at_exit); });
  std::lock_guard<std::mutex> hold(keepers().lock);
  keepers().pids[pid] = way;
}

// Called before the keeper is reaped, so while the exit handler holds the
// lock, every id it reads still names its keeper.
void unregister_keeper(int pid) {
  std::lock_guard<std::mutex> hold(keepers().lock);
  keepers().pids.erase(pid);
}

// The program's path: as given when it holds a "/", else the first
// executable of that name on this process's PATH.
Result<std::string> program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return fail(errno_text(ENOENT));
}

bool write_report(int fd, KeeperReport report) {
  for (;;) {
    ssize_t n = ::write(fd, &report, sizeof report);
    if (n == static_cast<ssize_t>(sizeof report)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Everything the keeper needs, prepared before the fork.
struct KeeperPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int null_fd;
  int out_fd;  // the write ends of the pipes, or the null device
  int err_fd;
  int report_fd;
  Containment way;
  pid_t parent;  // this program
  // In a user namespace: this user and group mapped to themselves, as
  // "/proc/self/uid_map" and "gid_map" take them.
  char uid_map[32];
  char gid_map[32];
};

bool write_proc_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  return ok;
}

// In the fallback, the program and all it starts run under a filter that
// refuses any signal to the keeper (by its id, its group or "every
// process"), so that nothing below can free the tree by ending it. Signals
// through a process descriptor are refused as unsupported, and so are the
// calls of other architectures' system call tables, which the filter could
// not read. Only async-signal-safe work: it runs between fork and exec.
void guard_keeper(pid_t keeper) {
  const __u32 me = static_cast<__u32>(keeper);
  const __u32 group = static_cast<__u32>(-keeper);
  const __u32 everyone = static_cast<__u32>(-1);
  const __u32 deny = SECCOMP_RET_ERRNO | EPERM;
  const __u32 unsupported = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr __u32 kArch = offsetof(seccomp_data, arch);
  constexpr __u32 kNr = offsetof(seccomp_data, nr);
  // The low half of each argument (this is a little-endian machine).
  constexpr __u32 kArg0 = offsetof(seccomp_data, args);
  constexpr __u32 kArg1 = offsetof(seccomp_data, args) + sizeof(__u64);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, unsupported),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),  // the x32 table
      BPF_STMT(BPF_RET | BPF_K, unsupported),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, unsupported),
      // kill, tkill, rt_sigqueueinfo: the target is the first argument.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tkill, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigqueueinfo, 2, 0),
      // tgkill, rt_tgsigqueueinfo: the first or the second.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_tgsigqueueinfo, 4, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, me, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, group, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, everyone, 5, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, me, 3, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, me, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, deny),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Best effort: without the filter the fallback still holds everything a
  // tool does not aim at its keeper.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) (void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

// ---- the process table, read without allocating ----------------------------
// Usable between fork and exec and in a signal handler. The table is read in
// the order of the process ids through a small buffer, so that a process
// started a moment ago (it gets a higher id) is still met later in the same
// pass: a chain that forks its successor and leaves is chased down in one.

// The state letter and parent of `pid` (as its decimal name); false once it
// is gone.
bool read_stat_raw(const char* pid, char& state, int& ppid) {
  char path[48] = "/proc/";
  std::size_t len = 6;
  for (const char* c = pid; *c && len < 32; ++c) path[len++] = *c;
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "pid (comm) state ppid ...": comm may hold spaces and brackets.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return false;
  state = p[2];
  int value = 0;
  for (p += 4; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  ppid = value;
  return true;
}

int pid_of_name(const char* name) {
  int value = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return 0;
    value = value * 10 + (*name - '0');
  }
  return value;
}

// Calls `visit(pid, name)` for every process, in the order of their ids.
template <typename Visit>
void each_process(Visit&& visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->d_reclen;
      const int pid = pid_of_name(d->d_name);
      if (pid > 0) visit(pid, d->d_name);
    }
  }
  ::close(dir);
}

// ---- the fallback keeper ending its own tree ---------------------------------

// What the keeper's signal handler works with: set before the handler is.
volatile pid_t keeper_program = -1;
volatile int keeper_report_fd = -1;

// Kills every process below the keeper once: each whose parent is the
// keeper or one already killed in this pass.
void kill_below_keeper(pid_t keeper) {
  static int killed[4096];
  int count = 0;
  each_process([&](int pid, const char* name) {
    char state = 0;
    int ppid = 0;
    if (!read_stat_raw(name, state, ppid)) return;
    bool below = ppid == keeper;
    for (int i = 0; i < count && !below; ++i) below = killed[i] == ppid;
    if (!below) return;
    ::kill(pid, SIGKILL);
    if (count < 4096) killed[count++] = pid;
  });
}

// Ends everything below the keeper, then the keeper. As the tree's child
// subreaper it adopts every orphan below it, so once it has no child left
// nothing of the tree runs.
[[noreturn]] void keeper_end_tree() {
  const pid_t keeper = ::getpid();
  for (;;) {
    kill_below_keeper(keeper);
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &raw, WNOHANG)) > 0)
      if (r == keeper_program) write_report(keeper_report_fd, {KeeperReport::Exited, raw});
    if (r < 0 && errno == ECHILD) ::_exit(0);
  }
}

// SIGUSR1: the program asks the keeper to end its tree, or the program has
// died (the keeper's parent-death signal). Either way the tree ends, and
// the keeper with it.
void on_keeper_end(int) { keeper_end_tree(); }

// In a child just forked from this threaded process: every signal back to
// its default action and none blocked, whatever the program had set.
// Async-signal-safe.
void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The keeper: a copy of this threaded process, so only async-signal-safe
// calls from here on. It holds every orphan below it (as the first process
// of its namespace, or as a child subreaper), starts the program, reports
// how the start went and, later, how the program ended, and reaps
// everything until nothing is left below it. As the first process of a
// namespace it has no handler for any signal, so that no process inside can
// signal it at all.
[[noreturn]] void keeper_main(const KeeperPlan& plan) {
  default_signals();
  ::setpgid(0, 0);
  // The tree ends with the program, also when the program is killed: a
  // namespace's first process simply dies with it; the fallback keeper
  // ends its tree first. Keepers are forked on a thread that lives as long
  // as the program, since the signal follows the thread that forked.
  if (plan.way == Containment::Keeper) {
    keeper_report_fd = plan.report_fd;
    struct sigaction end {};
    end.sa_handler = on_keeper_end;
    sigfillset(&end.sa_mask);
    ::sigaction(SIGUSR1, &end, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
    if (::getppid() != plan.parent) ::_exit(127);
  } else {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  }
  if (plan.way == Containment::UserAndPidNamespace) {
    // Inside the new user namespace this user is still itself, so the tools
    // make files as the user does.
    if (!write_proc_file("/proc/self/setgroups", "deny") || !write_proc_file("/proc/self/uid_map", plan.uid_map) ||
        !write_proc_file("/proc/self/gid_map", plan.gid_map)) {
      write_report(plan.report_fd, {KeeperReport::NoNamespace, errno});
      ::_exit(127);
    }
  }
  const pid_t keeper = ::getpid();
  if (plan.way == Containment::Keeper) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      write_report(plan.report_fd, {KeeperReport::StartFailed, errno});
      ::_exit(127);
    }
    // Nothing of the same user may trace it either.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    write_report(plan.report_fd, {KeeperReport::StartFailed, errno});
    ::_exit(127);
  }
  const pid_t program = ::_Fork();
  if (program == 0) {
    // A group of its own: a signal to its group does not reach the keeper.
    ::setpgid(0, 0);
    if (plan.way == Containment::Keeper) guard_keeper(keeper);
    ::dup2(plan.null_fd, 0);
    ::dup2(plan.out_fd, 1);
    ::dup2(plan.err_fd, 2);
    // Nothing beyond the standard three survives the exec; the exec pipe
    // closes with it and so tells the keeper the exec worked.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.program, plan.argv, plan.envp);
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  keeper_program = program;
  ::close(exec_pipe[1]);
  if (program < 0) {
    write_report(plan.report_fd, {KeeperReport::StartFailed, fork_errno});
    ::_exit(127);
  }
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  const bool started = got != static_cast<ssize_t>(sizeof exec_errno);
  write_report(plan.report_fd, started ? KeeperReport{KeeperReport::Started, program}
                                       : KeeperReport{KeeperReport::StartFailed, exec_errno});
  // The keeper holds nothing but its report pipe and the null device: the
  // program's pipes, and ours, reach their end without it.
  ::dup2(plan.null_fd, 0);
  ::dup2(plan.null_fd, 1);
  ::dup2(plan.null_fd, 2);
  if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(-1, &raw, 0);
    if (r == program) write_report(plan.report_fd, {KeeperReport::Exited, raw});
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ::_exit(0);  // nothing left below the keeper
  }
}


// ---- the program's side of the fallback --------------------------------------
// Where no namespace is allowed, the program itself is a child subreaper: a
// keeper that a tool manages to kill hands its tree to the program, not to
// the system. The program then also adopts the orphans of its other
// children (a browser that an opener started, helpers of the web view):
// those it reaps once they have exited and never ends. What came from a tool
// is known by the seccomp filter that every tool process carries and cannot
// shed.

// Whether `pid` runs under the filter that the fallback gives every tool.
bool tool_marked(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool no_new_privs = false, filtered = false;
  while (std::getline(in, line)) {
    if (line.rfind("NoNewPrivs:", 0) == 0) no_new_privs = std::atoi(line.c_str() + 11) == 1;
    if (line.rfind("Seccomp_filters:", 0) == 0) filtered = std::atoi(line.c_str() + 16) >= 1;
  }
  return no_new_privs && filtered;
}

// Children that a handle of this process waits for: never reaped elsewhere.
struct OwnChildren {
  std::mutex lock;
  std::set<int> pids;
};
OwnChildren& own_children() {
  static OwnChildren* instance = new OwnChildren;
  return *instance;
}
void own_child(int pid) {
  std::lock_guard<std::mutex> hold(own_children().lock);
  own_children().pids.insert(pid);
}
void disown_child(int pid) {
  std::lock_guard<std::mutex> hold(own_children().lock);
  own_children().pids.erase(pid);
}
bool owned(int pid) {
  std::lock_guard<std::mutex> hold(own_children().lock);
  return own_children().pids.count(pid) != 0;
}

void reap_now(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

// Ends every tool process that the program has adopted, with all it
// started, and reaps them: kill and reap round after round until a round
// finds none running, or until `deadline`.
void end_adopted(std::chrono::steady_clock::time_point deadline) {
  const int me = ::getpid();
  for (;;) {
    // A reaped process hands its own exited children to the program: one
    // more round reaps them.
    bool running = false, reaped = false;
    std::set<int> members;
    each_process([&](int pid, const char* name) {
      char state = 0;
      int ppid = 0;
      if (!read_stat_raw(name, state, ppid)) return;
      if (ppid == me) {
        if (owned(pid) || !tool_marked(pid)) return;
      } else if (members.count(ppid) == 0) {
        return;
      }
      members.insert(pid);
      if (state == 'Z' || state == 'X') {
        if (ppid == me) reap_now(pid);
        reaped = reaped || ppid == me;
        return;
      }
      ::kill(pid, SIGKILL);
      running = true;
    });
    if ((!running && !reaped) || std::chrono::steady_clock::now() > deadline) return;
  }
}

// Reaps the program's adopted children that have exited: a tool's at once,
// any other once it has been seen exited before (an owner such as GLib's
// child watch reaps its own children at once, so one that stays a zombie
// has no owner).
void reap_strays(std::set<int>& seen_exited) {
  const int me = ::getpid();
  std::set<int> exited;
  each_process([&](int pid, const char* name) {
    char state = 0;
    int ppid = 0;
    if (!read_stat_raw(name, state, ppid) || ppid != me || state != 'Z' || owned(pid)) return;
    if (tool_marked(pid) || seen_exited.count(pid) != 0) reap_now(pid);
    else exited.insert(pid);
  });
  seen_exited = std::move(exited);
}

void become_subreaper() {
  // Once per process: a copy made by fork (a test's death test) is not a
  // subreaper and has no reaper thread of its own.
  static std::mutex lock;
  static pid_t done_in = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (done_in == ::getpid()) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;
  done_in = ::getpid();
  std::thread([] {
    std::set<int> seen_exited;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      reap_strays(seen_exited);
    }
  }).detach();
}

// Whether `pid` has exited within `ms` (it need not be this process's child).
bool exits_within(int pid, int ms) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A namespace's keeper: the kernel ends every process in it with its first.
// Bubblewrap's: killing it makes its namespace's first process die with it.
// The fallback keeper is told to end its tree itself, which it can do
// exactly, since every orphan below it becomes its child; a keeper that a
// tool has stopped or killed is ended, and the program, which then holds
// its tree, ends whatever of it is left.
void end_contained(int keeper, Containment way) {
  if (way != Containment::Keeper) {
    ::kill(keeper, SIGKILL);
    return;
  }
  ::kill(keeper, SIGCONT);
  ::kill(keeper, SIGUSR1);
  // A tool may stop its keeper again while it is being ended (the kernel's
  // async-I/O signal fires once more as the tool's pipes close): the keeper
  // is woken until it is done.
  bool exited = false;
  for (int i = 0; i < 20 && !exited; ++i) {
    exited = exits_within(keeper, 50);
    if (!exited) ::kill(keeper, SIGCONT);
  }
  if (!exited) {
    ::kill(keeper, SIGKILL);
    (void)exits_within(keeper, 1000);
  }
  end_adopted(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

// ---- forks that outlive their thread -----------------------------------------
// Contained children are forked on one thread that lives as long as the
// program: the parent-death signal that ends them with the program follows
// the thread that forked them, and a job's thread may end first.
struct ForkResult {
  pid_t pid;
  int err;
};
ForkResult fork_on_lasting_thread(const std::function<pid_t()>& fork_fn) {
  struct Request {
    const std::function<pid_t()>* fn;
    ForkResult result{-1, 0};
    bool done = false;
  };
  struct Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Request*> waiting;
  };
  // Never destroyed: the thread waits on it until the program ends. A copy
  // of this process made by fork has no such thread and starts its own.
  static std::mutex start_lock;
  static pid_t started_in = 0;
  static Queue* queue = nullptr;
  {
    std::lock_guard<std::mutex> hold(start_lock);
    if (started_in != ::getpid()) {
      started_in = ::getpid();
      queue = new Queue;
      std::thread([q = queue] {
        for (;;) {
          Request* r = nullptr;
          {
            std::unique_lock<std::mutex> hold(q->lock);
            q->changed.wait(hold, [q] { return !q->waiting.empty(); });
            r = q->waiting.front();
            q->waiting.pop_front();
          }
          const pid_t pid = (*r->fn)();
          const int err = errno;
          {
            std::lock_guard<std::mutex> hold(q->lock);
            r->result = {pid, err};
            r->done = true;
          }
          q->changed.notify_all();
        }
      }).detach();
    }
  }
  Request request{&fork_fn};
  std::unique_lock<std::mutex> hold(queue->lock);
  queue->waiting.push_back(&request);
  queue->changed.notify_all();
  queue->changed.wait(hold, [&] { return request.done; });
  return request.result;
}

Result<KeeperReport> read_report(int fd) {
  KeeperReport report{};
  for (;;) {
    ssize_t n = ::read(fd, &report, sizeof report);
    if (n == static_cast<ssize_t>(sizeof report)) return report;
    if (n < 0 && errno == EINTR) continue;
    return fail("the program's keeper ended without a report");
  }
}

struct ProcEntry {
  int ppid = 0;
  int pgrp = 0;
  bool live = false;  // some thread has not exited
};

// The state letter, parent and group of a "/proc/.../stat" line.
bool parse_stat(const std::string& path, char& state, int& ppid, int& pgrp) {
  std::ifstream in(path);
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and brackets.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  return std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3;
}

bool exited_state(char state) { return state == 'Z' || state == 'X'; }

// Whether a thread of `pid` other than its main one still runs: a process
// whose main thread has ended shows as a zombie while the others run on.
bool some_thread_runs(const std::string& pid) {
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  bool runs = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (parse_stat(tasks + "/" + e->d_name + "/stat", state, ppid, pgrp) && !exited_state(state)) {
      runs = true;
      break;
    }
  }
  closedir(dir);
  return runs;
}

// One process as "/proc/<pid>/stat" shows it; nothing once it is gone.
std::optional<ProcEntry> read_proc_entry(const std::string& pid) {
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (!parse_stat("/proc/" + pid + "/stat", state, ppid, pgrp)) return std::nullopt;
  return ProcEntry{ppid, pgrp, !exited_state(state) || some_thread_runs(pid)};
}

// Every process of the system: parent, group and whether it still runs.
std::map<int, ProcEntry> process_table() {
  std::map<int, ProcEntry> table;
  DIR* dir = opendir("/proc");
  if (!dir) return table;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (auto entry = read_proc_entry(e->d_name)) table[std::atoi(e->d_name)] = *entry;
  }
  closedir(dir);
  return table;
}

// The live processes below `root` or in its group, `root` left out.
std::set<int> tree_members(int root, const std::map<int, ProcEntry>& table) {
  std::map<int, std::vector<int>> children;
  for (const auto& [pid, entry] : table) children[entry.ppid].push_back(pid);
  std::set<int> below;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p])
      if (below.insert(c).second) todo.push_back(c);
  }
  for (const auto& [pid, entry] : table)
    if (entry.pgrp == root) below.insert(pid);
  below.erase(root);
  std::set<int> live;
  for (int p : below)
    if (table.at(p).live) live.insert(p);
  return live;
}

// SIGKILL to `pid`, but only while it is still the process found in the
// tree: the pidfd pins it, and its parent or group is checked after.
void kill_member(int pid, int root, const std::set<int>& members) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  const auto entry = read_proc_entry(std::to_string(pid));
  if (entry && (entry->ppid == root || entry->pgrp == root || members.count(entry->ppid) != 0))
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) fail_fast("eventfd", errno_text(errno));
}

void StopSignal::raise() {
  raised_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

Containment containment() {
  const int forced = forced_way.load();
  return static_cast<Containment>(forced >= 0 ? forced : best_way.load());
}

void force_containment(std::optional<Containment> way) { forced_way.store(way ? static_cast<int>(*way) : -1); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.args.empty() || options.args[0].empty()) return fail("no program given");
  if (options.contain) {
    for (;;) {
      const int forced = forced_way.load();
      const auto way = static_cast<Containment>(forced >= 0 ? forced : best_way.load());
      bool refused = false;
      auto child = spawn_contained(options, way, refused);
      if (!refused) return child;
      if (forced >= 0) return fail("containment refused: " + child.error());
      // The next way down; the fallback is never refused.
      int expected = static_cast<int>(way);
      best_way.compare_exchange_strong(expected, static_cast<int>(way) + 1);
    }
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.stdout_to == Output::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (options.stderr_to == Output::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the target, so only 0, 1 and 2 survive the
  // exec; the pipes' other ends are close-on-exec and vanish.
  if (options.stdout_to == Output::Pipe)
    posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 1);
  else
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.stderr_to == Output::Pipe)
    posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), 2);
  else
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  // Libraries of this process (libcurl's sockets, zlib's files) open
  // descriptors without close-on-exec, on other threads and at any time; a
  // tool that runs for minutes must not hold them, so everything above 2
  // is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  SpawnAttr sa;
  // A group of its own (id = the child's pid), an empty signal mask and the
  // default actions for signals this process may ignore or block (GLib and
  // libcurl ignore SIGPIPE; an ignored disposition would survive the exec).
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  std::vector<char*> argv = c_strings(options.args);
  std::vector<char*> envp;
  if (options.env) envp = c_strings(*options.env);
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  const bool search = options.args[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), env)
                  : posix_spawn(&pid, argv[0], &fa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) return fail(errno_text(rc));
  own_child(pid);

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  // The write ends close here, so the reader sees end-of-file once the
  // child and everything it started have closed theirs.
  return child;
}

Result<ChildProcess> ChildProcess::spawn_contained(const SpawnOptions& options, Containment way, bool& refused) {
  if (way == Containment::Bubblewrap) return spawn_bubblewrap(options, refused);
  auto program = program_path(options.args[0]);
  if (!program) return fail(program.error());
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return fail("/dev/null: " + errno_text(errno));
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  if (options.stdout_to == Output::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (options.stderr_to == Output::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  std::vector<char*> argv = c_strings(options.args);
  std::vector<char*> envp;
  if (options.env) envp = c_strings(*options.env);
  KeeperPlan plan{program->c_str(),
                  argv.data(),
                  options.env ? envp.data() : environ,
                  null_fd.get(),
                  out_write.valid() ? out_write.get() : null_fd.get(),
                  err_write.valid() ? err_write.get() : null_fd.get(),
                  report_write.get(),
                  way,
                  ::getpid(),
                  {},
                  {}};
  std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1", ::getuid(), ::getuid());
  std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1", ::getgid(), ::getgid());
  if (way == Containment::Keeper) become_subreaper();
  const ForkResult forked = fork_on_lasting_thread([&plan, way]() -> pid_t {
    pid_t keeper = -1;
    if (way == Containment::Keeper) {
      keeper = ::_Fork();
    } else {
      // Like fork (the child goes on with a copy of this stack), with the
      // child the first process of a new PID namespace. The raw call skips
      // the library's fork handlers, as _Fork does; the keeper only makes
      // async-signal-safe calls.
      unsigned long flags = CLONE_NEWPID | SIGCHLD;
      if (way == Containment::UserAndPidNamespace) flags |= CLONE_NEWUSER;
      keeper = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, 0));
    }
    if (keeper == 0) keeper_main(plan);
    return keeper;
  });
  const pid_t keeper = forked.pid;
  if (keeper < 0) {
    const int err = forked.err;
    refused = way != Containment::Keeper && (err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS);
    return fail("fork: " + errno_text(err));
  }
  own_child(keeper);
  register_keeper(keeper, way);
  // Our copies of the write ends close here, so the readers see the end
  // once the program's tree has closed its copies.
  out_write.reset();
  err_write.reset();
  report_write.reset();

  ChildProcess child;
  child.pid_ = keeper;
  child.reaped_ = false;
  child.contained_ = true;
  child.way_ = way;
  child.reports_ = std::move(report_read);
  auto first = read_report(child.reports_.get());
  if (!first || first->kind != KeeperReport::Started) {
    const std::string why = first ? errno_text(first->value) : first.error();
    refused = first && first->kind == KeeperReport::NoNamespace;
    child.kill_and_reap();
    return fail(why);
  }
  // In the fallback the program's id is this system's, and a process
  // descriptor tells when it has exited, should its keeper not.
  if (way == Containment::Keeper) child.program_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, first->value, 0)));
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  return child;
}

namespace {

// Whether bubblewrap can make its namespace here: 0 not yet known, 1 yes,
// 2 no. Asked once, with a program that does nothing.
std::atomic<int> bubblewrap_works{0};

// The first process of bubblewrap's namespace, as its "--info-fd" reports
// it; -1 when bubblewrap ended before making it.
int read_bubblewrap_info(int fd) {
  std::string info;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    info.append(buf, static_cast<std::size_t>(n));
    if (info.find('}') != std::string::npos) break;
  }
  const auto key = info.find("\"child-pid\"");
  if (key == std::string::npos) return -1;
  const auto colon = info.find(':', key);
  return colon == std::string::npos ? -1 : std::atoi(info.c_str() + colon + 1);
}

}  // namespace

// Bubblewrap (Debian's "bwrap", which is not set-user-id) makes the PID
// namespace where the program may not make one of its own but bubblewrap
// may (a system that lets only programs with a security profile make
// namespaces). The tool sees the same files and folders as the program (the
// root file system bound whole, its devices and /dev/shm included), a
// /proc of its own namespace, the same network, and stays the same user.
// When the tool exits, bubblewrap exits with its status and its namespace
// ends; bubblewrap dies with the thread that forked it, and its namespace
// with bubblewrap.
Result<ChildProcess> ChildProcess::spawn_bubblewrap(const SpawnOptions& options, bool& refused) {
  auto bwrap = program_path("bwrap");
  if (!bwrap) {
    refused = true;
    return fail("bubblewrap: " + bwrap.error());
  }
  if (bubblewrap_works.load() == 0) {
    auto probe_program = program_path("true");
    bool probe_refused = false;
    bubblewrap_works.store(1);
    auto probe = probe_program ? spawn_bubblewrap(SpawnOptions{{*probe_program}, std::vector<std::string>{},
                                                               Output::Null, Output::Null, true},
                                                  probe_refused)
                               : Result<ChildProcess>(fail(probe_program.error()));
    auto status = probe ? probe->wait() : Result<ExitStatus>(fail(probe.error()));
    bubblewrap_works.store(status && status->success() ? 1 : 2);
  }
  if (bubblewrap_works.load() == 2) {
    refused = true;
    return fail("bubblewrap cannot make a namespace here");
  }
  auto program = program_path(options.args[0]);
  if (!program) return fail(program.error());
  if (::access(program->c_str(), X_OK) != 0) return fail(errno_text(errno));

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return fail("/dev/null: " + errno_text(errno));
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, info_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  if (options.stdout_to == Output::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (options.stderr_to == Output::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (pipe2(info_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd info_read(info_pipe[0]), info_write(info_pipe[1]);
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  Fd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);

  std::vector<std::string> args = {*bwrap,   "--unshare-pid", "--die-with-parent", "--dev-bind", "/",  "/",
                                   "--proc", "/proc",         "--info-fd",         "3",          "--", *program};
  args.insert(args.end(), options.args.begin() + 1, options.args.end());
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp;
  if (options.env) envp = c_strings(*options.env);
  char* const* env = options.env ? envp.data() : environ;
  const int in_fd = null_fd.get();
  const int out_fd = out_write.valid() ? out_write.get() : null_fd.get();
  const int err_fd = err_write.valid() ? err_write.get() : null_fd.get();
  const int info_fd = info_write.get();
  const int exec_fd = exec_write.get();
  const pid_t parent = ::getpid();
  const ForkResult forked = fork_on_lasting_thread([&]() -> pid_t {
    const pid_t pid = ::_Fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls until the exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(127);
    default_signals();
    // dup2 leaves the copies open across the exec; everything else closes.
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::dup2(info_fd, 3);
    ::fcntl(3, F_SETFD, 0);
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), env);
    const int err = errno;
    (void)!::write(exec_fd, &err, sizeof err);
    ::_exit(127);
  });
  if (forked.pid < 0) return fail("fork: " + errno_text(forked.err));
  own_child(forked.pid);
  out_write.reset();
  err_write.reset();
  info_write.reset();
  exec_write.reset();

  ChildProcess child;
  child.pid_ = forked.pid;
  child.reaped_ = false;
  child.contained_ = true;
  child.way_ = Containment::Bubblewrap;
  register_keeper(forked.pid, Containment::Bubblewrap);
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    refused = true;
    child.kill_and_reap();
    return fail("bubblewrap: " + errno_text(exec_errno));
  }
  const int first = read_bubblewrap_info(info_read.get());
  if (first <= 0) {
    // Bubblewrap ended before making its namespace.
    refused = true;
    child.kill_and_reap();
    return fail("bubblewrap cannot make a namespace here");
  }
  child.ns_first_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      contained_(other.contained_),
      way_(other.way_),
      reports_(std::move(other.reports_)),
      program_status_(other.program_status_),
      program_(std::move(other.program_)),
      ns_first_(std::move(other.ns_first_)) {
  other.pid_ = -1;
  other.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    contained_ = other.contained_;
    way_ = other.way_;
    reports_ = std::move(other.reports_);
    program_status_ = other.program_status_;
    program_ = std::move(other.program_);
    ns_first_ = std::move(other.ns_first_);
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::end_tree() {
  if (pid_ <= 0 || reaped_ || !contained_) return;
  end_contained(pid_, way_);
  // Bubblewrap's namespace ends with its first process, which dies with
  // bubblewrap only once it has set itself up to: it is ended directly, and
  // the namespace is gone once it has exited.
  if (ns_first_.valid()) {
    (void)::syscall(SYS_pidfd_send_signal, ns_first_.get(), SIGKILL, nullptr, 0);
    pollfd p{ns_first_.get(), POLLIN, 0};
    while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ > 0 && !reaped_) {
    if (contained_) {
      end_tree();
      unregister_keeper(pid_);
    }
    ::kill(-pid_, SIGKILL);
    (void)reap(pid_);
    disown_child(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

namespace {

// Waits until `fd` (or `also_fd`, when given) is readable or `stop_fd` (when
// given) is; true for `fd` or `also_fd`.
Result<bool> readable_before_stop(int fd, int stop_fd, int also_fd = -1) {
  for (;;) {
    pollfd waits[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {also_fd, POLLIN, 0}};
    const int ready = ::poll(waits, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("poll: " + errno_text(errno));
    if (stop_fd >= 0 && waits[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

Result<ChildProcess::Waited> ChildProcess::wait_exited(int stop_fd) {
  if (pid_ <= 0 || reaped_) return Waited::Exited;
  // Bubblewrap exits when the program does, with its status.
  if (contained_ && way_ != Containment::Bubblewrap) {
    if (program_status_) return Waited::Exited;
    auto readable = readable_before_stop(reports_.get(), stop_fd, program_.get());
    if (!readable) return fail(readable.error());
    if (!*readable) return Waited::Stopped;
    // The program has exited, but a keeper that its tool has stopped cannot
    // say so: after a moment the run counts as failed, and its tree is
    // ended all the same.
    pollfd report_ready{reports_.get(), POLLIN, 0};
    while (::poll(&report_ready, 1, 200) < 0 && errno == EINTR) {
    }
    if (report_ready.revents == 0) return fail("the program's keeper does not report");
    auto report = read_report(reports_.get());
    if (!report) return fail(report.error());
    if (report->kind != KeeperReport::Exited) return fail("unexpected report from the program's keeper");
    program_status_ = report->value;
    return Waited::Exited;
  }
  if (stop_fd >= 0) {
    // A process descriptor becomes readable when the child exits.
    Fd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!child_fd.valid()) return fail("pidfd_open: " + errno_text(errno));
    auto readable = readable_before_stop(child_fd.get(), stop_fd);
    if (!readable) return fail(readable.error());
    if (!*readable) return Waited::Stopped;
  }
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return Waited::Exited;
    if (errno == EINTR) continue;
    return fail("waitid: " + errno_text(errno));
  }
}

Result<ExitStatus> ChildProcess::wait(int stop_fd) {
  if (pid_ <= 0 || reaped_) return fail("no child to wait for");
  const auto waited = wait_exited(stop_fd);
  const bool stopped = waited && *waited == Waited::Stopped;
  if (contained_) {
    // What the program left running ends with it (on a stop, the program
    // too); the keeper then has nothing left below it and ends.
    end_tree();
    unregister_keeper(pid_);
    auto keeper = reap(pid_);
    disown_child(pid_);
    reaped_ = true;
    if (!waited) return fail(waited.error());
    if (!keeper) return fail(keeper.error());
    if (stopped) return fail("stopped");
    if (way_ == Containment::Bubblewrap) return keeper;
    if (!program_status_) return fail("the program's keeper ended first");
    return decode_status(*program_status_);
  }
  if (stopped) ::kill(-pid_, SIGKILL);
  auto st = reap(pid_);
  disown_child(pid_);
  reaped_ = true;
  if (stopped) return fail("stopped");
  return st;
}

Result<ExitStatus> ChildProcess::terminate() {
  if (pid_ <= 0 || reaped_) return fail("no child to end");
  if (contained_) {
    end_tree();
    return wait();
  }
  ::kill(-pid_, SIGTERM);
  return wait();
}

bool read_through(int fd, int stop_fd, int drain_fd, const std::function<void(const char*, std::size_t)>& take) {
  char buf[8192];
  bool draining = false;
  for (;;) {
    pollfd waits[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
    const int ready = ::poll(waits, 3, draining ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waits[1].revents != 0) return false;
    if (waits[2].revents != 0) draining = true;
    if (waits[0].revents == 0) {
      if (draining) return true;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    take(buf, static_cast<std::size_t>(n));
  }
}

Result<CapturedRun> run_capture(const SpawnOptions& options, int stop_fd) {
  SpawnOptions opts = options;
  opts.stdout_to = Output::Pipe;
  opts.stderr_to = Output::Null;
  auto child = ChildProcess::spawn(opts);
  if (!child) return fail(child.error());
  CapturedRun run;
  // The output is read beside the wait: once the program has exited, what
  // it left running is ended (a child holding the pipe would hold the call),
  // and what is left in the pipe is read.
  StopSignal drained;
  std::thread reader([&run, out = child->take_stdout(), stop_fd, drain_fd = drained.fd()] {
    (void)read_through(out.get(), stop_fd, drain_fd,
                       [&run](const char* data, std::size_t n) { run.out.append(data, n); });
  });
  (void)child->wait_exited(stop_fd);
  auto st = child->wait(stop_fd);
  drained.raise();
  reader.join();
  if (!st) return fail(st.error());
  run.status = *st;
  return run;
}

bool process_group_alive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // kill() also reaches zombies; only members that still run count. Without
  // a readable process table the group counts as alive.
  const auto table = process_table();
  if (table.empty()) return true;
  for (const auto& [pid, entry] : table)
    if (entry.pgrp == pgid && entry.live) return true;
  return false;
}

Status signal_process_group(int pgid) {
  if (pgid <= 1) return fail("no process group");
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) return fail("kill: " + errno_text(errno));
  return {};
}

Status wait_process_group_gone(int pgid) {
  if (pgid <= 1) return fail("no process group");
  // SIGKILL is delivered asynchronously; the members are gone a moment
  // later. The wait is bounded so a stuck member cannot hang the caller.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process_group_alive(pgid)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("process group still alive");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

Status end_process_tree(int root) {
  if (root <= 1) return fail("no process tree");
  // Held still, the root can neither start more nor go before its tree.
  ::kill(root, SIGSTOP);
  // Killed processes may have started others a moment before; each round
  // ends what the last one left, until a round finds nothing alive. The
  // bound keeps a cancel within its time whatever the tree does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool tree_gone = false;
  while (std::chrono::steady_clock::now() <= deadline) {
    const auto members = tree_members(root, process_table());
    if (members.empty()) {
      tree_gone = true;
      break;
    }
    for (int pid : members) kill_member(pid, root, members);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The root ends in every case: it is never left held still.
  if (::kill(root, SIGKILL) != 0 && errno != ESRCH) return fail("kill: " + errno_text(errno));
  for (;;) {
    const auto entry = read_proc_entry(std::to_string(root));
    if (!entry || !entry->live) break;
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(1)) return fail("process still alive");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!tree_gone) return fail("process tree still alive");
  return {};
}

Status kill_process_group(int pgid) {
  if (auto sent = signal_process_group(pgid); !sent) return sent;
  return wait_process_group_gone(pgid);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zplatform
