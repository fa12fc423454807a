#pragma once
// Threads that run request handling away from the network threads. The pool grows when every
// thread is busy (a slow callback holds only its own thread) and shrinks again when threads sit
// idle.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zt::server {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 512, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  size_t Threads() const;

 private:
  void loop(std::list<std::thread>::iterator self);
  void join_finished();

  const size_t max_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // exited on idleness, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace zt::server
