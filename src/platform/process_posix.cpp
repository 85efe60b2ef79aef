#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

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

}  // namespace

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

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  // The write ends close here, so the reader sees end-of-file once the
  // child and everything it started have closed theirs.
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), out_(std::move(other.out_)), err_(std::move(other.err_)) {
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
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    (void)reap(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

Status ChildProcess::wait_exited() {
  if (pid_ <= 0 || reaped_) return {};
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    return fail("waitid: " + errno_text(errno));
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return fail("no child to wait for");
  auto st = reap(pid_);
  reaped_ = true;
  return st;
}

Result<ExitStatus> ChildProcess::terminate() {
  if (pid_ <= 0 || reaped_) return fail("no child to end");
  ::kill(-pid_, SIGTERM);
  return wait();
}

Result<CapturedRun> run_capture(const SpawnOptions& options) {
  SpawnOptions opts = options;
  opts.stdout_to = Output::Pipe;
  opts.stderr_to = Output::Null;
  auto child = ChildProcess::spawn(opts);
  if (!child) return fail(child.error());
  Fd out = child->take_stdout();
  CapturedRun run;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto st = child->wait();
  if (!st) return fail(st.error());
  run.status = *st;
  return run;
}

bool process_group_alive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // kill() also reaches zombies; only members that still run count.
  DIR* dir = opendir("/proc");
  if (!dir) return true;
  bool alive = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and brackets.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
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
