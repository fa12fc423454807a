#pragma once
#ifndef ZT_INTERNAL_APP
#error "app/events.h is internal to zt_app"
#endif
// The callbacks through which the server hands its work to the rest of the program.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "alerts/notifier.h"
#include "alerts/player.h"
#include "alerts/quiet.h"
#include "config/manager.h"
#include "server/router.h"

namespace zt::app {

class Alerting;

struct Events {
  Events(config::ConfigManager& c, alerts::Player* p, alerts::Notifier* n) : config(c), player(p), notifier(n) {}

  config::ConfigManager& config;
  alerts::Player* player = nullptr;
  alerts::Notifier* notifier = nullptr;

  // What sounds and shows; without it, every event plays and shows as it comes.
  Alerting* alerting = nullptr;
  // Each event with what was decided for it (muted and why, sound, shown), for a record of events.
  std::function<void(const server::NotifyPayload&, const alerts::Decision&)> on_decided;

  // For every accepted hook event, on the request's own thread: records the project, logs the
  // event, then plays the sound and shows the notification as decided. Runs for several requests
  // at once.
  void on_notify(const server::NotifyPayload& p) const;
  // A refused file request; the reason reaches only the debug log.
  void on_file_blocked(const std::string& path, const std::string& reason) const;
  // A hook's event refused for its token: the hook itself stays silent, so the user is told here,
  // at most once an hour for each address.
  void on_token_refused(const std::string& client);

  // The notice's text for a caller's address.
  static std::string refusal_text(const std::string& client);
  static constexpr std::chrono::hours kRefusalQuiet{1};

 private:
  std::mutex refused_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> refused_at_;
};

}  // namespace zt::app
