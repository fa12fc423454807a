#include "app/events.h"

#include <fmt/format.h>

#include "app/alerting.h"
#include "common/log.h"

namespace zt::app {

void Events::on_notify(const server::NotifyPayload& p) const {
  const std::string project = p.project.value_or("");
  // Re-reads the file each time, so a project removed by hand is recorded again. A deployment's
  // test event is no project's: it names the target ("unknown" where it has no project folder).
  if (!project.empty() && p.event_name != config::kInstalledEvent) config.ensure_project(project);
  log::logf("Notification: event={} project={}", p.event_name, quote(project));
  for (const auto& r : p.refused) log::logf("Notification: ignored {}", r);
  config::Snapshot snap = config.snapshot();
  if (forwarder) forward_event(p, *snap);
  alerts::Decision d;
  if (alerting) {
    d = alerting->deliver(p);
  } else {
    d = {alerts::Silence::None, true, true};
    // The sound is queued, not awaited; then the desktop notification.
    if (player) player->play_sound(p.event_name, p.project);
    if (notifier) notifier->notify(p.event_name, p.project, p.message);
  }
  if (activity) {
    activity->set_limits({snap->historyMaxEvents, snap->historyMaxDays});
    activity->record(activity_event(p, *snap, d));
  }
  if (on_decided) on_decided(p, d);
}

void Events::forward_event(const server::NotifyPayload& p, const config::AppConfig& c) const {
  const auto& f = c.forwarding;
  if (f.targets.empty()) return;
  bool is_away = away && away->away(f.idleMinutes);
  if (!forward::should_forward(f.when, is_away)) return;
  forward::Message m{p.event_name, p.project.value_or(""), p.message.value_or(""),
                     p.local ? forward::machine_name() : p.client,
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                         .count()};
  forwarder->forward(f, m);
}

activity::Event Events::activity_event(const server::NotifyPayload& p, const config::AppConfig& c) {
  activity::Event e;
  e.project = p.project.value_or("");
  e.event = p.event_name;
  e.message = p.message.value_or("");
  e.client = p.client;
  e.muted = !config::sounds_enabled(c, e.project) && !c.notificationsEnabled;
  return e;
}

activity::Event Events::activity_event(const server::NotifyPayload& p, const config::AppConfig& c,
                                      const alerts::Decision& d) {
  activity::Event e = activity_event(p, c);
  // Kept quiet (a mute, quiet hours, do-not-disturb) is muted too.
  e.muted = e.muted || d.muted();
  return e;
}

void Events::on_file_blocked(const std::string& path, const std::string& reason) const {
  log::logf("File blocked: {} \u2014 {}", path, reason);
}

std::string Events::refusal_text(const std::string& client) {
  return fmt::format("A hook from {} was refused: its access token does not match. Deploy to that target again.", client);
}

void Events::on_token_refused(const std::string& client) {
  // The refusal itself is logged by the router, with its reason.
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(refused_mu_);
    auto it = refused_at_.find(client);
    if (it != refused_at_.end() && now - it->second < kRefusalQuiet) return;
    refused_at_[client] = now;
  }
  if (!notifier || !config.snapshot()->notificationsEnabled) return;
  if (auto st = notifier->send({alerts::kAppName, refusal_text(client)}); !st)
    log::logf("[notify] error: {}", st.error().message());
}

}  // namespace zt::app
