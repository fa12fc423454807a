#pragma once
// A server on a free loopback port over a scratch HOME and configuration, with callbacks that
// record what they are given.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/manager.h"
#include "server/server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zt::testing {

// An ephemeral port held busy by a listening socket on all IPv4 addresses.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { release(); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

struct Blocked {
  std::string path, reason;
};

// Limits short enough that tests of them wait little. Under the sanitizers and a busy machine a
// request still has ample time for what a test sends at once.
inline server::Server::Options test_limits() {
  using namespace std::chrono_literals;
  server::Server::Options o;
  o.read_limit = 2s;
  o.write_limit = 2s;
  o.idle_limit = 3s;
  o.stop_limit = 2s;
  o.linger_limit = 200ms;
  o.sweep_every = 50ms;
  return o;
}

class ServerFixture : public ::testing::Test {
 protected:
  // Adjusts the scratch configuration before the server starts.
  virtual void Configure(config::AppConfig&) {}
  // Adds to the router before the server starts (endpoints of its own).
  virtual void Prepare(server::Router&) {}
  // The server's limits: short ones unless a test needs the program's own.
  virtual server::Server::Options Limits() { return test_limits(); }
  // Runs inside the event callback after it is recorded (tests that need a slow one).
  std::function<void(const server::NotifyPayload&)> during_notify;

  void SetUp() override {
    config::AppConfig c = config::default_config();
    c.soundsEnabled = false;
    c.notificationsEnabled = false;
    Configure(c);
    path_ = home_.file("config/config.json");
    ASSERT_TRUE(config::write_config_file(path_, c));
    auto m = config::ConfigManager::new_config_manager(path_);
    ASSERT_TRUE(m) << m.error().message();
    store_ = std::move(*m);
    store_->set_port_override(free_port());
    router_ = std::make_unique<server::Router>(
        *store_,
        [this](const server::NotifyPayload& p) {
          {
            std::lock_guard lk(mu_);
            notified_.push_back(p);
          }
          if (during_notify) during_notify(p);
        },
        [this](const std::string& path, const std::string& reason) {
          std::lock_guard lk(mu_);
          blocked_.push_back({path, reason});
        });
    Prepare(*router_);
    limits_ = Limits();
    server_ = std::make_unique<server::Server>(*store_, *router_, limits_);
    auto st = server_->start();
    ASSERT_TRUE(st) << st.error().message();
    port_ = server_->bound_port();
  }
  void TearDown() override {
    if (server_) (void)server_->stop();
  }

  void Update(const std::function<void(config::AppConfig&)>& f) { ASSERT_TRUE(store_->UpdateConfig(f)); }
  std::vector<server::NotifyPayload> Notified() {
    std::lock_guard lk(mu_);
    return notified_;
  }
  std::vector<Blocked> BlockedCalls() {
    std::lock_guard lk(mu_);
    return blocked_;
  }

  TempDir home_;
  ScopedEnv env_home_{"HOME", home_.path().c_str()};
  std::string path_;
  std::unique_ptr<config::ConfigManager> store_;
  std::unique_ptr<server::Router> router_;
  std::unique_ptr<server::Server> server_;
  server::Server::Options limits_;
  uint16_t port_ = 0;

  std::mutex mu_;
  std::vector<server::NotifyPayload> notified_;
  std::vector<Blocked> blocked_;
};

}  // namespace zt::testing
