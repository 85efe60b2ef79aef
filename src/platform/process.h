#pragma once
// Child processes: a program started from an argument list (never through a
// shell) in a process group of its own, so that one signal ends it together
// with everything it started. Standard input is the null device; standard
// output and standard error are pipes the caller reads, or the null device.
// Every descriptor made here is close-on-exec.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zplatform {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

enum class Output { Pipe, Null };

struct SpawnOptions {
  // The program and its arguments; a program named without "/" is looked up
  // on this process's PATH.
  std::vector<std::string> args;
  // "NAME=value" entries; when absent the child gets this process's
  // environment.
  std::optional<std::vector<std::string>> env;
  Output stdout_to = Output::Pipe;
  Output stderr_to = Output::Pipe;
  // Contained: the program runs below a keeper process of its own that
  // adopts whatever the program starts, however it detaches (a new session,
  // a double fork), so that `end_process_tree` reaches all of it. `pid()` is
  // then the keeper's id; `wait_exited` and `wait` report the program's own
  // exit, and `wait` first ends whatever of the tree is still running.
  // Contained children still running when this process exits are ended
  // with their whole tree.
  bool contain = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// A started child. Move-only; a handle that still owns a running or
// unreaped child kills its group and reaps it when destroyed, so no child
// outlives its owner unnoticed.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id, which is also the id of its process group.
  int pid() const { return pid_; }

  // The read ends of the pipes; the caller may take them over.
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Blocks until the child has exited but leaves it unreaped: its id (and so
  // its group id) cannot be handed to another process until `wait` reaps it.
  // Lets a caller stop publishing the id before the id becomes free. For a
  // contained child: until the program has exited; the keeper stays.
  Status wait_exited();
  // Blocks until the child has exited, then reaps it (a contained child's
  // remaining tree is ended first).
  Result<ExitStatus> wait();
  // SIGTERM to the group, then reaps the child.
  Result<ExitStatus> terminate();

 private:
  ChildProcess() = default;
  static Result<ChildProcess> spawn_contained(const SpawnOptions& options);
  void kill_and_reap();

  int pid_ = -1;
  bool reaped_ = true;
  Fd out_;
  Fd err_;
  // Contained children: the keeper's reports, and the program's wait status
  // once reported.
  bool contained_ = false;
  Fd reports_;
  std::optional<int> program_status_;
};

// Runs a program to its end and returns its standard output whole; its
// standard error is discarded. Meant for short calls such as a probe.
struct CapturedRun {
  ExitStatus status;
  std::string out;
};
Result<CapturedRun> run_capture(const SpawnOptions& options);

// Sends SIGKILL to every process of the group `pgid` and returns once no
// live member is left (members that have only to be reaped count as gone).
// Fails when members remain after a few seconds.
Status kill_process_group(int pgid);

// The two halves of kill_process_group.
// Sends SIGKILL to the group and returns at once; a group that is already
// gone is no failure.
Status signal_process_group(int pgid);
// Returns once no live member of the group is left; fails when members
// remain after a few seconds.
Status wait_process_group_gone(int pgid);

// Ends `root` with everything below it: first every live descendant and
// every other member of its process group, again and again until none is
// left, then `root` itself. Returns once nothing of it runs; fails when
// something still does after a few seconds. `root` must be a child of this
// process that is not yet reaped, so its id cannot name another process.
Status end_process_tree(int root);

// Whether any process that has not yet exited belongs to the group.
bool process_group_alive(int pgid);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace zplatform
