#include "ipc/window_host.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/glib.h"
#include "common/log.h"
#include "ipc/protocol.h"

namespace zt::ipc {

namespace {

constexpr const char* kWindowProgramName = "zentrill-window";
// Events for a window process that has not said it is ready yet; more than this are dropped oldest
// first (the page reads the whole state when it loads anyway).
constexpr size_t kMaxPendingEvents = 256;
// How long a dialog waits for a window process to come up.
constexpr auto kWindowStartLimit = std::chrono::seconds(60);
// How long an ending window process is given before it is made to end.
constexpr auto kWindowEndLimit = std::chrono::seconds(5);

// In the window process before it runs the program: it ends with the resident, even when the
// resident is killed outright. The resident's threads block the stop signals, and a blocked mask
// survives exec: the window process would never take the SIGTERM it is sent.
void end_with_parent(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// A page call on the pool; it keeps the host's state alive, since a call may outlive a close that
// stopped waiting for it.
struct PoolCall {
  std::shared_ptr<WindowHost::Impl> host;
  glib::Ref<GDBusMethodInvocation> invocation;
  std::string op, args;
};

}  // namespace

struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
  WindowHostOptions o;
  std::string name;
  glib::Ref<GDBusConnection> bus;
  guint registration = 0;
  GThreadPool* pool = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  pid_t pid = 0;
  guint child_watch = 0;
  std::string peer;  // the window process's unique bus name once it is ready
  bool page = false;
  bool want_shown = false;
  bool starting = false;  // a start was asked for and has not happened yet: events wait for it
  int dialogs = 0;   // blocking requests under way: the process stays
  bool ready = false;  // the running process reported ready (it may have been told to end since)
  int failures = 0;    // starts that failed (no process, or one that ended before it was ready)
  int calls = 0;       // page calls accepted and not yet answered
  bool closing = false;
  bool closed = false;
  std::deque<std::pair<std::string, std::string>> pending;
  guint linger = 0;  // main loop only

  // --- the window process (main loop, `mu` held) ----------------------------------------------

  void spawn_locked() {
    starting = false;
    if (pid || closing) return;
    if (o.window_program.empty()) {
      log::logf("Settings window: its program ({}) is not installed", kWindowProgramName);
      pending.clear();
      ++failures;
      cv.notify_all();
      return;
    }
    std::vector<std::string> args{o.window_program, "--bus-name", name};
    args.insert(args.end(), o.window_args.begin(), o.window_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid child = 0;
    glib::OwnedError err;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, &end_with_parent, nullptr, &child,
                       err.out())) {
      log::logf("Settings window: cannot start {}: {}", o.window_program, glib::message(err));
      pending.clear();
      ++failures;
      cv.notify_all();
      return;
    }
    log::logf("Settings window: started (pid {})", child);
    pid = child;
    peer.clear();
    page = false;
    ready = false;
    child_watch = g_child_watch_add(child, &Impl::on_child_exit, this);
  }

  static void on_child_exit(GPid child, gint status, gpointer p) {
    auto* s = static_cast<Impl*>(p);
    g_spawn_close_pid(child);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    bool failed = false;
    {
      std::lock_guard lk(s->mu);
      if (child != s->pid) return;
      bool was_ready = s->ready;
      s->pid = 0;
      s->child_watch = 0;
      s->peer.clear();
      s->page = false;
      s->ready = false;
      s->cancel_linger();
      log::logf("Settings window: ended (status {})", code);
      if (s->closing) {
        s->pending.clear();
      } else if (!was_ready) {
        // It never came up: whoever waits for it gives up, and nothing starts it again by itself.
        failed = code != 0;
        s->want_shown = false;
        s->pending.clear();
        ++s->failures;
      } else if (code == 0 && (s->want_shown || s->dialogs)) {
        // It ended after lingering while it was wanted again: a new one, which gets the events held
        // for it.
        s->starting = true;
        s->spawn_locked();
      } else {
        // Ended by something else (a crash, a signal): not started again by itself, which could
        // loop; the next show starts one, and requests waiting now give up.
        if (code != 0) s->want_shown = false;
        if (s->dialogs) ++s->failures;
        s->pending.clear();
      }
      s->cv.notify_all();
    }
    if (failed && s->o.window_failed) s->o.window_failed(code);
  }

  // Fire and forget: the window's answer carries nothing.
  void tell_locked(const char* method) {
    if (peer.empty()) return;
    g_dbus_connection_call(bus.get(), peer.c_str(), kWindowPath, kWindowInterface, method, nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  void cancel_linger() {
    if (linger) g_source_remove(linger);
    linger = 0;
  }

  // A hidden window's process ends after a while, unless it is still needed.
  void arm_linger_locked() {
    cancel_linger();
    if (!pid || want_shown || dialogs || closing) return;
    linger = g_timeout_add(static_cast<guint>(o.linger.count()), &Impl::on_linger, this);
  }

  static gboolean on_linger(gpointer p) {
    auto* s = static_cast<Impl*>(p);
    {
      std::lock_guard lk(s->mu);
      s->linger = 0;
      if (!s->pid || s->want_shown || s->dialogs || s->closing) return G_SOURCE_REMOVE;
    }
    bool busy = s->o.busy && s->o.busy();
    std::lock_guard lk(s->mu);
    if (!s->pid || s->want_shown || s->dialogs || s->closing) return G_SOURCE_REMOVE;  // wanted meanwhile
    if (busy) {
      s->arm_linger_locked();
    } else if (!s->peer.empty()) {
      // From now on it is ending: nothing more goes to it, and a request waits for its end and the
      // next process.
      s->tell_locked("Quit");
      s->peer.clear();
      s->page = false;
    } else {
      kill(s->pid, SIGTERM);
    }
    return G_SOURCE_REMOVE;
  }

  void emit_locked(const std::string& event, const std::string& args) {
    glib::OwnedError err;
    if (!g_dbus_connection_emit_signal(bus.get(), peer.c_str(), kResidentPath, kResidentInterface, "Event",
                                       g_variant_new("(ss)", event.c_str(), args.c_str()), err.out()))
      log::logf("Settings window: event {} not sent: {}", event, glib::message(err));
  }

  // --- the resident's object (main loop) ------------------------------------------------------

  // The pid of the bus peer `sender`, 0 when it cannot be learnt.
  pid_t pid_of(const char* sender) {
    glib::OwnedError err;
    auto reply = glib::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, err.out()));
    if (!reply) return 0;
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return static_cast<pid_t>(id);
  }

  void on_method(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string m = method;
    if (m == "Call") {
      const char* op = nullptr;
      const char* args = nullptr;
      g_variant_get(params, "(&s&s)", &op, &args);
      {
        std::lock_guard lk(mu);
        if (closing) {
          g_dbus_method_invocation_return_dbus_error(inv, kFailedError, "the program is ending");
          return;
        }
        ++calls;
      }
      g_thread_pool_push(pool, new PoolCall{shared_from_this(), glib::retain(inv), op, args}, nullptr);
      return;
    }
    if (m == "Activate") {
      show();
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    // The rest is the window process's own reports: from it alone.
    if (m == "Attach") {
      pid_t expected = 0;
      {
        std::lock_guard lk(mu);
        expected = ready ? 0 : pid;
      }
      if (!expected || pid_of(sender) != expected) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "not the settings window this program started");
        return;
      }
      std::lock_guard lk(mu);
      if (pid != expected) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "ended");
        return;
      }
      peer = sender;
      ready = true;
      log::logf("Settings window: ready");
      for (auto& [e, a] : pending) emit_locked(e, a);
      pending.clear();
      cv.notify_all();
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    {
      std::lock_guard lk(mu);
      if (peer.empty() || peer != sender) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "not the settings window");
        return;
      }
    }
    if (m == "PageLoaded") {
      {
        std::lock_guard lk(mu);
        page = true;
        log::logf("Settings window: page loaded");
        if (want_shown) tell_locked("Show");
        else arm_linger_locked();
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (o.page_loaded) o.page_loaded();
      return;
    }
    if (m == "CloseRequested") {
      bool keep = true;
      if (o.before_close) keep = o.before_close();
      else hide();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", keep));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  static void run_call(gpointer data, gpointer) {
    std::unique_ptr<PoolCall> c(static_cast<PoolCall*>(data));
    Impl* s = c->host.get();
    Result<std::string> r = s->o.dispatch ? s->o.dispatch(c->op, c->args) : fail("no operations");
    if (r) {
      g_dbus_method_invocation_return_value(c->invocation.get(), g_variant_new("(s)", r->c_str()));
    } else {
      g_dbus_method_invocation_return_dbus_error(c->invocation.get(), kFailedError, r.error().message().c_str());
    }
    std::lock_guard lk(s->mu);
    --s->calls;
    s->cv.notify_all();
  }

  // --- requests (any thread) ------------------------------------------------------------------

  // Runs `fn` on the main loop, always from an idle source, never at once on the calling thread:
  // the window process is started from there, and it is told to end when the thread that started
  // it ends (PR_SET_PDEATHSIG follows the thread, not the process). Nothing runs once closed.
  void post(std::function<void()> fn) {
    struct Job {
      std::weak_ptr<Impl> impl;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          if (auto impl = job->impl.lock(); impl && !impl->is_closed()) job->fn();
          return G_SOURCE_REMOVE;
        },
        new Job{weak_from_this(), std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
  }

  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }

  void show() {
    {
      std::lock_guard lk(mu);
      if (closing) return;
      want_shown = true;
      if (!pid) starting = true;
    }
    post([this] {
      std::lock_guard lk(mu);
      if (closing) return;
      cancel_linger();
      if (!pid) spawn_locked();
      else if (page) tell_locked("Show");
    });
  }

  void hide() {
    {
      std::lock_guard lk(mu);
      want_shown = false;
    }
    post([this] {
      std::lock_guard lk(mu);
      if (page) tell_locked("Hide");
      arm_linger_locked();
    });
  }

  // A blocking request needs a window process: starts one if none runs and waits until it is ready.
  // The request counts in `dialogs` from here until dialog_done.
  Result<std::string> window_for_dialog() {
    std::unique_lock lk(mu);
    if (closing) return fail("the program is ending");
    ++dialogs;
    if (!pid) starting = true;
    int seen = failures;
    lk.unlock();
    post([this] {
      std::lock_guard l(mu);
      cancel_linger();
      if (!pid) spawn_locked();
    });
    lk.lock();
    cv.wait_for(lk, kWindowStartLimit, [&] { return !peer.empty() || failures != seen || closing; });
    if (!peer.empty() && !closing) return peer;
    lk.unlock();
    dialog_done();
    return fail("the settings window did not start");
  }

  void dialog_done() {
    {
      std::lock_guard lk(mu);
      --dialogs;
    }
    post([this] {
      std::lock_guard lk(mu);
      arm_linger_locked();
    });
  }

  Result<std::vector<std::string>> file_dialog(DialogKind kind, const app::FileDialogOptions& fo) {
    std::string to = ZT_TRY_WRAP(window_for_dialog(), "file dialog");
    glib::OwnedError err;
    auto reply = glib::adopt(g_dbus_connection_call_sync(
        bus.get(), to.c_str(), kWindowPath, kWindowInterface, "FileDialog",
        g_variant_new("(sss@a(ss))", std::string(dialog_kind_name(kind)).c_str(), fo.title.c_str(),
                      fo.default_name.c_str(), filters_to_variant(fo.filters)),
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, err.out()));
    dialog_done();
    if (!reply) return fail(bus_error(err, "file dialog"));
    std::vector<std::string> paths;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(as)", &it);
    const char* path = nullptr;
    while (g_variant_iter_next(it, "&s", &path)) paths.emplace_back(path);
    g_variant_iter_free(it);
    return paths;
  }
};

namespace {

const GDBusInterfaceVTable kResidentVTable = {
    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
       GDBusMethodInvocation* inv, gpointer p) { static_cast<WindowHost::Impl*>(p)->on_method(sender, method, params, inv); },
    nullptr, nullptr, {}};

std::string first_of(std::vector<std::string> v) { return v.empty() ? std::string() : std::move(v.front()); }

}  // namespace

Result<std::unique_ptr<WindowHost>> WindowHost::create(GDBusConnection* bus, std::string name, WindowHostOptions o) {
  auto impl = std::make_shared<Impl>();
  impl->o = std::move(o);
  impl->name = std::move(name);
  impl->bus = glib::retain(bus);
  impl->pool = g_thread_pool_new(&Impl::run_call, nullptr, -1, FALSE, nullptr);
  auto node = parse_node(kResidentXml);
  glib::OwnedError err;
  impl->registration = g_dbus_connection_register_object(bus, kResidentPath, node->interfaces[0], &kResidentVTable,
                                                         impl.get(), nullptr, err.out());
  if (!impl->registration) {
    g_thread_pool_free(impl->pool, FALSE, TRUE);
    impl->pool = nullptr;
    return fail(bus_error(err, "serve the program's bus object"));
  }
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

WindowHost::~WindowHost() { close(); }

bool WindowHost::close(std::optional<std::chrono::steady_clock::time_point> until) {
  Impl& s = *impl_;
  pid_t p = 0;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return s.calls == 0;
    s.closed = s.closing = true;
    s.cancel_linger();
    s.pending.clear();
    s.cv.notify_all();
    p = s.pid;
    if (p && !s.peer.empty()) s.tell_locked("Quit");
    else if (p) kill(p, SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + kWindowEndLimit;
  if (until) deadline = std::min(deadline, *until);
  while (window_pid() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lk(s.mu);
    if (s.pid) {
      log::logf("Settings window: did not end; killing it");
      kill(s.pid, SIGKILL);
      if (s.child_watch) g_source_remove(s.child_watch);
      waitpid(s.pid, nullptr, 0);
      g_spawn_close_pid(s.pid);
      s.pid = 0;
      s.child_watch = 0;
    }
  }
  // Calls still running end now that no dialog can be open any more, or (quitting) as the work
  // they wait for is cancelled; past `until` they are left to run on.
  bool ended = true;
  {
    std::unique_lock lk(s.mu);
    auto none = [&] { return s.calls == 0; };
    if (until) ended = s.cv.wait_until(lk, *until, none);
    else s.cv.wait(lk, none);
    if (!ended) log::logf("Settings window: {} page call(s) still running; not waiting for them", s.calls);
  }
  if (ended && s.pool) {
    g_thread_pool_free(s.pool, FALSE, TRUE);
    s.pool = nullptr;
  }
  if (s.registration) g_dbus_connection_unregister_object(s.bus.get(), s.registration);
  s.registration = 0;
  return ended;
}

void WindowHost::emit(const std::string& event, std::string args_json) {
  if (args_json.empty()) args_json = "[]";
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  if (s.closing) return;
  if (!s.peer.empty()) {
    s.emit_locked(event, args_json);
  } else if (s.pid || s.starting) {
    if (s.pending.size() >= kMaxPendingEvents) s.pending.pop_front();
    s.pending.emplace_back(event, std::move(args_json));
  }
}

void WindowHost::show_window() { impl_->show(); }
void WindowHost::hide_window() { impl_->hide(); }
void WindowHost::quit() {
  if (impl_->o.quit) impl_->o.quit();
}

void WindowHost::message_box(app::MessageType type, const std::string& title, const std::string& message) {
  Impl& s = *impl_;
  auto to = s.window_for_dialog();
  if (!to) {
    log::logf("Message box {:?} not shown: {}", title, to.error().message());
    return;
  }
  glib::OwnedError err;
  auto reply = glib::adopt(g_dbus_connection_call_sync(
      s.bus.get(), to->c_str(), kWindowPath, kWindowInterface, "MessageBox",
      g_variant_new("(uss)", static_cast<guint32>(type), title.c_str(), message.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, err.out()));
  s.dialog_done();
  if (!reply) log::logf("Message box {:?}: {}", title, glib::message(err));
}

Result<std::string> WindowHost::save_file_dialog(const app::FileDialogOptions& o) {
  return first_of(ZT_TRY(impl_->file_dialog(DialogKind::Save, o)));
}
Result<std::string> WindowHost::open_file_dialog(const app::FileDialogOptions& o) {
  return first_of(ZT_TRY(impl_->file_dialog(DialogKind::Open, o)));
}
Result<std::vector<std::string>> WindowHost::open_multiple_files_dialog(const app::FileDialogOptions& o) {
  return impl_->file_dialog(DialogKind::OpenMultiple, o);
}
Result<std::string> WindowHost::choose_folder_dialog(const app::FileDialogOptions& o) {
  return first_of(ZT_TRY(impl_->file_dialog(DialogKind::Folder, o)));
}

pid_t WindowHost::window_pid() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pid;
}

std::string find_window_program(const std::string& self) {
  namespace sfs = std::filesystem;
  sfs::path dir = sfs::path(self).parent_path();
  for (const sfs::path& p : {dir / kWindowProgramName, dir / ".." / "lib" / "zentrill" / kWindowProgramName}) {
    if (access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
  }
  return {};
}

}  // namespace zt::ipc
