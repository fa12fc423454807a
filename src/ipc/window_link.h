#pragma once
// The settings-window process's side: the page's operations go to the resident over the session
// bus, and the resident's requests (show, hide, quit, dialogs, message boxes) and events come back
// to the window. No toolkit type appears here; the window is a ShellContext.
//
// Threads: connect, attach, page_loaded, close_requested, detach and the resident-gone function
// run on the thread that runs the default main context (the window's); call on any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell_port.h"
#include "common/error.h"

namespace zt::ipc {

class WindowLink {
 public:
  // Connects to the session bus and finds the resident that owns `name`.
  static Result<std::unique_ptr<WindowLink>> connect(const std::string& name);
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // A page operation, run by the resident; blocks until its answer (a dialog's included).
  Result<std::string> call(std::string_view op, std::string_view args_json);

  // Serves `window` to the resident (it must outlive detach) and tells the resident it is ready.
  Status attach(app::ShellContext& window);
  // The page has loaded (the resident then shows the window if it was asked to).
  void page_loaded();
  // The user closes the window: true keeps it open (the resident hides it). When the resident
  // cannot be asked, the window closes.
  bool close_requested();
  // Stops serving the window and waits for the dialogs under way, which end with the window.
  void detach();

  // `fn` runs once the resident has left the bus (it ended or was killed).
  void on_resident_gone(std::function<void()> fn);

  struct Impl;

 private:
  explicit WindowLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::ipc
