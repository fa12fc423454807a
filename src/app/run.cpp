#include "app/run.h"

#include <csignal>
#include <fmt/format.h>
#include <pthread.h>

#include "common/fs.h"
#include "common/log.h"
#include "config/manager.h"

namespace zt::app {

namespace {

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, so that only the
// waiting thread takes them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int run_headless(const sigset_t& stop_signals) {
  log::logf("Running in headless mode (no tray)");
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log::logf("Shutting down...");
  return 0;
}

}  // namespace

int Run(const Options& o) {
  if (o.version) {
    fmt::print("Zentrill {}\n", kVersion);
    return 0;
  }
  sigset_t stop_signals = block_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);
  log::set_debug(o.debug);
  log::logf("Zentrill {} (debug mode)", kVersion);

  std::string path = o.config.empty() ? fs::join(fs::config_dir(), "config.json") : o.config;
  auto store = config::ConfigManager::NewConfigManager(path);
  if (!store) {
    fmt::print(stderr, "Failed to load config: {}\n", store.error().message());
    return 1;
  }
  log::logf("Config loaded from {}", path);
  if (o.port != 0) (*store)->SetPortOverride(o.port);

  if (!o.noTray) fmt::print(stderr, "The tray and settings window are not available in this build; running headless.\n");
  return run_headless(stop_signals);
}

}  // namespace zt::app
