#include "server/workers.h"

namespace zt::server {

namespace {
constexpr int kSpins = 200;  // a few tens of microseconds
}

WorkerPool::WorkerPool(Options o) : opt_(o) {
  if (opt_.max == 0) opt_.max = 1;
  monitor_ = std::thread([this] { monitor(); });
}

WorkerPool::~WorkerPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  monitor_cv_.notify_all();
  monitor_.join();
  {
    std::lock_guard lk(mu_);
    all.splice(all.end(), threads_);
  }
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

size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::spawn_locked() {
  ++starting_;
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { loop(it); });
}

void WorkerPool::submit(std::function<void()> task) {
  join_finished();
  std::unique_lock lk(mu_);
  queue_.push_back({std::move(task), Clock::now()});
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() <= idle_ + starting_) {
    lk.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_.size() < opt_.core) {
    spawn_locked();
    return;
  }
  lk.unlock();
  monitor_cv_.notify_one();  // everyone is busy: the monitor decides whether to grow
}

void WorkerPool::monitor() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.size() <= idle_ + starting_) {
      monitor_cv_.wait(lk, [&] { return stop_ || queue_.size() > idle_ + starting_; });
      continue;
    }
    monitor_cv_.wait_for(lk, opt_.grow_after, [&] { return stop_; });
    if (stop_) break;
    if (queue_.size() > idle_ + starting_ && Clock::now() - queue_.front().queued >= opt_.grow_after &&
        threads_.size() < opt_.max)
      spawn_locked();
  }
}

void WorkerPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty() && !stop_) {
      // Under load the next task usually comes within microseconds: look again briefly before
      // sleeping, which saves the wake-up.
      lk.unlock();
      for (int i = 0; i < kSpins && queued_.load(std::memory_order_relaxed) == 0; ++i) std::this_thread::yield();
      lk.lock();
    }
    while (queue_.empty() && !stop_) {
      ++idle_;
      auto ready = [&] { return !queue_.empty() || stop_; };
      // The core threads sleep until there is work, so an idle pool never wakes.
      bool extra = threads_.size() > opt_.core;
      bool woke = true;
      if (extra) woke = cv_.wait_for(lk, opt_.idle_exit, ready);
      else cv_.wait(lk, ready);
      --idle_;
      if (!woke && threads_.size() > opt_.core) {
        // Beyond the core and idle for long enough: leave, to be joined later.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front().fn);
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lk.unlock();
    task();
    task = nullptr;  // drop what the task holds before waiting again
    lk.lock();
  }
}

}  // namespace zt::server
