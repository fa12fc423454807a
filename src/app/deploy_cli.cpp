/*
 * Implements `zentrill deploy`: it reads the words and flags after "deploy", checks them into a
 * deploy::DeployTarget, then settles the port and token from the configuration and runs
 * deploy::Deployer, printing its progress line by line. run_deploy fixes the order: parsing, then
 * the target's checks, then deploy_to. The configuration is therefore loaded only once the command
 * line is valid. The token comes from -token-file, else from the configuration, else it is newly
 * made and stored, so a deployment always carries one. The exit status is 0 for success or -h, 1
 * for a failed deployment and 2 for a usage error.
 */
#include "app/deploy_cli.h"
#include "app/deploy_token.h"
#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>

#include "common/fs.h"
#include "config/manager.h"
#include "deploy/deployer.h"
#include "deploy/guide.h"

namespace zt::app {

namespace {

// For the usage text; the command line itself is read below (words and flags mixed).
constexpr flags::Flag kDeployFlags[] = {
    {"config", "FILE", "configuration file (default ~/.config/zentrill/config.json)"},
    {"h", "", "print this help and exit"},
    {"host", "SSH_HOST", "SSH host that runs the Docker container (docker only)"},
    {"port", "N", "port the hooks use (default: the configured port, 5775)"},
    {"replace-token", "", "store the token of -token-file over a different configured one"},
    {"token-file", "FILE", "the hooks' token, - for standard input (default: the configured one)"},
    {"user", "USER", "user inside the container or WSL distribution (default root)"},
};

struct DeployOptions {
  // The first word that is not a flag, such as "ssh"; the words after it go to `positional`.
  std::string target;
  std::vector<std::string> positional;
  std::optional<uint16_t> port;
  std::optional<std::string> token_file;  // "-": standard input
  std::string config, host, user;
  // The *_set flags record that -host or -user was given at all, so that an explicit empty value
  // can be told apart from an absent one.
  bool host_set = false, user_set = false, replace_token = false;
};

// Adds the networks that are not listed yet, as the settings window does.
void add_whitelist_i_ps(config::ConfigManager& store, const std::vector<std::string>& ips, std::FILE* err) {
  // Networks already listed are skipped, so deploying to the same target twice leaves the list
  // unchanged.
  auto st = store.UpdateConfig([&](config::AppConfig& c) {
    for (const auto& ip : ips)
      if (std::find(c.whitelistIPs.begin(), c.whitelistIPs.end(), ip) == c.whitelistIPs.end())
        c.whitelistIPs.push_back(ip);
  });
  // A failed update only warns; the deployment goes on.
  if (!st) fmt::print(err, "WARNING: could not whitelist {}: {}\n", fmt::join(ips, ", "), st.error().message());
}

// A command line that ends before deploying: help asked for, or a usage error.
struct Stop {
  // The usage error's text; it stays empty when `help` is set.
  std::string line;
  bool help = false;
};

// Builds a usage error, with `help` left false.
std::unexpected<Stop> stop(std::string line) { return std::unexpected(Stop{.line = std::move(line)}); }

std::expected<DeployOptions, Stop> parse_deploy_flags(const std::vector<std::string>& args) {
  DeployOptions o;
  bool flags_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A word is anything after "--", a single "-", or an argument not starting with '-'. Words and
    // flags may mix in any order: `ssh -port 6000 myhost` gives target "ssh", port 6000 and
    // positional ["myhost"].
    if (flags_done || a.size() < 2 || a[0] != '-') {
      if (o.target.empty()) o.target = a;
      else o.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_done = true;
      continue;
    }
    // One or two dashes are dropped, so "--port=80" gives the name "port" and the value "80".
    // "---x" keeps a dash and is refused below as undefined.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help stops the loop at once; later arguments are not checked.
    if (name == "h" || name == "help") return std::unexpected(Stop{.help = true});
    // A token on the command line is seen by every user through ps and stays in shell history.
    if (name == "token")
      return stop("flag -token is no longer accepted, since it shows the token to every user of this machine: "
                  "use -token-file FILE (- reads standard input)");
    // -replace-token never takes the next argument. Bare, or with "=true", it is on; "=false"
    // turns it off; any other "=" value is an error.
    if (name == "replace-token") {
      if (value && *value != "true" && *value != "false")
        return stop(fmt::format("invalid boolean value \"{}\" for -replace-token", *value));
      o.replace_token = !value || *value == "true";
      continue;
    }
    if (name != "port" && name != "token-file" && name != "config" && name != "host" && name != "user")
      return stop(fmt::format("flag provided but not defined: -{}", name));
    // Without "=", the next argument is taken as the value even when it starts with a dash: `-user
    // -port` sets the user to "-port".
    if (!value) {
      if (i + 1 >= args.size()) return stop(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "port") {
      const std::string& v = *value;
      bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
      errno = 0;
      // strtoull runs only on plain digits, and errno is reset just before it, so ERANGE below can
      // only come from this call.
      unsigned long long n = digits ? std::strtoull(v.c_str(), nullptr, 10) : 0;
      if (!digits) return stop(fmt::format("invalid value \"{}\" for flag -port: parse error", v));
      if (errno == ERANGE || n > 65535)
        return stop(fmt::format("invalid value \"{}\" for flag -port: value out of range", v));
      // "0" is accepted here; deploy_to treats port 0 like an absent -port and uses the configured
      // one.
      o.port = static_cast<uint16_t>(n);
    } else if (name == "token-file") {
      o.token_file = *value;
    } else if (name == "config") {
      o.config = *value;
    } else if (name == "host") {
      o.host = *value;
      o.host_set = true;
    } else {
      o.user = *value;
      o.user_set = true;
    }
  }
  return o;
}

// The target the options name; the error is the usage line.
std::expected<deploy::DeployTarget, std::string> deploy_target(const DeployOptions& o) {
  deploy::DeployTarget t;
  // The bounds on positional words: local takes none, ssh and docker exactly one (HOST,
  // CONTAINER), and wsl none or one (DISTRO). Docker's type is set further down.
  size_t most = 0, least = 0;
  if (o.target == "local") {
    t.type = "local";
  } else if (o.target == "ssh") {
    t.type = "ssh";
    least = most = 1;
  } else if (o.target == "docker") {
    least = most = 1;
  } else if (o.target == "wsl") {
    t.type = "wsl";
    most = 1;
  } else if (o.target.empty()) {
    return std::unexpected("missing target: local, ssh, docker or wsl");
  } else {
    return std::unexpected(fmt::format("unknown target: {}", o.target));
  }
  // Only ssh and docker have a lower bound above zero, so the missing word is HOST or CONTAINER.
  if (o.positional.size() < least)
    return std::unexpected(fmt::format("deploy {}: missing {}", o.target, o.target == "ssh" ? "HOST" : "CONTAINER"));
  // The first surplus word is named: `deploy local extra` reports "extra".
  if (o.positional.size() > most)
    return std::unexpected(fmt::format("deploy {}: unexpected argument: {}", o.target, o.positional[most]));
  if (o.host_set && o.target != "docker")
    return std::unexpected(fmt::format("deploy {}: -host is for docker only", o.target));
  if (o.user_set && o.target != "docker" && o.target != "wsl")
    return std::unexpected(fmt::format("deploy {}: -user is for docker and wsl only", o.target));
  // `-host=` given empty is refused; an absent -host leaves the host empty, which makes the target
  // docker-local.
  if (o.host_set && o.host.empty()) return std::unexpected("deploy docker: -host is empty");
  if (o.replace_token && !o.token_file) return std::unexpected("-replace-token needs -token-file");
  if (o.target == "ssh") t.host = o.positional[0];
  if (o.target == "docker") {
    t.type = o.host.empty() ? "docker-local" : "docker-remote";
    t.host = o.host;
    t.containerName = o.positional[0];
  }
  if (o.target == "wsl" && !o.positional.empty()) t.distroName = o.positional[0];
  // Empty unless -user was given, which the checks above allow only for docker and wsl.
  t.containerUser = o.user;
  return t;
}

// The token of -token-file: the file's text, or standard input's for "-".
Result<std::string> read_token_file(const std::string& file) {
  Result<std::string> text = std::string();
  if (file == "-") {
    char buf[4096];
    // Reads 4096-byte chunks until fread returns 0, at end of input or on an error; ferror tells
    // the two apart.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) text->append(buf, n);
    if (std::ferror(stdin)) text = fail(sys_error(errno, "read standard input"));
  } else {
    text = fs::read_file(file);
  }
  // Names the source in the errors below, writing "(standard input)" instead of "-".
  const std::string context = "-token-file " + (file == "-" ? std::string("(standard input)") : file);
  std::string contents = ZT_TRY_WRAP(std::move(text), context);
  // The text is then trimmed and checked by read_token_text.
  std::string token = ZT_TRY_WRAP(read_token_text(contents), context);
  return token;
}

int deploy_to(const DeployOptions& o, deploy::DeployTarget t, std::FILE* out, std::FILE* err) {
  auto failed = [&](const Error& e) {
    fmt::print(err, "{}\nDeployment failed\n", deploy::DeployProgress::failed(e).line);
    return 1;
  };
  // The token file is read before the configuration is loaded, so a bad file fails without
  // touching the store.
  std::string path = o.config.empty() ? fs::join(fs::config_dir(), "config.json") : o.config;
  std::optional<std::string> given;
  if (o.token_file) {
    auto token = read_token_file(*o.token_file);
    if (!token) return failed(token.error());
    given = *token;
  }
  auto store = config::ConfigManager::new_config_manager(path);
  if (!store) {
    fmt::print(err, "Failed to load config: {}\n", store.error().message());
    return 1;
  }
  // As the settings window does: the configured port and token unless given. A given token is
  // stored, so that the server accepts what the hooks will send.
  config::AppConfig cfg = (*store)->config();
  // A given nonzero port wins. An absent -port, or `-port 0`, falls back to the configured port.
  t.port = o.port && *o.port != 0 ? *o.port : cfg.port;
  t.authToken = cfg.authToken;
  // A given token becomes the configured one unless a different token is configured and
  // -replace-token is absent; in that case the deployment fails with the guidance below, and the
  // configuration is left as it was.
  if (given) {
    auto adopted = adopt_deploy_token(**store, *given, o.replace_token);
    if (!adopted && adopted.error().is(ErrorKind::Exists))
      return failed(Error(fmt::format("the token of -token-file differs from the one configured in {}; give "
                                      "-replace-token to store it in its place (hooks deployed with the old "
                                      "token are then refused until deployed again)",
                                      path)));
    if (!adopted) return failed(adopted.error());
    if (adopted->created) fmt::print(out, "Stored the given token in {}\n", path);
    t.authToken = adopted->token;
  }
  // Reached only when no token was given and none is configured; ensure_deploy_token makes one and
  // stores it, so the target never gets an empty token.
  if (t.authToken.empty()) {
    auto made = ensure_deploy_token(**store);
    if (!made) return failed(made.error());
    if (made->created) fmt::print(out, "No access token was set: made one and stored it in {}\n", path);
    t.authToken = made->token;
  }
  // Kept in a local for the error path after the deployment.
  const bool wsl = t.type == "wsl";

  deploy::Deployer d;
  // Without a settings window a password is asked for on the terminal, when there is one.
  if (::isatty(STDIN_FILENO)) d.password_prompt = deploy::PasswordPrompt::Terminal;
  // The Deployer may hand over networks to whitelist. They are added to the store loaded above,
  // which stays alive until this function returns.
  d.on_whitelist_i_ps = [&](const std::vector<std::string>& ips) { add_whitelist_i_ps(**store, ips, err); };
  auto st = d.Deploy(t, [&](const std::string& line) {
    fmt::print(out, "{}\n", line);
    // Flushed per line, so progress shows as it comes even when `out` is a pipe or a file.
    std::fflush(out);
  });
  if (!st) {
    // Where the settings window offers its Troubleshooting Guide: a WSL target that the server
    // cannot be reached from.
    if (wsl && (st.error().is(ErrorKind::Network) || st.error().is(ErrorKind::Permission))) {
      if (auto guide = deploy::write_wsl_guide(); guide) fmt::print(err, "See the WSL networking guide: {}\n", *guide);
    }
    return failed(st.error());
  }
  fmt::print(out, "Deployment succeeded\n");
  return 0;
}

}  // namespace

std::string deploy_usage_text() {
  // Flag descriptions use flags::usage's default column.
  return "Usage:\n"
         "  zentrill deploy local [flags]\n"
         "  zentrill deploy ssh HOST [flags]\n"
         "  zentrill deploy docker CONTAINER [-host SSH_HOST] [-user USER] [flags]\n"
         "  zentrill deploy wsl [DISTRO] [-user USER] [flags]   (Zentrill running on Windows only)\n"
         "Flags:\n" +
         flags::usage(kDeployFlags);
}

int run_deploy(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto usage = [&](const std::string& line) {
    fmt::print(err, "{}\n{}", line, deploy_usage_text());
    return 2;
  };
  auto o = parse_deploy_flags(args);
  // Help is the only Stop with `help` set; it prints to `out` and succeeds.
  if (!o && o.error().help) {
    fmt::print(out, "{}", deploy_usage_text());
    return 0;
  }
  if (!o) return usage(o.error().line);
  auto t = deploy_target(*o);
  // Both usage errors, from parsing and from the target's checks, print the line and the usage to
  // `err` and exit 2.
  if (!t) return usage(t.error());
  return deploy_to(*o, std::move(*t), out, err);
}

}  // namespace zt::app
