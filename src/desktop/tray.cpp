#include "desktop/tray.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <ctime>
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
// Which click a menu entry makes, and the project of a waiting project's entry (object data).
constexpr const char* kClickKey = "zentrill-click";
constexpr const char* kProjectKey = "zentrill-project";
// How often the waiting entries' relative times are brought up to date while the menu sits.
constexpr guint kRefreshSeconds = 60;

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

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A menu label shows "_" as a mnemonic mark; a project's name is shown as it is.
std::string literal_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

void set_label(DbusmenuMenuitem* item, const std::string& text) {
  const char* old = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
  // Only a change goes out as ItemsPropertiesUpdated.
  if (old && text == old) return;
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
}

std::string waiting_tooltip(size_t n) {
  if (n == 0) return {};
  return fmt::format("{} {} waiting", n, n == 1 ? "session" : "sessions");
}

}  // namespace

struct Tray::Impl {
  // A menu entry's click, handed to the click thread.
  enum class Click { Sounds, MuteHour, MuteTomorrow, Unmute, Settings, Deploy, Quit, Waiting, MarkAllSeen };
  struct ClickEvent {
    Click click;
    std::string project;  // Waiting's
  };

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
  glib::Ref<GVariant> pixmap_on, pixmap_off, attention_on, attention_off;
  bool sounds_on = false;

  // The newest list handed to set_waiting, from any thread.
  std::mutex waiting_mu;
  std::vector<TrayWaiting> latest;
  // Main-thread state of the waiting section: the list shown, its entries (reused, so an entry
  // keeps its id while its place holds a project), "N more…", "Mark All as Seen" and the
  // separator that ends the section. The section's items are children of root only while shown.
  std::vector<TrayWaiting> waiting;
  std::vector<glib::Ref<DbusmenuMenuitem>> entries;
  glib::Ref<DbusmenuMenuitem> more_item, mark_all_item, section_end;
  // Brings the relative times up to date; runs only while something waits.
  glib::Ref<GSource> refresh_source;

  // The click thread and its queue.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ClickEvent> clicks;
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
      emit_signal("NewAttentionIcon");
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

  glib::Ref<DbusmenuMenuitem> new_item(const char* label, const char* tooltip, Click click) {
    auto item = glib::adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, label);
    // The menu protocol has no tooltips; the nearest it carries is the accessible description.
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC, tooltip);
    g_object_set_data(G_OBJECT(item.get()), kClickKey, GINT_TO_POINTER(static_cast<int>(click) + 1));
    g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                       int c = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), kClickKey)) - 1;
                       const auto* project = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kProjectKey));
                       static_cast<Impl*>(self)->enqueue({static_cast<Click>(c), project ? project : ""});
                     }),
                     this);
    return item;
  }

  DbusmenuMenuitem* add_item(const char* label, const char* tooltip, Click click) {
    auto item = new_item(label, tooltip, click);
    dbusmenu_menuitem_child_append(root.get(), item.get());
    return item.get();  // held by root from here on
  }

  static glib::Ref<DbusmenuMenuitem> new_separator() {
    auto sep = glib::adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(sep.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return sep;
  }

  void add_separator() { dbusmenu_menuitem_child_append(root.get(), new_separator().get()); }

  // --- the waiting section (main thread) ---------------------------------------------------------

  bool attention() const { return !waiting.empty(); }

  // Puts `item` at `pos` among root's children, moving it only when it is elsewhere.
  void place(DbusmenuMenuitem* item, guint pos) {
    if (dbusmenu_menuitem_get_parent(item) != root.get()) {
      dbusmenu_menuitem_child_add_position(root.get(), item, pos);
    } else if (dbusmenu_menuitem_get_position(item, root.get()) != pos) {
      dbusmenu_menuitem_child_reorder(root.get(), item, pos);
    }
  }

  // Takes the latest list from set_waiting and shows it: the section under the status line, the
  // relative times, the item's status and tooltip.
  void apply_waiting() {
    if (ended || !root) return;
    std::vector<TrayWaiting> next;
    {
      std::lock_guard lk(waiting_mu);
      next = latest;
    }
    const bool was = attention();
    const size_t before = waiting.size();
    waiting = std::move(next);
    const size_t shown = std::min(waiting.size(), kMaxWaitingEntries);
    while (entries.size() < shown) entries.push_back(new_item("", "Show this project's activity", Click::Waiting));
    std::vector<DbusmenuMenuitem*> want;
    for (size_t i = 0; i < shown; ++i) {
      g_object_set_data_full(G_OBJECT(entries[i].get()), kProjectKey, g_strdup(waiting[i].project.c_str()), g_free);
      want.push_back(entries[i].get());
    }
    if (waiting.size() > shown) {
      set_label(more_item.get(), fmt::format("{} more\u2026", waiting.size() - shown));
      want.push_back(more_item.get());
    }
    if (attention()) {
      want.push_back(mark_all_item.get());
      want.push_back(section_end.get());
    }
    // What leaves first, so the places counted below are those of the items that stay.
    std::vector<DbusmenuMenuitem*> all{more_item.get(), mark_all_item.get(), section_end.get()};
    for (auto& e : entries) all.push_back(e.get());
    for (DbusmenuMenuitem* item : all) {
      if (std::find(want.begin(), want.end(), item) == want.end() && dbusmenu_menuitem_get_parent(item) == root.get())
        dbusmenu_menuitem_child_delete(root.get(), item);
    }
    const guint start = status_item ? 2 : 0;  // under the status line and its separator
    for (size_t k = 0; k < want.size(); ++k) place(want[k], start + static_cast<guint>(k));
    refresh_labels();
    if (was != attention()) emit_signal("NewStatus", g_variant_new("(s)", status()));
    if (before != waiting.size()) emit_signal("NewToolTip");
    keep_refreshing(attention());
  }

  // The waiting entries' texts as of now.
  void refresh_labels() {
    if (ended || !root) return;
    const int64_t now = now_ms();
    for (size_t i = 0; i < std::min(waiting.size(), kMaxWaitingEntries); ++i) {
      const TrayWaiting& w = waiting[i];
      set_label(entries[i].get(), literal_label(callbacks.waiting_label ? callbacks.waiting_label(w, now) : w.project));
    }
  }

  // A timer only while something waits: an idle program does not wake for it.
  void keep_refreshing(bool on) {
    if (on == static_cast<bool>(refresh_source)) return;
    if (!on) {
      g_source_destroy(refresh_source.get());
      refresh_source.reset();
      return;
    }
    refresh_source = glib::adopt(g_timeout_source_new_seconds(kRefreshSeconds));
    g_source_set_callback(
        refresh_source.get(),
        +[](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->refresh_labels();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(refresh_source.get(), main_ctx.get());
  }

  const char* status() const { return attention() ? "NeedsAttention" : "Active"; }

  // Builds the menu: status line (disabled), separator, Sounds (check), the mute entries, separator,
  // Settings...,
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
    // The waiting section's own items, put in when something waits.
    more_item = glib::adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set_bool(more_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    mark_all_item = new_item("Mark All as Seen", "Stop waiting for every project", Click::MarkAllSeen);
    section_end = new_separator();
    // A tray host asks before it shows the menu: the relative times are made right then.
    g_signal_connect(root.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->refresh_labels();
                       return TRUE;
                     }),
                     this);
    apply_waiting();
    menu_server = glib::adopt(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(menu_server.get(), root.get());
  }

  GVariant* property(const char* name) {
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("zentrill");
    if (p == "Title") return g_variant_new_string("");
    if (p == "Status") return g_variant_new_string(status());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return sounds_on ? pixmap_on.get() : pixmap_off.get();
    if (p == "AttentionIconPixmap") return sounds_on ? attention_on.get() : attention_off.get();
    if (p == "OverlayIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Zentrill",
                           waiting_tooltip(waiting.size()).c_str());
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
    attention_on = load_pixmap("tray-on-attention.png");
    attention_off = load_pixmap("tray-off-attention.png");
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
    keep_refreshing(false);
    // The menu library hands activations and about-to-show over in idle callbacks that hold their
    // item: none may reach this tray once it has ended.
    if (root) {
      g_signal_handlers_disconnect_by_data(root.get(), this);
      for (GList* c = dbusmenu_menuitem_get_children(root.get()); c; c = c->next)
        g_signal_handlers_disconnect_by_data(c->data, this);
    }
    for (auto& e : entries) g_signal_handlers_disconnect_by_data(e.get(), this);
    if (mark_all_item) g_signal_handlers_disconnect_by_data(mark_all_item.get(), this);
    menu_server.reset();
    root.reset();
    entries.clear();
    more_item.reset();
    mark_all_item.reset();
    section_end.reset();
    status_item = sounds_item = mute_hour_item = mute_tomorrow_item = muted_item = unmute_item = nullptr;
    if (mute_timer) g_source_remove(std::exchange(mute_timer, 0));
    if (conn) {
      g_dbus_connection_flush_sync(conn.get(), nullptr, nullptr);
      conn.reset();
    }
  }

  // --- click thread ----------------------------------------------------------------------------

  void enqueue(ClickEvent c) {
    std::lock_guard lk(mu);
    clicks.push_back(std::move(c));
    cv.notify_one();
  }

  void click_loop() {
    for (;;) {
      ClickEvent c;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || !clicks.empty(); });
        if (clicks.empty()) return;
        c = std::move(clicks.front());
        clicks.pop_front();
      }
      switch (c.click) {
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
          int64_t until = c.click == Click::MuteHour ? now + 3600 : c.click == Click::MuteTomorrow ? mute_until_tomorrow(now) : 0;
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
        case Click::Waiting:
          if (callbacks.on_waiting) callbacks.on_waiting(c.project);
          break;
        case Click::MarkAllSeen:
          if (callbacks.on_mark_all_seen) callbacks.on_mark_all_seen();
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

void Tray::set_waiting(std::vector<TrayWaiting> waiting) {
  {
    std::lock_guard lk(impl_->waiting_mu);
    impl_->latest = std::move(waiting);
  }
  impl_->post([s = impl_.get()] { s->apply_waiting(); });
}

std::string Tray::bus_name() const { return impl_->main_ctx ? impl_->bus_name : std::string(); }

}  // namespace zt::desktop
