#pragma once
// Whether a GNOME desktop lacks the shell extension that shows tray icons.
#include <chrono>
#include <string>
#include <string_view>

namespace zt::desktop {

// The extension's identifier as GNOME lists enabled extensions.
inline constexpr std::string_view kAppIndicatorExtension = "appindicatorsupport@rgcjonas.gmail.com";

// The steps to install the extension, shown when it is missing.
std::string app_indicator_message();

// Empty when nothing is missing (or the desktop is not GNOME); else AppIndicatorMessage().
// Each command gets `limit`; one that runs longer counts as failed.
std::string check_app_indicator(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zt::desktop
