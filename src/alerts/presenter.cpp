#include "alerts/presenter.h"

#include "common/log.h"

namespace zt::alerts {

namespace {
// Ids of a service that never says a notification closed are forgotten past this many.
constexpr size_t kMaxKnownIds = 4096;
}  // namespace

Presenter::Presenter(Notifier& notifier, ActionFn on_action) : notifier_(notifier), on_action_(std::move(on_action)) {
  NotifierListener l;
  l.action_invoked = [this](uint32_t id, const std::string& action) {
    std::string key;
    {
      std::lock_guard lk(mu_);
      auto it = keys_.find(id);
      if (it == keys_.end()) return;  // another program's notification
      key = it->second;
    }
    if (on_action_) on_action_(key, action);
  };
  l.closed = [this](uint32_t id) { closed(id); };
  notifier_.set_listener(std::move(l));
}

Presenter::~Presenter() { notifier_.set_listener({}); }

void Presenter::closed(uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return;
  if (auto g = groups_.find(it->second); g != groups_.end() && g->second.id == id) {
    g->second.id = 0;
    g->second.count = 0;
  }
  keys_.erase(it);
}

void Presenter::post(const std::string& key, Notification n, bool group) {
  std::unique_lock lk(mu_);
  if (keys_.size() > kMaxKnownIds) keys_.clear();
  if (!group) {
    lk.unlock();
    auto id = notifier_.send(n);
    if (!id) {
      log::logf("[notify] error: {}", id.error().message());
      return;
    }
    log::logf("[notify] sent: {} \u2014 {}", n.title, n.body);
    lk.lock();
    if (*id) keys_[*id] = key;
    return;
  }
  Group& g = groups_[key];
  // Nothing shown (or shown by a command, id 0, which cannot be replaced): counting starts afresh,
  // unless the first call is still on its way and its id not known yet.
  if (g.id == 0 && !g.sending) g.count = 0;
  ++g.count;
  n.body = counted_body(g.count, n.body);
  if (g.sending) {
    g.pending = std::move(n);
    return;
  }
  g.sending = true;
  for (;;) {
    n.replaces_id = g.id;
    lk.unlock();
    auto id = notifier_.send(n);
    if (id) log::logf("[notify] sent: {} \u2014 {}", n.title, n.body);
    else log::logf("[notify] error: {}", id.error().message());
    lk.lock();
    // `g` stays valid: groups are never erased.
    if (id && *id != g.id) {
      if (g.id) keys_.erase(g.id);
      g.id = *id;
      if (*id) keys_[*id] = key;
    }
    if (!g.pending) break;
    n = std::move(*g.pending);
    g.pending.reset();
  }
  g.sending = false;
}

}  // namespace zt::alerts
