#include "desktop/tray.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <ctime>
#include <fmt/format.h>
#include <libdbusmenu-glib/server.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "common/embedded.h"
#include "common/glib.h"
#include "common/log.h"
#include "config/manager.h"
#include "desktop/pixbuf.h"

namespace zt::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An embedded 36x36 PNG as the item's pixmap list: one (width, height, ARGB32 big-endian) entry.
glib::Ref<GVariant> load_pixmap(const char* name) {
  auto png = embedded_files("icons")->read(name);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  auto image = png ? pixbuf_from_png(*png) : glib::Ref<GdkPixbuf>();
  if (!image) {
    log::logf("Tray: icon {} unreadable", name);
    return glib::adopt(g_variant_ref_sink(g_variant_builder_end(&list)));
  }
  GdkPixbuf* pix = image.get();
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const bool alpha = gdk_pixbuf_get_has_alpha(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  std::string argb(static_cast<size_t>(w) * h * 4, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      char* o = argb.data() + (static_cast<size_t>(y) * w + x) * 4;
      o[0] = static_cast<char>(alpha ? p[3] : 255);
      o[1] = static_cast<char>(p[0]);
      o[2] = static_cast<char>(p[1]);
      o[3] = static_cast<char>(p[2]);
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  return glib::adopt(g_variant_ref_sink(g_variant_builder_end(&list)));
}

}  // namespace

struct Tray::Impl {
  // A menu entry's click, handed to the click thread.
  enum class Click { Sounds, MuteHour, MuteTomorrow, Unmute, Settings, Deploy, Quit };

  Impl(config::ConfigManager& c, TrayCallbacks cb) : config(c), callbacks(std::move(cb)) {}

  config::ConfigManager& config;
  TrayCallbacks callbacks;
  // This tray, for the replies of calls that may arrive after it went.
  std::weak_ptr<Impl> self;

  // Set once by RegisterWithShell; read-only afterwards.
  glib::Ref<GMainContext> main_ctx;
  std::string bus_name;
  // Work for the main thread; closed when the item leaves the bus or the tray goes, so nothing
  // posted runs after that.
  glib::Poster poster;

  // Main-thread state.
  glib::Ref<GDBusConnection> conn;
  guint object_id = 0, own_id = 0, watch_id = 0;
  bool name_acquired = false, watcher_present = false, ended = false, host_known = false;
  glib::Ref<DbusmenuServer> menu_server;
  glib::Ref<DbusmenuMenuitem> root;
  DbusmenuMenuitem* status_item = nullptr;  // children of root, held by it
  DbusmenuMenuitem* sounds_item = nullptr;
  // The mute entries: two to mute while not muted, the time and "Unmute" while muted.
  DbusmenuMenuitem* mute_hour_item = nullptr;
  DbusmenuMenuitem* mute_tomorrow_item = nullptr;
  DbusmenuMenuitem* muted_item = nullptr;
  DbusmenuMenuitem* unmute_item = nullptr;
  guint mute_timer = 0;  // shows the mute's end when it comes
  glib::Ref<GVariant> pixmap_on, pixmap_off;
  bool sounds_on = false;

  // The click thread and its queue.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Click> clicks;
  bool stop = false;
  std::thread clicker;

  // Runs `f` on the main loop's thread (at once when called there); dropped before
  // RegisterWithShell and after the end.
  void post(std::function<void()> f) { (void)poster.post(std::move(f)); }

  // --- main thread ---------------------------------------------------------------------------

  void emit_signal(const char* name, GVariant* args = nullptr) {
    if (!conn || !object_id) return;
    g_dbus_connection_emit_signal(conn.get(), nullptr, kItemPath, kItemIface, name, args, nullptr);
  }

  void apply_sounds(bool on) {
    if (ended) return;
    if (sounds_item) {
      dbusmenu_menuitem_property_set_int(sounds_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                            : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (on != sounds_on) {
      sounds_on = on;
      emit_signal("NewIcon");
    }
  }

  void apply_mute(int64_t until) {
    if (ended || !muted_item) return;
    if (mute_timer) g_source_remove(std::exchange(mute_timer, 0));
    int64_t now = std::time(nullptr);
    bool muted = until > now;
    dbusmenu_menuitem_property_set_bool(mute_hour_item, DBUSMENU_MENUITEM_PROP_VISIBLE, !muted);
    dbusmenu_menuitem_property_set_bool(mute_tomorrow_item, DBUSMENU_MENUITEM_PROP_VISIBLE, !muted);
    dbusmenu_menuitem_property_set_bool(muted_item, DBUSMENU_MENUITEM_PROP_VISIBLE, muted);
    dbusmenu_menuitem_property_set_bool(unmute_item, DBUSMENU_MENUITEM_PROP_VISIBLE, muted);
    if (!muted) return;
    dbusmenu_menuitem_property_set(muted_item, DBUSMENU_MENUITEM_PROP_LABEL, muted_label(until, now).c_str());
    auto wait = static_cast<guint>(std::min<int64_t>(until - now, 24 * 3600));
    mute_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, wait, +[](gpointer self) {
      auto* s = static_cast<Impl*>(self);
      s->mute_timer = 0;
      s->apply_mute(s->config.snapshot()->mutedUntil);
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  void set_status(const std::string& text) {
    if (ended || !status_item) return;
    dbusmenu_menuitem_property_set(status_item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
  }

  DbusmenuMenuitem* add_item(const char* label, const char* tooltip, Click click) {
    auto owned = glib::adopt(dbusmenu_menuitem_new());
    DbusmenuMenuitem* item = owned.get();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    // The menu protocol has no tooltips; the nearest it carries is the accessible description.
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC, tooltip);
    g_object_set_data(G_OBJECT(item), "zentrill-click", GINT_TO_POINTER(static_cast<int>(click) + 1));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                       int c = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "zentrill-click")) - 1;
                       static_cast<Impl*>(self)->enqueue(static_cast<Click>(c));
                     }),
                     this);
    dbusmenu_menuitem_child_append(root.get(), item);
    return item;  // held by root from here on
  }

  void add_separator() {
    auto sep = glib::adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(sep.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    dbusmenu_menuitem_child_append(root.get(), sep.get());
  }

  // Builds the menu: status line (disabled), separator, Sounds (check), separator, Settings...,
  // Deploy Hooks..., separator, Quit Zentrill.
  void build_menu() {
    root = glib::adopt(dbusmenu_menuitem_new());
    if (callbacks.status_fn) {
      auto status = glib::adopt(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set(status.get(), DBUSMENU_MENUITEM_PROP_LABEL, callbacks.status_fn().c_str());
      dbusmenu_menuitem_property_set_bool(status.get(), DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
      dbusmenu_menuitem_child_append(root.get(), status.get());
      status_item = status.get();  // held by root from here on
      add_separator();
    }
    sounds_on = config.config().soundsEnabled;
    sounds_item = add_item("Sounds", "Toggle sound notifications", Click::Sounds);
    dbusmenu_menuitem_property_set(sounds_item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(sounds_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       sounds_on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    mute_hour_item = add_item("Mute for 1 Hour", "No sounds or notifications for an hour", Click::MuteHour);
    mute_tomorrow_item = add_item("Mute Until Tomorrow", "No sounds or notifications until 08:00 tomorrow", Click::MuteTomorrow);
    {
      auto muted = glib::adopt(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set_bool(muted.get(), DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
      dbusmenu_menuitem_child_append(root.get(), muted.get());
      muted_item = muted.get();  // held by root from here on
    }
    unmute_item = add_item("Unmute", "Sounds and notifications again", Click::Unmute);
    apply_mute(config.snapshot()->mutedUntil);
    add_separator();
    add_item("Settings...", "Open settings window", Click::Settings);
    add_item("Deploy Hooks...", "Deploy hooks to remote", Click::Deploy);
    add_separator();
    add_item("Quit Zentrill", "Quit the application", Click::Quit);
    menu_server = glib::adopt(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(menu_server.get(), root.get());
  }

  GVariant* property(const char* name) {
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("zentrill");
    if (p == "Title") return g_variant_new_string("");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return sounds_on ? pixmap_on.get() : pixmap_off.get();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Zentrill", "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
  }

  // The first word on whether a tray host shows the item.
  void host_answer(bool shown) {
    if (ended || std::exchange(host_known, true)) return;
    if (callbacks.on_host_known) callbacks.on_host_known(shown);
  }

  void register_with_watcher() {
    if (ended || !name_acquired || !watcher_present) return;
    g_dbus_connection_call(
        conn.get(), kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(p));
          glib::OwnedError err;
          auto r = glib::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out()));
          if (err) {
            log::logf("Tray: registering with the tray host failed: {}", err->message);
          } else {
            log::logf("Tray: registered with the tray host");
          }
          if (auto s = weak->lock()) s->host_answer(!err);
        },
        new std::weak_ptr<Impl>(self));
  }

  void start() {
    glib::OwnedError err;
    conn = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!conn) {
      log::logf("Tray: no session bus: {}", glib::message(err));
      host_answer(false);
      return;
    }
    // A session bus that goes away must not end the whole program.
    g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
    pixmap_on = load_pixmap("tray-on.png");
    pixmap_off = load_pixmap("tray-off.png");
    build_menu();

    static const GDBusInterfaceVTable kVtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            GDBusMethodInvocation* inv, gpointer) { g_dbus_method_invocation_return_value(inv, nullptr); },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
          return g_variant_ref_sink(static_cast<Impl*>(self)->property(name));
        },
        nullptr,
        {}};
    auto info = glib::adopt(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    object_id = g_dbus_connection_register_object(conn.get(), kItemPath, info->interfaces[0], &kVtable, this, nullptr,
                                                  err.out());
    if (!object_id) {
      log::logf("Tray: cannot publish the item: {}", glib::message(err));
      host_answer(false);
      return;
    }
    own_id = g_bus_own_name_on_connection(
        conn.get(), bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer self) {
          auto* s = static_cast<Impl*>(self);
          s->name_acquired = true;
          s->register_with_watcher();
        },
        +[](GDBusConnection*, const char* name, gpointer self) {
          auto* s = static_cast<Impl*>(self);
          s->name_acquired = false;
          log::logf("Tray: lost the bus name {}", name);
          s->host_answer(false);
        },
        this, nullptr);
    // Appears at start when a tray host runs, later when one starts, and again after it restarts.
    watch_id = g_bus_watch_name_on_connection(
        conn.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, gpointer self) {
          auto* s = static_cast<Impl*>(self);
          s->watcher_present = true;
          s->register_with_watcher();
        },
        +[](GDBusConnection*, const char*, gpointer self) {
          auto* s = static_cast<Impl*>(self);
          s->watcher_present = false;
          log::logf("Tray: no tray host on the bus; waiting for one");
          s->host_answer(false);
        },
        this, nullptr);
  }

  // Takes the item off the bus. Main thread; once.
  void end_bus() {
    if (ended) return;
    ended = true;
    poster.close();
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(conn.get(), object_id);
    watch_id = own_id = object_id = 0;
    menu_server.reset();
    root.reset();
    status_item = sounds_item = mute_hour_item = mute_tomorrow_item = muted_item = unmute_item = nullptr;
    if (mute_timer) g_source_remove(std::exchange(mute_timer, 0));
    if (conn) {
      g_dbus_connection_flush_sync(conn.get(), nullptr, nullptr);
      conn.reset();
    }
  }

  // --- click thread ----------------------------------------------------------------------------

  void enqueue(Click c) {
    std::lock_guard lk(mu);
    clicks.push_back(c);
    cv.notify_one();
  }

  void click_loop() {
    for (;;) {
      Click c;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || !clicks.empty(); });
        if (clicks.empty()) return;
        c = clicks.front();
        clicks.pop_front();
      }
      switch (c) {
        case Click::Sounds: {
          bool old = config.config().soundsEnabled;
          // A failed save still changes the live configuration; the tray follows it.
          (void)config.UpdateConfig([old](config::AppConfig& a) { a.soundsEnabled = !old; });
          post([this, on = !old] { apply_sounds(on); });
          if (callbacks.on_sounds_changed) callbacks.on_sounds_changed();
          break;
        }
        case Click::MuteHour:
        case Click::MuteTomorrow:
        case Click::Unmute: {
          int64_t now = std::time(nullptr);
          int64_t until = c == Click::MuteHour ? now + 3600 : c == Click::MuteTomorrow ? mute_until_tomorrow(now) : 0;
          (void)config.UpdateConfig([until](config::AppConfig& a) { a.mutedUntil = until; });
          post([this, until] { apply_mute(until); });
          if (callbacks.on_sounds_changed) callbacks.on_sounds_changed();
          break;
        }
        case Click::Settings:
          if (callbacks.on_settings) callbacks.on_settings();
          break;
        case Click::Deploy:
          if (callbacks.on_deploy) callbacks.on_deploy();
          break;
        case Click::Quit:
          if (callbacks.on_quit) callbacks.on_quit();
          post([this] { end_bus(); });
          return;
      }
    }
  }

  void stop_clicker() {
    {
      std::lock_guard lk(mu);
      stop = true;
      cv.notify_one();
    }
    if (clicker.joinable() && clicker.get_id() != std::this_thread::get_id()) clicker.join();
    else if (clicker.joinable()) clicker.detach();
  }
};

Tray::Tray(config::ConfigManager& config, TrayCallbacks callbacks)
    : impl_(std::make_shared<Impl>(config, std::move(callbacks))) {}

Tray::~Tray() {
  Impl& s = *impl_;
  if (s.main_ctx && !s.ended) {
    // Only the thread that may run the main context touches the bus objects.
    if (g_main_context_acquire(s.main_ctx.get())) {
      s.end_bus();
      g_main_context_release(s.main_ctx.get());
    }
  }
  // The end operation may keep the rest alive; what this tray posted never runs from here on.
  s.poster.close();
  s.stop_clicker();
}

std::function<void()> Tray::register_with_shell() {
  Impl& s = *impl_;
  if (s.main_ctx) return [] {};
  static std::atomic<int> serial{0};
  s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  s.self = impl_;
  s.main_ctx = glib::adopt(g_main_context_ref_thread_default());
  s.poster.open(s.main_ctx.get());
  s.clicker = std::thread([&s] { s.click_loop(); });
  s.start();
  return [impl = impl_] {
    impl->end_bus();
    impl->stop_clicker();
  };
}

void Tray::update_icon() {
  config::Snapshot c = impl_->config.snapshot();
  impl_->post([s = impl_.get(), on = c->soundsEnabled, until = c->mutedUntil] {
    s->apply_sounds(on);
    s->apply_mute(until);
  });
}

int64_t mute_until_tomorrow(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday += 1;
  local.tm_hour = kMuteMorningHour;
  local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

std::string muted_label(int64_t until, int64_t now) {
  std::time_t u = static_cast<std::time_t>(until), n = static_cast<std::time_t>(now);
  std::tm lu{}, ln{};
  localtime_r(&u, &lu);
  localtime_r(&n, &ln);
  std::string text = fmt::format("Muted until {:02}:{:02}", lu.tm_hour, lu.tm_min);
  if (lu.tm_year != ln.tm_year || lu.tm_yday != ln.tm_yday) {
    std::tm next = ln;
    next.tm_mday += 1;
    next.tm_isdst = -1;
    std::mktime(&next);
    if (lu.tm_year == next.tm_year && lu.tm_yday == next.tm_yday) text += " tomorrow";
    else text += fmt::format(" on {:04}-{:02}-{:02}", lu.tm_year + 1900, lu.tm_mon + 1, lu.tm_mday);
  }
  return text;
}

void Tray::update_status() {
  if (!impl_->callbacks.status_fn || !impl_->main_ctx) return;
  std::string text = impl_->callbacks.status_fn();
  impl_->post([s = impl_.get(), text] { s->set_status(text); });
}

std::string Tray::bus_name() const { return impl_->main_ctx ? impl_->bus_name : std::string(); }

}  // namespace zt::desktop
