// The Docker targets: a container on this machine driven with the local docker command, and a
// container on an SSH host driven with docker commands over the SSH control connection. Also the
// listings of containers and of a container's users.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "deploy/deployer.h"

namespace zt::deploy {

namespace {

// Docker's name for the machine that runs the container, as seen from inside it.
constexpr const char* kHostGateway = "host.docker.internal";
constexpr const char* kGatewayTemplate = "{{range .NetworkSettings.Networks}}{{.Gateway}}{{end}}";
constexpr const char* kNetworkTemplate = "{{range .NetworkSettings.Networks}}{{.Gateway}}/{{.IPPrefixLen}}{{end}}";
constexpr const char* kNetworkNameTemplate = "{{range $name, $net := .NetworkSettings.Networks}}{{$name}}{{end}}";
constexpr const char* kUserListing = "echo root; ls /home/ 2>/dev/null";

std::string userOrRoot(const std::string& user) { return user.empty() ? "root" : user; }

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string docker_program() {
  std::string p = look_path("docker");
  return p.empty() ? "docker" : p;
}

std::optional<std::string> normalize_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 || bits_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int bits = std::stoi(std::string(bits_text));
  unsigned char buf[16];
  int family = AF_INET;
  size_t len = 4;
  if (::inet_pton(AF_INET, addr.c_str(), buf) != 1) {
    if (::inet_pton(AF_INET6, addr.c_str(), buf) != 1) return std::nullopt;
    family = AF_INET6;
    len = 16;
  }
  if (bits > static_cast<int>(len * 8)) return std::nullopt;
  for (size_t i = 0; i < len; ++i) {
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    buf[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, buf, out, sizeof out)) return std::nullopt;
  return fmt::format("{}/{}", out, bits);
}

Result<std::string> DetectLocalHostIP(const std::string& container) {
  const std::string docker = docker_program();
  const std::vector<std::vector<std::string>> tries = {
      {"exec", container, "bash", "-c", fmt::format("getent hosts {} 2>/dev/null | awk '{{print $1}}'", kHostGateway)},
      {"exec", container, "bash", "-c", "ip route 2>/dev/null | awk '/default/{print $3}'"},
      {"inspect", "-f", kGatewayTemplate, container},
      {"exec", container, "sh", "-c",
       fmt::format("ping -c 1 -W 1 {} 2>/dev/null | head -1 | grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+'",
                   kHostGateway)},
  };
  for (const auto& args : tries) {
    auto out = runCmd(docker, args);
    if (out && !out->empty()) return *out;
  }
  return fail("could not determine host IP reachable from container", ErrorKind::NotFound);
}

std::optional<std::string> whitelistable_network(std::string_view text) {
  auto net = normalize_cidr(text);
  if (!net) return std::nullopt;
  int bits = std::stoi(net->substr(net->rfind('/') + 1));
  bool v6 = net->find(':') != std::string::npos;
  if (bits < (v6 ? 64 : 16)) return std::nullopt;
  return net;
}

std::string detectDockerSubnet(const std::string& docker, const std::string& container) {
  auto out = runCmd(docker, {"inspect", "-f", kNetworkTemplate, container});
  if (!out || out->empty()) return {};
  auto net = whitelistable_network(*out);
  if (!net) return {};
  // One network (several would have run together above), and a bridge.
  auto name = runCmd(docker, {"inspect", "-f", kNetworkNameTemplate, container});
  if (!name || name->empty()) return {};
  auto driver = runCmd(docker, {"network", "inspect", "-f", "{{.Driver}}", *name});
  if (!driver || *driver != "bridge") return {};
  return *net;
}

Status Deployer::deployDockerLocal(const std::string& container, const std::string& user_in, uint16_t port,
                                   const std::string& token, const ProgressFn& progress) const {
  const std::string user = userOrRoot(user_in);
  const std::string docker = docker_program();
  Releases releases;
  progress(fmt::format("Deploying to container {} as {}...", container, user));

  auto staging = stage_hooks(releases, progress);
  if (!staging) return fail(staging.error());

  progress("Detecting host IP...");
  auto address = DetectLocalHostIP(container);
  if (!address) return fail(address.error());
  progress(fmt::format("Host IP from container: {}", *address));

  if (OnWhitelistIPs) {
    if (std::string subnet = detectDockerSubnet(docker, container); !subnet.empty()) {
      progress(fmt::format("Auto-whitelisting Docker subnet: {}", subnet));
      OnWhitelistIPs({subnet});
    }
  }

  // The staging folder is private to the user that runs the installer, so it reads the files.
  progress("Creating directory in container...");
  auto made = runCmd(docker, {"exec", "-u", user, container, "mktemp", "-d", std::string(kRemoteStagingPattern)});
  if (!made) return fail(made.error());
  auto remote = staging_path_from(*made);
  if (!remote) return fail(remote.error());
  auto remote_left = std::make_shared<bool>(true);
  releases.add([=] {
    if (*remote_left) (void)runCmd(docker, {"exec", "-u", user, container, "rm", "-rf", *remote});
  });
  if (auto r = runCmd(docker, {"exec", "-u", user, container, "mkdir", "-p", *remote + "/hooks"}); !r)
    return fail(r.error());

  progress("Copying files...");
  for (std::string_view rel : kHookFiles) {
    auto r = runCmd(docker, {"cp", fs::join(*staging, rel), fmt::format("{}:{}/{}", container, *remote, rel)});
    if (!r) return fail(wrap(r.error(), "docker cp"));
  }

  progress("Running installer...");
  auto out = runCmd(docker, {"exec", "-u", user, "-e", fmt::format("ZENTRILL_PORT={}", port), "-e",
                             "ZENTRILL_NO_TUNNEL_HINT=1", container, "node", *remote + "/install.js"});
  if (!out) return fail(wrap(out.error(), "installer failed"));
  if (!out->empty()) progress(*out);

  progress("Cleaning up...");
  (void)runCmd(docker, {"exec", "-u", user, container, "rm", "-rf", *remote});
  *remote_left = false;

  ZT_TRY(stage_client_config(port, *address, token, releases, progress, [&](const std::string& tmp) -> Status {
    auto home = runCmd(docker, {"exec", "-u", user, container, "sh", "-c", "echo $HOME"});
    std::string dest = fmt::format("{}/.zentrill.config", home && !home->empty() ? *home : "/root");
    // Handed over on standard input and written by the user itself: no shared temporary name,
    // and the file belongs to that user.
    auto text = fs::read_file(tmp);
    if (!text) return fail(text.error());
    Command c{docker, {"exec", "-i", "-u", user, container, "sh", "-c", write_config_script("\"$1\""), "sh", dest}};
    c.input = *text;
    auto r = run_cmd(c);
    if (!r) return fail(r.error());
    return {};
  }));

  progress("Sending test notification...");
  auto test = runCmd(docker, {"exec", "-u", user, container, "bash", "-c",
                              testNotifyCmd(*address, port, fmt::format("local [{}]", container))});
  if (!test) return fail(test_notify_error(test.error()));

  progress("Done!");
  return {};
}

Status Deployer::deployDockerRemote(Operation& op, const std::string& host, const std::string& container,
                                    const std::string& user_in, uint16_t port, const std::string& token,
                                    const ProgressFn& progress) const {
  const std::string user = userOrRoot(user_in);
  const std::string q_user = shell_quote(user), q_container = shell_quote(container);
  Releases releases;
  auto staging = start_over_ssh(op, host, port, releases, progress,
                                fmt::format("Deploying to container {} on {} as {}...", container, host, user));
  if (!staging) return fail(staging.error());

  progress("Copying files to host...");
  auto on_host = make_remote_staging(op, host);
  if (!on_host) return fail(on_host.error());
  auto left = std::make_shared<std::pair<bool, std::string>>(true, "");  // host folder, container folder
  releases.add([&op, host, q_user, q_container, dir = *on_host, left] {
    if (!left->second.empty())
      (void)sshRun(op, host, fmt::format("docker exec -u {} {} rm -rf {}", q_user, q_container, shell_quote(left->second)));
    if (left->first) (void)sshRun(op, host, "rm -rf " + shell_quote(dir));
  });
  for (std::string_view rel : kHookFiles) {
    auto r = scpRun(op, fs::join(*staging, rel), fmt::format("{}:{}/{}", host, *on_host, rel));
    if (!r) return fail(wrap(r.error(), "scp"));
  }

  progress("Copying files into container...");
  auto made = sshRun(op, host, fmt::format("docker exec -u {} {} mktemp -d {}", q_user, q_container, kRemoteStagingPattern));
  if (!made) return fail(made.error());
  auto in_container = staging_path_from(*made);
  if (!in_container) return fail(in_container.error());
  left->second = *in_container;
  if (auto r = sshRun(op, host, fmt::format("docker exec -u {} {} mkdir -p {}", q_user, q_container,
                                            shell_quote(*in_container + "/hooks")));
      !r)
    return fail(r.error());
  for (std::string_view rel : kHookFiles) {
    auto r = sshRun(op, host,
                    fmt::format("docker cp {} {}", shell_quote(fmt::format("{}/{}", *on_host, rel)),
                                shell_quote(fmt::format("{}:{}/{}", container, *in_container, rel))));
    if (!r) return fail(wrap(r.error(), "docker cp"));
  }

  progress("Running installer...");
  auto out = sshRun(op, host, fmt::format("docker exec -u {} -e ZENTRILL_PORT={} {} node {}", q_user, port, q_container,
                                          shell_quote(*in_container + "/install.js")));
  if (!out) return fail(wrap(out.error(), "installer failed"));
  if (!out->empty()) progress(*out);

  progress("Cleaning up...");
  (void)sshRun(op, host, fmt::format("docker exec -u {} {} rm -rf {}", q_user, q_container, shell_quote(*in_container)));
  (void)sshRun(op, host, "rm -rf " + shell_quote(*on_host));
  *left = {false, ""};

  progress("Detecting host gateway IP...");
  std::string gateway;
  auto gw = sshRun(op, host, fmt::format("docker inspect -f '{}' {}", kGatewayTemplate, q_container));
  // The address goes into the user's SSH configuration: only a plain address is taken.
  if (gw && isIPAddress(*gw)) gateway = *gw;
  if (gateway.empty()) progress("WARNING: Could not determine container gateway IP");
  else progress(fmt::format("Host IP from container: {}", gateway));

  // Nothing goes into this machine's whitelist: the container's hooks reach the SSH host, whose
  // tunnel delivers their requests here from 127.0.0.1. The remote network means nothing here.

  ZT_TRY(stage_client_config(port, gateway, token, releases, progress, [&](const std::string& tmp) -> Status {
    auto home = sshRun(op, host, fmt::format("docker exec -u {} {} sh -c 'echo $HOME'", q_user, q_container));
    std::string dest = fmt::format("{}/.zentrill.config", home && !home->empty() ? *home : "/root");
    // Through ssh's standard input into a file that the user writes itself: no shared
    // temporary name on the host or in the container.
    auto text = fs::read_file(tmp);
    if (!text) return fail(text.error());
    auto r = sshRun(op, host,
                    fmt::format("docker exec -i -u {} {} sh -c {} sh {}", q_user, q_container,
                                shell_quote(write_config_script("\"$1\"")), shell_quote(dest)),
                    *text);
    if (!r) return fail(r.error());
    return {};
  }));

  progress("Configuring SSH tunnel...");
  ZT_TRY(configureSSHTunnel(host, port, gateway, progress));

  if (!gateway.empty()) {
    auto gp = sshRun(op, host, "grep -i '^GatewayPorts' /etc/ssh/sshd_config 2>/dev/null");
    std::string value = gp ? *gp : std::string();  // no line (grep's status 1) reads as none
    std::string last_word;
    if (auto at = value.find_last_of(" \t\r\n"); at != std::string::npos) last_word = value.substr(at + 1);
    else last_word = value;
    std::string lw = last_word;
    std::transform(lw.begin(), lw.end(), lw.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value.empty() || lw == "no") {
      progress(fmt::format("WARNING: SSH reverse tunnel must bind on {} to be reachable from the container.", gateway));
      progress("  Add to /etc/ssh/sshd_config on the remote host:");
      progress("    GatewayPorts clientspecified");
      progress("  Then restart sshd: sudo systemctl restart sshd");
    }
  }
  if (!gateway.empty() && port != 0) ZT_TRY(addForward(op, host, gateway, port));

  progress("Sending test notification...");
  std::string test = testNotifyCmd(gateway, port, fmt::format("{} [{}]", host, container));
  if (auto r = sshRun(op, host, fmt::format("docker exec -u {} {} bash -c {}", q_user, q_container, shell_quote(test)));
      !r)
    return fail(test_notify_error(r.error()));

  progress("Done!");
  return {};
}

Result<std::vector<std::string>> Deployer::ListContainers(const std::string& host) const {
  Result<std::string> out;
  if (host.empty()) {
    out = runCmd(docker_program(), {"ps", "--format", "{{.Names}}"});
  } else {
    if (host.starts_with("-")) return failf(ErrorKind::Invalid, "invalid host: {}", quote(host));
    Operation op;
    op.prompt = password_prompt;
    bool installed = static_cast<bool>(installAskpass(op));
    out = op.run("ssh", {"-o", std::string(kHostKeyPolicy), host, "docker ps --format '{{.Names}}'"});
    if (installed) removeAskpass(op);
    if (!out) return fail(explain_ssh_error(out.error(), host, 0));
  }
  if (!out) return fail(out.error());
  return parseLines(*out);
}

std::vector<std::string> Deployer::ListUsers(const std::string& host, const std::string& container) const {
  Result<std::string> out;
  if (host.empty()) {
    if (container.starts_with("-")) return {"root"};
    out = runCmd(docker_program(), {"exec", container, "bash", "-c", kUserListing});
  } else {
    if (host.starts_with("-")) return {"root"};
    Operation op;
    op.prompt = password_prompt;
    bool installed = static_cast<bool>(installAskpass(op));
    out = op.run("ssh", {"-o", std::string(kHostKeyPolicy), host,
                         fmt::format("docker exec {} bash -c {}", shell_quote(container), shell_quote(kUserListing))});
    if (installed) removeAskpass(op);
  }
  if (!out) return {"root"};
  auto names = parseLines(*out);
  if (names.empty()) return {"root"};
  return names;
}

}  // namespace zt::deploy
