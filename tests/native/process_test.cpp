// The child-process handle, driven by tiny shell programs that print, exit
// with a code, hang, or leave a grandchild holding the output pipe.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "containment_ways.h"
#include "held_fifo.h"
#include "process_table.h"
#include "until.h"

namespace {

using zplatform::ChildProcess;
using zplatform::Fd;
using zplatform::SpawnOptions;
using ttest::until;

// Reads `fd` to its end; gives up (and fails the test) after `bound_ms`
// without data, so a pipe that never closes cannot hang the run.
std::string read_all(const Fd& fd, int bound_ms = 10000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, bound_ms);
    if (r == 0) {
      ADD_FAILURE() << "pipe still open after " << bound_ms << " ms";
      return out;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

// Whether `fd` reaches end-of-file within `ms` (data before it is skipped).
bool closes_within(const Fd& fd, int ms) {
  char buf[256];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r <= 0) return false;
    if (read(fd.get(), buf, sizeof buf) == 0) return true;
  }
}

char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

SpawnOptions sh(const std::string& script) { return SpawnOptions{{"/bin/sh", "-c", script}, std::nullopt}; }

TEST(Process, SeparatesOutputAndReportsExitCode) {
  auto child = ChildProcess::spawn(sh("printf 'out one\\nout two\\n'; printf 'err\\n' >&2; exit 3"));
  ASSERT_TRUE(child.ok()) << child.error();
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  EXPECT_EQ(read_all(out), "out one\nout two\n");
  EXPECT_EQ(read_all(err), "err\n");
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
}

TEST(Process, ZeroExitIsSuccess) {
  auto child = ChildProcess::spawn(sh("exit 0"));
  ASSERT_TRUE(child.ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, MissingProgramFailsWithSystemText) {
  auto child = ChildProcess::spawn(SpawnOptions{{"/nonexistent-folder/tool"}, std::nullopt});
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST(Process, RunsInItsOwnProcessGroup) {
  auto child = ChildProcess::spawn(sh("ps -o pgid= -p $$"));
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  std::string text = read_all(out);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(std::stoi(text), child->pid());
  EXPECT_NE(child->pid(), getpgrp());
}

TEST(Process, StandardInputIsEmpty) {
  auto child = ChildProcess::spawn(SpawnOptions{{"cat"}, std::nullopt});
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  EXPECT_EQ(read_all(out), "");
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, ExplicitEnvironmentIsAllTheChildSees) {
  auto child = ChildProcess::spawn(SpawnOptions{{"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=zwei"}});
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  EXPECT_EQ(read_all(out), "A=1\nB=zwei\n");
  ASSERT_TRUE(child->wait().ok());
}

TEST(Process, DiscardedOutputLeavesNoPipe) {
  SpawnOptions opts = sh("echo gone; echo gone >&2");
  opts.stdout_to = zplatform::Output::Null;
  opts.stderr_to = zplatform::Output::Null;
  auto child = ChildProcess::spawn(opts);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_FALSE(child->take_stderr().valid());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

// What a freshly spawned child holds open, as `ls -l /proc/self/fd` lists it.
std::string child_descriptors() {
  auto child = ChildProcess::spawn(SpawnOptions{{"ls", "-l", "/proc/self/fd"}, std::nullopt});
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return "";
  Fd out = child->take_stdout();
  std::string listing = read_all(out);
  EXPECT_TRUE(child->wait().ok());
  EXPECT_NE(listing.find("pipe:["), std::string::npos) << "the child's own output pipe is listed";
  return listing;
}

TEST(Process, PipesOfOneChildDoNotLeakIntoAnother) {
  auto first = ChildProcess::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(first.ok());
  Fd first_out = first->take_stdout();
  struct stat st {};
  ASSERT_EQ(fstat(first_out.get(), &st), 0);
  const std::string pipe_name = "pipe:[" + std::to_string(st.st_ino) + "]";

  const std::string listing = child_descriptors();
  EXPECT_EQ(listing.find(pipe_name), std::string::npos) << listing;
  ASSERT_TRUE(first->terminate().ok());
}

// Libraries in this process (libcurl's sockets among them) open descriptors
// without close-on-exec; a tool that runs for minutes must not hold them.
TEST(Process, DescriptorsOpenedElsewhereDoNotReachTheChild) {
  int sockets[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  Fd mine(sockets[0]), theirs(sockets[1]);
  ASSERT_EQ(fcntl(mine.get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat st {};
  ASSERT_EQ(fstat(mine.get(), &st), 0);
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";

  const std::string listing = child_descriptors();
  EXPECT_EQ(listing.find(socket_name), std::string::npos) << listing;
}

TEST(Process, WaitExitedLeavesTheChildUnreaped) {
  auto child = ChildProcess::spawn(sh("exit 7"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait_exited().ok());
  // Still a zombie: its id cannot be given to another process yet.
  EXPECT_EQ(proc_state(child->pid()), 'Z');
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(proc_state(child->pid()), 0);
}

TEST(Process, GrandchildHoldingThePipeDiesWithTheGroup) {
  // The shell starts a long sleeper that inherits stdout, then exits.
  auto child = ChildProcess::spawn(sh("sleep 60 & echo started"));
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  ASSERT_TRUE(child->wait_exited().ok());
  const int pgid = child->pid();
  EXPECT_TRUE(zplatform::process_group_alive(pgid));
  // The pipe stays open while the grandchild lives.
  pollfd p{out.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[64];
  ASSERT_GT(read(out.get(), buf, sizeof buf), 0);  // "started"
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 0) << "no end-of-file while the grandchild holds the pipe";

  ASSERT_TRUE(zplatform::kill_process_group(pgid).ok());
  EXPECT_FALSE(zplatform::process_group_alive(pgid));
  EXPECT_TRUE(closes_within(out, 10000));
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited);
}

TEST(Process, KillGroupEndsARunningChild) {
  auto child = ChildProcess::spawn(sh("sleep 60 & sleep 60"));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(zplatform::kill_process_group(child->pid()).ok());
  EXPECT_FALSE(zplatform::process_group_alive(child->pid()));
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Process, SignalThenWaitEndsTheGroupInTwoSteps) {
  // A leader that waits for a grandchild, both in the group.
  auto child = ChildProcess::spawn(sh("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(child.ok());
  Fd out = child->take_stdout();
  const int pgid = child->pid();
  pollfd p{out.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[32] = {};
  ASSERT_GT(read(out.get(), buf, sizeof buf - 1), 0);
  const int grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 1);

  ASSERT_TRUE(zplatform::signal_process_group(pgid).ok());
  ASSERT_TRUE(zplatform::wait_process_group_gone(pgid).ok());
  EXPECT_FALSE(zplatform::process_group_alive(pgid));
  const char left = proc_state(grandchild);
  EXPECT_TRUE(left == 0 || left == 'Z') << left;
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
  // A gone group is no failure for either half; no group at all is.
  EXPECT_TRUE(zplatform::signal_process_group(pgid).ok());
  EXPECT_TRUE(zplatform::wait_process_group_gone(pgid).ok());
  for (int none : {0, 1}) {
    EXPECT_FALSE(zplatform::signal_process_group(none).ok()) << none;
    EXPECT_FALSE(zplatform::wait_process_group_gone(none).ok()) << none;
  }
}

TEST(Process, WaitForAGroupNobodySignalledGivesUp) {
  // The wait alone ends nothing and returns a failure after its bound.
  auto child = ChildProcess::spawn(sh("exec sleep 60"));
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(zplatform::wait_process_group_gone(child->pid()).ok());
  EXPECT_TRUE(zplatform::process_group_alive(child->pid()));
  ASSERT_TRUE(zplatform::kill_process_group(child->pid()).ok());
}

TEST(Process, KillOfAGoneGroupSucceeds) {
  auto child = ChildProcess::spawn(sh("exit 0"));
  ASSERT_TRUE(child.ok());
  const int pgid = child->pid();
  ASSERT_TRUE(child->wait().ok());
  EXPECT_TRUE(zplatform::kill_process_group(pgid).ok());
  EXPECT_FALSE(zplatform::kill_process_group(0).ok());
}

TEST(Process, TerminateEndsTheChild) {
  auto child = ChildProcess::spawn(sh("exec sleep 60"));
  ASSERT_TRUE(child.ok());
  auto st = child->terminate();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(Process, DroppedHandleEndsTheGroup) {
  int pgid = 0;
  {
    auto child = ChildProcess::spawn(sh("exec sleep 60"));
    ASSERT_TRUE(child.ok());
    pgid = child->pid();
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pgid);
  }
  EXPECT_FALSE(zplatform::process_group_alive(pgid));
}

TEST(Process, RunCaptureCollectsStandardOutput) {
  auto run = zplatform::run_capture(sh("printf 'h264\\r\\n'; echo noise >&2; exit 1"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "h264\r\n");
  EXPECT_EQ(run->status.code, 1);
}

}  // namespace

// ---- contained children: nothing of the tree runs on ------------------------

namespace contained {

// The lingering tool and its child once it has written `file`.
std::pair<int, int> lingering_pids(const std::string& file) { return ptable::lingering(ZEMBRA_LINGERING_TOOL, file); }

struct Scratch {
  std::string dir;
  Scratch() {
    char templ[] = "/tmp/zd-proc-XXXXXX";
    dir = mkdtemp(templ);
  }
  ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Runs `end` (which ends the child) on a thread of its own and tells whether
// it came back within `bound_ms`; the ids in `left` are killed first when it
// did not, so that it can.
template <typename End>
bool returns_within(End end, int bound_ms, const std::vector<int>& left) {
  auto done = std::async(std::launch::async, std::move(end));
  if (done.wait_for(std::chrono::milliseconds(bound_ms)) == std::future_status::ready) return true;
  ptable::kill_each(left);
  done.wait();
  return false;
}

// Every way a contained child can be held, each forced in turn; the
// namespaces only where this system allows them.
class Contained : public ContainmentWays {};
INSTANTIATE_FOR_EVERY_CONTAINMENT(Contained);

SpawnOptions lingering(const std::string& file, bool detach) {
  SpawnOptions opts{{ZEMBRA_LINGERING_TOOL, file}, std::nullopt};
  if (detach) opts.args.push_back("detach");
  opts.stdout_to = zplatform::Output::Null;
  opts.contain = true;
  return opts;
}

TEST_P(Contained, EndingTheTreeEndsAToolWhoseMainThreadHasEnded) {
  Scratch scratch;
  const std::string file = scratch.dir + "/pids";
  auto child = ChildProcess::spawn(lingering(file, false));
  ASSERT_TRUE(child.ok()) << child.error();
  const int tool = lingering_pids(file).first;
  ASSERT_GT(tool, 1);
  ASSERT_TRUE(ptable::running(tool));
  // Its main thread has ended, which the table shows as a zombie.
  ASSERT_TRUE(until([&] { return ptable::stat_state("/proc/" + std::to_string(tool)) == 'Z'; }));

  EXPECT_TRUE(returns_within([&] { (void)child->terminate(); }, 10000, {child->pid(), tool}));
  EXPECT_FALSE(ptable::running(tool));
  ptable::kill_each({tool});
}

TEST_P(Contained, EndingTheTreeEndsSuchAToolWithAChildThatLeftItsSession) {
  Scratch scratch;
  const std::string file = scratch.dir + "/pids";
  auto child = ChildProcess::spawn(lingering(file, true));
  ASSERT_TRUE(child.ok()) << child.error();
  const auto [tool, detached] = lingering_pids(file);
  ASSERT_GT(tool, 1);
  ASSERT_GT(detached, 1);
  ASSERT_TRUE(ptable::running(detached));

  // Bounded well below what a tree that cannot be ended would take.
  EXPECT_TRUE(returns_within([&] { (void)child->terminate(); }, 4000, {child->pid(), tool, detached}));
  EXPECT_FALSE(ptable::running(tool));
  EXPECT_FALSE(ptable::running(detached));
  // Nothing is left held still either.
  EXPECT_NE(ptable::stat_state("/proc/" + std::to_string(child->pid())), 'T');
  ptable::kill_each({tool, detached});
}

TEST_P(Contained, AToolCannotFreeItsTreeByKillingItsKeeper) {
  Scratch scratch;
  const std::string seconds = ptable::unique_seconds(1);
  struct Sweep {
    std::string seconds;
    ~Sweep() { ptable::kill_each(ptable::running_with_args({"sleep", seconds})); }
  } sweep{seconds};
  // The tool waits to be let go (in a namespace its keeper never goes), then
  // exits.
  SpawnOptions opts = sh("setsid sleep " + seconds + " & kill -9 $PPID; touch '" + scratch.dir +
                         "/killed'; while [ ! -e '" + scratch.dir + "/go' ]; do sleep 0.01; done; exit 0");
  opts.contain = true;
  opts.stdout_to = zplatform::Output::Null;
  opts.stderr_to = zplatform::Output::Null;
  auto child = ChildProcess::spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(until([&] {
    return std::ifstream(scratch.dir + "/killed").good() && !ptable::running_with_args({"sleep", seconds}).empty();
  }));
  std::ofstream(scratch.dir + "/go") << "go\n";
  EXPECT_TRUE(returns_within([&] { (void)child->wait(); }, 10000, ptable::running_with_args({"sleep", seconds})));
  const auto left = ptable::running_with_args({"sleep", seconds});
  EXPECT_TRUE(left.empty()) << "a sleep the tool started runs on";
}

}  // namespace contained

namespace contained {

TEST_P(Contained, TheProgramRunsBelowItsKeeper) {
  SpawnOptions opts = sh("echo $PPID");
  opts.contain = true;
  auto child = ChildProcess::spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error();
  Fd out = child->take_stdout();
  const std::string parent = read_all(out);
  ASSERT_TRUE(child->wait().ok());
  // In a namespace the keeper is its first process; else the program's
  // parent is the keeper itself.
  const std::string keeper = GetParam() == zplatform::Containment::Keeper ? std::to_string(child->pid()) : "1";
  EXPECT_EQ(parent, keeper + "\n");
}

}  // namespace contained

namespace contained {

TEST_P(Contained, ACaptureReturnsOnceTheProgramExitsLeavingAChildOnItsOutput) {
  const std::vector<std::string> left = {"sleep", ptable::unique_seconds(71)};
  SpawnOptions opts = sh("echo h264; " + left[0] + " " + left[1] + " & exit 0");
  opts.contain = true;
  auto run = std::async(std::launch::async, [&] { return zplatform::run_capture(opts); });
  const bool in_time = run.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  const auto running = ptable::running_with_args(left);
  ptable::kill_each(running);
  EXPECT_TRUE(in_time) << "the capture waits for the child the program left";
  EXPECT_TRUE(running.empty()) << "the child the program left runs on";
  auto captured = run.get();
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->out, "h264\n");
  EXPECT_TRUE(captured->status.success());
}

}  // namespace contained

// ---- the fallback: the program holds what a dead keeper leaves ---------------

TEST(Fallback, AnOrphanOfAnotherChildIsNeverEndedAndIsReapedWhenItExits) {
  zplatform::force_containment(zplatform::Containment::Keeper);
  struct Unforce {
    ~Unforce() { zplatform::force_containment(std::nullopt); }
  } unforce;
  contained::Scratch scratch;
  HeldFifo fifo(scratch.dir);
  ASSERT_GE(fifo.fd, 0);
  // The first tool run makes the program the holder of orphans.
  ASSERT_TRUE(zplatform::run_capture(SpawnOptions{{"true"}, std::nullopt, zplatform::Output::Pipe,
                                                  zplatform::Output::Null, true})
                  .ok());
  // An opener's browser: started by a child that exits at once, so that
  // the program adopts it.
  const std::vector<std::string> browser = {"sleep", ptable::unique_seconds(72)};
  auto opener = ChildProcess::spawn(sh(browser[0] + " " + browser[1] + " >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(opener.ok());
  Fd out = opener->take_stdout();
  const int orphan = std::atoi(read_all(out).c_str());
  ASSERT_TRUE(opener->wait().ok());
  struct Sweep {
    int pid;
    ~Sweep() { ptable::kill_each({pid}); }
  } sweep{orphan};
  // A tool kills its keeper and exits, leaving a child: the program ends
  // that tree, and only that tree.
  SpawnOptions tool{{ZEMBRA_HOSTILE_TOOL, "setown", fifo.path, "exit"}, std::nullopt};
  tool.contain = true;
  auto run = std::async(std::launch::async, [&] { return zplatform::run_capture(tool); });
  const bool returned = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool released = returned && fifo.released_within(2000);
  if (!released) fifo.sweep();
  run.wait();
  EXPECT_TRUE(returned) << "the run waits for what the tool left";
  EXPECT_TRUE(released) << "a process of the tool runs 2 s after its run";
  EXPECT_TRUE(ptable::running(orphan)) << "the adopted orphan was ended";
  EXPECT_EQ(ptable::parent_of(orphan), getpid()) << "the program does not hold its children's orphans";
  // Once it exits, it is reaped: no zombie stays.
  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(until([&] { return ptable::parent_of(orphan) == 0; })) << "the orphan stays a zombie";
}
