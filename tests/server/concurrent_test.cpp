// Concurrency: slow callbacks against other connections, lifecycle calls from several threads,
// and the worker pool. Suites named *Concurrent run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http_client.h"
#include "server/workers.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// An empty subclass that gives these fixture tests a suite name ending in Concurrent.
class ServerConcurrent : public ServerFixture {};

// Three notify callbacks block on a shared future. Twenty other requests must each be answered
// within 5 s, the three must still be pending, and after the release each gets its normal answer.
TEST_F(ServerConcurrent, SlowCallbacksHoldOnlyTheirOwnConnections) {
  constexpr int kSlow = 3;
  std::atomic<int> entered{0};
  std::promise<void> release;
  // Shared so that all three callbacks can wait on the same release.
  auto released = release.get_future().share();
  during_notify = [&](const server::NotifyPayload& p) {
    // Only "question" blocks, so the "stop" notifies in the loop below pass through.
    if (p.event_name != "question") return;
    ++entered;
    released.wait();
  };
  std::vector<std::future<std::optional<Reply>>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return http_request(port_, make_request("POST", "/notify", "", R"({"event_name":"question"})"));
    }));
  while (entered < kSlow) std::this_thread::sleep_for(5ms);

  // Every other connection is answered while the slow ones wait.
  for (int i = 0; i < 20; ++i) {
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.send(i % 2 ? make_request("GET", "/health")
                             : make_request("POST", "/notify", "", R"({"event_name":"stop"})")));
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << "request " << i << " was held up";
    EXPECT_EQ(r->status, 200);
  }
  // A zero wait that times out proves the request is still blocked.
  for (auto& f : slow) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  release.set_value();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"event_name\":\"question\",\"status\":\"ok\"}\n");
  }
}

// 16 clients alternate between the IPv4 and IPv6 loopback, each sending 25 requests on one
// kept-alive connection. Both counts must be 400. A failed send ends that client early, so the
// totals would fall short.
TEST_F(ServerConcurrent, ManyClientsAtOnce) {
  constexpr int kClients = 16, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      Conn c(t % 2 ? "::1" : "127.0.0.1", port_);
      for (int i = 0; i < kEach; ++i) {
        // The doubled braces are literal braces in fmt. The project name cycles through p0 to p3.
        std::string body = fmt::format(R"({{"event_name":"stop","project":"p{}"}})", t % 4);
        if (!c.send(make_request("POST", "/notify", "", body))) return;
        auto r = c.read_reply(10s);
        if (r && r->status == 200) ++ok;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients * kEach);
  EXPECT_EQ(Notified().size(), static_cast<size_t>(kClients * kEach));
}

// Restart, stop and start race with each other and with a steady client, and their results are
// ignored. Afterwards one stop and one start must still give a working server.
TEST_F(ServerConcurrent, LifecycleCallsFromSeveralThreads) {
  std::atomic<bool> done{false};
  std::thread client([&] {
    while (!done) (void)http_request(port_, make_request("GET", "/health"));
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t == 0) (void)server_->restart();
        if (t == 1) (void)server_->stop();
        if (t == 2) {
          (void)server_->is_running();
          (void)server_->address();
          (void)server_->start();
        }
      }
    });
  for (auto& t : callers) t.join();
  done = true;
  client.join();
  (void)server_->stop();
  EXPECT_FALSE(server_->is_running());
  ASSERT_TRUE(server_->start());
  EXPECT_TRUE(server_->is_running());
  // Asks the server for its own port rather than assuming port_ after all the restarts.
  EXPECT_EQ(http_request(server_->bound_port(), make_request("GET", "/health"))->status, 200);
}

// 4 submitters × 500 tasks = 2000. The pool's scope closes before the check, so per the destructor
// comment every queued task has run.
TEST(WorkerPoolConcurrent, RunsEveryTaskFromSeveralThreads) {
  std::atomic<int> ran{0};
  {
    server::WorkerPool pool;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
      submitters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.submit([&] { ++ran; });
      });
    for (auto& t : submitters) t.join();
  }  // the destructor runs what is queued
  EXPECT_EQ(ran, 2000);
}

TEST(WorkerPoolConcurrent, GrowsWhileTasksBlockAndShrinksWhenIdle) {
  // Expected: while ten tasks block, the pool grows to exactly ten threads. After release, the
  // extra threads leave once idle_exit has passed, and the one core thread still takes new work.
  server::WorkerPool pool({.core = 1, .max = 64, .grow_after = 2ms, .idle_exit = 100ms});
  constexpr int kBlocked = 10;
  std::atomic<int> waiting{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < kBlocked; ++i)
    pool.submit([&] {
      ++waiting;
      released.wait();
    });
  // All of them run at once: none waits behind another.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting < kBlocked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting, kBlocked);
  // Exactly kBlocked: the pool added no thread beyond the blocked tasks.
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kBlocked));
  release.set_value();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.threads(), 1u);  // the core stays
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPoolConcurrent, QueuesBeyondItsLimit) {
  // max = 2 caps the threads. Six 20 ms tasks must peak at exactly two running together, with the
  // rest waiting in the queue.
  server::WorkerPool pool({.core = 1, .max = 2, .grow_after = 2ms});
  std::atomic<int> running{0}, peak{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i)
    pool.submit([&] {
      int now = ++running;
      int p = peak;
      // Raises peak to `now` only if it is larger. A failed exchange reloads p with the current
      // peak and retries.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++finished;
    });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(peak, 2);
}

TEST(WorkerPoolConcurrent, FastTasksStayOnTheCoreThreads) {
  // grow_after of 200 ms is far longer than 2000 trivial increments take, so the pool should never
  // grow past its two core threads.
  server::WorkerPool pool({.core = 2, .max = 64, .grow_after = 200ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i) pool.submit([&] { ++ran; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 2000);
  EXPECT_LE(pool.threads(), 2u);
}

}  // namespace
}  // namespace zt::testing
