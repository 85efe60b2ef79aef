#pragma once
// The media bridge's one shared state, made at start-up and shared by the
// dispatcher and every job: what "cancel" reaches.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/process.h"

namespace zembra_app::bridge {

template <typename T>
struct Guarded {
  std::mutex lock;
  T value{};
};

template <typename T>
T read_cell(const std::shared_ptr<Guarded<T>>& cell) {
  std::lock_guard<std::mutex> hold(cell->lock);
  return cell->value;
}

// The stop signals of the jobs and set-up runs that run now.
using RunningWork = Guarded<std::set<zplatform::StopSignal*>>;

struct State {
  // Where the tools are downloaded from, set once before the state is
  // shared: the program's configured release host.
  std::string release_base;
  // "cancel" raises every signal listed here; each job then ends its own
  // tools on its own thread.
  std::shared_ptr<RunningWork> running = std::make_shared<RunningWork>();
};

// A new stop signal, listed in `running` for as long as anyone holds it.
inline std::shared_ptr<zplatform::StopSignal> listed_stop_signal(const std::shared_ptr<RunningWork>& running) {
  auto* stop = new zplatform::StopSignal;
  {
    std::lock_guard<std::mutex> hold(running->lock);
    running->value.insert(stop);
  }
  return std::shared_ptr<zplatform::StopSignal>(stop, [running](zplatform::StopSignal* done) {
    {
      std::lock_guard<std::mutex> hold(running->lock);
      running->value.erase(done);
    }
    delete done;
  });
}

// Raises every listed stop signal; never blocks beyond the list's lock.
inline void stop_all(RunningWork& running) {
  std::lock_guard<std::mutex> hold(running.lock);
  for (zplatform::StopSignal* stop : running.value) stop->raise();
}

}  // namespace zembra_app::bridge
