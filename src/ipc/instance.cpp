/*
 * Claims the per-configuration bus name on the session bus without queueing, and lets a second
 * start ask the name's holder to show its window.
 */
#include "ipc/instance.h"

#include "ipc/protocol.h"

namespace zt::ipc {

namespace {
// org.freedesktop.DBus.RequestName's flag and answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
}  // namespace

Claim claim_instance(const std::string& name) {
  Claim c;
  c.name = name;
  glib::OwnedError err;
  c.bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  // Without a session bus the claim stays NoBus and carries the reason, so the caller runs
  // unchecked.
  if (!c.bus) {
    c.why = glib::message(err);
    return c;
  }
  // A session bus that goes away must not take the server, which answers hooks, with it.
  g_dbus_connection_set_exit_on_close(c.bus.get(), FALSE);
  auto reply = glib::adopt(g_dbus_connection_call_sync(
      c.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      err.out()));
  if (!reply) {
    c.why = "RequestName: " + glib::message(err);
    // A failed RequestName drops the bus as well, so the claim reads NoBus.
    c.bus.reset();
    return c;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  // Any other reply means another process holds the name.
  c.state = answer == kPrimaryOwner || answer == kAlreadyOwner ? Claim::State::Owned : Claim::State::Running;
  return c;
}

Status activate_running(GDBusConnection* bus, const std::string& name) {
  glib::OwnedError err;
  auto reply = glib::adopt(g_dbus_connection_call_sync(bus, name.c_str(), kResidentPath, kResidentInterface, "Activate",
                                                       nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                       err.out()));
  // bus_error strips the D-Bus remote error prefix from the message.
  if (!reply) return fail(bus_error(err, ""));
  return {};
}

}  // namespace zt::ipc
