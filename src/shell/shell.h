#pragma once
// The web-view shell: one GTK window showing the embedded settings page, a bridge through which the
// page calls the program's operations, events to the page, dialogs and message boxes. The only
// part of the program that includes GTK or WebKit headers; it knows nothing of App and takes a
// dispatcher and hooks instead.
//
// The page's side of the bridge, injected into every page it shows (see docs/architecture.md):
//   window.zentrill.call(op, ...args) -> Promise  resolves with the result, rejects with an Error
//                                                 whose message is the error's text
//   window.zentrill.on(event, fn)     -> unsubscribe function; fn(...args) for each event
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell_port.h"
#include "common/embedded.h"
#include "common/error.h"

namespace zt::shell {

// Runs one operation: name and its arguments as a JSON array text -> the result as JSON text.
// Called on a bridge thread, never on the GTK thread; several may run at once.
using Dispatcher = std::function<Result<std::string>(std::string_view op, std::string_view args_json)>;

struct Hooks {
  std::function<void(app::ShellContext*)> startup;    // before the page loads
  std::function<void(app::ShellContext*)> dom_ready;  // once, when the page has first loaded
  std::function<void(app::ShellContext*)> shutdown;   // once, after the main loop ended
  // On every attempt to close the window: true keeps it open (the hook decides what to do instead).
  // Without a hook, closing hides the window.
  std::function<bool(app::ShellContext*)> before_close;
};

struct Options {
  std::string title = "Zentrill";
  int width = 560, height = 520;          // default and minimum size
  std::string program_name = "zentrill";  // program name and window class
  std::shared_ptr<const FileCollection> pages;  // served under zentrill://app/
  std::string entry = "index.html";
  std::string icon_png;                   // the window's icon, PNG bytes
  Dispatcher dispatch;
  Hooks hooks;
  // Lets WebKitWebDriver drive the window (tests only).
  bool automation = false;
  // Page console messages to standard output (debug runs).
  bool console_to_stdout = false;
};

class Shell final : public app::ShellContext {
 public:
  explicit Shell(Options o);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the display and runs the main loop on the calling thread until Quit. Fails only when the
  // window cannot be made (no usable display). Call once.
  Status run();

  // ShellContext: callable from any thread, at any time; before Run, Quit makes Run end at once
  // and everything else is dropped.
  void emit(const std::string& event, std::string args_json) override;
  void show_window() override;
  void hide_window() override;
  void quit() override;
  void message_box(app::MessageType type, const std::string& title, const std::string& message) override;
  Result<std::string> save_file_dialog(const app::FileDialogOptions& o) override;
  Result<std::string> open_file_dialog(const app::FileDialogOptions& o) override;
  Result<std::vector<std::string>> open_multiple_files_dialog(const app::FileDialogOptions& o) override;
  Result<std::string> choose_folder_dialog(const app::FileDialogOptions& o) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The MIME type the shell serves a file name with.
std::string mime_type(std::string_view path);
// The Content-Security-Policy sent with every page file: the page's own files only.
extern const char* const kContentSecurityPolicy;

}  // namespace zt::shell
