#pragma once
#ifndef ZT_INTERNAL_APP
#error "app/events.h is internal to zt_app"
#endif
// The two callbacks through which the server hands its work to the rest of the program.
#include <string>

#include "alerts/notifier.h"
#include "alerts/player.h"
#include "config/manager.h"
#include "server/router.h"

namespace zt::app {

struct Events {
  config::ConfigManager& config;
  alerts::Player* player = nullptr;
  alerts::Notifier* notifier = nullptr;

  // For every accepted hook event, on the request's own thread: records the project, logs the
  // event, then plays the sound and shows the notification. Runs for several requests at once.
  void OnNotify(const server::NotifyPayload& p) const;
  // A refused file request; the reason reaches only the debug log.
  void OnFileBlocked(const std::string& path, const std::string& reason) const;
};

}  // namespace zt::app
