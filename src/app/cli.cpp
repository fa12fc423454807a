/*
 * Parses the program's top-level flags into Options and prints the usage text, both for the flags
 * and for `zentrill help`. parse_flags passes the arguments, the flag table and a setter lambda to
 * flags::parse. The lambda checks and stores each value. flags::parse reports whether help was
 * asked for, an error text, and any leftover words. Leftover words become usage errors, worded by
 * where the first one stands. Nothing is returned before its message is printed: the caller gets
 * Options, or the exit status (0 after help, 2 after a usage error).
 */
#include "app/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "app/activity_cli.h"
#include "app/deploy_cli.h"
#include "app/flags.h"
#include "app/forward_cli.h"

namespace zt::app {

namespace {
// Alphabetical: the usage text lists them in this order. "-h" is read before the table.
constexpr flags::Flag kFlags[] = {
    {"background", "", "start with the tray icon alone, window hidden (as at login)"},
    {"config", "FILE", "configuration file (default ~/.config/zentrill/config.json)"},
    {"debug", "", "log every event and decision to standard error"},
    {"h", "", "print this help and exit"},
    {"no-tray", "", "run headless: the server, sounds and notifications, no window"},
    {"port", "N", "listen on port N for this run only (default: configured, 5775)"},
    {"version", "", "print the version and exit"},
};
// Passed to flags::usage and to every usage_line, so the flag list and the command list share one
// layout.
constexpr size_t kColumn = 18;

// Used only by is_command, to word the error for a command written after flags; "help" counts as
// one.
constexpr const char* kCommands[] = {"deploy", "status", "history", "forward", "help"};

bool is_command(const std::string& word) {
  return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

std::string commands_text() {
  return "Commands:\n" +
         flags::usage_line("deploy local | ssh HOST | docker CONTAINER | wsl [DISTRO]",
                           "install the hooks on a target (zentrill help deploy)", kColumn) +
         flags::usage_line("status [-json]", "projects whose agent waits for you (zentrill help status)",
                           kColumn) +
         flags::usage_line("history [-n N] [-project P] [-json]",
                           "recorded events, newest first (zentrill help history)", kColumn) +
         flags::usage_line("forward test [NAME]", "test message to the forwarding targets (zentrill help forward)",
                           kColumn) +
         flags::usage_line("help [COMMAND]", "print this help, or a command's", kColumn);
}
}  // namespace

std::string usage_text() {
  return "Usage: zentrill [flags]\n"
         "       zentrill COMMAND [flags]\n"
         "Sounds and desktop notifications for Claude Code's hook events: a tray icon\n"
         "with a settings window, or with -no-tray a headless server.\n"
         "Flags:\n" +
         flags::usage(kFlags, kColumn) + commands_text();
}

std::expected<Options, int> parse_flags(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Options o;
  // flags::parse calls this for each flag in kFlags with its value. A returned string is the
  // error; nullopt accepts the value. Any name not matched below falls through to -version.
  auto set = [&](const flags::Flag& f, const std::string& v) -> std::optional<std::string> {
    const std::string name = f.name;
    if (name == "config") {
      o.config = v;
    } else if (name == "port") {
      // Only plain decimal digits pass. "80" becomes 80, while "", "-1", "+80" and "0x50" are
      // parse errors. "70000" is out of range, and a number too large for strtoull sets ERANGE.
      bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return fmt::format("invalid value \"{}\" for flag -port: parse error", v);
      // strtoull sets errno only on overflow, so a stale value left by an earlier call would read
      // as out of range.
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
      // Ports end at 65535: a larger number is refused rather than silently cut to 16 bits.
      if (errno == ERANGE || n > 65535) return fmt::format("invalid value \"{}\" for flag -port: value out of range", v);
      o.port = static_cast<uint16_t>(n);
    } else {
      // A boolean is on only for the exact value "true"; any other value the parser hands over
      // turns it off.
      bool on = v == "true";
      if (name == "debug") o.debug = on;
      else if (name == "background") o.background = on;
      else if (name == "no-tray") o.no_tray = on;
      else o.version = on;
    }
    return std::nullopt;
  };
  flags::Parsed p = flags::parse(args, kFlags, set);
  // Help is checked before any error, so `-h` prints the usage to `out` and exits 0 even beside a
  // bad flag.
  if (p.help) {
    fmt::print(out, "{}", usage_text());
    return std::unexpected(0);
  }
  std::string error = p.error;
  // Only the first leftover word is reported. `zentrill foo` gives "unknown command: foo".
  // `zentrill -debug status` gives the hint that a command comes first. `zentrill -debug foo`
  // gives "unexpected argument: foo".
  if (error.empty() && !p.words.empty()) {
    const std::string& word = p.words.front();
    if (!args.empty() && args.front() == word) error = fmt::format("unknown command: {}", word);
    else if (is_command(word)) error = fmt::format("unexpected argument: {} (a command comes first: zentrill {} ...)", word, word);
    else error = fmt::format("unexpected argument: {}", word);
  }
  if (!error.empty()) {
    fmt::print(err, "{}\n{}", error, usage_text());
    return std::unexpected(2);
  }
  return o;
}

// argv[0], the program's name, is skipped; output goes to the default stdout and stderr.
std::expected<Options, int> parse_flags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_flags(args);
}

int run_help(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    fmt::print(out, "{}", usage_text());
    return 0;
  }
  const std::string& what = args.front();
  std::string line;
  // Any second word is an error whatever the first one is: `help deploy x` reports "x" and prints
  // nothing to `out`.
  if (args.size() > 1) line = fmt::format("help: unexpected argument: {}", args[1]);
  else if (what == "deploy") fmt::print(out, "{}", deploy_usage_text());
  else if (what == "status") fmt::print(out, "{}", status_usage_text());
  else if (what == "history") fmt::print(out, "{}", history_usage_text());
  else if (what == "forward") fmt::print(out, "{}", forward_usage_text());
  else if (what == "help") fmt::print(out, "{}", usage_text());
  else line = fmt::format("help: unknown command: {}", what);
  // An empty line means one of the usage texts went to `out`.
  if (line.empty()) return 0;
  fmt::print(err, "{}\n{}", line, usage_text());
  return 2;
}

}  // namespace zt::app
