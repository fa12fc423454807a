#pragma once
// Presenter: one notification per key (a project), replaced by the next event's instead of
// stacked, counting the events it stands for while it is shown. Posts of one key that arrive while
// its notification is on its way are folded into the next call, so a burst makes few calls to the
// service and one notification.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "alerts/notifier.h"

namespace zt::alerts {

class Presenter {
 public:
  // `on_action`: an action of a notification posted here, with its key; on the notifier's signal
  // thread.
  using ActionFn = std::function<void(const std::string& key, const std::string& action)>;
  Presenter(Notifier& notifier, ActionFn on_action);
  // Takes the presenter's handlers off the notifier.
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Shows `n` for `key`. With `group`, it takes the place of the key's notification while that is
  // shown, its body counted ("3 events · …"); without, it is a notification of its own. Only logs.
  void post(const std::string& key, Notification n, bool group);

 private:
  void closed(uint32_t id);

  struct Group {
    uint32_t id = 0;    // the service's id of the key's notification; 0: none shown
    int count = 0;      // events it stands for
    bool sending = false;
    std::optional<Notification> pending;  // the newest text, for the call after the one under way
  };

  Notifier& notifier_;
  ActionFn on_action_;
  mutable std::mutex mu_;
  std::map<std::string, Group> groups_;
  std::map<uint32_t, std::string> keys_;  // notification id -> key, while it may still be shown
};

}  // namespace zt::alerts
