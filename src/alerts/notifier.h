#pragma once
// Notifier: a desktop notification for each hook event, through the session bus's notification
// service, else `notify-send`, else `kdialog`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/glib.h"
#include "config/manager.h"

namespace zt::alerts {

inline constexpr const char* kAppName = "Zentrill";

enum class Urgency : unsigned char { Low = 0, Normal = 1, Critical = 2 };

struct Notification {
  std::string title;
  std::string body;
  Urgency urgency = Urgency::Normal;
  // The service's id of a notification this one takes the place of; 0: a new one.
  uint32_t replaces_id = 0;
  // Action keys and their labels; sent only where the service announces "actions".
  std::vector<std::pair<std::string, std::string>> actions;
};

// The key of the action a click on the notification itself invokes.
inline constexpr const char* kDefaultAction = "default";

// Title, body and urgency for an event (project and message may be absent): a permission request
// is critical, everything else normal.
Notification compose(const std::string& event, const std::optional<std::string>& project,
                     const std::optional<std::string>& message);
// Every notification's title and body are cut to these many characters (code points), whatever
// path shows them: a hook's message can be long (a 200 KB answer), and notify-send takes it as one
// argument, which has a limit of its own.
inline constexpr size_t kMaxTitleChars = 100;
inline constexpr size_t kMaxBodyChars = 400;
// `text` cut to `max_chars` characters, the last of them "…" in place of the rest, at a character
// boundary; unchanged when it is no longer (so cutting twice cuts once).
std::string bounded_text(std::string_view text, size_t max_chars);

// The urgency of an event's notification.
Urgency urgency_of(std::string_view event);
// The body of a notification that stands for `count` events: "3 events · <body>" beyond one.
std::string counted_body(int count, const std::string& body);

// What the notification service reports back, on the notifier's own signal thread.
struct NotifierListener {
  std::function<void(uint32_t id, const std::string& action)> action_invoked;
  std::function<void(uint32_t id)> closed;
};

class Notifier {
 public:
  // `call_timeout`: how long a call to the notification service may wait for its answer.
  explicit Notifier(config::ConfigManager& config, std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notification unless notifications are off; every outcome is only logged.
  void notify(const std::string& event, const std::optional<std::string>& project,
              const std::optional<std::string>& message);
  // The bus, then the two commands. Answers the service's id of the notification (0 when a command
  // showed it). Error: the three reasons joined, or the bus's reason alone when the service got the
  // call but did not answer in time. Title and body are bounded first (kMaxTitleChars,
  // kMaxBodyChars).
  Result<uint32_t> send(const Notification& n);
  // Whether a notification can be shown: the session bus answers and its notification service
  // runs or can be started by the bus (asked of the bus, which starts nothing for it), or else
  // kdialog is there with a display to show its pop-ups on. The error says why not (the bus's
  // reason).
  Status check_service();

  // Where ActionInvoked and NotificationClosed go; set before the first send.
  void set_listener(NotifierListener listener);

 private:
  struct Connection;
  Result<std::shared_ptr<Connection>> connection();
  Result<uint32_t> send_bus(const Notification& n);
  Status check_bus_service();

  config::ConfigManager& config_;
  std::chrono::milliseconds call_timeout_;
  NotifierListener listener_;
  mutable std::mutex bus_mu_;  // guards conn_ itself, not the calls made on it
  std::shared_ptr<Connection> conn_;  // reused while it stays open
  // The service's signals are taken here, whether or not the program runs a main loop.
  std::unique_ptr<glib::LoopThread> signals_;
};

}  // namespace zt::alerts
