#pragma once
// The command line: -port, -config, -no-tray, -background, -debug, -version (one or two dashes,
// "=value" or the next argument; a boolean takes a value only after "="), and `zentrill help`.
// A word that is not a flag is a usage error: the commands (deploy, status, history, help) come
// first and are dispatched before these flags are read.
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

// On -h/-help prints the usage to `out` and answers 0; on a usage error prints the error's line and
// the usage to `err` and answers 2.
std::expected<Options, int> parse_flags(const std::vector<std::string>& args, std::FILE* out = stdout,
                                        std::FILE* err = stderr);
std::expected<Options, int> parse_flags(int argc, char** argv);
std::string usage_text();
// `zentrill help [COMMAND]`: the program's usage, or a command's, on `out` (0); an unknown command
// on `err` with the usage (2). `args` are the words after "help".
int run_help(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace zt::app
