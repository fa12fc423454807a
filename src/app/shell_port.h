#pragma once
// What App needs of the web-view shell and of the tray, as small interfaces, so that App and its
// tests never include GTK. The shell (src/shell) and the tray (src/desktop) implement them; tests
// record and script them.
#include <string>
#include <vector>

#include "common/error.h"

namespace zt::app {

enum class MessageType { Info, Warning, Error, Question };

// One filter of a file dialog: its name ("ZIP Files") and its patterns separated by ';' ("*.zip").
struct FileFilter {
  std::string name;
  std::string patterns;
};

struct FileDialogOptions {
  std::string title;
  std::string default_name;  // proposed file name (save dialog only)
  std::vector<FileFilter> filters;
};

// The shell's context. Every method may be called from any thread; the shell carries it out on
// its own thread. Dialogs block the calling thread until the user answers.
class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // A named event to the page; `args_json` is a JSON array text holding the event's arguments.
  virtual void emit(const std::string& event, std::string args_json) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Ends the shell's main loop (the window may then close).
  virtual void quit() = 0;
  virtual void message_box(MessageType type, const std::string& title, const std::string& message) = 0;

  // A cancelled dialog answers an empty text or an empty list, never an error.
  virtual Result<std::string> save_file_dialog(const FileDialogOptions& o) = 0;
  virtual Result<std::string> open_file_dialog(const FileDialogOptions& o) = 0;
  virtual Result<std::vector<std::string>> open_multiple_files_dialog(const FileDialogOptions& o) = 0;
  virtual Result<std::string> choose_folder_dialog(const FileDialogOptions& o) = 0;
};

// What App asks of the tray.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Sets the status entry's title from the status callback (nothing before the menu exists).
  virtual void update_status() = 0;
  // The stored configuration changed: the tray re-reads soundsEnabled for its check mark and icon.
  virtual void config_changed() = 0;
  // The activity record or its waiting projects changed (App::waiting() has the new list). Called
  // on the record's writer thread, at most every 200 ms.
  virtual void activity_changed() {}
};

}  // namespace zt::app
