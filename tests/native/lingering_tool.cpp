// A tool that misbehaves as a hostile one would: its main thread ends while
// another thread runs on, so that its process shows as a zombie although it
// still runs. It first starts a child, this program again with the second
// argument "child", which with "detach" leaves its session. It writes
// "<tool pid> <child pid>" to the file named by its first argument, the ids
// as this system's process table shows them (inside a PID namespace of the
// program's own its idea of its id differs; inside one with a /proc of its
// own, as bubblewrap makes, it cannot tell: find the child by its arguments
// and the tool as its parent there).

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int outer_pid() {
  char buf[32] = {};
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
  return n > 0 ? std::atoi(buf) : ::getpid();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string file = argv[1];
  if (argc > 2 && std::strcmp(argv[2], "child") == 0) {
    for (;;) ::pause();
  }
  const bool detach = argc > 2 && std::strcmp(argv[2], "detach") == 0;
  int ready[2];
  if (::pipe(ready) != 0) return 2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (detach) ::setsid();
    const std::string me = std::to_string(outer_pid());
    (void)!::write(ready[1], me.c_str(), me.size());
    ::close(ready[1]);
    ::execl(argv[0], argv[0], file.c_str(), "child", static_cast<char*>(nullptr));
    ::_exit(2);
  }
  ::close(ready[1]);
  char buf[32] = {};
  (void)!::read(ready[0], buf, sizeof buf - 1);
  const int child = std::atoi(buf);
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  const std::string tmp = file + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d %d\n", outer_pid(), detach ? child : 0);
    std::fclose(f);
    std::rename(tmp.c_str(), file.c_str());
  }
  std::printf("started\n");
  std::fflush(stdout);
  // Only the main thread ends; the process runs on in the other one.
  ::syscall(SYS_exit, 0);
}
