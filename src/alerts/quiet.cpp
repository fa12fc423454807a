/*
 * Decides for each event whether it stays quiet and whether its sound may start. decide checks, in
 * order, the global mute time, a project mute set by mute_project, quiet hours, and the desktop's
 * do-not-disturb; the first that applies names the silence. A silenced event is neither shown nor
 * sounded. An event that passes is shown, and it sounds only if the project's last sound is at
 * least the gap old on the steady clock. Each map drops its expired entries once it holds more
 * than 256 projects.
 */
#include "alerts/quiet.h"

#include <ctime>

namespace zt::alerts {

namespace {
// Past this many projects, entries whose time is over are dropped.
constexpr size_t kPruneAbove = 256;
}  // namespace

std::string_view silence_text(Silence s) {
  switch (s) {
    case Silence::None: return "";
    case Silence::Muted: return "muted";
    case Silence::ProjectMuted: return "project muted";
    case Silence::QuietHours: return "quiet hours";
    case Silence::DoNotDisturb: return "do not disturb";
  }
  return "";
}

bool needs_user(std::string_view event) { return event == "question" || event == "permission_prompt"; }

Moment Moment::now() {
  Moment m;
  m.wall = std::chrono::system_clock::now();
  m.steady = std::chrono::steady_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(m.wall);
  std::tm local{};
  localtime_r(&t, &local);
  // 14:35 local time gives 875.
  m.local_minute = local.tm_hour * 60 + local.tm_min;
  return m;
}

Decision Gate::decide(std::string_view event, const std::string& project, const config::AppConfig& c, bool dnd,
                      const Moment& at) {
  using namespace std::chrono;
  std::lock_guard lk(mu_);
  Decision d;
  auto from = config::parse_time_of_day(c.quietHoursFrom), to = config::parse_time_of_day(c.quietHoursTo);
  // mutedUntil is in seconds since the epoch; 0 or less means no global mute.
  if (c.mutedUntil > 0 && at.wall < system_clock::time_point(seconds(c.mutedUntil))) {
    d.silence = Silence::Muted;
  } else if (auto it = project_mutes_.find(project); it != project_mutes_.end() && at.wall < it->second) {
    d.silence = Silence::ProjectMuted;
  } else if (c.quietHoursEnabled && from && to && config::within_quiet_hours(at.local_minute, *from, *to)) {
    d.silence = Silence::QuietHours;
  } else if (dnd && !(c.dndLetUrgentThrough && needs_user(event))) {
    d.silence = Silence::DoNotDisturb;
  }
  if (d.muted()) return d;
  d.show = true;
  // A negative gap counts as 0, and then every shown event may sound.
  auto gap = duration<double>(c.soundGapSeconds > 0 ? c.soundGapSeconds : 0);
  auto last = last_sound_.find(project);
  // With a 2 s gap and a last sound 1.5 s ago, there is no sound. The time is not moved, so the
  // next event at 2 s sounds.
  d.sound = last == last_sound_.end() || gap.count() <= 0 || at.steady - last->second >= gap;
  if (d.sound) {
    // Only entries already past the gap are dropped; those would sound anyway, so forgetting them
    // changes no decision.
    if (last_sound_.size() > kPruneAbove) std::erase_if(last_sound_, [&](auto& e) { return at.steady - e.second >= gap; });
    last_sound_[project] = at.steady;
  }
  return d;
}

void Gate::mute_project(const std::string& project, std::chrono::system_clock::time_point until) {
  std::lock_guard lk(mu_);
  if (project_mutes_.size() > kPruneAbove) {
    auto now = std::chrono::system_clock::now();
    std::erase_if(project_mutes_, [&](auto& e) { return e.second <= now; });
  }
  project_mutes_[project] = until;
}

std::optional<std::chrono::system_clock::time_point> Gate::project_muted_until(
    const std::string& project, std::chrono::system_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = project_mutes_.find(project);
  // An expired mute reads as none, but it stays in the map until pruning.
  if (it == project_mutes_.end() || it->second <= now) return std::nullopt;
  return it->second;
}

}  // namespace zt::alerts
