#include "server/workers.h"

namespace zt::server {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    all.splice(all.end(), threads_);
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
  join_finished();
}

void WorkerPool::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::Submit(std::function<void()> task) {
  join_finished();
  std::unique_lock lk(mu_);
  queue_.push_back(std::move(task));
  // Every idle thread already has a queued task waiting for it: start one more.
  if (queue_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { loop(it); });
    return;
  }
  lk.unlock();
  cv_.notify_one();
}

void WorkerPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_exit_, [&] { return !queue_.empty() || stop_; });
      --idle_;
      if (!woke) {
        // Idle for long enough: leave, to be joined by the next Submit or the destructor.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // drop what the task holds before waiting again
    lk.lock();
  }
}

}  // namespace zt::server
