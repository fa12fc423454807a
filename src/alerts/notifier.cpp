#include "alerts/notifier.h"

#include <chrono>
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

}  // namespace

Notification compose(const std::string& event, const std::optional<std::string>& project,
                     const std::optional<std::string>& message) {
  Notification n;
  n.title = project && !project->empty() && *project != "unknown" ? *project : kAppName;
  std::string_view display = config::display_name(event);
  n.body = display.empty() ? event : std::string(display);
  if (message && !message->empty()) n.body = event == config::kInstalledEvent ? *message : n.body + ": " + *message;
  return n;
}

Notifier::Notifier(config::ConfigManager& config, std::chrono::milliseconds call_timeout)
    : config_(config), call_timeout_(call_timeout) {
  if (!g_get_application_name()) g_set_application_name(kAppName);
}

Notifier::~Notifier() = default;

void Notifier::notify(const std::string& event, const std::optional<std::string>& project,
                      const std::optional<std::string>& message) {
  if (!config_.snapshot()->notificationsEnabled) return;
  Notification n = compose(event, project, message);
  if (auto st = send(n)) log::logf("[notify] sent: {} \u2014 {}", n.title, n.body);
  else log::logf("[notify] error: {}", st.error().message());
}

Status Notifier::send_bus(const Notification& n) {
  std::unique_lock lk(bus_mu_);
  if (bus_ && g_dbus_connection_is_closed(bus_.get())) bus_.reset();
  if (!bus_) {
    // A private connection: the shared one ends the process when the bus goes away.
    glib::OwnedError err;
    glib::OwnedString addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!addr) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
    bus_ = glib::adopt(g_dbus_connection_new_for_address_sync(
        addr.get(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!bus_) return fail(Error("session bus: " + glib::message(err), ErrorKind::Network));
  }
  // The connection is thread-safe: calls from several requests go out side by side.
  auto bus = glib::retain(bus_.get());
  lk.unlock();
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", n.title.c_str(), n.body.c_str(), &actions,
                                 &hints, kExpireMs);
  glib::OwnedError err;
  auto reply = glib::adopt(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(call_timeout_.count()),
                                                nullptr, err.out()));
  if (!reply) {
    // A call that timed out was delivered: the service has it and may still show it.
    ErrorKind kind = g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? ErrorKind::Timeout : ErrorKind::Network;
    return fail(Error(glib::message(err), kind));
  }
  return {};
}

Status Notifier::send(const Notification& n) {
  auto bus = send_bus(n);
  if (bus) return {};
  // Trying a command now would show the notification a second time.
  if (bus.error().is(ErrorKind::Timeout))
    return fail(wrap(bus.error(), "dbus: no answer from the notification service, not shown again"));
  // "--" so that a title or body beginning with "-" is never read as an option.
  Command notify_send{"notify-send",
                     {"-a", kAppName, "-i", "", "-t", std::to_string(kExpireMs), "-u", "normal", "--", n.title, n.body}};
  notify_send.timeout = std::chrono::milliseconds(kCallTimeoutMs);
  auto ns = run_cmd(notify_send);
  if (ns) return {};
  Command kdialog{"kdialog", {"--title", n.title, "--passivepopup", n.body, std::to_string(kExpireMs / 1000)}};
  // The pop-up stays as long as it is shown: once kdialog has started it and not failed at once,
  // it is shown, and the event does not wait for it to close.
  kdialog.leave_running_after = kKdialogStartMs;
  auto kd = run_cmd(kdialog);
  if (kd) return {};
  return fail(Error(fmt::format("dbus: {}; notify-send: {}; kdialog: {}", bus.error().message(), ns.error().message(),
                                kd.error().message()),
                    ErrorKind::Process));
}

}  // namespace zt::alerts
