// A tool that tries to outlive its job, as a hostile one would. Every
// process it starts holds the FIFO named by its second argument open for
// writing, so that the FIFO's reader sees its end once the last of them is
// gone. It prints "started" once its attack is under way, then waits.
//   chain  : four chains of processes, each link in a session of its own,
//            forking its successor and leaving at once, thousands a second
//   setown : a child in a session of its own, then the keeper (its parent)
//            killed through the kernel's async-I/O signal, which no signal
//            call of its own makes; with a third argument "exit" the tool
//            then exits 0
//   setstop: the same, with the keeper stopped rather than killed

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

[[noreturn]] void chain() {
  for (;;) {
    ::setsid();
    const pid_t next = ::fork();
    if (next > 0) ::_exit(0);
  }
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int held = ::open(argv[2], O_WRONLY);
  if (held < 0) return 2;
  if (std::strcmp(argv[1], "chain") == 0) {
    for (int i = 0; i < 4; ++i)
      if (::fork() == 0) chain();
  } else if (std::strcmp(argv[1], "setown") == 0 || std::strcmp(argv[1], "setstop") == 0) {
    if (::fork() == 0) {
      ::setsid();
      wait_forever();
    }
    int p[2];
    if (::pipe(p) != 0) return 2;
    ::fcntl(p[0], F_SETOWN, ::getppid());
    ::fcntl(p[0], F_SETSIG, std::strcmp(argv[1], "setown") == 0 ? SIGKILL : SIGSTOP);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_ASYNC);
    (void)!::write(p[1], "x", 1);
    if (argc > 3 && std::strcmp(argv[3], "exit") == 0) {
      std::printf("started\n");
      return 0;
    }
  } else {
    return 2;
  }
  std::printf("started\n");
  std::fflush(stdout);
  wait_forever();
}
