// The store from many threads at once: nothing lost, readers beside the writer, the change
// callback off the recording threads and debounced. Run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "activity/fixtures.h"

using namespace std::chrono_literals;

namespace zt::activity {
namespace {

using testing::ev;
using testing::RawDb;

struct ActivityConcurrent : testing::StoreFixture {};

TEST_F(ActivityConcurrent, BurstOfTenThousandLosesNone) {
  auto s = open({20000, 30});
  constexpr int kThreads = 8, kEach = 1250;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Readers page and ask for the waiting set while the burst is written.
  std::thread reader([&] {
    while (!done) {
      auto page = s->query({.limit = 20});
      auto w = s->waiting();
      EXPECT_TRUE(page && w);
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) s->record(ev("p" + std::to_string(t), i % 3 ? "stop" : "start", std::to_string(i)));
    });
  for (auto& w : writers) w.join();
  s->flush();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM events"), "10000");
  EXPECT_EQ(raw.scalar("SELECT COUNT(DISTINCT project || '/' || message) FROM events"), "10000");
  // Each thread's events are in the order it sent them.
  for (int t = 0; t < kThreads; ++t) {
    auto m = raw.column("SELECT message FROM events WHERE project = 'p" + std::to_string(t) + "' ORDER BY id");
    ASSERT_EQ(m.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(m[i], std::to_string(i));
  }
  // Every thread's last event (index 1249, a stop) leaves its project waiting.
  EXPECT_EQ(s->waiting().value().size(), static_cast<size_t>(kThreads));
}

TEST_F(ActivityConcurrent, FullQueueWaitsInsteadOfDropping) {
  Options o;
  o.path = path;
  o.queue_events = 8;
  o.stall_limit = 30s;
  auto s = Store::open(o);
  for (int i = 0; i < 3000; ++i) s->record(ev("p", "stop", std::to_string(i)));
  s->flush();
  EXPECT_EQ(RawDb(path).scalar("SELECT COUNT(*) FROM events"), "3000");
}

TEST_F(ActivityConcurrent, ChangesAreAnnouncedOffTheCallersThreadAndDebounced) {
  Options o;
  o.path = path;
  o.debounce = 200ms;
  auto s = Store::open(o);
  std::atomic<int> calls{0};
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  s->set_on_change([&] {
    if (std::this_thread::get_id() == caller) on_caller = true;
    ++calls;
  });
  // About a second of steady events: at most one announcement per 200 ms, and at least one.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    s->record(ev("p", "stop"));
    std::this_thread::sleep_for(2ms);
  }
  s->flush();
  std::this_thread::sleep_for(400ms);  // the trailing announcement
  int n = calls.load();
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 7);
  EXPECT_FALSE(on_caller.load());

  // Seen, all seen and clear announce too; a seen that changes nothing does not.
  std::this_thread::sleep_for(300ms);
  int before = calls.load();
  ASSERT_TRUE(s->mark_seen("nobody"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before);
  ASSERT_TRUE(s->mark_seen("p"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before + 1);
  ASSERT_TRUE(s->clear());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before + 2);
}

TEST_F(ActivityConcurrent, CloseWhileRecordingCommitsWhatWasQueued) {
  auto s = open({100000, 30});
  std::atomic<int> sent{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        s->record(ev("p", "stop"));
        ++sent;
      }
    });
  // Close once some events are in (not after a fixed time: on a loaded machine the writers may not
  // have started by then).
  while (sent.load() < 100) std::this_thread::yield();
  int accepted = sent.load();  // each returned from record() before the close began
  s->close();
  for (auto& w : writers) w.join();
  // Whatever was accepted before the close is in the file; nothing after it.
  int64_t stored = std::stoll(RawDb(path).scalar("SELECT COUNT(*) FROM events"));
  EXPECT_GE(stored, accepted);
  EXPECT_LE(stored, sent.load());
  EXPECT_EQ(RawDb(path).scalar("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace zt::activity
