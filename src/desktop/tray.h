#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus, its menu served by
// libdbusmenu-glib. It registers with org.kde.StatusNotifierWatcher, and when no watcher runs (GNOME
// without the extension, a panel that restarts) it waits for one and registers then.
//
// While a project waits for the user the item asks for attention (its Status, an icon with a dot,
// the tooltip's count) and the menu lists the waiting projects under the status line.
//
// Threads: RegisterWithShell, the end operation and all D-Bus work run on the thread that runs the
// default main context (the shell's GTK thread). Menu clicks are handed to the tray's own click
// thread, one at a time, so a slow callback never holds up the main loop. UpdateStatus, UpdateIcon,
// ConfigChanged and set_waiting may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zt::config {
class ConfigManager;
}

namespace zt::desktop {

// A project whose agent waits for the user, by the event it waits with.
struct TrayWaiting {
  std::string project;
  std::string event;
  int64_t time_ms = 0;  // when the event arrived, milliseconds since the epoch
};

// The most waiting projects the menu lists; the rest are counted in a disabled "N more…".
inline constexpr size_t kMaxWaitingEntries = 8;

struct TrayCallbacks {
  std::function<std::string()> status_fn;  // the status line's text; absent: no status line
  std::function<void()> on_settings;       // "Settings..."
  std::function<void()> on_deploy;         // "Deploy Hooks..."
  std::function<void()> on_quit;           // "Quit Zentrill"
  // After the "Sounds" or a mute entry changed the stored configuration, so an open settings page
  // learns it too.
  std::function<void()> on_sounds_changed;
  // A waiting project's menu entry at `now_ms` ("api — asks a question · 3 min ago"); asked again
  // whenever the menu is about to show and once a minute while something waits, so its relative
  // time stays right. Absent: the project's name.
  std::function<std::string(const TrayWaiting&, int64_t now_ms)> waiting_label;
  std::function<void(const std::string& project)> on_waiting;  // a waiting project's entry
  std::function<void()> on_mark_all_seen;                      // "Mark All as Seen"
  // Once, on the main loop, as soon as it is known whether a tray host shows the item: true when a
  // watcher took it; false when none runs (GNOME without the extension), it refused the item, or
  // the item could not be published. A watcher that comes later does not call it again.
  std::function<void(bool shown)> on_host_known;
};

// "Mute Until Tomorrow" lasts until this hour of the next day, local time.
inline constexpr int kMuteMorningHour = 8;
// The end of "Mute Until Tomorrow" clicked at `now` (seconds since the epoch).
int64_t mute_until_tomorrow(int64_t now);
// The tray's line while muted: "Muted until 14:05", with " tomorrow" or the date when not today.
std::string muted_label(int64_t until, int64_t now);

class Tray {
 public:
  Tray(config::ConfigManager& config, TrayCallbacks callbacks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the item inside the running main loop and answers the end operation, which takes the
  // item off the bus and stops the click thread. Ending happens once; later calls do nothing.
  std::function<void()> register_with_shell();

  // Re-reads soundsEnabled for the icon (and the "Sounds" check mark), and the mute.
  void update_icon();
  // Sets the status line from statusFn; nothing before the menu exists or without statusFn.
  void update_status();
  // The stored configuration changed elsewhere (the settings page).
  void config_changed() { update_icon(); }
  // The projects waiting for the user, newest first. Kept before RegisterWithShell too: the menu
  // starts with the latest list.
  void set_waiting(std::vector<TrayWaiting> waiting);

  // The bus name the item is published under (empty before RegisterWithShell).
  std::string bus_name() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zt::desktop
