#pragma once
// When an event stays quiet: the tray's mute, a project muted from its notification, quiet hours,
// the desktop's do-not-disturb; and the gap that keeps one project's sounds from piling up. The
// answer for each event is a `Decision`, which also tells a record whether the event was muted.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zt::alerts {

// Why an event is kept quiet; None when it is not.
enum class Silence { None, Muted, ProjectMuted, QuietHours, DoNotDisturb };
// "muted", "project muted", "quiet hours", "do not disturb"; empty for None.
std::string_view silence_text(Silence s);

// Events that wait for the user's answer: they may pass the desktop's do-not-disturb.
bool needs_user(std::string_view event);

struct Decision {
  Silence silence = Silence::None;
  bool sound = false;  // the event's sound may start (the sound switches and the pack still apply)
  bool show = false;   // the project's notification is shown or updated
  bool muted() const { return silence != Silence::None; }
};

// The time of a decision, in each of the forms the rules need.
struct Moment {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
  int local_minute = 0;  // minutes after local midnight
  static Moment now();
};

class Gate {
 public:
  // Decides for one event of `project` (empty: none) under configuration `c`, with the desktop's
  // do-not-disturb `dnd`. A decision that lets a sound start counts as that project's last sound.
  Decision decide(std::string_view event, const std::string& project, const config::AppConfig& c, bool dnd,
                  const Moment& at);
  // Mutes a project's events until `until`.
  void mute_project(const std::string& project, std::chrono::system_clock::time_point until);
  std::optional<std::chrono::system_clock::time_point> project_muted_until(const std::string& project,
                                                                           std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_sound_;
  std::map<std::string, std::chrono::system_clock::time_point> project_mutes_;
};

}  // namespace zt::alerts
