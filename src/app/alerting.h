#pragma once
// What an accepted event sounds and shows: the quiet rules (`alerts::Gate`), one notification per
// project (`alerts::Presenter`), the desktop's do-not-disturb, and the notification's actions (mute
// the project; a click brings its terminal to the front, or the settings window).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "alerts/notifier.h"
#include "alerts/player.h"
#include "alerts/presenter.h"
#include "alerts/quiet.h"
#include "common/terminal.h"
#include "config/manager.h"
#include "server/router.h"

namespace zt::desktop {
class DoNotDisturb;
}

namespace zt::app {

inline constexpr const char* kMuteProjectAction = "mute-project";
inline constexpr std::chrono::hours kProjectMuteTime{1};

class Alerting {
 public:
  // Each of player, notifier and dnd may be absent.
  Alerting(config::ConfigManager& config, alerts::Player* player, alerts::Notifier* notifier,
           desktop::DoNotDisturb* dnd);
  ~Alerting();
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;

  // Decides for the event, then starts its sound and shows or updates its project's notification
  // as decided. Runs on the request's thread, for several requests at once.
  alerts::Decision deliver(const server::NotifyPayload& p);

  // A notification's action, as the service reports it (also called by tests).
  void on_action(const std::string& project, const std::string& action);
  // Where a click goes when it cannot reach the terminal (the graphical run's settings window).
  void set_show_settings(std::function<void()> fn);
  // How a terminal is brought to the front (tests put a recorder here).
  void set_focus(std::function<Status(const Terminal&)> fn);

  alerts::Gate& gate() { return gate_; }

 private:
  // What a click on a project's notification needs: the terminal of its newest event, when that
  // came from this machine.
  struct Origin {
    std::optional<Terminal> terminal;
    bool local = false;
  };

  config::ConfigManager& config_;
  alerts::Player* player_;
  alerts::Notifier* notifier_;
  desktop::DoNotDisturb* dnd_;
  alerts::Gate gate_;
  std::unique_ptr<alerts::Presenter> presenter_;

  std::mutex mu_;
  std::map<std::string, Origin> origins_;
  std::function<void()> show_settings_;
  std::function<Status(const Terminal&)> focus_;
};

// Whether a hook's terminal can be reached from here: the event came over loopback from a hook
// that ran on this machine (`host` names it).
bool terminal_is_here(const server::NotifyPayload& p, std::string_view host);

}  // namespace zt::app
