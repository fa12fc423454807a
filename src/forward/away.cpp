/*
 * Tracks whether the user is away from the desktop by watching logind on the system bus and the
 * ScreenSaver service on the session bus from a private GLib loop thread. AwayWatch starts Impl on
 * that thread, so every bus callback runs there. Logind's appearance leads to finding a graphical
 * session, subscribing to its property changes and reading its lock and idle hints. ScreenSaver
 * signals set the screensaver flag. Each change goes through Impl::update, which stores AwayState
 * under a mutex and reports only real changes. is_away then turns a state snapshot plus an idle
 * limit into the answer.
 */
#include "forward/away.h"

#include <chrono>
#include <gio/gio.h>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "common/glib.h"
#include "common/log.h"

namespace zt::forward {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kLoginUser = "org.freedesktop.login1.User";
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// A service that does not answer in this time is taken as absent.
constexpr int kAwayCallTimeoutMs = 2000;

// Makes its own connection from the bus address instead of using the process-wide shared one.
// Failure to get the address or to connect returns an empty Ref and logs why.
glib::Ref<GDBusConnection> open_bus(GBusType type, const char* what) {
  glib::OwnedError err;
  glib::OwnedString addr(g_dbus_address_get_for_bus_sync(type, nullptr, err.out()));
  glib::Ref<GDBusConnection> bus;
  if (addr) {
    bus = glib::adopt(g_dbus_connection_new_for_address_sync(
        addr.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
  }
  if (!bus) {
    log::logf("[away] no {} bus ({})", what, glib::message(err));
    return {};
  }
  // Losing this connection must not end the whole process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

glib::Ref<GVariant> call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                         const char* method, GVariant* args, const GVariantType* reply_type) {
  glib::OwnedError err;
  // NO_AUTO_START keeps a call from starting an absent service. With the timeout, a missing or
  // hung service fails within two seconds and the caller sees an empty reply.
  auto reply = glib::adopt(g_dbus_connection_call_sync(bus, name, path, iface, method, args, reply_type,
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kAwayCallTimeoutMs, nullptr,
                                                       err.out()));
  if (!reply) log::logf("[away] {}.{}: {}", iface, method, glib::message(err));
  return reply;
}

bool graphical_type(std::string_view type) { return type == "x11" || type == "wayland" || type == "mir"; }

}  // namespace

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Example: idle since 1,000,000,000 µs with idle_minutes 5 gives a limit of 300,000,000 µs, so the
// user is away from 1,300,000,000 µs on. A NaN or non-positive idle_minutes makes any idle session
// away. Without a known session, only a headless run counts as away.
bool is_away(const AwayState& s, bool headless, double idle_minutes, uint64_t now) {
  if (!s.session) return headless;
  if (s.locked || s.screensaver) return true;
  if (!s.idle) return false;
  if (!(idle_minutes > 0)) return true;
  auto limit = static_cast<uint64_t>(idle_minutes * 60e6);
  // The first test keeps the subtraction from wrapping when the clock reads earlier than the idle
  // start.
  return now >= s.idle_since_us && now - s.idle_since_us >= limit;
}

struct AwayWatch::Impl {
  explicit Impl(std::function<void(const AwayState&)> changed) : changed(std::move(changed)), thread("zt-away") {}

  std::function<void(const AwayState&)> changed;
  mutable std::mutex mu;
  AwayState state;

  glib::LoopThread thread;
  // Touched on the watcher's thread only.
  glib::Ref<GDBusConnection> system;
  glib::Ref<GDBusConnection> session;
  guint login_watch = 0;
  guint login_subscription = 0;
  std::string session_path;
  guint saver_watch = 0;
  guint saver_subscription = 0;

  // The callback runs after the lock is released, so it may call AwayWatch::state() without
  // deadlocking on the non-recursive mutex. A change that leaves the state equal reports nothing.
  void update(const std::function<void(AwayState&)>& change) {
    AwayState now;
    {
      std::lock_guard lk(mu);
      AwayState before = state;
      change(state);
      if (state == before) return;
      now = state;
    }
    log::logf("[away] graphical session: {}, locked: {}, idle: {}, screensaver: {}", now.session, now.locked, now.idle,
              now.screensaver);
    if (changed) changed(now);
  }

  void start() {
    system = open_bus(G_BUS_TYPE_SYSTEM, "system");
    // Without a system bus, marks the state as looked at, so readers can tell "no session" from
    // "not yet checked".
    if (!system) update([](AwayState& s) { s.looked = true; });
    if (system) {
      login_watch = g_bus_watch_name_on_connection(
          system.get(), kLogin, G_BUS_NAME_WATCHER_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<Impl*>(self)->login_appeared(); },
          +[](GDBusConnection*, const char*, gpointer self) { static_cast<Impl*>(self)->login_vanished(); }, this,
          nullptr);
    }
    session = open_bus(G_BUS_TYPE_SESSION, "session");
    if (session) {
      // The signal subscription is made before the name watch. A GetActive read on appearance then
      // never misses a change that arrives in between.
      saver_subscription = g_dbus_connection_signal_subscribe(
          session.get(), kSaver, kSaver, "ActiveChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer self) {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
            gboolean on = FALSE;
            g_variant_get(params, "(b)", &on);
            static_cast<Impl*>(self)->update([on](AwayState& s) { s.screensaver = on != FALSE; });
          },
          this, nullptr);
      saver_watch = g_bus_watch_name_on_connection(
          session.get(), kSaver, G_BUS_NAME_WATCHER_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<Impl*>(self)->read_saver(); },
          +[](GDBusConnection*, const char*, gpointer self) {
            // A vanished screensaver service can no longer be active.
            static_cast<Impl*>(self)->update([](AwayState& s) { s.screensaver = false; });
          },
          this, nullptr);
    }
  }

  void stop() {
    if (login_watch) g_bus_unwatch_name(login_watch);
    if (saver_watch) g_bus_unwatch_name(saver_watch);
    unsubscribe_session();
    if (saver_subscription) g_dbus_connection_signal_unsubscribe(session.get(), saver_subscription);
    system.reset();
    session.reset();
  }

  void unsubscribe_session() {
    // Also clears session_path, so a later login_appeared rebinds from scratch.
    if (login_subscription) g_dbus_connection_signal_unsubscribe(system.get(), login_subscription);
    login_subscription = 0;
    session_path.clear();
  }

  // The session this process runs in when it is graphical, else the user's graphical session
  // (a program started by the user's service manager belongs to no session).
  std::optional<std::string> find_session() {
    auto pid = static_cast<guint32>(::getpid());
    // Preferred only when logind reports the PID's own session as x11, wayland or mir.
    if (auto r = call(system.get(), kLogin, kLoginPath, kLoginManager, "GetSessionByPID", g_variant_new("(u)", pid),
                      G_VARIANT_TYPE("(o)"))) {
      const char* path = nullptr;
      g_variant_get(r.get(), "(&o)", &path);
      std::string found = path;
      if (graphical_type(session_type(found))) return found;
    }
    auto user = call(system.get(), kLogin, kLoginPath, kLoginManager, "GetUserByPID", g_variant_new("(u)", pid),
                     G_VARIANT_TYPE("(o)"));
    if (!user) return std::nullopt;
    const char* user_path = nullptr;
    g_variant_get(user.get(), "(&o)", &user_path);
    // User.Display is an (so) pair of session id and object path. The path "/" means the user has
    // no display session.
    auto display = call(system.get(), kLogin, user_path, kProperties, "Get", g_variant_new("(ss)", kLoginUser, "Display"),
                        G_VARIANT_TYPE("(v)"));
    if (!display) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(display.get(), "(v)", &inner);
    auto value = glib::adopt(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const char* path = nullptr;
    g_variant_get(value.get(), "(&s&o)", nullptr, &path);
    std::string found = path;
    if (found == "/" || !graphical_type(session_type(found))) return std::nullopt;
    return found;
  }

  std::string session_type(const std::string& path) {
    auto r = call(system.get(), kLogin, path.c_str(), kProperties, "Get", g_variant_new("(ss)", kLoginSession, "Type"),
                  G_VARIANT_TYPE("(v)"));
    // A failed Get yields an empty type, which graphical_type rejects.
    if (!r) return {};
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    auto value = glib::adopt(inner);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr) : "";
  }

  void login_appeared() {
    // Logind can reappear after a restart, so any earlier subscription is dropped first.
    unsubscribe_session();
    auto path = find_session();
    if (!path) {
      log::logf("[away] no graphical session of this user at logind");
      // Resets everything but the screensaver flag, which comes from the session bus and stays
      // valid.
      update([](AwayState& s) { s = {.screensaver = s.screensaver, .looked = true}; });
      return;
    }
    session_path = *path;
    // The sender, path and arg0 (interface name) filters limit the signal to this session's own
    // properties. The subscription comes before read_session so no change slips between them.
    login_subscription = g_dbus_connection_signal_subscribe(
        system.get(), kLogin, kProperties, "PropertiesChanged", session_path.c_str(), kLoginSession,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer self) {
          static_cast<Impl*>(self)->session_changed(params);
        },
        this, nullptr);
    read_session();
  }

  void login_vanished() {
    unsubscribe_session();
    update([](AwayState& s) { s = {.screensaver = s.screensaver, .looked = true}; });
  }

  // Takes the session's hints from a property dictionary; absent ones stay as they are.
  static void apply(GVariant* props, AwayState& s) {
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "LockedHint", "b", &flag)) s.locked = flag != FALSE;
    if (g_variant_lookup(props, "IdleHint", "b", &flag)) s.idle = flag != FALSE;
    guint64 since = 0;
    // Kept in microseconds because is_away compares it with now_us().
    if (g_variant_lookup(props, "IdleSinceHint", "t", &since)) s.idle_since_us = since;
    // An idle session whose start logind does not give is idle from when that was seen.
    if (s.idle && s.idle_since_us == 0) s.idle_since_us = now_us();
    if (!s.idle) s.idle_since_us = 0;
  }

  void read_session() {
    auto r = call(system.get(), kLogin, session_path.c_str(), kProperties, "GetAll", g_variant_new("(s)", kLoginSession),
                  G_VARIANT_TYPE("(a{sv})"));
    if (!r) {
      // Leaves session as it was and only records that a look was made.
      update([](AwayState& s) { s.looked = true; });
      return;
    }
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(@a{sv})", &inner);
    auto props = glib::adopt(inner);
    update([&](AwayState& s) {
      // A readable session marks both flags true before its hints are applied.
      s.session = s.looked = true;
      apply(props.get(), s);
    });
  }

  void session_changed(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed_props = nullptr;
    const char** invalidated = nullptr;
    // The invalidated names are borrowed strings in an array that g_free releases after the test.
    g_variant_get(params, "(&s@a{sv}^a&s)", nullptr, &changed_props, &invalidated);
    auto props = glib::adopt(changed_props);
    // Invalidated properties come without values, so the whole property set is re-read instead.
    bool reread = invalidated && *invalidated;
    g_free(invalidated);
    if (reread) {
      read_session();
      return;
    }
    update([&](AwayState& s) { apply(props.get(), s); });
  }

  void read_saver() {
    auto r = call(session.get(), kSaver, kSaverPath, kSaver, "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
    gboolean on = FALSE;
    // A failed GetActive leaves on FALSE, so the screensaver counts as inactive.
    if (r) g_variant_get(r.get(), "(b)", &on);
    update([on](AwayState& s) { s.screensaver = on != FALSE; });
  }
};

AwayWatch::AwayWatch(bool headless, std::function<void(const AwayState&)> changed)
    : headless_(headless), impl_(std::make_unique<Impl>(std::move(changed))) {
  // start runs on the loop thread so the name watches and subscriptions dispatch their callbacks
  // there.
  impl_->thread.run_sync([this] { impl_->start(); });
}

AwayWatch::~AwayWatch() {
  // Teardown runs on the same thread as the callbacks, so no callback can run against a stopped
  // Impl.
  impl_->thread.run_sync([this] { impl_->stop(); });
}

AwayState AwayWatch::state() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

bool AwayWatch::away(double idle_minutes) const { return is_away(state(), headless_, idle_minutes, now_us()); }

}  // namespace zt::forward
