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

json::Ordered ToJSON(const DeployTarget& t);
Result<DeployTarget> ReadDeployTarget(const json::Value& v);

// One line for the settings page; only the three shapes below are ever made.
struct DeployProgress {
  std::string line;
  bool isError = false;
  bool done = false;
  bool success = false;

  static DeployProgress Step(std::string line) { return {std::move(line), false, false, false}; }
  static DeployProgress Failed(const Error& e) { return {"ERROR: " + e.message(), true, true, false}; }
  static DeployProgress Succeeded() { return {"", false, true, true}; }
};

json::Ordered ToJSON(const DeployProgress& p);

using ProgressFn = std::function<void(const std::string&)>;

// Releases registered resources in reverse order when it goes out of scope, on every path.
// Failures of a release are ignored.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases();
  void add(std::function<void()> release) { stack_.push_back(std::move(release)); }

 private:
  std::vector<std::function<void()>> stack_;
};

// How ssh asks for a password or passphrase: a desktop dialog through an askpass script, or the
// user's own terminal (the command line, when it runs on one).
enum class PasswordPrompt { Dialog, Terminal };

// State of one running operation. Every deployment (and every listing that needs a password
// prompt) makes its own, so operations that overlap on the one Deployer never take over each
// other's control socket or askpass script.
struct Operation {
  std::string controlPath;  // SSH control socket while the connection is open
  std::string askpassPath;  // password-prompt script while it is installed
  std::string control_dir;  // private folders holding them
  std::string askpass_dir;
  PasswordPrompt prompt = PasswordPrompt::Dialog;

  // runCmd, with the password-prompt environment while an askpass script is installed.
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args) const;
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& input) const;
};

class Deployer {
 public:
  // hookFS: the hook files rooted at their folder ("install.js", "hooks/...").
  explicit Deployer(std::unique_ptr<FileCollection> hookFS);
  // The hook files built into the executable.
  Deployer();

  // Runs the whole deployment on the calling thread; progress is called there, once per text.
  Status Deploy(const DeployTarget& target, const ProgressFn& progress) const;

  // Copies the hook files into a fresh staging folder and returns its path. The caller removes it.
  Result<std::string> extractHookFiles() const;

  // Container names on this machine (empty host) or on an SSH host.
  Result<std::vector<std::string>> ListContainers(const std::string& host) const;
  // User names of a container: "root" and the entries of /home. Never fails: any problem gives
  // just "root".
  std::vector<std::string> ListUsers(const std::string& host, const std::string& container) const;

  // Asked by the container targets to whitelist a network (one CIDR text); may be empty.
  std::function<void(const std::vector<std::string>&)> OnWhitelistIPs;

  // How ssh asks for passwords during deployments and listings.
  PasswordPrompt password_prompt = PasswordPrompt::Dialog;

 private:
  // Reports "Extracting hook files...", then extractHookFiles with the folder removed through `releases`.
  Result<std::string> stage_hooks(Releases& releases, const ProgressFn& progress) const;
  Status deployLocal(uint16_t port, const std::string& token, const ProgressFn& progress) const;
  Status deploySSH(Operation& op, const std::string& host, uint16_t port, const std::string& token,
                   const ProgressFn& progress) const;
  Status deployDockerLocal(const std::string& container, const std::string& user, uint16_t port,
                           const std::string& token, const ProgressFn& progress) const;
  Status deployDockerRemote(Operation& op, const std::string& host, const std::string& container,
                            const std::string& user, uint16_t port, const std::string& token,
                            const ProgressFn& progress) const;
  // The start of every deployment over SSH: the askpass script, the hook files staged here and the
  // control connection to `host`, each released through `releases`. `announce`, when not empty, is
  // reported once askpass is set up. Answers the staging folder.
  Result<std::string> start_over_ssh(Operation& op, const std::string& host, uint16_t port, Releases& releases,
                                     const ProgressFn& progress, std::string_view announce = {}) const;
  Status deployWSL(const std::string& distro, const std::string& user, uint16_t port, const std::string& token,
                   const ProgressFn& progress) const;

  std::unique_ptr<FileCollection> hookFS_;
};

// Runs a program with an argument list (no shell), standard input from the null device; the
// trimmed combined output, or "exit status N: output" / the runner's error.
Result<std::string> runCmd(const std::string& program, const std::vector<std::string>& args);

// A temporary file for the client configuration, "zentrill-config-*" (mode 0600), holding
// PORT / ADDRESS / TOKEN lines for the values that are set. Empty path when there is no line.
Result<std::string> createConfigFile(uint16_t port, std::string_view address, std::string_view token);
// Reports "Writing config...", makes that file (removed through `releases`) and hands its path to
// `deliver`, which puts it on the target. No file when there is no line. A failure to make or
// deliver it is the deployment's error: without the file the hooks would send no token.
Status stage_client_config(uint16_t port, std::string_view address, std::string_view token, Releases& releases,
                           const ProgressFn& progress, const std::function<Status(const std::string& path)>& deliver);
// Shell text that writes the client configuration to `dest` (a shell word) readable by its owner
// only, from the file `source` (a shell word) or standard input when empty: a new file made by
// mktemp (mode 0600) renamed over the old one, so an existing file never keeps a wider mode.
std::string write_config_script(std::string_view dest, std::string_view source = {});

// The shell text that sends the test notification on a target through the installed hook.
// Label and address arrive as data whatever characters they hold.
std::string testNotifyCmd(std::string_view address, uint16_t port, std::string_view label);

// Sends the test notification on this machine through ~/.claude/hooks/notify-remote.js.
Status runTestNotify(std::string_view address, uint16_t port, std::string_view label);
// The deployment's error for a failed test notification: "test notification failed: " and the
// hook's own one-line reason (the last line it printed), without the runner's exit status.
Error test_notify_error(const Error& e);

// Names listed one a line: trimmed, without empty lines and "warning:" lines, in order.
std::vector<std::string> parseLines(std::string_view text);

// The text as one shell word: unchanged when it holds only characters that no shell treats
// specially, else in single quotes.
std::string shell_quote(std::string_view s);

// True for the ports the hooks must be told about (neither 0 nor the hook default).
inline bool sends_to_non_default_port(uint16_t port) { return port != 0 && port != kHookDefaultPort; }

// --- SSH machinery, shared by the "ssh" and "docker-remote" targets ---

// The password-prompt script (a zenity or kdialog dialog titled "Zentrill"), in a private
// temporary folder. Does nothing when the operation prompts on the terminal.
Status installAskpass(Operation& op);
void removeAskpass(Operation& op);
// The host-key policy of every ssh and scp call, deployments and listings alike: a host never seen
// is accepted and remembered, a changed key is refused. ssh therefore never asks a yes/no question
// through the askpass dialog, which only ever sees password and passphrase prompts.
inline constexpr std::string_view kHostKeyPolicy = "StrictHostKeyChecking=accept-new";
// A multiplexed connection that carries the reverse forward of `port` (none for 0). A forward the
// SSH host cannot set up (the port is held by another program or user there) fails it.
Status openControlMaster(Operation& op, const std::string& host, uint16_t port);
void closeControlMaster(Operation& op, const std::string& host);
// One more reverse forward on the running connection: bind:port on the host -> localhost:port.
Status addForward(const Operation& op, const std::string& host, const std::string& bind, uint16_t port);
// A failed ssh call explained where ssh's own words are unclear (a changed host key, a port that
// is taken on the SSH host); `port` is the forwarded port or 0.
Error explain_ssh_error(const Error& e, const std::string& host, uint16_t port);
// `command` is interpreted by the remote login shell; everything built into it must be quoted.
Result<std::string> sshRun(const Operation& op, const std::string& host, const std::string& command,
                           const std::optional<std::string>& input = std::nullopt);
Result<std::string> scpRun(const Operation& op, const std::string& source, const std::string& dest);
// Makes the private staging folder on the SSH host (with its "hooks" folder) and answers its path.
Result<std::string> make_remote_staging(const Operation& op, const std::string& host);
// The folder path that `mktemp -d` printed as the last line of `out`; anything else is refused.
Result<std::string> staging_path_from(const std::string& out);

// The part of an ssh destination after its last "@".
std::string host_alias(std::string_view host);

// The Host block of `alias` in an SSH client configuration: the text after the Host line that
// names exactly that alias, up to the next Host or Match line or the end; offsets in bytes, -1
// when none. Keywords in any case, followed by blanks or "=" ("Host=h", "match all").
struct ConfigKeyword {
  std::string name;   // lower case; empty when the line holds no keyword
  std::string value;  // the rest, trimmed
};
ConfigKeyword config_keyword(std::string_view line);
struct HostBlock {
  std::string text;
  long start = -1;
  long end = -1;
};
HostBlock findHostBlock(std::string_view alias, std::string_view config);
// The configuration with the RemoteForward lines that the block of `alias` lacks; nullopt when it
// already has them all (or the alias cannot be written into the file).
std::optional<std::string> add_tunnel_lines(std::string_view config, std::string_view alias,
                                          const std::vector<std::string>& wanted,
                                          std::vector<std::string>* added = nullptr);
// Adds the RemoteForward lines for `host` to ~/.ssh/config. A file that exists but cannot be read
// is an error and stays untouched; one that cannot be written is reported as a warning.
Status configureSSHTunnel(const std::string& host, uint16_t port, const std::string& bind, const ProgressFn& progress);

// --- Docker ---

// The docker program: its full path from PATH, else the bare name.
std::string docker_program();
// The address under which a local container reaches this machine.
Result<std::string> DetectLocalHostIP(const std::string& container);
// The network of a local container in CIDR form, for the whitelist: only the container's one
// bridge network, and only when it is no wider than whitelistable_network allows; empty otherwise.
// A macvlan or ipvlan network is the LAN itself, and the hooks need nothing beyond their bridge.
std::string detectDockerSubnet(const std::string& docker, const std::string& container);
// "172.17.0.1/16" -> "172.17.0.0/16"; nullopt when the text is not an address with a prefix length.
std::optional<std::string> normalize_cidr(std::string_view text);
// The network of normalize_cidr when it is narrow enough to whitelist: IPv4 with a prefix of 16
// or more, IPv6 with 64 or more; nullopt otherwise (never a /0).
std::optional<std::string> whitelistable_network(std::string_view text);

}  // namespace zt::deploy
