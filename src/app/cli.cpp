#include "app/cli.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

namespace zt::app {

namespace {
struct Flag {
  const char* name;
  const char* type;  // "" for booleans
  const char* help;
};
// Alphabetical: the usage text lists them in this order.
constexpr Flag kFlags[] = {
    {"background", "", "start with the tray alone, the settings window hidden (as at login)"},
    {"config", "string", "config file path"},
    {"debug", "", "enable debug logging"},
    {"no-tray", "", "headless mode (HTTP server only, no GUI)"},
    {"port", "uint", "override listening port"},
    {"version", "", "print version and exit"},
};

std::optional<bool> parse_bool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

std::string usage_text() {
  std::string s = "Usage of zentrill:\n";
  for (const auto& f : kFlags) {
    s += fmt::format("  -{}", f.name);
    if (*f.type) s += fmt::format(" {}", f.type);
    s += fmt::format("\n    \t{}\n", f.help);
  }
  s += "Commands:\n"
       "  deploy local | ssh HOST | docker CONTAINER | wsl [DISTRO]\n"
       "    \tinstall the hooks on a target from the command line (zentrill deploy -h)\n"
       "  status [-json]\n"
       "    \tprint the projects whose agent waits for you (asks the running program; zentrill status -h)\n"
       "  history [-n N] [-project P] [-json]\n"
       "    \tprint the recorded events, newest first (asks the running program; zentrill history -h)\n"
       "  forward test [NAME]\n"
       "    \tsend a test message to one forwarding target or all, and print each answer\n";
  return s;
}

std::expected<Options, int> parse_flags(const std::vector<std::string>& args, std::FILE* err) {
  Options o;
  auto error = [&](const std::string& line) -> std::unexpected<int> {
    fmt::print(err, "{}\n{}", line, usage_text());
    return std::unexpected(2);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends parsing
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminates
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      fmt::print(err, "{}", usage_text());
      return std::unexpected(0);
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) flag = &f;
    if (!flag) return error(fmt::format("flag provided but not defined: -{}", name));
    if (!*flag->type) {
      bool b = true;
      if (value) {
        auto pb = parse_bool(*value);
        if (!pb) return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        b = *pb;
      }
      if (name == "debug") o.debug = b;
      else if (name == "background") o.background = b;
      else if (name == "no-tray") o.no_tray = b;
      else o.version = b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "config") {
      o.config = *value;
    } else {
      const std::string& v = *value;
      bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return error(fmt::format("invalid value \"{}\" for flag -port: parse error", v));
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
      // Ports end at 65535: a larger number is refused rather than silently cut to 16 bits.
      if (errno == ERANGE || n > 65535) return error(fmt::format("invalid value \"{}\" for flag -port: value out of range", v));
      o.port = static_cast<uint16_t>(n);
    }
  }
  return o;
}

std::expected<Options, int> parse_flags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_flags(args);
}

}  // namespace zt::app
