#pragma once
// Hook deployment: stage the hook files, install them on a target with external programs, write
// the client configuration and send a test notification through the installed hook.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "common/json.h"

namespace zt::deploy {

// The port the hook scripts use when none is configured.
inline constexpr uint16_t kHookDefaultPort = 5775;
// Where the remote targets stage the hook files; always this one name.
inline constexpr std::string_view kRemoteStagingDir = "/tmp/zentrill-deploy";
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

// State of one running operation. Every deployment (and every listing that needs a password
// prompt) makes its own, so operations that overlap on the one Deployer never take over each
// other's control socket or askpass script.
struct Operation {
  std::string controlPath;  // SSH control socket while the connection is open
  std::string askpassPath;  // password-prompt script while it is installed

  // runCmd, with the password-prompt environment while an askpass script is installed.
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args) const;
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

  // Asked by the container targets to whitelist a network (one CIDR text); may be empty.
  std::function<void(const std::vector<std::string>&)> OnWhitelistIPs;

 private:
  Status deployLocal(uint16_t port, const std::string& token, const ProgressFn& progress) const;

  std::unique_ptr<FileCollection> hookFS_;
};

// Runs a program with an argument list (no shell), standard input from the null device; the
// trimmed combined output, or "exit status N: output" / the runner's error.
Result<std::string> runCmd(const std::string& program, const std::vector<std::string>& args);

// A temporary file for the client configuration, "zentrill-config-*" (mode 0600), holding
// PORT / ADDRESS / TOKEN lines for the values that are set. Empty path when there is no line.
Result<std::string> createConfigFile(uint16_t port, std::string_view address, std::string_view token);

// The shell text that sends the test notification on a target through the installed hook.
// Label and address arrive as data whatever characters they hold.
std::string testNotifyCmd(std::string_view address, uint16_t port, std::string_view label);

// Sends the test notification on this machine through ~/.claude/hooks/notify-remote.js.
Status runTestNotify(std::string_view address, uint16_t port, std::string_view label);

// Names listed one a line: trimmed, without empty lines and "warning:" lines, in order.
std::vector<std::string> parseLines(std::string_view text);

// The text as one shell word: unchanged when it holds only characters that no shell treats
// specially, else in single quotes.
std::string shellQuote(std::string_view s);

// Creates a new file in the system temporary folder from a pattern whose last "*" is replaced
// by a random text (appended when there is no "*"), mode 0600, and returns its path.
Result<std::string> createTemp(std::string_view pattern);

}  // namespace zt::deploy
