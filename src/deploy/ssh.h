#pragma once
#ifndef ZT_INTERNAL_DEPLOY
#error "deploy/ssh.h is internal to zt_deploy"
#endif
// The SSH machinery that the "ssh" and "docker-remote" targets and the listings over SSH share:
// the password prompt, the multiplexed control connection, remote commands and copies, and the
// RemoteForward lines in the user's SSH client configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/run.h"
#include "deploy/deployer.h"

namespace zt::deploy {

// State of one running operation. Every deployment (and every listing that needs a password
// prompt) makes its own, so operations that overlap on the one Deployer never take over each
// other's control socket or askpass script.
struct Operation {
  std::string control_path;  // SSH control socket while the connection is open
  std::string askpass_path;  // password-prompt script while it is installed
  std::string control_dir;  // private folders holding them
  std::string askpass_dir;
  PasswordPrompt prompt = PasswordPrompt::Dialog;

  // runCmd, with the password-prompt environment while an askpass script is installed.
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args) const;
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::string>& input) const;
  // The command that run would run.
  Command command(const std::string& program, const std::vector<std::string>& args) const;
};

// The password-prompt script (a zenity or kdialog dialog titled "Zentrill"), in a private
// temporary folder. Does nothing when the operation prompts on the terminal.
Status install_askpass(Operation& op);
void remove_askpass(Operation& op);
// The host-key policy of every ssh and scp call, deployments and listings alike: a host never seen
// is accepted and remembered, a changed key is refused. ssh therefore never asks a yes/no question
// through the askpass dialog, which only ever sees password and passphrase prompts.
inline constexpr std::string_view kHostKeyPolicy = "StrictHostKeyChecking=accept-new";
// A multiplexed connection that carries the reverse forward of `port` (none for 0). A forward the
// SSH host cannot set up (the port is held by another program or user there) fails it.
Status open_control_master(Operation& op, const std::string& host, uint16_t port);
void close_control_master(Operation& op, const std::string& host);
// One more reverse forward on the running connection: bind:port on the host -> localhost:port.
Status add_forward(const Operation& op, const std::string& host, const std::string& bind, uint16_t port);
// A failed ssh call explained where ssh's own words are unclear (a changed host key, a port that
// is taken on the SSH host); `port` is the forwarded port or 0.
Error explain_ssh_error(const Error& e, const std::string& host, uint16_t port);
// `command` is interpreted by the remote login shell; everything built into it must be quoted.
Result<std::string> ssh_run(const Operation& op, const std::string& host, const std::string& command,
                           const std::optional<std::string>& input = std::nullopt);
Result<std::string> scp_run(const Operation& op, const std::string& source, const std::string& dest);
// Makes the private staging folder on the SSH host (with its "hooks" folder) and answers its path.
Result<std::string> make_remote_staging(const Operation& op, const std::string& host);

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
HostBlock find_host_block(std::string_view alias, std::string_view config);
// The configuration with the RemoteForward lines that the block of `alias` lacks; nullopt when it
// already has them all (or the alias cannot be written into the file).
std::optional<std::string> add_tunnel_lines(std::string_view config, std::string_view alias,
                                          const std::vector<std::string>& wanted,
                                          std::vector<std::string>* added = nullptr);
// Adds the RemoteForward lines for `host_` to ~/.ssh/config. A file that exists but cannot be read
// is an error and stays untouched; one that cannot be written is reported as a warning.
Status configure_ssh_tunnel(const std::string& host, uint16_t port, const std::string& bind, const ProgressFn& progress);

}  // namespace zt::deploy
