#pragma once
// Real desktop parts for the tray and window tests: a private session bus, a StatusNotifierWatcher
// of the test's own (harness/watcher.py), and a client that reads the tray item and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zt::testing {

inline const std::string kDesktopHarness = std::string(ZT_SOURCE_DIR) + "/tests/desktop/harness";

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A dbus-daemon of the test's own.
class PrivateBus {
 public:
  PrivateBus() {
    proc_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                    std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                                    std::vector<std::string>{}, dir_.file("bus.out"));
    EXPECT_TRUE(proc_->wait_output("unix:", std::chrono::seconds(10))) << proc_->output();
    address_ = proc_->output();
    address_ = address_.substr(0, address_.find('\n'));
  }
  ~PrivateBus() {
    proc_->signal(SIGTERM);
    proc_->wait_for(std::chrono::seconds(5));
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> proc_;
  std::string address_;
};

// harness/watcher.py on the bus `address`; every registration becomes a line of log().
class Watcher {
 public:
  Watcher(const std::string& address, std::string log) : log_(std::move(log)) {
    proc_ = std::make_unique<Child>("/usr/bin/python3", std::vector<std::string>{kDesktopHarness + "/watcher.py", log_},
                                    std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address},
                                    log_ + ".out");
    EXPECT_TRUE(proc_->wait_output("ready", std::chrono::seconds(15))) << proc_->output();
  }
  ~Watcher() {
    proc_->signal(SIGTERM);
    proc_->wait_for(std::chrono::seconds(5));
  }
  std::string registrations() const {
    auto r = fs::read_file(log_);
    return r ? *r : std::string();
  }
  bool wait_registered(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&] { return registrations().find(name + " ") != std::string::npos; }, limit);
  }

 private:
  std::string log_;
  std::unique_ptr<Child> proc_;
};

// One entry of the menu as read with GetLayout.
struct MenuEntry {
  int id = 0;
  std::string type;    // "separator" or empty
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = -1;
  std::string accessible_desc;
  bool visible = true;
};

// Reads the item and its menu over its own connection to the bus, with blocking calls.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
  }
  ~BusClient() {
    if (conn_) g_object_unref(conn_);
  }

  // The reply, or nullptr with the error's text in `error`.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface, const std::string& method,
                 GVariant* args, std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      if (error) *error = err->message;
      g_error_free(err);
    }
    return r;
  }

  // A property of the tray item (owned by the caller), or nullptr.
  GVariant* item_property(const std::string& dest, const std::string& prop) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop.c_str()));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  std::string item_string(const std::string& dest, const std::string& prop) {
    GVariant* v = item_property(dest, prop);
    if (!v) return "<missing>";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : g_variant_print(v, TRUE);
    g_variant_unref(v);
    return s;
  }

  // The first pixmap: width, height and its ARGB bytes.
  struct Pixmap {
    int width = 0, height = 0;
    std::string argb;
    // The pixel at (x, y) as 0xAARRGGBB; 0 outside the picture.
    uint32_t at(int x, int y) const {
      if (x < 0 || y < 0 || x >= width || y >= height) return 0;
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(argb[(static_cast<size_t>(y) * width + x) * 4 + i]);
      return v;
    }
  };
  Pixmap icon(const std::string& dest, const std::string& prop = "IconPixmap") {
    Pixmap p;
    GVariant* v = item_property(dest, prop);
    if (!v) return p;
    if (g_variant_n_children(v) > 0) {
      GVariant* first = g_variant_get_child_value(v, 0);
      GVariant* bytes = nullptr;
      g_variant_get(first, "(ii@ay)", &p.width, &p.height, &bytes);
      gsize n = 0;
      auto* d = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
      p.argb.assign(d, n);
      g_variant_unref(bytes);
      g_variant_unref(first);
    }
    g_variant_unref(v);
    return p;
  }

  // The top-level entries of the menu at `path`.
  std::vector<MenuEntry> menu(const std::string& dest, const std::string& path = "/MenuBar") {
    std::vector<MenuEntry> out;
    GVariant* r = call(dest, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    guint rev = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      GVariant* sub = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &sub);
      GVariantDict d;
      g_variant_dict_init(&d, props);
      const char* s = nullptr;
      if (g_variant_dict_lookup(&d, "type", "&s", &s)) e.type = s;
      if (g_variant_dict_lookup(&d, "label", "&s", &s)) e.label = s;
      if (g_variant_dict_lookup(&d, "toggle-type", "&s", &s)) e.toggle_type = s;
      if (g_variant_dict_lookup(&d, "accessible-desc", "&s", &s)) e.accessible_desc = s;
      gboolean b;
      if (g_variant_dict_lookup(&d, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_dict_lookup(&d, "visible", "b", &b)) e.visible = b;
      gint32 st;
      if (g_variant_dict_lookup(&d, "toggle-state", "i", &st)) e.toggle_state = st;
      g_variant_dict_clear(&d);
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(sub);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // The tooltip's title and text.
  std::pair<std::string, std::string> tooltip(const std::string& dest) {
    GVariant* tip = item_property(dest, "ToolTip");
    if (!tip) return {"<missing>", "<missing>"};
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    GVariant* pixmaps = nullptr;
    g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
    std::pair<std::string, std::string> out{title, text};
    g_variant_unref(pixmaps);
    g_variant_unref(tip);
    return out;
  }

  // Asks the menu to get ready for showing, as a tray host does before it opens it.
  bool about_to_show(const std::string& dest, int id = 0) {
    GVariant* r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id));
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  GDBusConnection* connection() const { return conn_; }

  // The menu entry with this label (id 0 when none).
  MenuEntry entry(const std::string& dest, const std::string& label) {
    for (auto& e : menu(dest))
      if (e.label == label) return e;
    return {};
  }

  // A click on a menu entry, as a tray host sends it.
  bool click(const std::string& dest, int id, std::string* error = nullptr) {
    GVariant* r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  bool has_owner(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    if (!r) return false;
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    g_variant_unref(r);
    return b;
  }

  // Bus names that begin with `prefix`.
  std::vector<std::string> names(const std::string& prefix) {
    std::vector<std::string> out;
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    const char* n = nullptr;
    while (g_variant_iter_loop(it, "&s", &n))
      if (std::string(n).rfind(prefix, 0) == 0) out.push_back(n);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The tray item's and its menu's signals as a tray host receives them, one line each: the member,
// then its arguments as GVariant prints them ("NewStatus ('NeedsAttention',)"). The callback runs
// on the thread of the default main loop, which the tests keep running.
class SignalLog {
 public:
  explicit SignalLog(GDBusConnection* conn) : conn_(conn) {
    for (const char* iface : {"org.kde.StatusNotifierItem", "com.canonical.dbusmenu"}) {
      // Each subscription holds the lines too: a callback still running after the unsubscribe
      // finds them there.
      ids_.push_back(g_dbus_connection_signal_subscribe(
          conn_, nullptr, iface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SignalLog::on_signal,
          new std::shared_ptr<Lines>(lines_), +[](gpointer p) { delete static_cast<std::shared_ptr<Lines>*>(p); }));
    }
  }
  ~SignalLog() {
    for (guint id : ids_) g_dbus_connection_signal_unsubscribe(conn_, id);
  }
  SignalLog(const SignalLog&) = delete;
  SignalLog& operator=(const SignalLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(lines_->mu);
    return lines_->list;
  }
  // How many lines start with `member` (and, when given, hold `args`).
  size_t count(const std::string& member, const std::string& args = "") const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.rfind(member + " ", 0) == 0 && (args.empty() || l.find(args) != std::string::npos)) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lk(lines_->mu);
    lines_->list.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> list;
  };
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant* args,
                        gpointer p) {
    Lines& lines = **static_cast<std::shared_ptr<Lines>*>(p);
    gchar* text = g_variant_print(args, FALSE);
    std::lock_guard lk(lines.mu);
    lines.list.push_back(std::string(member) + " " + text);
    g_free(text);
  }

  GDBusConnection* conn_;
  std::vector<guint> ids_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace zt::testing
