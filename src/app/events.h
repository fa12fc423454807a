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

#include "activity/store.h"
#include "alerts/notifier.h"
#include "alerts/player.h"
#include "alerts/quiet.h"
#include "config/manager.h"
#include "forward/away.h"
#include "forward/forwarder.h"
#include "server/router.h"

namespace zt::app {

class Alerting;

struct Events {
  Events(config::ConfigManager& c, alerts::Player* p, alerts::Notifier* n, activity::Store* a = nullptr)
      : config(c), player(p), notifier(n), activity(a) {}

  config::ConfigManager& config;
  alerts::Player* player = nullptr;
  alerts::Notifier* notifier = nullptr;
  activity::Store* activity = nullptr;

  // What sounds and shows; without it, every event plays and shows as it comes.
  Alerting* alerting = nullptr;
  // Forwarding while the user is away: the targets' lanes and the desktop's away watch (without a
  // watch, the rule "away" never forwards).
  forward::Forwarder* forwarder = nullptr;
  const forward::AwayWatch* away = nullptr;

  // Each event with what was decided for it (muted and why, sound, shown), for a record of events.
  std::function<void(const server::NotifyPayload&, const alerts::Decision&)> on_decided;

  // For every accepted hook event, on the request's own thread: records the project, logs the
  // event, decides what sounds and shows and does it, queues the event for the activity record with
  // that decision, and hands both to `on_decided`. Runs for several requests at once.
  void on_notify(const server::NotifyPayload& p) const;
  // The record's entry for an event under a configuration: muted when neither a sound nor a
  // notification was allowed for it (the global switches, the project's sound switch).
  static activity::Event activity_event(const server::NotifyPayload& p, const config::AppConfig& c);
  // The same, also muted when the quiet rules kept the event quiet.
  static activity::Event activity_event(const server::NotifyPayload& p, const config::AppConfig& c,
                                        const alerts::Decision& d);
  // Hands the event to the forwarding targets when the rule lets it out: the rule and the targets'
  // own events decide, never the desktop's do-not-disturb, the mutes or quiet hours (they are
  // about the desk). Only queues.
  void forward_event(const server::NotifyPayload& p, const config::AppConfig& c) const;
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
