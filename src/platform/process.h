#pragma once
// Child processes: a program started from an argument list (never through a
// shell) in a process group of its own, so that one signal ends it together
// with everything it started. Standard input is the null device; standard
// output and standard error are pipes the caller reads, or the null device.
// Every descriptor made here is close-on-exec.

#include <atomic>
#include <cstddef>
#include <functional>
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

// A request to stop, raised once from any thread and seen by every wait that
// watches it: its descriptor becomes readable and stays so.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Never blocks.
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::atomic<bool> raised_{false};
};

// How a contained child is held, best first.
// - PidNamespace: its keeper is the first process of a PID namespace of its
//   own. Ending the keeper ends every process of the namespace, and nothing
//   inside can end the keeper. Needs the right to make one (root here).
// - UserAndPidNamespace: the same inside a user namespace of its own, which
//   an unprivileged user may make where the system allows it.
// - Bubblewrap: the same, made by bubblewrap ("bwrap"), which some systems
//   allow where they refuse the program's own namespaces. The child is
//   bubblewrap itself, which exits with the program's status; inside, /proc
//   shows the namespace's own processes.
// - Keeper: where all are refused, the keeper is a child subreaper that
//   adopts whatever the program starts and, told to, ends all of it; the
//   program may not signal it. This process is a child subreaper too, so
//   that a keeper a tool kills hands the tree to it, to be ended here.
// In every way the tree ends when this process dies.
enum class Containment { PidNamespace, UserAndPidNamespace, Bubblewrap, Keeper };

// The way the next contained child is held: the best one this system has
// not refused so far.
Containment containment();
// Holds contained children in `way` only (a refused way then fails the
// spawn), or, given nothing, goes back to the best way allowed. For tests.
void force_containment(std::optional<Containment> way);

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
  // holds whatever the program starts, however it detaches (a new session,
  // a double fork, a thread that outlives the main one), so that all of it
  // can be ended (see `Containment`). `pid()` is then the keeper's id (or
  // bubblewrap's); `wait_exited` and `wait` report the program's own exit,
  // and `wait` first ends whatever of the tree is still running. Contained
  // children still running when this process exits, or is killed, are ended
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

  // Blocks until the child has exited, or until `stop_fd` (when given)
  // becomes readable, but leaves it unreaped: its id (and so its group id)
  // cannot be handed to another process until `wait` reaps it. For a
  // contained child: until the program has exited; the keeper stays.
  enum class Waited { Exited, Stopped };
  Result<Waited> wait_exited(int stop_fd = -1);
  // Blocks until the child has exited (or `stop_fd` becomes readable), then
  // reaps it. A contained child's remaining tree is ended first, and on a
  // stop its whole tree, the program included.
  Result<ExitStatus> wait(int stop_fd = -1);
  // SIGTERM to the group, then reaps the child.
  Result<ExitStatus> terminate();

 private:
  ChildProcess() = default;
  static Result<ChildProcess> spawn_contained(const SpawnOptions& options, Containment way, bool& refused);
  static Result<ChildProcess> spawn_bubblewrap(const SpawnOptions& options, bool& refused);
  void end_tree();
  void kill_and_reap();

  int pid_ = -1;
  bool reaped_ = true;
  Fd out_;
  Fd err_;
  // Contained children: the keeper's reports, and the program's wait status
  // once reported.
  bool contained_ = false;
  Containment way_ = Containment::Keeper;
  Fd reports_;
  std::optional<int> program_status_;
  // The fallback: a process descriptor of the program.
  Fd program_;
  // Bubblewrap: a process descriptor of its namespace's first process.
  Fd ns_first_;
};

// Reads the pipe `fd` through, handing each piece read to `take`, until its
// end. Once `stop_fd` (when given) becomes readable it leaves at once; once
// `drain_fd` (when given) does, it reads only what the pipe holds at that
// moment, whoever still holds the other end, and ends as at the end. True
// at the end (or drained); false when stopped or on a read error.
bool read_through(int fd, int stop_fd, int drain_fd, const std::function<void(const char*, std::size_t)>& take);

// Runs a program to its end and returns its standard output whole; its
// standard error is discarded. Meant for short calls such as a probe. Once
// `stop_fd` (when given) becomes readable the program is ended and the call
// fails.
struct CapturedRun {
  ExitStatus status;
  std::string out;
};
Result<CapturedRun> run_capture(const SpawnOptions& options, int stop_fd = -1);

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
// left, then `root` itself. A process counts as live while any of its
// threads is. Returns once nothing of it runs; fails when something still
// does after a second, and ends `root` all the same (it never stays held
// still). `root` must be a child of this process that is not yet reaped, so
// its id cannot name another process.
Status end_process_tree(int root);

// Whether any process that has not yet exited belongs to the group.
bool process_group_alive(int pgid);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace zplatform
