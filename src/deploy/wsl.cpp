// The "wsl" target: install the hooks in a WSL distribution and make sure the hooks there reach
// the server on the Windows side (localhost forwarding, else the host address, repaired with
// netsh when the firewall or a missing port proxy is in the way).
#include "deploy/wsl.h"

#include <arpa/inet.h>
#include <sstream>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "deploy/deployer.h"
#include "deploy/steps.h"

namespace zt::deploy {

using namespace std::chrono_literals;

namespace {

// Outer limit for each health check and for the test notification; duration_text shows it as "5s"
// in timeout errors.
constexpr auto kCheckLimit = 5s;

// Example: distro "Ubuntu", user "root", command "id" give {"-d", "Ubuntu", "-u", "root", "--",
// "sh", "-c", "id"}; an empty distro or user drops its flag so wsl uses its default.
std::vector<std::string> wsl_args(const std::string& distro, const std::string& user, const std::string& command) {
  std::vector<std::string> args;
  if (!distro.empty()) args.insert(args.end(), {"-d", distro});
  if (!user.empty()) args.insert(args.end(), {"-u", user});
  args.insert(args.end(), {"--", "sh", "-c", command});
  return args;
}

// Splits on any whitespace, so runs of spaces or tabs yield no empty words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= keeps a final empty piece: "a\nb" gives "a", "b", while "a\n" gives "a", "", and ""
  // gives a single empty line.
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Writes the code point as one to four UTF-8 bytes, chosen by its size: below 0x80 one byte, below
// 0x800 two, below 0x10000 three, otherwise four.
void append_ut_f8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string health_url(const std::string& address, uint16_t port) {
  return fmt::format("http://{}:{}/health", address, port);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  // Example: 300 ms gives "300ms", 5000 ms gives "5s", and 1500 ms is formatted as "1.500" and
  // then trimmed to "1.5s".
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.ends_with("0")) s.pop_back();
  return s + "s";
}

Result<std::string> wsl_run(const std::string& distro, const std::string& user, const std::string& command) {
  return run_program("wsl", wsl_args(distro, user, command));
}

Result<std::string> wsl_run_timeout(const std::string& distro, const std::string& user, const std::string& command,
                                  std::chrono::milliseconds limit) {
  Command c{"wsl", wsl_args(distro, user, command)};
  c.timeout = limit;
  Outcome r = ZT_TRY(run_raw(c));
  // A timeout is reported as its own error kind, before the exit status is looked at.
  if (r.timed_out) return failf(ErrorKind::Timeout, "timed out after {}", duration_text(limit));
  std::string out = trim(r.output);
  // Success needs exit status 0 and no signal; the output is trimmed either way.
  if (r.exit_status == 0 && !r.signal) return out;
  if (out.empty()) return fail(exit_text(r), ErrorKind::Process);
  // The failure text carries the trimmed output after the exit text, when there is any output.
  return fail(exit_text(r) + ": " + out, ErrorKind::Process);
}

std::string windows_to_wsl_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Example: "D:\a\b" becomes "D:/a/b" and then "/mnt/d/a/b", with the drive letter lower-cased.
  if (p.size() >= 2 && p[1] == ':')
    return "/mnt/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])))) + p.substr(2);
  return p;
}

std::string decode_wsl_output(std::string_view b) {
  // A leading FF FE byte-order mark is dropped before the zero-byte test below.
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE)
    b.remove_prefix(2);
  // Without any zero byte the input is taken to be 8-bit text already and is returned unchanged.
  if (b.size() < 2 || b.find('\0') == std::string_view::npos) return std::string(b);
  std::string out;
  // Pairs of bytes are read little-endian; an odd last byte is left out.
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) | (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      append_ut_f8(out, c);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD.
      append_ut_f8(out, 0xFFFD);
    } else {
      append_ut_f8(out, u);
    }
  }
  return out;
}

Result<std::vector<std::string>> list_wsl_distros() {
  // "-l -q" prints only the distribution names, one per line.
  Outcome r = ZT_TRY(run_raw(Command{"wsl", {"-l", "-q"}}));
  if (r.exit_status != 0 || r.signal) {
    std::string out = trim(r.output);
    if (out.empty()) return fail(exit_text(r), ErrorKind::Process);
    return fail(exit_text(r) + ": " + out, ErrorKind::Process);
  }
  std::vector<std::string> names;
  const std::string text = decode_wsl_output(r.output);
  for (auto line : lines(text))
    if (std::string t = trim(line); !t.empty()) names.push_back(t);
  return names;
}

std::vector<std::string> list_wsl_users(const std::string& distro) {
  // Runs as root so that /home can be listed; the echoed "root" makes root the first entry.
  auto out = wsl_run(distro, "root", "echo root; ls /home/ 2>/dev/null");
  // A failed command, or output with no names, falls back to just "root".
  if (!out) return {"root"};
  auto names = parse_lines(*out);
  if (names.empty()) return {"root"};
  return names;
}

std::string parse_nameserver(std::string_view text) {
  std::string found;
  for (auto line : lines(text)) {
    auto w = words(line);
    // Every nameserver line overwrites the one before, so the last one in the file wins.
    if (w.size() >= 2 && w[0] == "nameserver") found = w[1];
  }
  return found;
}

std::string parse_default_route(std::string_view text) {
  for (auto line : lines(text)) {
    auto w = words(line);
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == "via") return w[i + 1];
  }
  return {};
}

bool is_ipv4_address(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  unsigned char buf[4];
  return ::inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
}

Result<std::string> detect_wsl_host_ip(const std::string& distro) {
  if (auto out = wsl_run(distro, "", "cat /etc/resolv.conf"); out) {
    std::string ns = parse_nameserver(*out);
    if (is_ipv4_address(ns) && ns != "127.0.0.1") return ns;
    // A non-IPv4 name server is logged and not used.
    if (!ns.empty() && !is_ipv4_address(ns)) log::logf("deploy: WSL name server {} is not an IPv4 address", quote(ns));
  }
  // A failed wsl run here, or in the name-server step above, just moves on to the next source.
  if (auto out = wsl_run(distro, "", "ip route show default 2>/dev/null"); out) {
    std::string via = parse_default_route(*out);
    if (is_ipv4_address(via)) return via;
    if (!via.empty()) log::logf("deploy: WSL default route {} is not an IPv4 address", quote(via));
  }
  // Reached when neither source gave a usable IPv4 address.
  return fail("could not determine Windows host IP from WSL", ErrorKind::NotFound);
}

bool has_firewall_block_rules() {
  // A netsh failure, for example when no rule of that name exists, counts as no block rules.
  auto out = run_program("netsh", {"advfirewall", "firewall", "show", "rule", "name=Zentrill", "dir=in"});
  if (!out) return false;
  for (auto line : lines(*out)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Looks for lines of the form "Action: Block" among the listed rule's fields.
    if (trim(line.substr(0, colon)) == "Action" && trim(line.substr(colon + 1)) == "Block") return true;
  }
  return false;
}

bool check_wsl_firewall(uint16_t port) {
  // Any successful listing of the port's rule counts as the rule being present.
  return static_cast<bool>(
      run_program("netsh", {"advfirewall", "firewall", "show", "rule", fmt::format("name=Zentrill-{}", port), "dir=in"}));
}

Status add_wsl_firewall_rule(uint16_t port) {
  ZT_TRY(run_program("netsh", {"advfirewall", "firewall", "add", "rule", fmt::format("name=Zentrill-{}", port), "dir=in",
                              "action=allow", "protocol=tcp", fmt::format("localport={}", port)}));
  return {};
}

bool check_wsl_port_proxy(const std::string& address, uint16_t port) {
  auto out = run_program("netsh", {"interface", "portproxy", "show", "v4tov4"});
  if (!out) return false;
  for (auto line : lines(*out)) {
    auto w = words(line);
    // The listing's rows have four columns: listen address, listen port, connect address, connect
    // port; header lines do not match the address.
    if (w.size() >= 4 && w[0] == address && w[1] == std::to_string(port)) return true;
  }
  return false;
}

Status add_wsl_port_proxy(const std::string& address, uint16_t port) {
  ZT_TRY(run_program("netsh", {"interface", "portproxy", "add", "v4tov4", "listenaddress=" + address,
                              fmt::format("listenport={}", port), "connectaddress=127.0.0.1",
                              fmt::format("connectport={}", port)}));
  return {};
}

bool wsl_health_check(const std::string& distro, const std::string& address, uint16_t port) {
  std::string url = shell_quote(health_url(address, port));
  // curl's own 3-second limit sits inside the 5-second outer limit; wget is tried only when curl
  // fails, including when it is absent.
  if (wsl_run_timeout(distro, "", "curl -sf -m 3 " + url, kCheckLimit)) return true;
  return static_cast<bool>(wsl_run_timeout(distro, "", "wget -q -O /dev/null -T 3 " + url, kCheckLimit));
}

namespace {

// A WSL distribution as the chosen user; commands through `wsl ... sh -c`.
class WslTarget final : public Target {
 public:
  WslTarget(const std::string& distro, const std::string& user, const ProgressFn& progress)
      : Target(progress), distro_(distro), user_(user) {
    // Only the first staging line is reworded; copying_line keeps the default text.
    making_line = "Creating directory in WSL...";
  }

  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    // The words are quoted by shell_command and then run through the distribution's sh -c.
    return wsl_run(distro_, user_, shell_command(words, env));
  }
  Result<std::string> run_shell(const std::string& text) override { return wsl_run(distro_, user_, text); }
  // The staged files are seen from the distribution under /mnt.
  Status copy_in(const std::string& from, const std::string& to, std::string_view rel) override {
    // The source folder is a Windows path, so it is mapped under /mnt before it is quoted into the
    // cp command.
    ZT_TRY_WRAP(run_shell(fmt::format("cp {} {}", shell_quote(fmt::format("{}/{}", windows_to_wsl_path(from), rel)),
                                      shell_quote(fmt::format("{}/{}", to, rel)))),
                fmt::format("copy {}", rel));
    return {};
  }
  Status write_private(const std::string& source) override {
    auto home = run_shell("echo $HOME");
    // When $HOME cannot be read, or comes back empty, the file goes to /root.
    std::string dest = fmt::format("{}/.zentrill.config", home && !home->empty() ? *home : "/root");
    ZT_TRY(run_shell(write_config_script(shell_quote(dest), shell_quote(windows_to_wsl_path(source)))));
    return {};
  }
  Status send_test(std::string_view address, uint16_t port, std::string_view label) override {
    // Bounded by the same 5-second limit as the health checks.
    auto test = wsl_run_timeout(distro_, user_, test_notify_cmd(address, port, label), kCheckLimit);
    if (test) return {};
    Error e = test_notify_error(test.error());
    // The server answered the health check, so only a refusal of the hook itself (its token) is
    // not a matter of Windows networking.
    if (test.error().message().find("server answered") == std::string::npos)
      e = Error(e.message() + " — see the WSL networking guide", ErrorKind::Network);
    return fail(e);
  }

 private:
  const std::string& distro_;
  const std::string& user_;
};

// The address under which the hooks in the distribution reach the server: empty for localhost
// (WSL2 forwarding), else the Windows host's, with the firewall and port proxy repaired through
// netsh where that is allowed. Not reachable is the deployment's error, with the commands an
// administrator would run reported.
Result<std::string> make_reachable(const std::string& distro, uint16_t check_port, const ProgressFn& progress) {
  progress("Testing connectivity from WSL...");
  std::string address;
  // localhost is tried first; an empty address, the result for this case, tells callers that
  // forwarding works.
  bool reachable = wsl_health_check(distro, "127.0.0.1", check_port);
  if (reachable) {
    progress("App reachable via localhost (WSL2 forwarding)");
  } else {
    progress("Localhost not reachable, detecting Windows host IP...");
    auto ip = detect_wsl_host_ip(distro);
    if (!ip) {
      // With no host address found there is nothing to repair; the final check below then fails.
      progress("WARNING: " + ip.error().message());
    } else {
      address = *ip;
      progress(fmt::format("Host IP from WSL: {}", address));
      if (wsl_health_check(distro, address, check_port)) {
        progress(fmt::format("App reachable via {}", address));
        reachable = true;
      }
    }
  }

  // These texts are shown to the user for an administrator's terminal; the proxy line includes the
  // detected address.
  const std::string cmd_delete = "netsh advfirewall firewall delete rule name=Zentrill dir=in";
  const std::string cmd_allow = fmt::format(
      "netsh advfirewall firewall add rule name=Zentrill-{} dir=in action=allow protocol=tcp localport={}", check_port,
      check_port);
  const std::string cmd_proxy = fmt::format(
      "netsh interface portproxy add v4tov4 listenaddress={} listenport={} connectaddress=127.0.0.1 connectport={}",
      address, check_port, check_port);

  // Repair is attempted only when a host address is known and the app still cannot be reached
  // through it.
  if (!reachable && !address.empty()) {
    progress("App not reachable from WSL, configuring network access...");
    std::vector<std::string> admin;
    if (has_firewall_block_rules()) {
      progress("Found firewall block rules for Zentrill, removing...");
      // Each netsh change that fails adds its command to the admin list, and the remaining changes
      // are still tried.
      if (!run_program("netsh", {"advfirewall", "firewall", "delete", "rule", "name=Zentrill", "dir=in"}))
        admin.push_back(cmd_delete);
      else
        progress("Block rules removed.");
    }
    if (!check_wsl_firewall(check_port)) {
      progress(fmt::format("Adding firewall allow rule for port {}...", check_port));
      if (!add_wsl_firewall_rule(check_port)) admin.push_back(cmd_allow);
      else progress("Firewall rule added.");
    }
    if (!check_wsl_port_proxy(address, check_port)) {
      progress(fmt::format("Adding port proxy {}:{} -> 127.0.0.1:{}...", address, check_port, check_port));
      if (!add_wsl_port_proxy(address, check_port)) admin.push_back(cmd_proxy);
      else progress("Port proxy added.");
    }
    if (!admin.empty()) {
      progress("Could not configure network (requires admin).");
      progress("  Run in an admin terminal, then re-deploy:");
      for (const auto& c : admin) progress("  " + c);
      // Any failed change ends with a permission error before the re-test, since that test would
      // not pass yet.
      return fail("app not reachable from WSL — admin setup required (see log above)", ErrorKind::Permission);
    }
    progress("Re-testing connectivity...");
    if (wsl_health_check(distro, address, check_port)) {
      progress(fmt::format("App now reachable via {}", address));
      reachable = true;
    }
  }

  if (!reachable) {
    progress(fmt::format("ERROR: App not reachable from WSL on port {}.", check_port));
    // The commands are listed only when there is an address for the proxy line.
    if (!address.empty()) {
      progress("  Run in an admin terminal, then re-deploy:");
      progress("  " + cmd_delete);
      progress("  " + cmd_allow);
      progress("  " + cmd_proxy);
    }
    return fail("app not reachable from WSL — see log for admin commands to run", ErrorKind::Network);
  }

  // Empty when localhost worked, otherwise the host address that answered.
  return address;
}

}  // namespace

Status deploy_wsl(const Job& job) {
  const std::string& distro = job.target.distroName;
  // An empty user in the settings means root.
  const std::string user = job.target.containerUser.empty() ? "root" : job.target.containerUser;
  const uint16_t port = job.target.port;
  const std::string& token = job.target.authToken;
  // Port 0 stands for the hook default when testing reachability, while the original port still
  // goes to the installer and the config.
  const uint16_t check_port = port == 0 ? kHookDefaultPort : port;
  Releases releases;
  // WSL is Windows' own: where its command is missing (Linux), nothing below could work.
  if (look_path("wsl").empty())
    return fail("WSL targets need Zentrill running on Windows (there is no wsl command here)", ErrorKind::NotFound);
  job.progress(distro.empty() ? fmt::format("Deploying to the default WSL distro as {}...", user)
                              : fmt::format("Deploying to WSL distro {} as {}...", distro, user));

  // The local staging folder and the config file are both removed by `releases` when this function
  // returns, on every path.
  auto staging = ZT_TRY(stage_hooks(job.deployer, releases, job.progress));
  WslTarget wsl(distro, user, job.progress);
  // The hooks are installed before reachability is checked; a reachability failure still returns
  // an error.
  ZT_TRY(install_hooks(wsl, staging, port));

  auto address = ZT_TRY(make_reachable(distro, check_port, job.progress));
  // A config file is needed only when the hooks must send to something other than their defaults:
  // a host address, a non-default port, or a token.
  if (!address.empty() || sends_to_non_default_port(port) || !token.empty())
    ZT_TRY(write_client_config(wsl, {.port = port, .address = address, .token = token}, releases));
  // With an empty distro name the label reads "WSL []".
  return finish(wsl, address, port, fmt::format("WSL [{}]", distro));
}

}  // namespace zt::deploy
