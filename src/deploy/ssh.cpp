// The "ssh" target and the SSH machinery that the remote container target shares: the password
// prompt, the multiplexed control connection, remote commands and copies, and the RemoteForward
// lines in the user's SSH client configuration.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "deploy/ssh.h"
#include "deploy/steps.h"

namespace zt::deploy {

namespace {

constexpr const char* kAskpassScript =
    "#!/bin/bash\n"
    "if command -v zenity >/dev/null 2>&1; then\n"
    "    zenity --entry --hide-text --title=\"Zentrill\" --text=\"$1\"\n"
    "elif command -v kdialog >/dev/null 2>&1; then\n"
    "    kdialog --password \"$1\" --title \"Zentrill\"\n"
    "else\n"
    "    exit 1\n"
    "fi\n";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<std::string> Operation::run(const std::string& program, const std::vector<std::string>& args) const {
  return run(program, args, std::nullopt);
}

Result<std::string> Operation::run(const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::string>& input) const {
  Command c = command(program, args);
  c.input = input;
  return run_cmd(c);
}

Command Operation::command(const std::string& program, const std::vector<std::string>& args) const {
  Command c{program, args};
  if (!askpass_path.empty()) {
    // The user's own display; ":0" only when none is set.
    const char* display = std::getenv("DISPLAY");
    c.extra_env = {"SSH_ASKPASS=" + askpass_path, "SSH_ASKPASS_REQUIRE=force",
                   std::string("DISPLAY=") + (display && *display ? display : ":0")};
  }
  // A password prompt on the terminal needs the terminal's foreground group.
  if (prompt == PasswordPrompt::Terminal) c.own_group = false;
  return c;
}

Status install_askpass(Operation& op) {
  if (op.prompt == PasswordPrompt::Terminal) return {};
  // A private folder: nobody else can swap the script that ssh runs for the password.
  const std::string dir = ZT_TRY(fs::make_temp_dir("zentrill-askpass-"));
  std::string path = fs::join(dir, "zentrill-askpass.sh");
  Status st = fs::write_file(path, kAskpassScript, 0755);
  if (st && ::chmod(path.c_str(), 0755) != 0) st = fail(sys_error(errno, "chmod " + path));
  if (!st) {
    (void)fs::remove_all(dir);
    return st;
  }
  op.askpass_dir = dir;
  op.askpass_path = path;
  return {};
}

void remove_askpass(Operation& op) {
  if (op.askpass_path.empty()) return;
  (void)fs::remove_all(op.askpass_dir);
  op.askpass_path.clear();
  op.askpass_dir.clear();
}

namespace {

// One reverse forward on the running master: bind:port on the host -> localhost:port here. No
// configuration file is read: "-O forward" would ask for the host's RemoteForward lines too, and
// those of a former deployment would collide with this very request.
Status request_forward(const Operation& op, const std::string& host, const std::string& bind, uint16_t port) {
  auto out = op.run("ssh", {"-F", "/dev/null", "-O", "forward", "-o", "ExitOnForwardFailure=yes", "-o",
                            std::string(kHostKeyPolicy), "-R",
                            fmt::format("{}:{}:localhost:{}", bind, port, port), "-o", "ControlPath=" + op.control_path,
                            host});
  if (!out) return fail(explain_ssh_error(out.error(), host, port));
  return {};
}

}  // namespace

Status open_control_master(Operation& op, const std::string& host, uint16_t port) {
  // The socket goes into a private folder: a name in the shared temporary folder could be taken
  // by another user between our reservation and ssh's bind.
  op.control_dir = ZT_TRY(fs::make_temp_dir("zentrill-ssh-"));
  op.control_path = fs::join(op.control_dir, "control");
  // The master carries no forward of the host's configuration: the RemoteForward lines a former
  // deployment added would claim the port before our own request, and other forwards there are
  // the user's own business. Our forward is asked for on its own below, so that its failure is
  // seen and named.
  std::vector<std::string> args = {"-fNM", "-o", "ControlMaster=yes", "-o", "ControlPath=" + op.control_path,
                                   "-o", "ControlPersist=60", "-o", std::string(kHostKeyPolicy),
                                   "-o", "ClearAllForwardings=yes", host};
  auto out = op.run("ssh", args);
  if (!out) return fail(explain_ssh_error(out.error(), host, port));
  for (int i = 0; i < 50 && !fs::exists(op.control_path) && !external_work_cancelled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Bound to 127.0.0.1 alone, the address the hooks post to: bound to "localhost" it would count
  // as set up when only ::1 was free. A port that somebody else holds on the host fails the
  // deployment; otherwise that somebody would receive every hook's token and messages.
  if (port != 0) ZT_TRY(request_forward(op, host, "127.0.0.1", port));
  return {};
}

void close_control_master(Operation& op, const std::string& host) {
  if (op.control_path.empty()) return;
  if (fs::exists(op.control_path)) {
    // The master left our process group (ssh -f): only this ends it, also when the program quits.
    Command exit = op.command("ssh", {"-O", "exit", "-o", std::string(kHostKeyPolicy), "-o",
                                      "ControlPath=" + op.control_path, host});
    exit.cleanup = true;
    (void)run_cmd(exit);
  }
  (void)fs::remove_all(op.control_dir);
  op.control_path.clear();
  op.control_dir.clear();
}

Status add_forward(const Operation& op, const std::string& host, const std::string& bind, uint16_t port) {
  if (op.control_path.empty()) return {};
  ZT_TRY_WRAP(request_forward(op, host, bind, port), fmt::format("forward {}:{}", bind, port));
  return {};
}

Error explain_ssh_error(const Error& e, const std::string& host, uint16_t port) {
  const std::string text = e.message();
  if (text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
      text.find("Host key verification failed") != std::string::npos)
    return wrap(e, fmt::format("the host key of {} does not match the one this machine knows; if the host was "
                               "reinstalled, remove the old key with ssh-keygen -R and try again",
                               host_alias(host)));
  if (port != 0 && text.find("forwarding failed for listen port") != std::string::npos)
    return wrap(e, fmt::format("port {} on {} is already in use by another program or user, so the reverse "
                               "tunnel cannot be opened; free the port there or deploy with another port",
                               port, host_alias(host)));
  return e;
}

Result<std::string> ssh_run(const Operation& op, const std::string& host, const std::string& command,
                           const std::optional<std::string>& input) {
  std::vector<std::string> args = {"-o", std::string(kHostKeyPolicy)};
  // Forwards of the host's configuration (the RemoteForward lines this deployment adds) would be
  // asked of the master again, fail as taken, and send the client off on a connection of its own,
  // with a second password prompt. The master carries the tunnel already.
  if (!op.control_path.empty())
    args.insert(args.end(), {"-o", "ControlPath=" + op.control_path, "-o", "ClearAllForwardings=yes"});
  args.push_back(host);
  args.push_back(command);
  return op.run("ssh", args, input);
}

Result<std::string> scp_run(const Operation& op, const std::string& source, const std::string& dest) {
  std::vector<std::string> args = {"-q", "-o", std::string(kHostKeyPolicy)};
  if (!op.control_path.empty()) args.insert(args.end(), {"-o", "ControlPath=" + op.control_path});
  args.push_back(source);
  args.push_back(dest);
  return op.run("scp", args);
}

Result<std::string> make_remote_staging(const Operation& op, const std::string& host) {
  auto out = ZT_TRY(ssh_run(op, host, make_staging_command()));
  return staging_path_from(out);
}

std::string host_alias(std::string_view host) {
  auto at = host.rfind('@');
  return std::string(at == std::string_view::npos ? host : host.substr(at + 1));
}

ConfigKeyword config_keyword(std::string_view line) {
  std::string t = trim(line);
  // ssh reads a keyword up to the first blank or "=", and one "=" with blanks around it.
  size_t end = t.find_first_of(" \t=");
  if (t.empty() || t[0] == '#' || end == std::string::npos) return {lower(t.starts_with("#") ? "" : t), ""};
  std::string_view rest = std::string_view(t).substr(end);
  size_t at = rest.find_first_not_of(" \t");
  if (at != std::string_view::npos && rest[at] == '=') rest = rest.substr(at + 1);
  return {lower(std::string_view(t).substr(0, end)), trim(rest)};
}

HostBlock find_host_block(std::string_view alias, std::string_view text) {
  long start = -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Every form of Host and Match ends a block, so lines added to it never land in a Match
    // section that applies to other hosts.
    ConfigKeyword kw = config_keyword(text.substr(at, next - at));
    if (kw.name == "host" || kw.name == "match") {
      if (kw.name == "host" && kw.value == alias) {
        start = static_cast<long>(next);
      } else if (start >= 0) {
        return {std::string(text.substr(static_cast<size_t>(start), at - static_cast<size_t>(start))), start,
                static_cast<long>(at)};
      }
    }
    at = next;
  }
  if (start >= 0) return {std::string(text.substr(static_cast<size_t>(start))), start, static_cast<long>(text.size())};
  return {};
}

std::optional<std::string> add_tunnel_lines(std::string_view config, std::string_view alias,
                                          const std::vector<std::string>& wanted, std::vector<std::string>* added) {
  HostBlock block = find_host_block(alias, config);
  std::vector<std::string> missing;
  for (const auto& w : wanted)
    if (block.start < 0 || block.text.find(w) == std::string::npos) missing.push_back(w);
  if (missing.empty()) return std::nullopt;
  if (added) *added = missing;

  std::string out(config);
  if (block.start < 0) {
    if (!out.empty() && !out.ends_with("\n")) out += "\n";
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += fmt::format("Host {}\n", alias);
    for (const auto& w : missing) out += "    " + w + "\n";
    return out;
  }

  // Indentation of the block's first option; four spaces when the block is blank.
  std::string indent = "    ";
  {
    size_t at = 0;
    const std::string& b = block.text;
    while (at < b.size()) {
      size_t nl = b.find('\n', at);
      size_t next = nl == std::string::npos ? b.size() : nl + 1;
      std::string_view line(b.data() + at, next - at);
      if (!trim(line).empty()) {
        indent = std::string(line.substr(0, line.find_first_not_of(" \t")));
        break;
      }
      at = next;
    }
  }
  // After the line of the block's last character that is not a blank: trailing blank lines of
  // the block stay after the new lines.
  size_t start = static_cast<size_t>(block.start), end = static_cast<size_t>(block.end);
  size_t insert = end;
  size_t last = std::string::npos;
  for (size_t i = end; i > start; --i) {
    char c = out[i - 1];
    if (c != ' ' && c != '\t' && c != '\n') {
      last = i - 1;
      break;
    }
  }
  if (last != std::string::npos) {
    size_t nl = out.find('\n', last);
    if (nl == std::string::npos) {
      out += "\n";
      insert = out.size();
    } else {
      insert = nl + 1;
    }
  }
  std::string lines;
  for (const auto& w : missing) lines += indent + w + "\n";
  out.insert(insert, lines);
  return out;
}

namespace {

// A Host line names the alias as one word; one holding blanks, quotes or comment signs would
// either match nothing or change what the line means.
bool writable_alias(std::string_view alias) {
  return !alias.empty() && std::all_of(alias.begin(), alias.end(), [](unsigned char c) {
    return c > 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '#' && c != '=' && c != '\\';
  });
}

}  // namespace

Status configure_ssh_tunnel(const std::string& host, uint16_t port, const std::string& bind, const ProgressFn& progress) {
  std::string home = fs::home_dir();
  if (home.empty()) return {};
  std::vector<std::string> wanted = {fmt::format("RemoteForward {} 127.0.0.1:{}", port, port)};
  if (!bind.empty()) wanted.push_back(fmt::format("RemoteForward {}:{} 127.0.0.1:{}", bind, port, port));
  std::string alias = host_alias(host);
  std::string dir = fs::join(home, ".ssh");
  if (!fs::is_dir(dir)) (void)fs::make_dirs(dir, 0700);
  std::string path = fs::join(dir, "config");
  // Only a missing file is an empty one: a file we cannot read would be replaced by one block.
  auto read = fs::read_file(path);
  if (!read && read.error().sys_errno() != ENOENT) return fail(wrap(read.error(), "SSH config"));
  std::string text = read ? *read : std::string();

  std::vector<std::string> added;
  auto updated = add_tunnel_lines(text, alias, wanted, &added);
  if (!updated) {
    progress(fmt::format("SSH tunnel already configured for {}", alias));
    return {};
  }
  if (!writable_alias(alias)) {
    progress(fmt::format("WARNING: could not update SSH config: host alias {} cannot be written as a Host line",
                         quote(alias)));
    return {};
  }
  // Replaced whole, never half written, keeping the file's mode and owner; a link to a
  // configuration kept elsewhere stays a link. The temporary name is a random one: other
  // programs write in ~/.ssh too.
  if (auto st = fs::replace_file(
          path, *updated, {.keep_mode_and_owner = true, .through_link = true, .fixed_temp_name = false});
      !st) {
    progress("WARNING: could not update SSH config: " + st.error().message());
    return {};
  }
  for (const auto& line : added) progress("  Added: " + line);
  return {};
}

Result<std::string> start_over_ssh(const Job& job, Operation& op, Releases& releases, std::string_view announce) {
  const std::string& host = job.target.host;
  if (auto st = install_askpass(op); !st) job.progress("WARNING: askpass setup failed: " + st.error().message());
  releases.add([&op] { remove_askpass(op); });
  if (!announce.empty()) job.progress(std::string(announce));

  auto staging = ZT_TRY(stage_hooks(job.deployer, releases, job.progress));

  job.progress(fmt::format("Connecting to {}...", host));
  releases.add([&op, host] { close_control_master(op, host); });
  ZT_TRY_WRAP(open_control_master(op, host, job.target.port), "SSH connection failed");
  return staging;
}

namespace {

// A login on the SSH host, through the control connection.
class SshTarget final : public Target {
 public:
  SshTarget(const Operation& op, const std::string& host, const ProgressFn& progress)
      : Target(progress), op_(op), host_(host) {
    tunnelled = true;
  }

  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    return ssh_run(op_, host_, shell_command(words, env));
  }
  Result<std::string> run_shell(const std::string& text) override { return ssh_run(op_, host_, text); }
  Status copy_in(const std::string& from, const std::string& to, std::string_view rel) override {
    ZT_TRY_WRAP(scp_run(op_, fs::join(from, rel), fmt::format("{}:{}/{}", host_, to, rel)),
                fmt::format("copy {}", fs::base_name(rel)));
    return {};
  }
  Status write_private(const std::string& source) override {
    auto text = ZT_TRY(fs::read_file(source));
    // Over ssh's standard input into a new file renamed over the old one: an scp onto an
    // existing file would keep that file's mode, world-readable perhaps.
    ZT_TRY(ssh_run(op_, host_, "sh -c " + shell_quote(write_config_script("\"$1\"")) + " sh ~/.zentrill.config", text));
    return {};
  }

 private:
  const Operation& op_;
  const std::string& host_;
};

}  // namespace

Status deploy_ssh(const Job& job, Operation& op) {
  const std::string& host = job.target.host;
  const uint16_t port = job.target.port;
  const std::string& token = job.target.authToken;
  // Released in reverse: temporary copy, control connection, staging, askpass. The remote
  // staging folder goes within install_hooks, while the connection is still open.
  Releases releases;
  auto staging = ZT_TRY(start_over_ssh(job, op, releases));

  SshTarget remote(op, host, job.progress);
  ZT_TRY(install_hooks(remote, staging, port));

  if (sends_to_non_default_port(port) || !token.empty())
    ZT_TRY(write_client_config(remote, {.port = port, .token = token}, releases));

  job.progress("Configuring SSH tunnel...");
  ZT_TRY(configure_ssh_tunnel(host, port, "", job.progress));

  return finish(remote, "", port, host);
}

}  // namespace zt::deploy
