/*
 * Decides, for each incoming notification, whether and how to alert, then handles clicks on the
 * desktop notification. deliver asks the gate whether the event is muted and whether sound is due.
 * It records the project's terminal and whether that terminal is on this host, queues the sound,
 * and posts a notification with Open and, for named projects, Mute actions. on_action either mutes
 * the project for an hour or focuses the remembered terminal, falling back to the settings window.
 * mu_ guards the origins and both callbacks.
 */
#include "app/alerting.h"

#include <glib.h>

#include "common/log.h"
#include "desktop/dnd.h"
#include "desktop/focus.h"

namespace zt::app {

namespace {
// Origins of projects past this many are forgotten (a click then opens the settings window).
constexpr size_t kMaxOrigins = 1024;
}  // namespace

bool terminal_is_here(const server::NotifyPayload& p, std::string_view host) {
  // Focusing needs a local notification whose terminal names this machine's host.
  return p.local && p.terminal && p.terminal->host && *p.terminal->host == host;
}

Alerting::Alerting(config::ConfigManager& config, alerts::Player* player, alerts::Notifier* notifier,
                   desktop::DoNotDisturb* dnd)
    : config_(config), player_(player), notifier_(notifier), dnd_(dnd) {
  // By default a click focuses through the desktop helper; set_focus can replace it.
  focus_ = [](const Terminal& t) { return desktop::focus_terminal(t); };
  if (notifier_)
    presenter_ = std::make_unique<alerts::Presenter>(
        *notifier_, [this](const std::string& project, const std::string& action) { on_action(project, action); });
}

// The presenter goes first: no action arrives once it has.
Alerting::~Alerting() { presenter_.reset(); }

void Alerting::set_show_settings(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  show_settings_ = std::move(fn);
}

void Alerting::set_focus(std::function<Status(const Terminal&)> fn) {
  std::lock_guard lk(mu_);
  focus_ = std::move(fn);
}

alerts::Decision Alerting::deliver(const server::NotifyPayload& p) {
  const std::string project = p.project.value_or("");
  config::Snapshot snap = config_.snapshot();
  // Do Not Disturb counts only when a dnd object was given.
  alerts::Decision d = gate_.decide(p.event_name, project, *snap, dnd_ && dnd_->on(), alerts::Moment::now());
  if (d.muted()) {
    log::logf("[quiet] event={} project={} kept quiet: {}", p.event_name, quote(project), alerts::silence_text(d.silence));
    return d;
  }
  {
    std::lock_guard lk(mu_);
    // The whole map is cleared past the limit, so clicks on forgotten projects open the settings
    // window instead.
    if (origins_.size() > kMaxOrigins) origins_.clear();
    const char* here = g_get_host_name();
    origins_[project] = {p.terminal, terminal_is_here(p, here ? here : "")};
  }
  // The sound is queued, not awaited; then the desktop notification.
  if (d.sound && player_) player_->play_sound(p.event_name, p.project);
  else if (!d.sound) log::logf("[sound] event={} project={}: within the sound gap", p.event_name, quote(project));
  if (presenter_ && snap->notificationsEnabled) {
    alerts::Notification n = alerts::compose(p.event_name, p.project, p.message);
    n.actions.emplace_back(alerts::kDefaultAction, "Open");
    // Muting needs a project name, so unnamed events get only Open.
    if (!project.empty()) n.actions.emplace_back(kMuteProjectAction, "Mute Project for 1 Hour");
    presenter_->post(project, std::move(n), snap->groupNotifications);
  }
  return d;
}

void Alerting::on_action(const std::string& project, const std::string& action) {
  if (action == kMuteProjectAction) {
    gate_.mute_project(project, std::chrono::system_clock::now() + kProjectMuteTime);
    log::logf("[quiet] project {} muted for an hour", quote(project));
    return;
  }
  if (action != alerts::kDefaultAction) return;
  Origin origin;
  // The callbacks are copied under the lock and called after it is released, so focusing or
  // showing settings never runs while mu_ is held.
  std::function<void()> show;
  std::function<Status(const Terminal&)> focus;
  {
    std::lock_guard lk(mu_);
    if (auto it = origins_.find(project); it != origins_.end()) origin = it->second;
    show = show_settings_;
    focus = focus_;
  }
  // A failed focus is logged and falls through to the settings window.
  if (origin.local && origin.terminal && focus) {
    auto st = focus(*origin.terminal);
    if (st) {
      log::logf("[focus] project {}: its terminal is in front", quote(project));
      return;
    }
    log::logf("[focus] project {}: {}", quote(project), st.error().message());
  }
  if (show) show();
  else log::logf("[focus] project {}: no terminal to focus and no settings window", quote(project));
}

}  // namespace zt::app
