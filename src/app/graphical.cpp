#include "app/graphical.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "alerts/player.h"
#include "app/activity_cli.h"
#include "app/app.h"
#include "common/embedded.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "desktop/tray.h"
#include "app/alerting.h"
#include "server/server.h"
#include "common/glib.h"
#include "ipc/window_host.h"

namespace zt::app {

namespace {

// App reaches the tray through TrayPort only.
class TrayAdapter final : public TrayPort {
 public:
  TrayAdapter(desktop::Tray& t, App& app) : tray_(t), app_(app) {}
  void update_status() override { tray_.update_status(); }
  void config_changed() override { tray_.config_changed(); }
  // On the record's writer thread (and once at the start): one read of the waiting projects,
  // handed to the tray. One at a time, so an older read never lands after a newer one.
  void activity_changed() override {
    std::lock_guard lk(mu_);
    std::vector<desktop::TrayWaiting> list;
    if (auto w = app_.waiting()) {
      for (auto& e : *w) list.push_back({std::move(e.project), std::move(e.event), e.time});
    }
    tray_.set_waiting(std::move(list));
  }

 private:
  desktop::Tray& tray_;
  App& app_;
  std::mutex mu_;
};

// Written to by the signal handler; read by the watcher.
int g_signal_fd = -1;

void on_stop_signal(int) {
  uint64_t one = 1;
  (void)!write(g_signal_fd, &one, sizeof one);
}

// Waits for SIGINT or SIGTERM on its own thread without waking up otherwise; stop() ends it.
// Our threads hold both signals blocked, but a library may have started a thread of its own before
// they were blocked, and the kernel hands a process signal to any thread that does not block it:
// a handler catches it there, and the signal descriptor catches it when every thread blocks it.
//
// The signal descriptor must not block: poll can report a pending signal that a thread with the
// signal unblocked then takes through the handler before the watcher reads it, and a blocking read
// would then wait for ever while the handler's eventfd goes unread.
class SignalWatcher {
 public:
  SignalWatcher(const sigset_t& signals, std::function<void()> on_signal)
      : sfd_(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)),
        efd_(eventfd(0, EFD_CLOEXEC)),
        hfd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    g_signal_fd = hfd_;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      pollfd p[3] = {{sfd_.get(), POLLIN, 0}, {hfd_, POLLIN, 0}, {efd_.get(), POLLIN, 0}};
      for (;;) {
        if (poll(p, 3, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[2].revents) return;
        bool got = false;
        if (p[0].revents) {
          signalfd_siginfo info;
          got |= read(sfd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
        }
        if (p[1].revents) {
          uint64_t n;
          got |= read(hfd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        }
        if (got) {
          log::logf("Signal received, shutting down...");
          on_signal();
        }
      }
    });
  }
  ~SignalWatcher() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!write(efd_.get(), &one, sizeof one);
    thread_.join();
    sfd_.reset();
    efd_.reset();
    // The handler and its descriptor stay: a second signal during the last steps of the end is
    // absorbed instead of cutting them short.
  }

 private:
  fs::UniqueFd sfd_, efd_;
  int hfd_;
  std::thread thread_;
};

// A quit ends the program within this, whatever still runs.
constexpr auto kQuitLimit = std::chrono::milliseconds(2500);
// The orderly end gives up this long before the limit: a window process that has not ended is
// killed then, and the end still runs its course (the sanitizers' checks at exit included).
constexpr auto kOrderlyMargin = std::chrono::milliseconds(500);

// The time limit of a quit. Cancelling external work ends what the program waits for, so the end
// normally takes moments; a call that no cancel reaches (a library that blocks) must still not
// keep the program: at the limit the process ends where it stands. Every change is in the file
// already, and what another thread still uses is not destroyed under it. Stopped when the run
// ends in time.
class QuitDeadline {
 public:
  QuitDeadline() = default;
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;
  ~QuitDeadline() { stop(); }

  // From any thread; the first call sets the limit, with the exit status then.
  void start(int status) {
    std::lock_guard lk(mu_);
    if (at_) return;
    at_ = std::chrono::steady_clock::now() + kQuitLimit;
    thread_ = std::thread([this, status] {
      std::unique_lock l(mu_);
      if (cv_.wait_until(l, *at_, [&] { return stopped_; })) return;
      end_now(status);
    });
  }
  // When the orderly end gives up: the limit less the margin (now, when no quit was started).
  std::chrono::steady_clock::time_point orderly_until() {
    std::lock_guard lk(mu_);
    return (at_ ? *at_ : std::chrono::steady_clock::now() + kQuitLimit) - kOrderlyMargin;
  }
  [[noreturn]] static void end_now(int status) {
    log::logf("Quit: work still running after {} ms; ending without it", kQuitLimit.count());
    std::fflush(nullptr);
    std::_Exit(status);
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  bool stopped_ = false;
  std::thread thread_;
};

// How long a closed window's process stays (ZENTRILL_WINDOW_LINGER_MS lets tests wait less).
std::chrono::milliseconds linger_time() {
  if (const char* v = std::getenv("ZENTRILL_WINDOW_LINGER_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (*end == 0 && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(1);
}

}  // namespace

int run_graphical(Services& s) {
  if (!s.bus) {
    fmt::print(stderr, "Failed to start the settings window: no session bus: use -no-tray to run without a window ({})\n",
               s.no_bus_reason);
    return 1;
  }
  // Before App: it also bounds App's own end.
  QuitDeadline deadline;
  auto loop = glib::adopt(g_main_loop_new(nullptr, FALSE));
  auto owned = new_app(s.config, s.server, embedded_files("sounds"), kVersion, build_date());
  App* app = owned.get();
  app->set_sound_player(&s.player);
  app->set_notifier(&s.notifier);
  app->set_activity(&s.activity);

  // The quit sequence, from the tray's click thread, the signal watcher or a window that could not
  // start (any may run it). The loop's end is queued rather than asked for at once, so that a quit
  // before the loop runs still ends it.
  std::atomic<int> status{0};
  auto quit = [&] {
    deadline.start(status);
    // First, so that nothing below waits on another program or a server: deployments and listings
    // at a password prompt, downloads from a slow server end now, with an error.
    cancel_external_work();
    if (auto st = s.server.stop(); !st) log::logf("Server stop: {}", st.error().message());
    s.player.close();
    app->set_force_quit();
    g_idle_add(+[](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop.get());
  };

  ipc::WindowHostOptions wo;
  std::error_code ec;
  wo.window_program = ipc::find_window_program(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  if (s.opts.debug) wo.window_args.push_back("--debug");
  wo.linger = linger_time();
  wo.dispatch = [app](std::string_view op, std::string_view args) { return app->call(op, args); };
  bool first_page = true;
  wo.page_loaded = [app, &first_page] {
    if (std::exchange(first_page, false)) app->dom_ready();
  };
  wo.before_close = [app] { return app->before_close(); };
  wo.busy = [app] { return app->deploying(); };
  // The first window failing to start (no usable display) ends the program, as a window that cannot
  // be made always has; a later one only loses that window.
  wo.window_failed = [&](int) {
    if (!first_page) return;
    status = 1;
    quit();
  };
  wo.quit = quit;
  auto host = ipc::WindowHost::create(s.bus, s.bus_name, std::move(wo));
  if (!host) {
    fmt::print(stderr, "Failed to start the settings window: {}\n", host.error().message());
    return 1;
  }
  ipc::WindowHost& window = **host;
  app->startup(&window);
  // A click on a notification whose terminal cannot be reached opens the settings window.
  if (s.alerting) s.alerting->set_show_settings([&window] { window.show_window(); });

  desktop::TrayCallbacks cb;
  cb.status_fn = [&s] {
    return s.server.is_running() ? "Listening on " + s.server.address() : std::string("Not running");
  };
  cb.on_settings = [&window] { window.show_window(); };
  cb.on_deploy = [&window] {
    log::logf("Deploy Hooks: showing the dialog");
    window.show_window();
    window.emit("show:deploy", "[]");
  };
  cb.on_quit = quit;
  // The page learns of the tray's sounds switch as of any other change.
  cb.on_sounds_changed = [app] { app->emit_config_changed(); };
  // The waiting projects' entries read as `zentrill status` prints them.
  cb.waiting_label = [](const desktop::TrayWaiting& w, int64_t now) {
    activity::Event e;
    e.project = w.project;
    e.event = w.event;
    e.time = w.time_ms;
    return status_line(e, now);
  };
  cb.on_waiting = [app](const std::string& project) { app->show_activity(project); };
  cb.on_mark_all_seen = [app] {
    if (auto st = app->MarkAllSeen(); !st) log::logf("Activity: marking all seen: {}", st.error().message());
  };
  // A start at login (-background) shows the tray alone, unless no tray host shows it: then the
  // window comes after all, or the program would be nowhere to be seen.
  if (s.opts.background) {
    cb.on_host_known = [&window](bool shown) {
      if (shown) return;
      log::logf("No tray host shows the item: showing the settings window");
      window.show_window();
    };
  }
  desktop::Tray tray(s.config, std::move(cb));
  TrayAdapter tray_port(tray, *app);
  app->set_tray(&tray_port);
  app->set_tray_end(tray.register_with_shell());
  // Projects that already waited when the program started (the record outlives a run).
  tray_port.activity_changed();

  SignalWatcher watcher(s.stop_signals, quit);
  // A start from the launcher or a terminal shows the window once its page has loaded.
  if (!s.opts.background) window.show_window();
  g_main_loop_run(loop.get());
  watcher.stop();
  // The window process first (its dialogs end with it, so the calls they hold return), then the
  // tray and the server, then App's background work; after shutdown nothing reaches the tray or
  // the window. External work was cancelled by the quit, so all this normally takes moments.
  if (s.alerting) s.alerting->set_show_settings({});
  auto until = deadline.orderly_until();
  bool calls_ended = window.close(until);
  app->shutdown();
  bool work_ended = app->wait_for_background(until);
  // Returning would destroy App, the store and the server under the threads still running.
  if (!calls_ended || !work_ended) QuitDeadline::end_now(status);
  return status;
}

}  // namespace zt::app
