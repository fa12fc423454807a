/*
 * Links the window process to the resident that owns the bus name it was given. connect resolves
 * that name to the resident's unique name once, and every later call, signal subscription and
 * request check uses it. attach serves the window's object, subscribes to the resident's Event
 * signal and only then reports Attach, so held events and requests have somewhere to land. Show,
 * Hide and Quit are answered at once. Message boxes and file dialogs wait for the user on threads
 * of their own, which detach joins before it drops the window.
 */
#include "ipc/window_link.h"

#include <mutex>
#include <thread>
#include <vector>

#include "common/glib.h"
#include "common/log.h"
#include "ipc/protocol.h"

namespace zt::ipc {

struct WindowLink::Impl {
  glib::Ref<GDBusConnection> bus;
  std::string name;
  // Set once in connect. If the name later passes to another resident, that resident's requests
  // and events are not taken.
  std::string resident;  // the resident's unique name: requests are taken from it alone
  app::ShellContext* window = nullptr;
  guint registration = 0;
  // The Event subscription's id; 0 before attach and after detach.
  guint events = 0;
  // The name watch's id; only this destructor removes it, and detach leaves it in place.
  guint watch = 0;
  std::function<void()> gone;

  std::mutex threads_mu;
  std::vector<std::thread> threads;  // blocking requests, each on its own thread

  // Runs after ~WindowLink has called detach, so only the name watch is left to remove here.
  ~Impl() {
    if (watch) g_bus_unwatch_name(watch);
  }

  void on_event(GVariant* params) {
    const char* event = nullptr;
    const char* args = nullptr;
    g_variant_get(params, "(&s&s)", &event, &args);
    // window is null before attach and after detach; an event arriving then is dropped.
    if (window) window->emit(event, args);
  }

  // A dialog or message box waits for the user: off the window's thread, which shows it.
  void answer_later(GDBusMethodInvocation* inv, std::function<GVariant*()> work) {
    std::lock_guard lk(threads_mu);
    // The retained invocation lets the reply go out after on_method has returned. A null GVariant
    // from work gives an empty reply, which is what MessageBox expects. Threads are not joined
    // until detach, so they pile up for the link's lifetime.
    threads.emplace_back([inv = glib::retain(inv), work = std::move(work)] {
      g_dbus_method_invocation_return_value(inv.get(), work());
    });
  }

  void on_method(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    // Refuses anything before attach, since window is still null, and anything from a peer other
    // than the recorded resident.
    if (!window || resident != sender) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only the program that started this window may ask it");
      return;
    }
    std::string m = method;
    if (m == "Show") window->show_window();
    else if (m == "Hide") window->hide_window();
    else if (m == "Quit") window->quit();
    // These answer only after the window's own call has returned, on the thread that runs the bus
    // callbacks.
    if (m == "Show" || m == "Hide" || m == "Quit") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "MessageBox") {
      guint32 type = 0;
      const char* title = nullptr;
      const char* message = nullptr;
      g_variant_get(params, "(u&s&s)", &type, &title, &message);
      // title and message are copied because the &s pointers borrow from params, and the lambda
      // runs on another thread after on_method has returned.
      answer_later(inv, [w = window, type, title = std::string(title), message = std::string(message)] {
        w->message_box(static_cast<app::MessageType>(type), title, message);
        return static_cast<GVariant*>(nullptr);
      });
      return;
    }
    if (m == "FileDialog") {
      const char* kind_name = nullptr;
      const char* title = nullptr;
      const char* default_name = nullptr;
      GVariant* filters = nullptr;
      g_variant_get(params, "(&s&s&s@a(ss))", &kind_name, &title, &default_name, &filters);
      // @a(ss) hands back a new reference; adopting it releases it when this branch ends.
      auto owned_filters = glib::adopt(filters);
      // An unknown kind is answered at once as InvalidArgs, and no thread is started.
      auto kind = parse_dialog_kind(kind_name);
      if (!kind) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   kind.error().message().c_str());
        return;
      }
      app::FileDialogOptions o{title, default_name, filters_from_variant(owned_filters.get())};
      answer_later(inv, [w = window, k = *kind, o = std::move(o)] {
        Result<std::vector<std::string>> paths = std::vector<std::string>{};
        // Turns a single-path result into the list the reply carries. An empty path means the user
        // cancelled and becomes an empty list, so Save, Open and Folder cancel the same way
        // OpenMultiple does.
        auto one = [](Result<std::string> r) -> Result<std::vector<std::string>> {
          if (!r) return fail(r.error());
          return r->empty() ? std::vector<std::string>{} : std::vector<std::string>{*r};
        };
        switch (k) {
          case DialogKind::Save: paths = one(w->save_file_dialog(o)); break;
          case DialogKind::Open: paths = one(w->open_file_dialog(o)); break;
          case DialogKind::OpenMultiple: paths = w->open_multiple_files_dialog(o); break;
          case DialogKind::Folder: paths = one(w->choose_folder_dialog(o)); break;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        // A dialog that could not open counts as cancelled: the resident's operation then does nothing.
        if (paths)
          for (auto& p : *paths) g_variant_builder_add(&b, "s", p.c_str());
        // g_variant_new with a builder pointer ends the builder, so it needs no clear.
        return g_variant_new("(as)", &b);
      });
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
};

namespace {
const GDBusInterfaceVTable kWindowVTable = {
    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
       GDBusMethodInvocation* inv, gpointer p) { static_cast<WindowLink::Impl*>(p)->on_method(sender, method, params, inv); },
    nullptr, nullptr, {}};
}  // namespace

WindowLink::WindowLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowLink::~WindowLink() { detach(); }

Result<std::unique_ptr<WindowLink>> WindowLink::connect(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  glib::OwnedError err;
  // The reference returned by g_bus_get_sync is adopted, so the link holds its own reference to
  // the session bus connection.
  impl->bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!impl->bus) return fail(Error("session bus: " + glib::message(err)));
  // GetNameOwner fails when nobody owns the name. A window started without a running resident
  // therefore ends here.
  auto reply = glib::adopt(g_dbus_connection_call_sync(
      impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, err.out()));
  if (!reply) return fail(bus_error(err, "the program is not running"));
  const char* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  impl->resident = owner;
  return std::unique_ptr<WindowLink>(new WindowLink(std::move(impl)));
}

Result<std::string> WindowLink::call(std::string_view op, std::string_view args_json) {
  glib::OwnedError err;
  // G_MAXINT means no timeout, so a page operation may take as long as the resident's dispatcher
  // needs. NO_AUTO_START keeps the bus from launching a resident.
  auto reply = glib::adopt(g_dbus_connection_call_sync(
      impl_->bus.get(), impl_->resident.c_str(), kResidentPath, kResidentInterface, "Call",
      g_variant_new("(ss)", std::string(op).c_str(), std::string(args_json).c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, err.out()));
  // The resident sends operation failures under kFailedError; bus_error strips the remote error's
  // name, and the empty context leaves only the resident's own text.
  if (!reply) return fail(bus_error(err, ""));
  const char* result = nullptr;
  g_variant_get(reply.get(), "(&s)", &result);
  return std::string(result);
}

Status WindowLink::attach(app::ShellContext& window) {
  Impl& s = *impl_;
  s.window = &window;
  auto node = parse_node(kWindowXml);
  glib::OwnedError err;
  // &s stays valid until detach unregisters, because impl_ outlives every call to detach.
  s.registration = g_dbus_connection_register_object(s.bus.get(), kWindowPath, node->interfaces[0], &kWindowVTable,
                                                     &s, nullptr, err.out());
  if (!s.registration) return fail(bus_error(err, "serve the window's bus object"));
  // The subscription is filtered to the resident's unique name, so the same signal from another
  // sender is not delivered here.
  s.events = g_dbus_connection_signal_subscribe(
      s.bus.get(), s.resident.c_str(), kResidentInterface, "Event", kResidentPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        static_cast<Impl*>(p)->on_event(params);
      },
      &s, nullptr);
  // Attach comes last: the resident checks this process's pid, then at once flushes its held
  // events to this name and may start sending requests.
  auto reply = glib::adopt(g_dbus_connection_call_sync(s.bus.get(), s.resident.c_str(), kResidentPath,
                                                       kResidentInterface, "Attach", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, err.out()));
  if (!reply) return fail(bus_error(err, "report to the program"));
  return {};
}

void WindowLink::page_loaded() {
  // Fire and forget: the resident's answer carries nothing, and a failure goes unseen.
  g_dbus_connection_call(impl_->bus.get(), impl_->resident.c_str(), kResidentPath, kResidentInterface, "PageLoaded",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

bool WindowLink::close_requested() {
  glib::OwnedError err;
  auto reply = glib::adopt(g_dbus_connection_call_sync(impl_->bus.get(), impl_->resident.c_str(), kResidentPath,
                                                       kResidentInterface, "CloseRequested", nullptr,
                                                       G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                                       nullptr, err.out()));
  // If the bus call fails, false is returned, which says not to keep the window open.
  if (!reply) {
    log::logf("Closing the window: {}", glib::message(err));
    return false;
  }
  gboolean keep = FALSE;
  g_variant_get(reply.get(), "(b)", &keep);
  return keep;
}

void WindowLink::detach() {
  Impl& s = *impl_;
  // Unregistering and unsubscribing first stops new requests and events. The ids are zeroed
  // afterwards, so a second detach skips both steps.
  if (s.registration) g_dbus_connection_unregister_object(s.bus.get(), s.registration);
  if (s.events) g_dbus_connection_signal_unsubscribe(s.bus.get(), s.events);
  s.registration = s.events = 0;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s.threads_mu);
    // The threads are swapped out under the lock and joined outside it. Joining waits until the
    // user has closed every dialog or message box still open.
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  s.window = nullptr;
}

void WindowLink::on_resident_gone(std::function<void()> fn) {
  Impl& s = *impl_;
  s.gone = std::move(fn);
  // No appeared handler is set. The vanished handler swaps gone out for null, so fn runs at most
  // once even if the name vanishes again.
  s.watch = g_bus_watch_name_on_connection(
      s.bus.get(), s.name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* impl = static_cast<Impl*>(p);
        if (auto fn = std::exchange(impl->gone, nullptr)) fn();
      },
      &s, nullptr);
}

}  // namespace zt::ipc
