#include "app/graphical.h"

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "alerts/player.h"
#include "app/app.h"
#include "common/embedded.h"
#include "common/fs.h"
#include "common/log.h"
#include "desktop/tray.h"
#include "server/server.h"
#include "shell/shell.h"

namespace zt::app {

namespace {

// App reaches the tray through TrayPort only.
class TrayAdapter final : public TrayPort {
 public:
  explicit TrayAdapter(desktop::Tray& t) : tray_(t) {}
  void update_status() override { tray_.update_status(); }
  void config_changed() override { tray_.config_changed(); }

 private:
  desktop::Tray& tray_;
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

}  // namespace

int run_graphical(Services& s) {
  // The shell is built before App and the tray and gone after them (a message box of App's
  // background work may still be open while App ends), so its hooks reach them through these.
  App* app = nullptr;
  desktop::Tray* tray_ptr = nullptr;
  shell::Options so;
  so.pages = embedded_files("frontend");
  if (auto icon = embedded_files("icons")->read("appicon.png")) so.icon_png = std::move(*icon);
  // The window can be driven by WebKitWebDriver only when the test environment asks for it.
  const char* wd = std::getenv("ZENTRILL_WEBDRIVER");
  so.automation = wd && std::strcmp(wd, "1") == 0;
  so.console_to_stdout = s.opts.debug;
  so.dispatch = [&app](std::string_view op, std::string_view args) { return app->call(op, args); };
  so.hooks.startup = [&app, &tray_ptr](ShellContext* ctx) {
    app->startup(ctx);
    app->set_tray_end(tray_ptr->register_with_shell());
  };
  so.hooks.dom_ready = [&app](ShellContext*) { app->dom_ready(); };
  so.hooks.shutdown = [&app](ShellContext*) { app->shutdown(); };
  so.hooks.before_close = [&app](ShellContext*) { return app->before_close(); };
  shell::Shell shell(std::move(so));

  auto owned = new_app(s.config, s.server, embedded_files("sounds"), kVersion, build_date());
  app = owned.get();
  app->set_sound_player(&s.player);
  app->set_notifier(&s.notifier);

  // The quit sequence, from the tray's click thread or the signal watcher (both may run it).
  auto quit = [&] {
    if (auto st = s.server.stop(); !st) log::logf("Server stop: {}", st.error().message());
    s.player.close();
    app->set_force_quit();
    shell.quit();  // before the window exists too: the shell then ends as soon as it starts
  };

  desktop::TrayCallbacks cb;
  cb.status_fn = [&s] {
    return s.server.is_running() ? "Listening on " + s.server.address() : std::string("Not running");
  };
  cb.on_settings = [&shell] { shell.show_window(); };
  cb.on_deploy = [&shell] {
    shell.show_window();
    shell.emit("show:deploy", "[]");
  };
  cb.on_quit = quit;
  // The page learns of the tray's sounds switch as of any other change.
  cb.on_sounds_changed = [&app] { app->emit_config_changed(); };
  desktop::Tray tray(s.config, std::move(cb));
  tray_ptr = &tray;
  TrayAdapter tray_port(tray);

  SignalWatcher watcher(s.stop_signals, quit);
  app->set_tray(&tray_port);

  auto st = shell.run();
  watcher.stop();
  if (!st) {
    fmt::print(stderr, "Failed to start the settings window: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace zt::app
