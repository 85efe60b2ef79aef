#pragma once
// A small fixed pool of worker threads with a queue, for blocking work that
// pages start (HTTP exchanges). The number of threads is bounded, so a page
// that fires many calls queues them instead of exhausting the process.

#include <cstddef>
#include <functional>

namespace zplatform {

class WorkerPool;

// Makes a pool of `threads` detached workers. The pool lives until the
// process ends; a thread that cannot be started ends the process.
WorkerPool* make_worker_pool(std::size_t threads);

// Queues `task`; it runs on one of the pool's threads. A task must not throw:
// anything it lets escape is caught and dropped at the thread's edge.
void post(WorkerPool* pool, std::function<void()> task);

}  // namespace zplatform
