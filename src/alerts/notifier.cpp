#include "alerts/notifier.h"

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>

#include "common/log.h"
#include "common/run.h"

namespace zt::alerts {

namespace {

constexpr int kExpireMs = 5000;
// The hook waits for its answer; a stuck command must not hold it for long.
constexpr int kCallTimeoutMs = 5000;
// Time for kdialog to fail at start (no display, no session); after it the pop-up is up.
constexpr std::chrono::milliseconds kKdialogStartMs{1000};

const char* urgency_word(Urgency u) {
  switch (u) {
    case Urgency::Low: return "low";
    case Urgency::Critical: return "critical";
    case Urgency::Normal: break;
  }
  return "normal";
}

}  // namespace

Urgency urgency_of(std::string_view event) {
  return event == "permission_prompt" ? Urgency::Critical : Urgency::Normal;
}

std::string bounded_text(std::string_view text, size_t max_chars) {
  if (max_chars == 0) return {};
  size_t chars = 0, keep = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == max_chars - 1) keep = i;  // where the ellipsis goes, should the text be longer
    if (chars++ == max_chars) return std::string(text.substr(0, keep)) + "\u2026";
  }
  return std::string(text);
}

std::string counted_body(int count, const std::string& body) {
  return count > 1 ? fmt::format("{} events \u00b7 {}", count, body) : body;
}

Notification compose(const std::string& event, const std::optional<std::string>& project,
                     const std::optional<std::string>& message) {
  Notification n;
  n.title = project && !project->empty() && *project != "unknown" ? *project : kAppName;
  std::string_view display = config::display_name(event);
  n.body = display.empty() ? event : std::string(display);
  if (message && !message->empty()) n.body = event == config::kInstalledEvent ? *message : n.body + ": " + *message;
  n.title = bounded_text(n.title, kMaxTitleChars);
  n.body = bounded_text(n.body, kMaxBodyChars);
  n.urgency = urgency_of(event);
  return n;
}

// One private connection to the bus, with the service's signals subscribed on it.
struct Notifier::Connection {
  glib::Ref<GDBusConnection> bus;
  bool actions = false;
  std::vector<guint> subscriptions;
  ~Connection() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
  }
};

Notifier::Notifier(config::ConfigManager& config, std::chrono::milliseconds call_timeout)
    : config_(config), call_timeout_(call_timeout), signals_(std::make_unique<glib::LoopThread>("zt-notify")) {
  if (!g_get_application_name()) g_set_application_name(kAppName);
}

Notifier::~Notifier() {
  {
    std::lock_guard lk(bus_mu_);
    conn_.reset();
  }
  signals_.reset();
}

void Notifier::set_listener(NotifierListener listener) {
  // Taken on the signal thread, so no handler is running with the old one once this returns.
  signals_->run_sync([&] { listener_ = std::move(listener); });
}

void Notifier::notify(const std::string& event, const std::optional<std::string>& project,
                      const std::optional<std::string>& message) {
  if (!config_.snapshot()->notificationsEnabled) return;
  Notification n = compose(event, project, message);
  if (auto st = send(n)) log::logf("[notify] sent: {} \u2014 {}", n.title, n.body);
  else log::logf("[notify] error: {}", st.error().message());
}

Result<std::shared_ptr<Notifier::Connection>> Notifier::connection() {
  std::lock_guard lk(bus_mu_);
  if (conn_ && !g_dbus_connection_is_closed(conn_->bus.get())) return conn_;
  conn_.reset();
  // A private connection: the shared one ends the process when the bus goes away.
  glib::OwnedError err;
  glib::OwnedString addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!addr) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
  auto c = std::make_shared<Connection>();
  c->bus = glib::adopt(g_dbus_connection_new_for_address_sync(
      addr.get(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (c->bus) {
    g_dbus_connection_set_exit_on_close(c->bus.get(), FALSE);
    auto on_signal = +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
                         gpointer self) {
      auto& l = static_cast<Notifier*>(self)->listener_;
      guint32 id = 0;
      if (std::string_view(signal) == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        const char* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        if (l.action_invoked) l.action_invoked(id, key);
      } else if (std::string_view(signal) == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        if (l.closed) l.closed(id);
      }
    };
    // Subscribed on the signal thread: handlers run in the context that is the default where
    // they were subscribed.
    signals_->run_sync([&] {
      for (const char* signal : {"ActionInvoked", "NotificationClosed"})
        c->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            c->bus.get(), "org.freedesktop.Notifications", "org.freedesktop.Notifications", signal,
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    });
  }
  if (!c->bus) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
  glib::OwnedError cap_err;
  auto caps = glib::adopt(g_dbus_connection_call_sync(
      c->bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(call_timeout_.count()),
      nullptr, cap_err.out()));
  if (caps) {
    GVariantIter* it = nullptr;
    const char* cap = nullptr;
    g_variant_get(caps.get(), "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap))
      if (std::string_view(cap) == "actions") c->actions = true;
    g_variant_iter_free(it);
  }
  conn_ = c;
  return c;
}

Status Notifier::check_service() {
  Status bus = check_bus_service();
  if (bus) return bus;
  // kdialog, the last fallback, shows its pop-ups without the service, on a display.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!look_path("kdialog").empty() && ((x11 && *x11) || (wayland && *wayland))) return {};
  return bus;
}

Status Notifier::check_bus_service() {
  // Asked of the bus alone, on a connection of its own: whether the service runs or the bus can
  // start it. Nothing is started here, and the service is not called.
  glib::OwnedError err;
  glib::OwnedString addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!addr) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
  auto bus = glib::adopt(g_dbus_connection_new_for_address_sync(
      addr.get(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (!bus) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  auto ask = [&](const char* method, GVariant* args, const GVariantType* reply) {
    return glib::adopt(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                                   static_cast<int>(call_timeout_.count()), nullptr, err.out()));
  };
  constexpr const char* kService = "org.freedesktop.Notifications";
  bool found = false;
  if (auto owned = ask("NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    found = has;
  }
  if (!found) {
    if (auto names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      g_variant_get(names.get(), "(as)", &it);
      while (!found && g_variant_iter_next(it, "&s", &name)) found = std::string_view(name) == kService;
      g_variant_iter_free(it);
    }
  }
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (found) return {};
  return fail(Error("nothing owns org.freedesktop.Notifications on the session bus, and it cannot be started",
                    ErrorKind::NotFound));
}

Result<uint32_t> Notifier::send_bus(const Notification& n) {
  // The connection is thread-safe: calls from several requests go out side by side.
  auto conn = ZT_TRY(connection());
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (conn->actions) {
    for (const auto& [key, label] : n.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
  }
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(n.urgency)));
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, n.replaces_id, "", n.title.c_str(), n.body.c_str(),
                                 &actions, &hints, kExpireMs);
  glib::OwnedError err;
  auto reply = glib::adopt(g_dbus_connection_call_sync(conn->bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(call_timeout_.count()),
                                                nullptr, err.out()));
  if (!reply) {
    // A call that timed out was delivered: the service has it and may still show it.
    ErrorKind kind = g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? ErrorKind::Timeout : ErrorKind::Network;
    return fail(Error(glib::message(err), kind));
  }
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

Result<uint32_t> Notifier::send(const Notification& whole) {
  Notification n = whole;
  n.title = bounded_text(whole.title, kMaxTitleChars);
  n.body = bounded_text(whole.body, kMaxBodyChars);
  auto bus = send_bus(n);
  if (bus) return *bus;
  // Trying a command now would show the notification a second time.
  if (bus.error().is(ErrorKind::Timeout))
    return fail(wrap(bus.error(), "dbus: no answer from the notification service, not shown again"));
  // "--" so that a title or body beginning with "-" is never read as an option.
  Command notify_send{"notify-send",
                     {"-a", kAppName, "-i", "", "-t", std::to_string(kExpireMs), "-u", urgency_word(n.urgency), "--", n.title, n.body}};
  notify_send.timeout = std::chrono::milliseconds(kCallTimeoutMs);
  auto ns = run_cmd(notify_send);
  if (ns) return 0u;
  Command kdialog{"kdialog", {"--title", n.title, "--passivepopup", n.body, std::to_string(kExpireMs / 1000)}};
  // The pop-up stays as long as it is shown: once kdialog has started it and not failed at once,
  // it is shown, and the event does not wait for it to close.
  kdialog.leave_running_after = kKdialogStartMs;
  auto kd = run_cmd(kdialog);
  if (kd) return 0u;
  return fail(Error(fmt::format("dbus: {}; notify-send: {}; kdialog: {}", bus.error().message(), ns.error().message(),
                                kd.error().message()),
                    ErrorKind::Process));
}

}  // namespace zt::alerts
