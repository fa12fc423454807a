#pragma once
// Requests from other threads that wait for an answer made on the window's thread (a dialog, a
// message box), and their release when the window ends. No toolkit type here.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zt::shell {

// One waiting request, answered once: by its dialog, or empty by the end.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> files;

  void finish(std::vector<std::string> f = {}) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    files = std::move(f);
    cv.notify_all();
  }
  std::vector<std::string> wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return files;
  }
};

// The requests waiting now. The end and a new request meet under one lock: a request is either
// registered before the end, which then answers it, or sees the end and does not wait. Checked
// apart, a request could register just after the end had answered the others, and wait for ever
// for a window thread that is itself waiting for it.
class Waiters {
 public:
  // Registers `w`; false once released (then `w` must not wait).
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    if (released_) return false;
    set_.insert(w);
    return true;
  }
  void remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    set_.erase(w);
  }
  // Answers every registered request (empty) and refuses those that come later.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    for (const auto& w : set_) w->finish();
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  std::set<std::shared_ptr<Waiter>> set_;
};

}  // namespace zt::shell
