#include "platform/worker_pool.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fail_fast.h"

namespace zplatform {

class WorkerPool {
 public:
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
};

namespace {

void worker_loop(WorkerPool* pool) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      pool->ready.wait(hold, [pool] { return !pool->queue.empty(); });
      task = std::move(pool->queue.front());
      pool->queue.pop_front();
    }
    // No exception may leave the thread's entry function.
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace

WorkerPool* make_worker_pool(std::size_t threads) {
  // Never destroyed: its threads are detached and end with the process, and
  // a static destructor must not wait for an HTTP exchange at exit.
  auto* pool = new WorkerPool();
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      std::thread(worker_loop, pool).detach();
    } catch (const std::system_error& e) {
      fail_fast("unable to start a worker thread", e.what());
    }
  }
  return pool;
}

void post(WorkerPool* pool, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->queue.push_back(std::move(task));
  }
  pool->ready.notify_one();
}

}  // namespace zplatform
