#pragma once
// The process-wide log: silent unless debug logging is on; then "HH:MM:SS " + line on stderr.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zt::log {

void set_debug(bool on);
bool debug_enabled();
// Replaces the output (tests); nullptr restores standard error.
void set_writer(std::function<void(std::string_view)> w);
void line(std::string_view text);

// Written whether or not debug logging is on: something the user must learn of even in a quiet
// run (a part of the program that had to be turned off).
void warning(std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  if (!debug_enabled()) return;
  line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zt::log
