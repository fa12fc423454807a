/*
 * Tells whether a GNOME desktop is missing the shell extension that shows tray icons, and gives
 * the install steps when it is. Non-GNOME desktops pass at once; otherwise the enabled-extension
 * list from gnome-extensions is searched, with gsettings as the fallback when that command does
 * not succeed. Each command runs under a time limit, and a timeout, error or nonzero exit counts
 * as giving no answer.
 */
#include "desktop/appindicator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/run.h"

namespace zt::desktop {

namespace {

// The command's output when it ran and succeeded in time; nothing otherwise.
std::optional<std::string> output_of(const std::string& program, std::vector<std::string> args,
                                     std::chrono::milliseconds limit) {
  Command c{program, std::move(args)};
  c.timeout = limit;
  auto r = run_raw(c);
  // run_raw failing to start the command gives no output.
  if (!r) return std::nullopt;
  if (r->timed_out) {
    log::logf("tray check: {} did not answer within {} ms", program, limit.count());
    return std::nullopt;
  }
  if (r->signal != 0 || r->exit_status != 0) return std::nullopt;
  // Output is returned only after exit status 0 with no signal.
  return std::move(r->output);
}

bool lists_extension(const std::string& out) {
  // A plain substring search, so the identifier may sit anywhere in the list's text.
  return out.find(kAppIndicatorExtension) != std::string::npos;
}

}  // namespace

std::string app_indicator_message() {
  return fmt::format(
      "Zentrill's tray icon requires the \"AppIndicator and KStatusNotifierItem Support\" GNOME extension.\n"
      "\n"
      "Install and enable it, then restart Zentrill:\n"
      "  1. sudo apt install gnome-shell-extension-appindicator\n"
      "  2. gnome-extensions enable {}\n"
      "  3. Log out and back in (or restart GNOME Shell)",
      kAppIndicatorExtension);
}

std::string check_app_indicator(std::chrono::milliseconds limit) {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  std::string desktop = d ? d : "";
  std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Upper-cased first so that values such as "ubuntu:GNOME" match; an unset variable counts as not
  // GNOME.
  if (desktop.find("GNOME") == std::string::npos) return "";

  if (auto out = output_of("gnome-extensions", {"list", "--enabled"}, limit))
    return lists_extension(*out) ? "" : app_indicator_message();
  auto out = output_of("gsettings", {"get", "org.gnome.shell", "enabled-extensions"}, limit);
  // If gsettings also fails, the extension is treated as missing and the message is returned.
  return out && lists_extension(*out) ? "" : app_indicator_message();
}

}  // namespace zt::desktop
