#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus, its menu served by
// libdbusmenu-glib. It registers with org.kde.StatusNotifierWatcher, and when no watcher runs (GNOME
// without the extension, a panel that restarts) it waits for one and registers then.
//
// Threads: RegisterWithShell, the end operation and all D-Bus work run on the thread that runs the
// default main context (the shell's GTK thread). Menu clicks are handed to the tray's own click
// thread, one at a time, so a slow callback never holds up the main loop. UpdateStatus, UpdateIcon
// and ConfigChanged may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zt::config {
class ConfigManager;
}

namespace zt::desktop {

struct TrayCallbacks {
  std::function<std::string()> status_fn;  // the status line's text; absent: no status line
  std::function<void()> on_settings;       // "Settings..."
  std::function<void()> on_deploy;         // "Deploy Hooks..."
  std::function<void()> on_quit;           // "Quit Zentrill"
  // After the "Sounds" or a mute entry changed the stored configuration, so an open settings page
  // learns it too.
  std::function<void()> on_sounds_changed;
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

  // The bus name the item is published under (empty before RegisterWithShell).
  std::string bus_name() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zt::desktop
