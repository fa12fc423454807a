#pragma once
// Notifier: a desktop notification for each hook event, through the session bus's notification
// service, else `notify-send`, else `kdialog`.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/glib.h"
#include "config/manager.h"

namespace zt::alerts {

inline constexpr const char* kAppName = "Zentrill";

struct Notification {
  std::string title;
  std::string body;
};

// Title and body for an event (project and message may be absent).
Notification compose(const std::string& event, const std::optional<std::string>& project,
                     const std::optional<std::string>& message);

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
  // The bus, then the two commands. Error: the three reasons joined, or the bus's reason alone when
  // the service got the call but did not answer in time.
  Status send(const Notification& n);

 private:
  Status send_bus(const Notification& n);

  config::ConfigManager& config_;
  std::chrono::milliseconds call_timeout_;
  std::mutex bus_mu_;  // guards bus_ itself, not the calls made on it
  glib::Ref<GDBusConnection> bus_;  // reused while it stays open
};

}  // namespace zt::alerts
