#pragma once
// Hook deployment: stage the hook files, install them on a target with external programs, write
// the client configuration and send a test notification through the installed hook.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "common/json.h"
#include "config/config.h"

namespace zt::deploy {

// The port the hook scripts use when none is configured: the server's own default.
inline constexpr uint16_t kHookDefaultPort = config::kDefaultPort;
// Name pattern of the private staging folder that `mktemp -d` makes on a remote target. A fixed
// name under a shared /tmp could be made beforehand by another user of that machine, who would
// then control what the installer runs.
inline constexpr std::string_view kRemoteStagingPattern = "/tmp/zentrill-deploy-XXXXXXXX";
// The three deployed files, relative to the hook folder.
inline constexpr std::string_view kHookFiles[] = {"install.js", "hooks/notify-remote.js", "hooks/fetch-files.js"};

struct DeployTarget {
  std::string type;           // "local", "ssh", "docker-local", "docker-remote", "wsl"
  std::string host;           // ssh destination as typed
  std::string containerName;
  std::string containerUser;  // empty: root
  std::string distroName;     // empty: the default distribution
  uint16_t port = 0;
  std::string authToken;
};

json::Ordered to_json(const DeployTarget& t);
Result<DeployTarget> read_deploy_target(const json::Value& v);

// One line for the settings page; only the three shapes below are ever made.
struct DeployProgress {
  std::string line;
  bool isError = false;
  bool done = false;
  bool success = false;

  static DeployProgress step(std::string line) { return {std::move(line), false, false, false}; }
  static DeployProgress failed(const Error& e) { return {"ERROR: " + e.message(), true, true, false}; }
  static DeployProgress succeeded() { return {"", false, true, true}; }
};

json::Ordered to_json(const DeployProgress& p);

using ProgressFn = std::function<void(const std::string&)>;

// How ssh asks for a password or passphrase: a desktop dialog through an askpass script, or the
// user's own terminal (the command line, when it runs on one).
enum class PasswordPrompt { Dialog, Terminal };

class Deployer {
 public:
  // hookFS: the hook files rooted at their folder ("install.js", "hooks/...").
  explicit Deployer(std::unique_ptr<FileCollection> hook_fs);
  // The hook files built into the executable.
  Deployer();

  // Runs the whole deployment on the calling thread; progress is called there, once per text.
  Status Deploy(const DeployTarget& target, const ProgressFn& progress) const;

  // Copies the hook files into a fresh staging folder and returns its path. The caller removes it.
  Result<std::string> extract_hook_files() const;

  // Container names on this machine (empty host) or on an SSH host.
  Result<std::vector<std::string>> ListContainers(const std::string& host) const;
  // User names of a container: "root" and the entries of /home. Never fails: any problem gives
  // just "root".
  std::vector<std::string> ListUsers(const std::string& host, const std::string& container) const;

  // Asked by the container targets to whitelist a network (one CIDR text); may be empty.
  std::function<void(const std::vector<std::string>&)> on_whitelist_i_ps;

  // How ssh asks for passwords during deployments and listings.
  PasswordPrompt password_prompt = PasswordPrompt::Dialog;

 private:
  std::unique_ptr<FileCollection> hook_fs_;
};

// Runs a program with an argument list (no shell), standard input from the null device; the
// trimmed combined output, or "exit status N: output" / the runner's error.
Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args);

// A temporary file for the client configuration, "zentrill-config-*" (mode 0600), holding
// PORT / ADDRESS / TOKEN lines for the values that are set. Empty path when there is no line.
Result<std::string> create_config_file(uint16_t port, std::string_view address, std::string_view token);
// Shell text that writes the client configuration to `dest` (a shell word) readable by its owner
// only, from the file `source` (a shell word) or standard input when empty: a new file made by
// mktemp (mode 0600) renamed over the old one, so an existing file never keeps a wider mode.
std::string write_config_script(std::string_view dest, std::string_view source = {});

// The shell text that sends the test notification on a target through the installed hook.
// Label and address arrive as data whatever characters they hold.
std::string test_notify_cmd(std::string_view address, uint16_t port, std::string_view label);

// Sends the test notification on this machine through ~/.claude/hooks/notify-remote.js.
Status run_test_notify(std::string_view address, uint16_t port, std::string_view label);
// The deployment's error for a failed test notification: "test notification failed: " and the
// hook's own one-line reason (the last line it printed), without the runner's exit status.
Error test_notify_error(const Error& e);

// Names listed one a line: trimmed, without empty lines and "warning:" lines, in order.
std::vector<std::string> parse_lines(std::string_view text);

// The text as one shell word: unchanged when it holds only characters that no shell treats
// specially, else in single quotes.
std::string shell_quote(std::string_view s);

// True for the ports the hooks must be told about (neither 0 nor the hook default).
inline bool sends_to_non_default_port(uint16_t port) { return port != 0 && port != kHookDefaultPort; }

// --- Docker ---

// The docker program: its full path from PATH, else the bare name.
std::string docker_program();
// What a local container's deployment needs, checked before its first step: the docker command
// ("docker is not installed ..."), its daemon ("cannot reach the Docker daemon: ..."), and the
// container, running ("no container named X", "the container X is not running ...").
Status check_docker_container(const std::string& container);
// The address under which a local container reaches this machine.
Result<std::string> detect_local_host_ip(const std::string& container);
// The network of a local container in CIDR form, for the whitelist: only the container's one
// bridge network, and only when it is no wider than whitelistable_network allows; empty otherwise.
// A macvlan or ipvlan network is the LAN itself, and the hooks need nothing beyond their bridge.
std::string detect_docker_subnet(const std::string& docker, const std::string& container);
// "172.17.0.1/16" -> "172.17.0.0/16"; nullopt when the text is not an address with a prefix length.
std::optional<std::string> normalize_cidr(std::string_view text);
// The network of normalize_cidr when it is narrow enough to whitelist: IPv4 with a prefix of 16
// or more, IPv6 with 64 or more; nullopt otherwise (never a /0).
std::optional<std::string> whitelistable_network(std::string_view text);

}  // namespace zt::deploy
