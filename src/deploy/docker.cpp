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
#include "deploy/ssh.h"
#include "deploy/steps.h"

namespace zt::deploy {

namespace {

// Docker's name for the machine that runs the container, as seen from inside it.
constexpr const char* kHostGateway = "host.docker.internal";
constexpr const char* kGatewayTemplate = "{{range .NetworkSettings.Networks}}{{.Gateway}}{{end}}";
constexpr const char* kNetworkTemplate = "{{range .NetworkSettings.Networks}}{{.Gateway}}/{{.IPPrefixLen}}{{end}}";
constexpr const char* kNetworkNameTemplate = "{{range $name, $net := .NetworkSettings.Networks}}{{$name}}{{end}}";
constexpr const char* kUserListing = "echo root; ls /home/ 2>/dev/null";

std::string user_or_root(const std::string& user) { return user.empty() ? "root" : user; }

// The local docker command's full path, or why there is none.
Result<std::string> installed_docker() {
  std::string docker = look_path("docker");
  if (docker.empty()) return fail("docker is not installed (no docker command on PATH)", ErrorKind::NotFound);
  return docker;
}

bool is_ip_address(const std::string& s) {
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

Result<std::string> detect_local_host_ip(const std::string& container) {
  const std::string docker = docker_program();
  const std::vector<std::vector<std::string>> tries = {
      {"exec", container, "bash", "-c", fmt::format("getent hosts {} 2>/dev/null | awk '{{print $1}}'", kHostGateway)},
      // The first default route's gateway only: "default" elsewhere on a line, or a second
      // default route, must not add words to the address.
      {"exec", container, "bash", "-c", "ip route 2>/dev/null | awk '/^default/{print $3; exit}'"},
      {"inspect", "-f", kGatewayTemplate, container},
      {"exec", container, "sh", "-c",
       fmt::format("ping -c 1 -W 1 {} 2>/dev/null | head -1 | grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+'",
                   kHostGateway)},
  };
  for (const auto& args : tries) {
    auto out = run_program(docker, args);
    if (out && !out->empty()) return *out;
  }
  return fail("could not determine host IP reachable from container", ErrorKind::NotFound);
}

Status check_docker_container(const std::string& container) {
  const std::string docker = ZT_TRY(installed_docker());
  // The daemon first: without it every question about the container fails alike.
  auto server = run_program(docker, {"version", "--format", "{{.Server.Version}}"});
  if (!server || server->empty()) {
    std::string why = server ? "it gave no version" : server.error().message();
    // The client's own lines come first in its output; the daemon's error is its last line.
    if (auto nl = why.rfind('\n'); nl != std::string::npos) why.erase(0, nl + 1);
    return fail(Error(fmt::format("cannot reach the Docker daemon: {}", why), ErrorKind::Network));
  }
  auto running = run_program(docker, {"inspect", "--type", "container", "-f", "{{.State.Running}}", container});
  if (!running) return fail(Error(fmt::format("no container named {}", container), ErrorKind::NotFound));
  if (*running != "true")
    return fail(Error(fmt::format("the container {} is not running (docker start {})", container, container),
                      ErrorKind::NotFound));
  return {};
}

std::optional<std::string> whitelistable_network(std::string_view text) {
  auto net = normalize_cidr(text);
  if (!net) return std::nullopt;
  int bits = std::stoi(net->substr(net->rfind('/') + 1));
  bool v6 = net->find(':') != std::string::npos;
  if (bits < (v6 ? 64 : 16)) return std::nullopt;
  return net;
}

std::string detect_docker_subnet(const std::string& docker, const std::string& container) {
  auto out = run_program(docker, {"inspect", "-f", kNetworkTemplate, container});
  if (!out || out->empty()) return {};
  auto net = whitelistable_network(*out);
  if (!net) return {};
  // One network (several would have run together above), and a bridge.
  auto name = run_program(docker, {"inspect", "-f", kNetworkNameTemplate, container});
  if (!name || name->empty()) return {};
  auto driver = run_program(docker, {"network", "inspect", "-f", "{{.Driver}}", *name});
  if (!driver || *driver != "bridge") return {};
  return *net;
}

namespace {

// The private staging folder in a container, made with argument lists rather than shell text
// (the container may have no shell but sh, and mktemp prints the name to use).
Result<std::string> make_container_staging(Target& container) {
  auto made = ZT_TRY(container.run({"mktemp", "-d", std::string(kRemoteStagingPattern)}));
  auto dir = ZT_TRY(staging_path_from(made));
  ScopeGuard remove([&] { (void)container.run({"rm", "-rf", dir}); });
  ZT_TRY(container.run({"mkdir", "-p", dir + "/hooks"}));
  remove.dismiss();
  return dir;
}

// A container on this machine, through `docker exec` as the chosen user.
class DockerExecTarget final : public Target {
 public:
  DockerExecTarget(std::string docker, const std::string& container, const std::string& user,
                   const ProgressFn& progress)
      : Target(progress), docker_(std::move(docker)), container_(container), user_(user) {
    making_line = "Creating directory in container...";
  }

  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    std::vector<std::string> args = {"exec", "-u", user_};
    for (const auto& e : env) args.insert(args.end(), {"-e", e});
    args.push_back(container_);
    args.insert(args.end(), words.begin(), words.end());
    return run_program(docker_, args);
  }
  Result<std::string> run_shell(const std::string& text) override {
    return run_program(docker_, {"exec", "-u", user_, container_, "bash", "-c", text});
  }
  Status copy_in(const std::string& from, const std::string& to, std::string_view rel) override {
    ZT_TRY_WRAP(run_program(docker_, {"cp", fs::join(from, rel), fmt::format("{}:{}/{}", container_, to, rel)}),
                "docker cp");
    return {};
  }
  Status write_private(const std::string& source) override {
    auto home = run({"sh", "-c", "echo $HOME"}, {});
    std::string dest = fmt::format("{}/.zentrill.config", home && !home->empty() ? *home : "/root");
    // Handed over on standard input and written by the user itself: no shared temporary name,
    // and the file belongs to that user.
    auto text = ZT_TRY(fs::read_file(source));
    Command c{docker_, {"exec", "-i", "-u", user_, container_, "sh", "-c", write_config_script("\"$1\""), "sh", dest}};
    c.input = std::move(text);
    ZT_TRY(run_cmd(c));
    return {};
  }
  Result<std::string> make_staging() override { return make_container_staging(*this); }

 private:
  const std::string docker_;
  const std::string& container_;
  const std::string& user_;
};

// A container on the SSH host, through docker commands over the control connection. The hook
// files go to a staging folder on the host first, and from there into the container.
class DockerOverSshTarget final : public Target {
 public:
  DockerOverSshTarget(const Operation& op, const std::string& host, const std::string& container,
                      const std::string& user, const std::string& staging, const ProgressFn& progress)
      : Target(progress),
        op_(op),
        host_(host),
        staging_(staging),
        q_user_(shell_quote(user)),
        q_container_(shell_quote(container)),
        container_(container) {
    making_line = "Copying files to host...";
    copying_line = {};
    tunnelled = true;
  }

  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    std::string text = "docker exec -u " + q_user_;
    for (const auto& e : env) text += " -e " + shell_quote(e);
    return ssh_run(op_, host_, fmt::format("{} {} {}", text, q_container_, shell_command(words)));
  }
  Result<std::string> run_shell(const std::string& text) override {
    return ssh_run(op_, host_, fmt::format("docker exec -u {} {} bash -c {}", q_user_, q_container_, shell_quote(text)));
  }
  Status copy_in(const std::string&, const std::string& to, std::string_view rel) override {
    ZT_TRY_WRAP(ssh_run(op_, host_,
                        fmt::format("docker cp {} {}", shell_quote(fmt::format("{}/{}", on_host_, rel)),
                                    shell_quote(fmt::format("{}:{}/{}", container_, to, rel)))),
                "docker cp");
    return {};
  }
  Status write_private(const std::string& source) override {
    auto home = run({"sh", "-c", "echo $HOME"}, {});
    std::string dest = fmt::format("{}/.zentrill.config", home && !home->empty() ? *home : "/root");
    // Through ssh's standard input into a file that the user writes itself: no shared
    // temporary name on the host or in the container.
    auto text = ZT_TRY(fs::read_file(source));
    ZT_TRY(ssh_run(op_, host_,
                  fmt::format("docker exec -i -u {} {} sh -c {} sh {}", q_user_, q_container_, shell_quote(write_config_script("\"$1\"")), shell_quote(dest)),
                  text));
    return {};
  }

  Result<std::string> make_staging() override {
    auto on_host = ZT_TRY(make_remote_staging(op_, host_));
    ScopeGuard remove_from_host([&] { (void)ssh_run(op_, host_, "rm -rf " + shell_quote(on_host)); });
    for (std::string_view rel : kHookFiles) {
      ZT_TRY_WRAP(scp_run(op_, fs::join(staging_, rel), fmt::format("{}:{}/{}", host_, on_host, rel)), "scp");
    }
    progress("Copying files into container...");
    auto dir = ZT_TRY(make_container_staging(*this));
    remove_from_host.dismiss();
    on_host_ = on_host;
    return dir;
  }
  void remove_staging(const std::string& dir) override {
    Target::remove_staging(dir);
    if (!on_host_.empty()) (void)ssh_run(op_, host_, "rm -rf " + shell_quote(on_host_));
    on_host_.clear();
  }

 private:
  const Operation& op_;
  const std::string& host_;
  const std::string& staging_;
  const std::string q_user_, q_container_;
  const std::string& container_;
  std::string on_host_;  // the staging folder on the host while it is there
};

// The local container's bridge network, offered to the whitelist.
void offer_docker_subnet(const Job& job, const std::string& docker, const std::string& container) {
  if (!job.deployer.on_whitelist_i_ps) return;
  if (std::string subnet = detect_docker_subnet(docker, container); !subnet.empty()) {
    job.progress(fmt::format("Auto-whitelisting Docker subnet: {}", subnet));
    job.deployer.on_whitelist_i_ps({subnet});
  }
}

// The container's gateway on the SSH host: the address its hooks post to, through the tunnel's
// second forward. Empty when there is no plain address.
std::string detect_remote_gateway(const Operation& op, const std::string& host, const std::string& container,
                                  const ProgressFn& progress) {
  progress("Detecting host gateway IP...");
  std::string gateway;
  auto gw = ssh_run(op, host, fmt::format("docker inspect -f '{}' {}", kGatewayTemplate, shell_quote(container)));
  // The address goes into the user's SSH configuration: only a plain address is taken.
  if (gw && is_ip_address(*gw)) gateway = *gw;
  if (gateway.empty()) progress("WARNING: Could not determine container gateway IP");
  else progress(fmt::format("Host IP from container: {}", gateway));
  return gateway;
}

// The RemoteForward lines, the GatewayPorts warning and the forward on the gateway address.
Status tunnel_to_container(const Operation& op, const std::string& host, uint16_t port, const std::string& gateway,
                           const ProgressFn& progress) {
  progress("Configuring SSH tunnel...");
  ZT_TRY(configure_ssh_tunnel(host, port, gateway, progress));
  if (gateway.empty()) return {};
  auto gp = ssh_run(op, host, "grep -i '^GatewayPorts' /etc/ssh/sshd_config 2>/dev/null");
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
  if (port != 0) ZT_TRY(add_forward(op, host, gateway, port));
  return {};
}

}  // namespace

Status deploy_docker_local(const Job& job) {
  const std::string& container = job.target.containerName;
  const std::string user = user_or_root(job.target.containerUser);
  const uint16_t port = job.target.port;
  Releases releases;
  job.progress(fmt::format("Deploying to container {} as {}...", container, user));
  // What a container deployment needs of this machine, checked before anything is done.
  ZT_TRY(check_docker_container(container));
  const std::string docker = docker_program();

  auto staging = ZT_TRY(stage_hooks(job.deployer, releases, job.progress));

  job.progress("Detecting host IP...");
  auto address = ZT_TRY(detect_local_host_ip(container));
  job.progress(fmt::format("Host IP from container: {}", address));
  offer_docker_subnet(job, docker, container);

  // The staging folder is private to the user that runs the installer, so it reads the files.
  DockerExecTarget box(docker, container, user, job.progress);
  ZT_TRY(install_hooks(box, staging, port));
  ZT_TRY(write_client_config(box, {.port = port, .address = address, .token = job.target.authToken}, releases));
  return finish(box, address, port, fmt::format("local [{}]", container));
}

Status deploy_docker_remote(const Job& job, Operation& op) {
  const std::string& host = job.target.host;
  const std::string& container = job.target.containerName;
  const std::string user = user_or_root(job.target.containerUser);
  const uint16_t port = job.target.port;
  Releases releases;
  auto staging = ZT_TRY(start_over_ssh(job, op, releases,
                                       fmt::format("Deploying to container {} on {} as {}...", container, host, user)));

  DockerOverSshTarget box(op, host, container, user, staging, job.progress);
  ZT_TRY(install_hooks(box, staging, port));

  std::string gateway = detect_remote_gateway(op, host, container, job.progress);
  // Nothing goes into this machine's whitelist: the container's hooks reach the SSH host, whose
  // tunnel delivers their requests here from 127.0.0.1. The remote network means nothing here.
  ZT_TRY(write_client_config(box, {.port = port, .address = gateway, .token = job.target.authToken}, releases));
  ZT_TRY(tunnel_to_container(op, host, port, gateway, job.progress));
  return finish(box, gateway, port, fmt::format("{} [{}]", host, container));
}

Result<std::vector<std::string>> Deployer::ListContainers(const std::string& host) const {
  Result<std::string> out;
  if (host.empty()) {
    out = run_program(ZT_TRY(installed_docker()), {"ps", "--format", "{{.Names}}"});
  } else {
    if (host.starts_with("-")) return failf(ErrorKind::Invalid, "invalid host: {}", quote(host));
    Operation op;
    op.prompt = password_prompt;
    bool installed = static_cast<bool>(install_askpass(op));
    out = op.run("ssh", {"-o", std::string(kHostKeyPolicy), host, "docker ps --format '{{.Names}}'"});
    if (installed) remove_askpass(op);
    if (!out) return fail(explain_ssh_error(out.error(), host, 0));
  }
  return parse_lines(ZT_TRY(std::move(out)));
}

std::vector<std::string> Deployer::ListUsers(const std::string& host, const std::string& container) const {
  Result<std::string> out;
  if (host.empty()) {
    if (container.starts_with("-")) return {"root"};
    out = run_program(docker_program(), {"exec", container, "bash", "-c", kUserListing});
  } else {
    if (host.starts_with("-")) return {"root"};
    Operation op;
    op.prompt = password_prompt;
    bool installed = static_cast<bool>(install_askpass(op));
    out = op.run("ssh", {"-o", std::string(kHostKeyPolicy), host,
                         fmt::format("docker exec {} bash -c {}", shell_quote(container), shell_quote(kUserListing))});
    if (installed) remove_askpass(op);
  }
  if (!out) return {"root"};
  auto names = parse_lines(*out);
  if (names.empty()) return {"root"};
  return names;
}

}  // namespace zt::deploy
