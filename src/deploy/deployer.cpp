/*
 * Parses and writes the deploy records, and sends each deployment to the function for its target
 * type. That function gets a Job holding this Deployer, the target and a progress callback. Holds
 * the helpers the targets share: the staging copy of the hook files, the client config file and
 * the shell script that writes it, shell quoting, the test notification (local run or shell text)
 * and its error text, and line parsing. Ends with the local target: stage the hooks, run the
 * installer, write the config only when needed, then finish.
 */
#include "deploy/deployer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/record.h"
#include "common/run.h"
#include "deploy/ssh.h"
#include "deploy/steps.h"

namespace zt::deploy {

// The page's records: their JSON keys are the member names, listed once.
ZT_RECORD_FIELDS(DeployTarget, type, host, containerName, containerUser, distroName, port, authToken)
ZT_RECORD_FIELDS(DeployProgress, line, isError, done, success)

json::Ordered to_json(const DeployTarget& t) { return json::write_record(t); }

// Non-objects are rejected here so the error names the JSON type actually received.
Result<DeployTarget> read_deploy_target(const json::Value& v) {
  if (!v.is_object()) return failf(ErrorKind::Invalid, "deploy target: want object, got {}", json::type_name(v));
  return json::read_record<DeployTarget>(v, "deploy target");
}

json::Ordered to_json(const DeployProgress& p) { return json::write_record(p); }

Result<std::string> run_program(const std::string& program, const std::vector<std::string>& args) {
  return run_cmd(Command{program, args});
}

Deployer::Deployer(std::unique_ptr<FileCollection> hook_fs) : hook_fs_(std::move(hook_fs)) {}
Deployer::Deployer() : Deployer(embedded_files("remote-hook")) {}

Status Deployer::Deploy(const DeployTarget& t, const ProgressFn& report) const {
  // A null callback becomes a no-op, so later steps call progress without checking it.
  const ProgressFn progress = report ? report : [](const std::string&) {};
  // A name that begins with a dash would be read as an option by ssh, scp or docker.
  auto check = [](std::string_view what, const std::string& v) -> Status {
    if (v.starts_with("-")) return failf(ErrorKind::Invalid, "invalid {}: {}", what, quote(v));
    return {};
  };
  // Only the ssh and docker-remote paths receive the Operation, which carries the password prompt
  // choice.
  Operation op;
  op.prompt = password_prompt;
  const Job job{*this, t, progress};
  if (t.type == "local") return deploy_local(job);
  if (t.type == "ssh") {
    ZT_TRY(check("host", t.host));
    return deploy_ssh(job, op);
  }
  if (t.type == "docker-local") {
    ZT_TRY(check("container name", t.containerName));
    return deploy_docker_local(job);
  }
  if (t.type == "docker-remote") {
    ZT_TRY(check("host", t.host));
    ZT_TRY(check("container name", t.containerName));
    return deploy_docker_remote(job, op);
  }
  if (t.type == "wsl") return deploy_wsl(job);
  // Types are compared exactly, so an empty or differently cased type also ends up here.
  return failf(ErrorKind::Invalid, "unknown deploy type: {}", t.type);
}

Result<std::string> Deployer::extract_hook_files() const {
  // After the folder exists, every failure goes through give_up, so a failed extraction leaves no
  // partial folder behind.
  std::string dir = ZT_TRY(fs::make_temp_dir("zentrill-deploy-"));
  auto give_up = [&](Error e) {
    (void)fs::remove_all(dir);
    return fail(std::move(e));
  };
  std::string hooks = fs::join(dir, "hooks");
  if (auto st = fs::make_dirs(hooks, 0755); !st) return give_up(st.error());
  ::chmod(hooks.c_str(), 0755);  // whatever the umask
  for (std::string_view rel : kHookFiles) {
    auto data = hook_fs_->read(rel);
    if (!data) return give_up(wrap(data.error(), fmt::format("read embedded {}", rel)));
    std::string dest = fs::join(dir, rel);
    Status st = fs::write_file(dest, *data, 0644);
    // A failed chmod turns a successful write into an error, with errno captured right after the
    // call.
    if (st && ::chmod(dest.c_str(), 0644) != 0) st = fail(sys_error(errno, "chmod " + dest));
    if (!st) return give_up(wrap(st.error(), fmt::format("write {}", dest)));
  }
  return dir;
}

// Port 0, empty address and token "abc" give the single line "TOKEN=abc". With nothing set, no
// file is created and the empty path tells callers there is nothing to write.
Result<std::string> create_config_file(uint16_t port, std::string_view address, std::string_view token) {
  std::string text;
  if (port != 0) text += fmt::format("PORT={}\n", port);
  if (!address.empty()) text += fmt::format("ADDRESS={}\n", address);
  if (!token.empty()) text += fmt::format("TOKEN={}\n", token);
  if (text.empty()) return std::string();
  auto file = ZT_TRY(fs::make_temp_file("zentrill-config-*"));
  if (auto st = fs::write_all(file.fd.get(), text, file.path); !st) {
    ::unlink(file.path.c_str());
    return fail(st.error());
  }
  return file.path;
}

// With an empty source, cat reads standard input. The temporary name sits beside dest, so mv
// renames within one folder. On any failure the temporary file is removed and the script exits 1.
// The doubled braces are fmt escapes for the shell's literal braces.
std::string write_config_script(std::string_view dest, std::string_view source) {
  std::string from = source.empty() ? std::string() : " " + std::string(source);
  return fmt::format("umask 077 && t=$(mktemp {0}.XXXXXX) && cat{1} > \"$t\" && mv -f \"$t\" {0} || "
                     "{{ rm -f \"$t\"; exit 1; }}",
                     dest, from);
}

// "a b" becomes 'a b' and "it's" becomes 'it'\''s'. An empty string becomes '' so it still counts
// as a word.
std::string shell_quote(std::string_view s) {
  auto plain = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

namespace {

std::string test_message_json(std::string_view label) {
  json::Ordered o = json::Ordered::object();
  o["message"] = fmt::format("Hooks installed on {}", label);
  return json::write(o);
}

}  // namespace

std::string test_notify_cmd(std::string_view address, uint16_t port, std::string_view label) {
  std::string prefix;
  if (!address.empty()) prefix += "ZENTRILL_ADDRESS=" + shell_quote(address) + " ";
  if (sends_to_non_default_port(port)) prefix += fmt::format("ZENTRILL_PORT={} ", port);
  // The JSON carries backslashes only for a label with a backslash or a control character; some
  // shells' echo would turn those into other characters, printf passes them through.
  bool needs_printf = std::any_of(label.begin(), label.end(),
                                  [](unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7f; });
  std::string json_text = test_message_json(label);
  std::string feed = needs_printf ? "printf '%s\\n' " + shell_quote(json_text) : "echo " + shell_quote(json_text);
  return fmt::format("{} | {}node ~/.claude/hooks/notify-remote.js installed", feed, prefix);
}

// Does the same as test_notify_cmd without a shell: the JSON goes on standard input and the
// variables go in extra_env.
Status run_test_notify(std::string_view address, uint16_t port, std::string_view label) {
  std::string home = fs::home_dir();
  if (home.empty()) return fail("$HOME is not defined", ErrorKind::NotFound);
  std::string hook = fs::join(home, ".claude/hooks/notify-remote.js");
  if (!fs::exists(hook)) return failf(ErrorKind::NotFound, "hook not found: {}", hook);
  Command c{"node", {hook, "installed"}};
  c.input = test_message_json(label);
  if (!address.empty()) c.extra_env.push_back("ZENTRILL_ADDRESS=" + std::string(address));
  if (sends_to_non_default_port(port)) c.extra_env.push_back(fmt::format("ZENTRILL_PORT={}", port));
  ZT_TRY(run_cmd(c));
  return {};
}

// "exit status 1: Warning: x\nconnection refused" becomes "test notification failed: connection
// refused". The error kind is kept.
Error test_notify_error(const Error& e) {
  std::string text = e.message();
  // "exit status N: output" from the runner: the output is the hook's reason.
  if (text.starts_with("exit status ")) {
    if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
  }
  // Only the last line: ssh may print its own warnings before the hook's line.
  text = trim(text);
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = trim(text.substr(nl + 1));
  return wrap(Error(text, e.kind()), "test notification failed");
}

// The loop runs while i <= size, so a last line without a newline is still read. The empty piece
// after a trailing newline is dropped.
std::vector<std::string> parse_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string line = trim(text.substr(i, j - i));
    // Only the first eight characters are lowercased, so "WARNING: x" and "Warning:x" are both
    // dropped.
    std::string lower = line.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!line.empty() && lower != "warning:") out.push_back(std::move(line));
    // When no newline is left, j equals size, so i becomes size + 1 and the loop ends.
    i = j + 1;
  }
  return out;
}

namespace {

// This machine: the installer runs on the staging folder itself, so only the end is shared.
class LocalTarget final : public Target {
 public:
  using Target::Target;

  // words must not be empty: its first entry is the program and the rest are its arguments.
  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    Command c{words.front(), {words.begin() + 1, words.end()}};
    c.extra_env = env;
    return run_cmd(c);
  }
  Result<std::string> run_shell(const std::string& text) override { return run_program("sh", {"-c", text}); }
  // Reads the whole file and writes it again as 0644, so the copy does not keep the source's mode.
  Status copy_in(const std::string& from, const std::string& to, std::string_view rel) override {
    auto data = ZT_TRY(fs::read_file(fs::join(from, rel)));
    return fs::write_file(fs::join(to, rel), data, 0644);
  }
  // The config goes to $HOME/.zentrill.config of the user running this process.
  Status write_private(const std::string& source) override {
    std::string home = fs::home_dir();
    if (home.empty()) return fail("$HOME is not defined", ErrorKind::NotFound);
    auto data = ZT_TRY(fs::read_file(source));
    // A fresh file through a rename, so a replaced file gets 0600 too: it may hold the token.
    return fs::replace_file(fs::join(home, ".zentrill.config"), data, {.mode = 0600});
  }
  Status send_test(std::string_view address, uint16_t port, std::string_view label) override {
    if (auto st = run_test_notify(address, port, label); !st) return fail(test_notify_error(st.error()));
    return {};
  }
};

}  // namespace

// The installer runs on the staging folder itself. The local hooks need no address, so the config
// is written only for a non-default port or a token. finish gets an empty address and the label
// "local".
Status deploy_local(const Job& job) {
  const uint16_t port = job.target.port;
  Releases releases;
  job.progress("Deploying locally...");
  auto staging = ZT_TRY(stage_hooks(job.deployer, releases, job.progress));
  LocalTarget local(job.progress);
  ZT_TRY(run_installer(local, staging, port));
  if (sends_to_non_default_port(port) || !job.target.authToken.empty())
    ZT_TRY(write_client_config(local, {.port = port, .token = job.target.authToken}, releases));
  return finish(local, "", port, "local");
}

}  // namespace zt::deploy
