#pragma once
// The desktop's do-not-disturb, read where each desktop publishes it and followed as it changes
// (no polling): GNOME's `org.gnome.desktop.notifications show-banners` through GSettings (only
// where that schema is installed), the notification service's `Inhibited` property (KDE), and
// dunst's `paused` (org.dunstproject.cmd0). GIO only; its watches run on a thread of their own, so
// it works with or without the program's main loop.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zt::desktop {

struct DndState {
  bool gnome_banners_off = false;
  bool service_inhibited = false;
  bool dunst_paused = false;
  bool on() const { return gnome_banners_off || service_inhibited || dunst_paused; }
  bool operator==(const DndState&) const = default;
};

class DoNotDisturb {
 public:
  // `changed`: called on the watcher's thread whenever the state changes.
  explicit DoNotDisturb(std::function<void(const DndState&)> changed = {});
  ~DoNotDisturb();
  DoNotDisturb(const DoNotDisturb&) = delete;
  DoNotDisturb& operator=(const DoNotDisturb&) = delete;

  bool on() const;
  DndState state() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::desktop
