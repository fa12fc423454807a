// The steps the targets share, over the Target interface.
#include "deploy/steps.h"

#include <algorithm>
#include <unistd.h>

#include "common/fs.h"
#include "common/run.h"

namespace zt::deploy {

// Each entry is moved out and popped before it runs, so releases run last-added first and each
// runs once; an empty std::function is skipped rather than called.
Releases::~Releases() {
  while (!stack_.empty()) {
    auto release = std::move(stack_.back());
    stack_.pop_back();
    if (release) release();
  }
}

// The folder is printed as the shell's last output line for staging_path_from to read, and "hooks"
// is made in the same command so copy_in has a place to write into.
std::string make_staging_command() {
  return fmt::format("d=$(mktemp -d {}) && mkdir -p \"$d/hooks\" && echo \"$d\"", kRemoteStagingPattern);
}

// The path that `mktemp -d` printed as the last line of `out`; anything else is refused rather
// than built into later commands.
Result<std::string> staging_path_from(const std::string& out) {
  std::string last = out;
  // Only the text after the final newline counts, trimmed: output "noise\n/tmp/abc" gives
  // "/tmp/abc".
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last = trim(last.substr(nl + 1));
  // The path must be absolute and hold no control character (below 0x20, or 0x7f), because later
  // commands are built around it.
  bool ok = last.starts_with("/") &&
            std::all_of(last.begin(), last.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
  if (!ok) return failf(ErrorKind::Invalid, "unexpected staging folder from mktemp: {}", quote(out));
  return last;
}

// Example: words {"node", "x.js"} with env {"P=1"} give "P=" plus the quoted 1, then the two
// quoted words, joined by single spaces.
std::string shell_command(const std::vector<std::string>& words, const std::vector<std::string>& env) {
  std::string out;
  auto add = [&out](const std::string& word) {
    // A space goes only between words, so the result has no leading space.
    if (!out.empty()) out += ' ';
    out += word;
  };
  // The value is quoted, not the entry: a quoted "NAME=value" would be a command name.
  for (const auto& e : env) {
    auto eq = e.find('=');
    add(e.substr(0, eq + 1) + shell_quote(std::string_view(e).substr(eq + 1)));
  }
  for (const auto& w : words) add(shell_quote(w));
  return out;
}

Result<std::string> Target::make_staging() {
  // A failing shell run returns here through ZT_TRY; a successful one must still pass the path
  // check.
  auto out = ZT_TRY(run_shell(make_staging_command()));
  return staging_path_from(out);
}

// The result is dropped so that a failed removal never replaces the error of the step that was
// running.
void Target::remove_staging(const std::string& dir) { (void)run({"rm", "-rf", dir}); }

Status Target::send_test(std::string_view address, uint16_t port, std::string_view label) {
  // The runner's error is rewritten by test_notify_error into the deployment's own message.
  if (auto r = run_shell(test_notify_cmd(address, port, label)); !r) return fail(test_notify_error(r.error()));
  return {};
}

Result<std::string> stage_hooks(const Deployer& deployer, Releases& releases, const ProgressFn& progress) {
  progress("Extracting hook files...");
  auto staging = ZT_TRY_WRAP(deployer.extract_hook_files(), "extract hooks");
  // Registered only once extraction has succeeded; the lambda holds its own copy of the path, so
  // it is still valid when Releases runs it.
  releases.add([dir = staging] { (void)fs::remove_all(dir); });
  return staging;
}

Status run_installer(Target& target, const std::string& dir, uint16_t port) {
  target.progress("Running installer...");
  // The installer gets the port through its environment; other entries may follow.
  std::vector<std::string> env = {fmt::format("ZENTRILL_PORT={}", port)};
  // Through a tunnel the installer's hint about one is wanted.
  if (!target.tunnelled) env.push_back("ZENTRILL_NO_TUNNEL_HINT=1");
  // The runner's error already reads "exit status N: output" when there was output.
  auto out = ZT_TRY_WRAP(target.run({"node", dir + "/install.js"}, env), "installer failed");
  // Any installer output is passed on as one progress line.
  if (!out.empty()) target.progress(out);
  return {};
}

Status install_hooks(Target& target, const std::string& staging, uint16_t port) {
  target.progress(std::string(target.making_line));
  const std::string dir = ZT_TRY(target.make_staging());
  // Removes the remote folder on any early return below, such as a failed copy or installer run.
  ScopeGuard remove([&] { target.remove_staging(dir); });

  if (!target.copying_line.empty()) target.progress(std::string(target.copying_line));
  // Copying stops at the first file that fails, and the guard then removes the folder.
  for (std::string_view rel : kHookFiles) ZT_TRY(target.copy_in(staging, dir, rel));

  ZT_TRY(run_installer(target, dir, port));

  target.progress("Cleaning up...");
  // Disarmed first so that the folder is removed once, and only after the "Cleaning up..." line.
  remove.dismiss();
  target.remove_staging(dir);
  return {};
}

Status write_client_config(Target& target, const ClientConfig& config, Releases& releases) {
  target.progress("Writing config...");
  auto tmp = ZT_TRY_WRAP(create_config_file(config.port, config.address, config.token), "writing client config");
  // An empty path means createConfigFile made no file; that counts as success, with nothing to
  // write.
  if (tmp.empty()) return {};
  // Registered before the write so that the local temporary file is deleted even when
  // write_private fails.
  releases.add([path = tmp] { ::unlink(path.c_str()); });
  ZT_TRY_WRAP(target.write_private(tmp), "writing client config");
  return {};
}

Status finish(Target& target, std::string_view address, uint16_t port, std::string_view label) {
  target.progress("Sending test notification...");
  // A failed test fails the whole deployment; "Done!" is reported only after the test went
  // through.
  ZT_TRY(target.send_test(address, port, label));
  target.progress("Done!");
  return {};
}

}  // namespace zt::deploy
