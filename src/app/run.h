#pragma once
#include <csignal>
#include <gio/gio.h>
#include <string>

#include "app/cli.h"

namespace zt::config {
class ConfigManager;
}
namespace zt::server {
class Server;
}
namespace zt::activity {
class Store;
}
namespace zt::alerts {
class Player;
class Notifier;
}  // namespace zt::alerts

namespace zt::app {

class Alerting;

// What the start-up has built, handed to the graphical run.
struct Services {
  const Options& opts;
  config::ConfigManager& config;
  server::Server& server;
  alerts::Player& player;
  alerts::Notifier& notifier;
  // The activity record (possibly off: see Store::enabled).
  activity::Store& activity;
  // SIGINT and SIGTERM, blocked in every thread; the graphical run waits for them itself.
  const sigset_t& stop_signals;
  // The session bus, on which this run owns `bus_name` (its configuration's instance name); null
  // without a session bus, then `no_bus_reason` says why.
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  std::string no_bus_reason;
  // Where a click on a notification that cannot reach its terminal is sent (the settings window).
  Alerting* alerting = nullptr;
};

// The graphical run (tray and settings window); answers the exit status. Lives with the web-view
// shell, outside this library, so that the headless side never links the toolkit.
using GraphicalRun = int (*)(Services& services);

// Runs the program after the command line: version, log, store, services, then the headless wait
// or `graphical` (without one, a graphical start says so and runs headless). Answers the exit status.
int run(const Options& opts, GraphicalRun graphical = nullptr);

}  // namespace zt::app
