#pragma once
// The command line: -port, -config, -no-tray, -background, -debug, -version (one or two dashes,
// "=value" or the next argument; a boolean takes a value only after "=").
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace zt::app {

inline constexpr const char* kVersion = "v26.01";
inline constexpr const char* kBuildDate = "2026-02-26T16:57:55Z";

struct Options {
  uint16_t port = 0;
  std::string config;
  bool no_tray = false;
  // Started at login (the autostart entry): the tray alone, the window only when asked for.
  bool background = false;
  bool debug = false;
  bool version = false;
};

// On -h/-help or a command-line error, prints to `err` and answers the exit status (0 or 2).
std::expected<Options, int> parse_flags(const std::vector<std::string>& args, std::FILE* err = stderr);
std::expected<Options, int> parse_flags(int argc, char** argv);
std::string usage_text();

}  // namespace zt::app
