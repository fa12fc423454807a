#pragma once
// Real parts for the end-to-end deployment tests: the program running headless, a second host
// with sshd in a network namespace, and a home folder of our own that ssh also takes for ours.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "common/run.h"
#include "config/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zt::testing {

using namespace std::chrono_literals;

inline const std::string kZentrill = std::string(ZT_BINARY_DIR) + "/zentrill";

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The program, headless, on its own port and configuration file.
class ZentrillServer {
 public:
  ZentrillServer(const std::string& config_path, int port, const std::string& token, const std::string& home) {
    auto c = config::default_config();
    c.authToken = token;
    c.port = static_cast<uint16_t>(port);
    c.soundsEnabled = false;  // no sound card here; the notification is what is checked
    c.notificationsEnabled = true;
    EXPECT_TRUE(config::write_config_file(config_path, c));
    child_.emplace(kZentrill,
                   std::vector<std::string>{"-no-tray", "-debug", "-port", std::to_string(port), "-config", config_path},
                   std::vector<std::string>{"HOME=" + home}, config_path + ".log");
    ready_ = child_->wait_output("Running in headless mode (no tray)", 15s);
  }
  ~ZentrillServer() { stop(); }
  bool ready() const { return ready_; }
  std::string log() const { return child_->output(); }
  bool wait_count(const std::string& what, size_t n, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count_of(log(), what) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int stop() {
    if (stopped_ || !child_) return 0;
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait_for(10s);
  }

 private:
  std::optional<Child> child_;
  bool ready_ = false;
  bool stopped_ = false;
};

// sshd in a network namespace of its own with a throw-away user (tests/deploy/harness/sshhost.sh).
class SshHost {
 public:
  SshHost() {
    if (::geteuid() != 0) return;  // the test skips itself
    auto out = run_cmd(Command{std::string(ZT_SOURCE_DIR) + "/tests/deploy/harness/sshhost.sh", {"start", dir_.path()}});
    ok_ = static_cast<bool>(out);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return;
    for (const char* k : {"SSH_NETNS", "SSH_HOST_IP", "SSH_USER", "SSH_HOME", "SSH_KEY"}) {
      std::string key = std::string(k) + "=";
      auto at = out->find(key);
      if (at == std::string::npos) continue;
      auto end = out->find('\n', at);
      vars_[k] = out->substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
  }
  ~SshHost() {
    if (::geteuid() != 0) return;
    (void)run_cmd(Command{std::string(ZT_SOURCE_DIR) + "/tests/deploy/harness/sshhost.sh", {"stop", dir_.path()}});
  }
  bool ok() const { return ok_; }
  std::string ip() const { return var("SSH_HOST_IP"); }
  std::string user() const { return var("SSH_USER"); }
  std::string home() const { return var("SSH_HOME"); }
  std::string key() const { return var("SSH_KEY"); }
  std::string netns() const { return var("SSH_NETNS"); }
  std::string dir() const { return dir_.path(); }
  // A Host block for `alias` that reaches this host with the test's key.
  std::string host_block(const std::string& alias, const std::string& known_hosts) const {
    return fmt::format(
        "Host {}\n    HostName {}\n    Port 2222\n    User {}\n    IdentityFile {}\n    IdentitiesOnly yes\n"
        "    UserKnownHostsFile {}\n    ConnectTimeout 5\n",
        alias, ip(), user(), key(), known_hosts);
  }
  // Runs a shell command as the remote user inside the namespace (outside of ssh).
  Result<std::string> remote(const std::string& command) const {
    return run_cmd(Command{"ip", {"netns", "exec", netns(), "runuser", "-u", user(), "--", "sh", "-c", command}});
  }
  // Processes of the remote user (its ssh sessions).
  bool user_has_processes() const {
    return static_cast<bool>(run_cmd(Command{"pgrep", {"-u", user(), "-r", "R,S,D,T"}}));  // zombies aside
  }

 private:
  std::string var(const char* k) const {
    auto it = vars_.find(k);
    return it == vars_.end() ? std::string() : it->second;
  }
  TempDir dir_;
  bool ok_ = false;
  std::map<std::string, std::string> vars_;
};

// Makes `dir` this process's home folder for everything, ssh included (which reads the password
// database, not $HOME): a private mount namespace with `dir` bound over the account's home.
class PrivateHome {
 public:
  explicit PrivateHome(const std::string& dir) : home_env_("HOME", nullptr) {
    if (::geteuid() != 0) return;  // the test skips itself
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return;
    target_ = pw->pw_dir;
    ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(dir.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(ok_) << "private home: " << std::strerror(errno);
    ::setenv("HOME", target_.c_str(), 1);
  }
  ~PrivateHome() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return target_; }

 private:
  ScopedEnv home_env_;
  std::string target_;
  bool ok_ = false;
};

}  // namespace zt::testing
