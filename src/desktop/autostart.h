#pragma once
// Start at login: a desktop entry in the user's autostart folder, written or removed.
#include <string>
#include <string_view>

#include "common/error.h"

namespace zt::desktop::autostart {

inline constexpr std::string_view kEntryName = "zentrill.desktop";

class Manager {
 public:
  // $XDG_CONFIG_HOME/autostart/zentrill.desktop, else ~/.config/autostart/zentrill.desktop.
  Manager();
  explicit Manager(std::string path) : path_(std::move(path)) {}

  // Whether the entry file exists, whatever it holds.
  bool is_enabled() const;
  // Creates the folder (0755) and writes the entry (0644) that starts `executable`.
  // Errors: "create autostart dir: %w"; the write's own error.
  Status enable(const std::string& executable) const;
  // Deletes the entry; a missing one is no error.
  Status disable() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The flag the entry starts the program with: a login start shows the tray alone.
inline constexpr std::string_view kLoginFlag = "-background";

// The entry's path for the current environment.
std::string entry_path();
// The seven lines of the entry that starts `executable` with kLoginFlag.
std::string desktop_entry(std::string_view executable);
// The program's installed path from what /proc/self/exe reads: once the running file was replaced
// (a package upgrade) or removed, the kernel adds " (deleted)", which must not become the entry's
// program. A file that really has such a name is taken as it is.
std::string installed_path(std::string_view self_link);
// The executable as the value of an Exec key: quoted when it holds a reserved character, "%"
// doubled, and escaped as a desktop-file string value.
std::string exec_value(std::string_view executable);

}  // namespace zt::desktop::autostart
