#include "desktop/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace zt::desktop::autostart {

namespace {

// Characters that make an Exec argument need quotes (the freedesktop desktop-entry rules for the Exec key).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes these take a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// A desktop-file string value: the key file reader undoes these escapes before the Exec rules
// apply, so a backslash of the quoting must itself be doubled, and a line break may not appear.
std::string escape_string_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string entry_path() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else base = fs::join(fs::home_dir(), ".config");
  return fs::join(fs::join(base, "autostart"), kEntryName);
}

Manager::Manager() : path_(entry_path()) {}

std::string exec_value(std::string_view exe) {
  bool quote = exe.find_first_of(kReserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : exe) {
    if (c == '%') arg += "%%";
    else if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) arg += {'\\', c};
    else arg += c;
  }
  if (quote) arg += '"';
  return escape_string_value(arg);
}

std::string desktop_entry(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zentrill\n"
         "Exec=" + exec_value(exe) + " " + std::string(kLoginFlag) + "\n"
         "Hidden=false\n"
         "NoDisplay=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string installed_path(std::string_view self_link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string path(self_link);
  if (path.ends_with(kDeleted) && !fs::exists(path)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool Manager::is_enabled() const {
  struct stat st{};
  return ::stat(path_.c_str(), &st) == 0;
}

Status Manager::enable(const std::string& executable) const {
  ZT_TRY_WRAP(fs::make_dirs(fs::dir_name(path_), 0755), "create autostart dir");
  // Through a rename: a login never finds a half-written entry, and a replaced file gets 0644.
  ZT_TRY(fs::replace_file(path_, desktop_entry(executable), {.mode = 0644}));
  if (::chmod(path_.c_str(), 0644) != 0) return fail(sys_error(errno, "chmod " + path_));
  return {};
}

Status Manager::disable() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno, "remove " + path_));
  return {};
}

}  // namespace zt::desktop::autostart
