/*
 * Follows the desktop's do-not-disturb on a private GLib loop thread and keeps the combined state
 * under a mutex. The constructor runs start on that thread and waits for it. start reads GNOME's
 * show-banners through GSettings when the schema has that key. It also opens a session-bus
 * connection, subscribes to PropertiesChanged from the notification service, and watches the
 * service's name, so both service flags are read when the name appears and cleared when it leaves.
 * Every change goes through update, which logs and calls the callback only when the state really
 * differs. The destructor runs stop on the same thread.
 */
#include "desktop/dnd.h"

#include <gio/gio.h>
#include <mutex>
#include <optional>

#include "common/glib.h"
#include "common/log.h"

namespace zt::desktop {

namespace {

constexpr const char* kGnomeSchema = "org.gnome.desktop.notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kDunstInterface = "org.dunstproject.cmd0";
// A service that does not answer a property read in this time is taken as not inhibited.
constexpr int kPropertyTimeoutMs = 2000;

}  // namespace

struct DoNotDisturb::Impl {
  explicit Impl(std::function<void(const DndState&)> changed) : changed(std::move(changed)), thread("zt-dnd") {}

  std::function<void(const DndState&)> changed;
  mutable std::mutex mu;
  DndState state;

  glib::LoopThread thread;
  // Touched on the watcher's thread only.
  glib::Ref<GSettings> settings;
  // Handler id, kept so stop can disconnect it; 0 means the GSettings watch was never set up.
  gulong settings_handler = 0;
  glib::Ref<GDBusConnection> bus;
  // The watch and subscription ids stay 0 when there is no session bus, and stop checks for that
  // before removing them.
  guint watch = 0;
  guint subscription = 0;

  // `change` edits the state under the lock; an equal result returns with no log and no callback.
  // The callback runs after the lock is released, so it may call state() without deadlocking on
  // the non-recursive mutex.
  void update(const std::function<void(DndState&)>& change) {
    DndState now;
    {
      std::lock_guard lk(mu);
      DndState before = state;
      change(state);
      if (state == before) return;
      now = state;
    }
    log::logf("[dnd] desktop do-not-disturb {} (banners off: {}, inhibited: {}, dunst paused: {})",
              now.on() ? "on" : "off", now.gnome_banners_off, now.service_inhibited, now.dunst_paused);
    if (changed) changed(now);
  }

  void start() {
    // GSettings aborts on a schema that is not installed: look it up first.
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      // The lookup is recursive into parent sources; the schema reference is released below
      // whether or not the key was found.
      GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
      if (schema && g_settings_schema_has_key(schema, "show-banners")) {
        settings = glib::adopt(g_settings_new_full(schema, nullptr, nullptr));
        settings_handler = g_signal_connect(settings.get(), "changed::show-banners",
                                            G_CALLBACK(+[](GSettings* s, const char*, gpointer self) {
                                              static_cast<Impl*>(self)->read_banners(s);
                                            }),
                                            this);
        // An initial read, so the state is right before any change signal arrives.
        read_banners(settings.get());
      }
      if (schema) g_settings_schema_unref(schema);
    }
    glib::OwnedError err;
    glib::OwnedString addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (addr) {
      bus = glib::adopt(g_dbus_connection_new_for_address_sync(
          addr.get(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, err.out()));
    }
    // `err` holds whichever step failed, the address lookup or the connection; the GSettings watch
    // set up above stays in place.
    if (!bus) {
      log::logf("[dnd] no session bus ({}): following GSettings alone", glib::message(err));
      return;
    }
    // A closed bus then does not end the process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Filtered by sender and object path only, with no interface given, so a single subscription
    // carries both the service's and dunst's property changes.
    subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", kServicePath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer self) {
          static_cast<Impl*>(self)->properties_changed(params);
        },
        this, nullptr);
    // On appear, both flags are read over the bus. On vanish, both service-side flags are cleared
    // while gnome_banners_off is kept.
    watch = g_bus_watch_name_on_connection(
        bus.get(), kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<Impl*>(self)->read_service(); },
        +[](GDBusConnection*, const char*, gpointer self) {
          static_cast<Impl*>(self)->update([](DndState& s) { s.service_inhibited = s.dunst_paused = false; });
        },
        this, nullptr);
  }

  void stop() {
    // The watches go before the references are dropped, so no callback can find a null bus or
    // settings object.
    if (watch) g_bus_unwatch_name(watch);
    if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    if (settings_handler) g_signal_handler_disconnect(settings.get(), settings_handler);
    settings.reset();
    bus.reset();
  }

  void read_banners(GSettings* s) {
    // show-banners false means banners are off, which turns do-not-disturb on.
    bool off = !g_settings_get_boolean(s, "show-banners");
    update([off](DndState& st) { st.gnome_banners_off = off; });
  }

  // One boolean property of the service; nothing where it has none (most services lack both).
  std::optional<bool> read_flag(const char* interface, const char* name) {
    glib::OwnedError err;
    // NO_AUTO_START means a read never launches a notification service. A failed call, a reply
    // that is not "(v)", or a timeout after kPropertyTimeoutMs all give nullopt.
    auto reply = glib::adopt(g_dbus_connection_call_sync(bus.get(), kService, kServicePath, "org.freedesktop.DBus.Properties",
                                                         "Get", g_variant_new("(ss)", interface, name),
                                                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                         kPropertyTimeoutMs, nullptr, err.out()));
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    auto value = glib::adopt(inner);
    // A property of any other type counts as absent.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
  }

  void read_service() {
    // An absent flag reads as false. For example, a service with Inhibited but no dunst interface
    // gives paused = false.
    bool inhibited = read_flag(kService, "Inhibited").value_or(false);
    bool paused = read_flag(kDunstInterface, "paused").value_or(false);
    update([&](DndState& s) {
      s.service_inhibited = inhibited;
      s.dunst_paused = paused;
    });
  }

  void properties_changed(GVariant* params) {
    // Signals of any other shape are ignored.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const char* interface = nullptr;
    GVariant* changed_props = nullptr;
    const char** invalidated = nullptr;
    // "&s" borrows the interface string from params. "@a{sv}" returns a new reference, which is
    // adopted. "^a&s" allocates only the array, whose strings are borrowed, so a single g_free at
    // the end releases it.
    g_variant_get(params, "(&s@a{sv}^a&s)", &interface, &changed_props, &invalidated);
    auto props = glib::adopt(changed_props);
    std::string_view iface(interface);
    // Only the one property each known interface carries is looked at; other interfaces skip
    // straight to the free.
    const char* wanted = iface == kService ? "Inhibited" : iface == kDunstInterface ? "paused" : nullptr;
    if (wanted) {
      bool value = false;
      bool found = g_variant_lookup(props.get(), wanted, "b", &value);
      // A value in the changed dictionary wins. Only when the property is listed as invalidated
      // instead is it read back over the bus, which blocks this thread for up to two seconds.
      for (const char** p = invalidated; !found && p && *p; ++p) {
        if (std::string_view(*p) == wanted) {
          value = read_flag(interface, wanted).value_or(false);
          found = true;
        }
      }
      if (found) {
        bool is_service = iface == kService;
        // Writes one flag only. For example, a dunst signal with paused=true sets dunst_paused and
        // leaves the other two as they were.
        update([&](DndState& s) { (is_service ? s.service_inhibited : s.dunst_paused) = value; });
      }
    }
    g_free(invalidated);
  }
};

DoNotDisturb::DoNotDisturb(std::function<void(const DndState&)> changed) : impl_(std::make_unique<Impl>(std::move(changed))) {
  // start has finished when the constructor returns, so state() already holds the GSettings
  // reading; the service flags arrive with the name watch's callback.
  impl_->thread.run_sync([this] { impl_->start(); });
}

DoNotDisturb::~DoNotDisturb() {
  // stop runs on the watcher's thread because the GIO objects are touched only there.
  impl_->thread.run_sync([this] { impl_->stop(); });
}

bool DoNotDisturb::on() const { return state().on(); }

DndState DoNotDisturb::state() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

}  // namespace zt::desktop
