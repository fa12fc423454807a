#pragma once
// Whether the user is away from the desk: logind's session (LockedHint, IdleHint with
// IdleSinceHint) on the system bus and the freedesktop screensaver's active state on the session
// bus, where present, followed as they change (no polling). GIO only; the watches run on a thread of
// their own, so it works with or without the program's main loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zt::forward {

struct AwayState {
  // A graphical session (x11, wayland, mir) of this user was found at logind.
  bool session = false;
  bool locked = false;
  bool idle = false;
  // Since when the session is idle, microseconds since the epoch (logind's IdleSinceHint).
  uint64_t idle_since_us = 0;
  bool screensaver = false;
  // logind was asked for the session (or there is no logind to ask).
  bool looked = false;
  bool operator==(const AwayState&) const = default;
};

// The away rule: locked, the screensaver on, or idle for at least `idle_minutes`; and a headless
// run on a machine without a desktop session is always away (a server forwards everything).
bool is_away(const AwayState& s, bool headless, double idle_minutes, uint64_t now_us);
// Microseconds since the epoch, now.
uint64_t now_us();

class AwayWatch {
 public:
  // `changed`: on the watcher's thread whenever the state changes.
  explicit AwayWatch(bool headless, std::function<void(const AwayState&)> changed = {});
  ~AwayWatch();
  AwayWatch(const AwayWatch&) = delete;
  AwayWatch& operator=(const AwayWatch&) = delete;

  AwayState state() const;
  bool away(double idle_minutes) const;

  struct Impl;

 private:
  bool headless_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::forward
