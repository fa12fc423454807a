#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/workers.h is internal to zt_server"
#endif
// Threads that run request handling away from the network threads. A few core threads take the
// tasks; when a task has waited `grow_after` because every thread is busy (a slow callback, say),
// one more thread starts, so a slow task holds up only itself. Threads beyond the core leave
// again after `idle_exit` without work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "server/worker_options.h"

namespace zt::server {

class WorkerPool {
 public:
  using Options = WorkerOptions;
  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options o);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };
  void spawn_locked();
  void loop(std::list<std::thread>::iterator self);
  void monitor();
  void join_finished();

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;          // workers wait here
  std::condition_variable monitor_cv_;  // the monitor waits here while nothing is queued
  std::deque<Task> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // left on idleness, to be joined
  std::thread monitor_;
  size_t idle_ = 0;
  std::atomic<size_t> queued_{0};
  size_t starting_ = 0;  // spawned, not yet waiting for work
  bool stop_ = false;
};

}  // namespace zt::server
