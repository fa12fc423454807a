#pragma once
// The resident's side of the settings window: a ShellContext that runs the window in a process of
// its own, started when something needs it (showing the window, a dialog, a message box) and ended
// a while after the window was closed, so a closed window costs nothing for the rest of the day.
//
// Threads: created, closed and destroyed on the thread that runs the default main context (the
// resident's main loop); every ShellContext method may be called from any thread, and the blocking
// ones (dialogs, message boxes) never from that one.
#include <chrono>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "app/shell_port.h"
#include "common/error.h"

namespace zt::ipc {

// Runs one page operation: its name and JSON argument list -> the JSON result.
using Dispatcher = std::function<Result<std::string>(std::string_view op, std::string_view args_json)>;

struct WindowHostOptions {
  std::string window_program;             // the window executable
  std::vector<std::string> window_args;   // passed after its bus name
  std::chrono::milliseconds linger{60000};  // a hidden window's process ends after this
  Dispatcher dispatch;                    // page operations, run on a pool thread each
  std::function<void()> page_loaded;      // a window process's page has loaded (main loop)
  std::function<bool()> before_close;     // the user closes the window: true keeps it (hidden)
  std::function<bool()> busy;             // true: a hidden window's process stays for now
  std::function<void(int status)> window_failed;  // a window process ended before it was ready
  std::function<void()> quit;             // ShellContext::quit
};

class WindowHost final : public app::ShellContext {
 public:
  // Serves the resident's object on `bus` (which owns `name`).
  static Result<std::unique_ptr<WindowHost>> create(GDBusConnection* bus, std::string name, WindowHostOptions o);
  // Closes first when that was not done.
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Ends the window process (asked, then made to after a few seconds or at `until`), refuses new
  // calls and waits for the running ones, until `until` when given. No window starts after this.
  // False when calls still run at `until`: they go on, and their answers are dropped if the program
  // ends first, so what the dispatcher uses must not be destroyed while they may run.
  bool close(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  void emit(const std::string& event, std::string args_json) override;
  void show_window() override;
  void hide_window() override;
  void quit() override;
  void message_box(app::MessageType type, const std::string& title, const std::string& message) override;
  Result<std::string> save_file_dialog(const app::FileDialogOptions& o) override;
  Result<std::string> open_file_dialog(const app::FileDialogOptions& o) override;
  Result<std::vector<std::string>> open_multiple_files_dialog(const app::FileDialogOptions& o) override;
  Result<std::string> choose_folder_dialog(const app::FileDialogOptions& o) override;

  // The window process, 0 while none runs.
  pid_t window_pid() const;

  struct Impl;

 private:
  explicit WindowHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The window executable for the program at `self` (its own path): beside it in a build folder, or
// in the package's library folder (../lib/zentrill/). Empty when neither exists.
std::string find_window_program(const std::string& self);

}  // namespace zt::ipc
