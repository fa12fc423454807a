#include "app/run.h"

#include <csignal>
#include <fmt/format.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "activity/store.h"
#include "app/activity_cli.h"
#include "app/alerting.h"
#include "app/events.h"
#include "common/embedded.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/manager.h"
#include "desktop/dnd.h"
#include "forward/away.h"
#include "forward/forwarder.h"
#include "ipc/instance.h"
#include "ipc/protocol.h"
#include "server/server.h"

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

// With -debug, where the configuration came from; an unusable file is said whatever the switch.
void say_how_loaded(const config::LoadReport& r, const std::string& path) {
  switch (r.state) {
    case config::LoadReport::State::Loaded:
      log::logf("Config loaded from {}", path);
      break;
    case config::LoadReport::State::Missing:
      log::logf("no configuration at {}: using defaults", path);
      break;
    case config::LoadReport::State::Unusable:
      log::warning(fmt::format("the configuration file {} is unusable ({}): {}; running on defaults", path, r.why,
                               r.kept_as.empty() ? std::string("it is replaced at the next change")
                                                 : "kept aside as " + r.kept_as));
      break;
  }
}

// "Zentrill 26.01 listening on 0.0.0.0:5775", with the port bound (a configured 0 lets the system
// choose).
std::string start_line(const server::Server& srv) {
  std::string version = kVersion;
  if (version.starts_with('v')) version.erase(0, 1);
  std::string address = srv.address();
  if (auto colon = address.rfind(':'); colon != std::string::npos) address.resize(colon);
  return fmt::format("Zentrill {} listening on {}:{}", version, address, srv.bound_port());
}

// One warning each for sounds and notifications that cannot work here (when they are on).
void warn_what_cannot_work(const config::AppConfig& c, alerts::Player& player, alerts::Notifier& notifier) {
  if (c.soundsEnabled) {
    if (auto st = player.check_output(); !st) {
      std::string why = st.error().message();
      if (why.starts_with("no audio output device: ")) why.erase(0, std::string_view("no audio output device: ").size());
      log::warning(fmt::format("no audio output device: sounds are off ({})", why));
    }
  }
  if (c.notificationsEnabled) {
    if (auto st = notifier.check_service(); !st)
      log::warning(fmt::format("no notification service: notifications are off ({})", st.error().message()));
  }
}

// Another run uses this configuration: ask it to show its window, then leave it the work.
int hand_over(const Options& o, const ipc::Claim& running) {
  if (o.no_tray) {
    fmt::print(stderr, "Zentrill is already running with this configuration.\n");
    return 0;
  }
  if (auto st = ipc::activate_running(running.bus.get(), running.name); !st) {
    fmt::print(stderr, "Zentrill is already running with this configuration, without a window ({}).\n",
               st.error().message());
    return 0;
  }
  fmt::print(stderr, "Zentrill is already running; its settings window is shown.\n");
  return 0;
}

}  // namespace

int run(const Options& o, GraphicalRun graphical) {
  if (o.version) {
    fmt::print("Zentrill {}\n", kVersion);
    return 0;
  }
  sigset_t stop_signals = block_stop_signals();
  std::signal(SIGPIPE, SIG_IGN);
  log::set_debug(o.debug);
  log::logf("Zentrill {} (debug mode)", kVersion);

  std::string path = o.config.empty() ? fs::join(fs::config_dir(), "config.json") : o.config;
  // One run per configuration: a second start shows the first one's window and leaves.
  ipc::Claim instance = ipc::claim_instance(ipc::instance_name(path));
  if (instance.state == ipc::Claim::State::Running) return hand_over(o, instance);
  if (instance.state == ipc::Claim::State::NoBus) log::logf("No session bus ({}): not checking for another run", instance.why);
  auto store = config::ConfigManager::new_config_manager(path);
  if (!store) {
    fmt::print(stderr, "Failed to load config: {}\n", store.error().message());
    return 1;
  }
  say_how_loaded((*store)->load_report(), path);
  if (o.port != 0) (*store)->set_port_override(o.port);

  config::ConfigManager& cfg = **store;
  // The activity record, headless or not. Closed after the server has stopped (its destructor
  // commits what is queued); when it cannot be had it is off and the server runs all the same.
  config::Snapshot start_cfg = cfg.snapshot();
  auto record = activity::Store::open(
      {.path = activity::default_path(), .limits = {start_cfg->historyMaxEvents, start_cfg->historyMaxDays}});
  // Closed again on every way out (its destructor), after the server has stopped.
  alerts::Player player(cfg, embedded_files("sounds"));
  alerts::Notifier notifier(cfg);
  desktop::DoNotDisturb dnd;
  Alerting alerting(cfg, &player, &notifier, &dnd);
  // Forwarding: a headless run without a desktop session counts as away.
  forward::AwayWatch away(o.no_tray || !graphical);
  forward::Forwarder forwarder;
  Events events{cfg, &player, &notifier, record.get()};
  events.alerting = &alerting;
  events.forwarder = &forwarder;
  events.away = &away;
  server::Router router(
      cfg, [&events](const server::NotifyPayload& p) { events.on_notify(p); },
      [&events](const std::string& path, const std::string& reason) { events.on_file_blocked(path, reason); },
      [&events](const std::string& client) { events.on_token_refused(client); });
  add_activity_endpoints(router, *record);
  // The secret of `zentrill status` and `zentrill history` while no access token is set.
  // Removed on every way out; a killed run leaves it, and the next run writes a new one.
  struct SecretFile {
    std::string path;
    ~SecretFile() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } secret_file;
  if (auto secret = write_local_secret(path)) {
    router.set_local_secret(secret->secret);
    secret_file.path = secret->path;
  } else {
    log::warning(fmt::format("{}: zentrill status and history answer only with an access token set",
                             secret.error().message()));
  }
  server::Server srv(cfg, router);
  if (auto st = srv.start(); !st) {
    if (o.no_tray) {
      fmt::print(stderr, "Failed to start server: {}\n", st.error().message());
      return 1;
    }
    log::warning(fmt::format("server start failed: {} (the settings window can change the port and restart it)",
                             st.error().message()));
  } else {
    fmt::print(stderr, "{}\n", start_line(srv));
    std::fflush(stderr);
  }
  // Whether sounds and notifications can work here, told once; on a thread of its own, since
  // asking the audio system and the session bus takes a moment the hooks need not wait for.
  std::jthread checks([&cfg, &player, &notifier] { warn_what_cannot_work(*cfg.snapshot(), player, notifier); });

  int status = 0;
  if (!o.no_tray && graphical) {
    Services services{o, cfg, srv, player, notifier, *record, stop_signals, instance.bus.get(), instance.name,
                      instance.why, &alerting};
    status = graphical(services);
  } else {
    if (!o.no_tray) fmt::print(stderr, "The tray and settings window are not available in this build; running headless.\n");
    status = run_headless(stop_signals);
  }
  if (auto st = srv.stop(); !st) log::logf("Server stop: {}", st.error().message());
  player.close();
  // Sends in flight are cut off; what waits is dropped and counted in the log.
  forwarder.close();
  record->close();
  return status;
}

}  // namespace zt::app
