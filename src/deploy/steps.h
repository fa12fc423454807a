#pragma once
#ifndef ZT_INTERNAL_DEPLOY
#error "deploy/steps.h is internal to zt_deploy"
#endif
// The steps every deployment takes, written once over a small interface to the target (run a
// command there, copy a file in, write the private client configuration), with one adapter per
// target in that target's file. Steps only one target needs stay functions of that target.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "deploy/deployer.h"

namespace zt::deploy {

struct Operation;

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

// Undoes a step when it goes out of scope, on every path, unless `dismiss` said the step was
// finished another way (the staging folder removed in its own "Cleaning up..." step).
template <class Undo>
class ScopeGuard {
 public:
  explicit ScopeGuard(Undo undo) : undo_(std::move(undo)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) undo_();
  }
  void dismiss() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

// One deployment as a target's function sees it.
struct Job {
  const Deployer& deployer;
  const DeployTarget& target;
  const ProgressFn& progress;  // never empty
};

// A deployment target as the shared steps see it. Commands run as the deploying user.
class Target {
 public:
  explicit Target(const ProgressFn& progress) : progress(progress) {}
  virtual ~Target() = default;

  // `words` as one command, each word arriving as it is, with `env` entries ("NAME=value").
  virtual Result<std::string> run(const std::vector<std::string>& words,
                                  const std::vector<std::string>& env = {}) = 0;
  // Shell text for the target's shell; everything built into it must be quoted.
  virtual Result<std::string> run_shell(const std::string& text) = 0;
  // Copies the staged hook file `rel` from the local folder `from` into `to` on the target.
  virtual Status copy_in(const std::string& from, const std::string& to, std::string_view rel) = 0;
  // Writes the client configuration, the private local file `source`, to ~/.zentrill.config
  // of the deploying user, readable by that user alone.
  virtual Status write_private(const std::string& source) = 0;

  // The private staging folder (with its "hooks" folder) made on the target: one `mktemp -d`
  // through the shell unless the target says otherwise.
  virtual Result<std::string> make_staging();
  virtual void remove_staging(const std::string& dir);
  // Sends the test notification through the installed hook; the error is the deployment's.
  virtual Status send_test(std::string_view address, uint16_t port, std::string_view label);

  const ProgressFn& progress;
  // How this target words the staging steps; no line when empty.
  std::string_view making_line = "Creating remote directory...";
  std::string_view copying_line = "Copying files...";
  // The hooks reach the server through an SSH tunnel (so the installer keeps its hint about one).
  bool tunnelled = false;
};

// "mktemp -d" of the private staging folder and its "hooks" folder, printing the folder.
std::string make_staging_command();
// The folder path that `mktemp -d` printed as the last line of `out`; anything else is refused.
Result<std::string> staging_path_from(const std::string& out);
// The shell words of a command: each quoted, the environment entries first.
std::string shell_command(const std::vector<std::string>& words, const std::vector<std::string>& env = {});

// Reports "Extracting hook files...", then extractHookFiles with the folder removed through
// `releases`.
Result<std::string> stage_hooks(const Deployer& deployer, Releases& releases, const ProgressFn& progress);
// Reports "Running installer...", runs install.js from `dir` on the target and reports its output.
Status run_installer(Target& target, const std::string& dir, uint16_t port);
// The hook files staged locally in `staging` installed on the target: a staging folder made
// there, the files copied in, the installer run, the folder removed again on every path.
Status install_hooks(Target& target, const std::string& staging, uint16_t port);

struct ClientConfig {
  uint16_t port = 0;
  std::string address;
  std::string token;
};
// Reports "Writing config...", makes the file of createConfigFile (removed through `releases`)
// and has the target write it. No file when there is no line. A failure to make or write it is
// the deployment's error: without the file the hooks would send no token.
Status write_client_config(Target& target, const ClientConfig& config, Releases& releases);
// Reports "Sending test notification...", sends it, and reports "Done!".
Status finish(Target& target, std::string_view address, uint16_t port, std::string_view label);

// One function per target, each in that target's file.
Status deploy_local(const Job& job);
Status deploy_ssh(const Job& job, Operation& op);
Status deploy_docker_local(const Job& job);
Status deploy_docker_remote(const Job& job, Operation& op);
Status deploy_wsl(const Job& job);

// The start of every deployment over SSH: the askpass script, the hook files staged here and the
// control connection to the host, each released through `releases`. `announce`, when not empty,
// is reported once askpass is set up. Answers the staging folder.
Result<std::string> start_over_ssh(const Job& job, Operation& op, Releases& releases, std::string_view announce = {});

}  // namespace zt::deploy
