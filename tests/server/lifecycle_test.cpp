// Start, Stop, Restart and the time limits, against a real listener.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// A store and router without a running server, for tests that drive the lifecycle themselves.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig c = config::default_config();
    c.soundsEnabled = c.notificationsEnabled = false;
    ASSERT_TRUE(config::write_config_file(dir_.file("config.json"), c));
    store_ = std::move(*config::ConfigManager::new_config_manager(dir_.file("config.json")));
    router_ = std::make_unique<server::Router>(*store_, nullptr, nullptr);
  }
  bool health(uint16_t port, const std::string& host = "127.0.0.1") {
    auto r = http_request(port, make_request("GET", "/health"), host);
    return r && r->status == 200;
  }

  TempDir dir_;
  std::unique_ptr<config::ConfigManager> store_;
  std::unique_ptr<server::Router> router_;
};

TEST_F(Lifecycle, StopWithoutStartAndTwice) {
  server::Server s(*store_, *router_);
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(s.is_running());
  EXPECT_EQ(s.address(), "");
  uint16_t port = free_port();
  store_->set_port_override(port);
  ASSERT_TRUE(s.start());
  EXPECT_TRUE(s.is_running());
  EXPECT_EQ(s.address(), fmt::format("0.0.0.0:{}", port));
  EXPECT_TRUE(health(port));
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(s.is_running());
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(health(port));
  EXPECT_EQ(s.address(), fmt::format("0.0.0.0:{}", port));
}

TEST_F(Lifecycle, PortInUseFailsWithTheListenError) {
  BusyPort busy;
  ASSERT_TRUE(busy.ok());
  uint16_t port = busy.port();
  store_->set_port_override(port);
  server::Server s(*store_, *router_);
  auto st = s.start();
  busy.release();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("listen on 0.0.0.0:{}: bind: address already in use", port));
  EXPECT_FALSE(s.is_running());
  EXPECT_EQ(s.address(), fmt::format("0.0.0.0:{}", port));
  EXPECT_TRUE(s.stop());
  // The failed attempt leaves nothing behind: the next Start works.
  EXPECT_TRUE(s.start());
  EXPECT_TRUE(health(port));
}

TEST_F(Lifecycle, PortZeroLetsTheSystemChoose) {
  ASSERT_TRUE(store_->UpdateConfig([](config::AppConfig& c) { c.port = 0; }));
  server::Server s(*store_, *router_);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.address(), "0.0.0.0:0");
  EXPECT_NE(s.bound_port(), 0);
  EXPECT_TRUE(health(s.bound_port()));
}

TEST_F(Lifecycle, LocalhostOnlyAndPortTakeARestart) {
  uint16_t port = free_port();
  store_->set_port_override(port);
  server::Server s(*store_, *router_);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(store_->UpdateConfig([](config::AppConfig& c) { c.localhostOnly = true; }));
  EXPECT_TRUE(health(port, "::1"));  // not yet
  ASSERT_TRUE(s.restart());
  EXPECT_EQ(s.address(), fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(health(port));
  Conn v6("::1", port);
  EXPECT_FALSE(v6.connected());
  EXPECT_EQ(v6.error(), ECONNREFUSED);

  uint16_t other = free_port();
  store_->set_port_override(other);
  EXPECT_TRUE(health(port));
  ASSERT_TRUE(s.restart());
  EXPECT_TRUE(health(other));
  EXPECT_FALSE(health(port));
}

TEST_F(Lifecycle, AProcessStartedMeanwhileDoesNotKeepThePort) {
  // The web view's helpers and deployments start processes while the server runs. One that
  // inherited the listener would keep the port bound, and a restart on it would fail.
  uint16_t port = free_port();
  store_->set_port_override(port);
  ASSERT_TRUE(store_->UpdateConfig([](config::AppConfig& c) { c.localhostOnly = true; }));
  server::Server s(*store_, *router_);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(health(port));  // an accepted connection existed too
  // posix_spawn, not fork: the server's threads may hold locks that a forked child would need.
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  auto comm = [&] {
    std::ifstream f(fmt::format("/proc/{}/comm", child));
    std::string name;
    std::getline(f, name);
    return name;
  };
  for (int i = 0; i < 200 && comm() != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(comm(), "sleep");
  auto restarted = s.restart();
  bool served = restarted && health(port);
  // Moving to every address needs the loopback-only port free as well.
  ASSERT_TRUE(store_->UpdateConfig([](config::AppConfig& c) { c.localhostOnly = false; }));
  auto moved = s.restart();
  bool v6 = moved && health(port, "::1");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(served);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(v6);
}

class Shutdown : public ServerFixture {};

TEST_F(Shutdown, ClosesIdleConnectionsAndFinishesRequestsInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Held until the idle connection has closed: the idle one must not wait for the busy one, nor
  // for the stop limit. (The future by value: the callback may outlive a failed test.)
  during_notify = [&entered, released](const server::NotifyPayload& p) {
    if (p.event_name == "question") {
      entered.set_value();
      released.wait_for(10s);
    }
  };
  Conn idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.send(make_request("GET", "/health")));
  ASSERT_TRUE(idle.read_reply());

  Conn busy("127.0.0.1", port_);
  ASSERT_TRUE(busy.send(make_request("POST", "/notify", "", R"({"event_name":"question"})")));
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return server_->stop(); });
  EXPECT_TRUE(idle.closed_within(limits_.stop_limit + 5s));
  release.set_value();
  auto r = busy.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(server_->is_running());
  EXPECT_FALSE(Conn("127.0.0.1", port_).connected());
}

TEST_F(Shutdown, GivesUpOnARequestAtTheStopLimit) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The future by value: the callback may still be leaving its wait when the test ends.
  during_notify = [&entered, released](const server::NotifyPayload&) {
    entered.set_value();
    released.wait();
  };
  Conn busy("127.0.0.1", port_);
  ASSERT_TRUE(busy.send(make_request("POST", "/notify", "", R"({"event_name":"stop"})")));
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto st = server_->stop();
  auto waited = std::chrono::steady_clock::now() - t0;
  release.set_value();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
  EXPECT_EQ(st.error().message(), "shutting down: requests still running after 2s");
  EXPECT_GE(waited, limits_.stop_limit - 100ms);
  EXPECT_FALSE(server_->is_running());
  EXPECT_TRUE(busy.closed_within(2s));
  // The server can start again afterwards.
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(http_request(server_->bound_port(), make_request("GET", "/health"))->status, 200);
}

// Sends a request line, then one header line every `every` until the server closes; how long
// that took from the first line, or nullopt when it never closed within `limit`.
std::optional<std::chrono::steady_clock::duration> trickle_until_closed(Conn& c, std::chrono::milliseconds every,
                                                                        std::chrono::milliseconds limit) {
  if (!c.send("GET /health HTTP/1.1\r\n")) return std::nullopt;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    if (c.closed_within(every)) return std::chrono::steady_clock::now() - t0;
    c.send("X-Slow: a\r\n");
  }
  return std::nullopt;
}

// The idle limit far from the read limit: a connection held to the wrong one closes seconds away
// from where the right one ends it, so the checks draw their line halfway between the two rather
// than a narrow margin past the right one, which a loaded machine under the sanitizers overruns.
class TimeLimits : public ServerFixture {
  server::Server::Options Limits() override {
    auto o = test_limits();
    o.idle_limit = 6s;
    return o;
  }
};

TEST_F(TimeLimits, TrickledHeadersAreCutOffAtTheReadLimit) {
  Conn c("127.0.0.1", port_);
  auto took = trickle_until_closed(c, 100ms, limits_.read_limit + 5s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, limits_.read_limit - 200ms);
  // Nearer the read limit than the idle limit.
  EXPECT_LT(*took, (limits_.read_limit + limits_.idle_limit) / 2) << "held to a longer limit than the read limit";
}

TEST_F(TimeLimits, AKeptAliveConnectionGetsTheReadLimitPerRequestNotTheIdleLimit) {
  // Between requests the connection may idle; once a request begins it has the read limit,
  // counted from its first byte.
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(make_request("GET", "/health")));
  ASSERT_TRUE(c.read_reply());
  auto served = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.closed_within(1s));
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_within(limits_.idle_limit + 5s));
  auto closed = std::chrono::steady_clock::now();
  EXPECT_GE(closed - t0, limits_.read_limit - 200ms) << "the read limit counted from before the request";
  // Nearer the read deadline (3 s after the answer) than the idle one (6 s).
  EXPECT_LT(closed - served, (1s + limits_.read_limit + limits_.idle_limit) / 2)
      << "held to the idle limit while a request was under way";
}

TEST_F(TimeLimits, IdleKeptAliveConnectionsCloseAtTheIdleLimit) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(make_request("GET", "/health")));
  ASSERT_TRUE(c.read_reply());
  // Idle past the read limit: still open.
  EXPECT_FALSE(c.closed_within(limits_.read_limit + 500ms));
  ASSERT_TRUE(c.send(make_request("GET", "/health")));
  ASSERT_TRUE(c.read_reply());
  auto t0 = std::chrono::steady_clock::now();
  // A second connection falls idle shortly before the first one's limit: each one's limit counts
  // from its own last answer, so the first closes while the second is still open.
  EXPECT_FALSE(c.closed_within(limits_.idle_limit - 1s));
  Conn later("127.0.0.1", port_);
  ASSERT_TRUE(later.send(make_request("GET", "/health")));
  ASSERT_TRUE(later.read_reply());
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_within(limits_.idle_limit + 5s));
  auto idle = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(idle, limits_.idle_limit - 100ms);
  EXPECT_LT(idle, limits_.idle_limit * 3 / 2) << "held to a longer limit than the idle limit";
  EXPECT_FALSE(later.closed_within(10ms)) << "closed with the first, before its own idle limit";
  EXPECT_TRUE(later.closed_within(limits_.idle_limit + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, limits_.idle_limit - 100ms);
}

// A network thread stops looking at deadlines while it has no connection; the next connection
// must bring the limits back, on each thread.
TEST_F(TimeLimits, ConnectionsAfterAQuietSpellStillHaveTheirLimits) {
  ASSERT_EQ(http_request(port_, make_request("GET", "/health"))->status, 200);
  ASSERT_EQ(http_request(port_, make_request("GET", "/health"))->status, 200);
  std::this_thread::sleep_for(limits_.linger_limit + 10 * limits_.sweep_every);
  Conn a("127.0.0.1", port_), b("127.0.0.1", port_);  // one per network thread
  ASSERT_TRUE(a.send("GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(b.send("GET /health HTTP/1.1\r\n"));
  // Unswept, a thread's connection would stay open for good.
  EXPECT_TRUE(a.closed_within(limits_.idle_limit));
  EXPECT_TRUE(b.closed_within(limits_.idle_limit));
}

// The limits the program runs with, once: a request that trickles in is cut at 10 s, while a
// kept-alive connection that idles as long stays open (its limit is 60 s).
class TimeLimitsAsShipped : public ServerFixture {
  server::Server::Options Limits() override { return {}; }
};

TEST_F(TimeLimitsAsShipped, TenSecondsForARequestAndMoreForAnIdleConnection) {
  const server::Server::Options shipped;
  EXPECT_EQ(shipped.read_limit, 10s);
  EXPECT_EQ(shipped.idle_limit, 60s);
  Conn idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.send(make_request("GET", "/health")));
  ASSERT_TRUE(idle.read_reply());
  Conn slow("127.0.0.1", port_);
  // Cut at the read limit; the trickle itself gives up at 16 s.
  auto took = trickle_until_closed(slow, 1s, 16s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 9s);
  // The idle one, served before the slow one began, outlasts it.
  EXPECT_FALSE(idle.closed_within(100ms));
  ASSERT_TRUE(idle.send(make_request("GET", "/health")));
  auto r = idle.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace zt::testing
