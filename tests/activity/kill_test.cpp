// A process killed in the middle of a burst loses only what it had not committed: the file stays
// whole, and the events in it are the first ones sent, in order, without a gap.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "activity/fixtures.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace zt::activity {
namespace {

using testing::RawDb;

TEST(ActivityKill, KilledDuringABurstKeepsAWholePrefix) {
  zt::testing::TempDir dir;
  std::string path = dir.file("activity.db");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    (void)fs::remove_all(path);
    (void)fs::remove_all(path + "-wal");
    (void)fs::remove_all(path + "-shm");
    zt::testing::Child child(ZT_ACTIVITY_BURST, {path}, {}, dir.file("out.txt"));
    // Killed once some batches are in, at a different moment each round.
    auto end = std::chrono::steady_clock::now() + 20s;
    int64_t committed = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(path)) {
        RawDb raw(path);
        std::string n = raw.scalar("SELECT COUNT(*) FROM events");
        if (!n.empty() && !n.starts_with("error")) committed = std::stoll(n);
      }
      if (committed >= 2000 * (round + 1)) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(committed, 2000) << child.output();
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait_for(5s), -2 - SIGKILL);

    RawDb raw(path);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
    auto messages = raw.column("SELECT message FROM events ORDER BY id");
    ASSERT_GE(static_cast<int64_t>(messages.size()), committed);
    for (size_t i = 0; i < messages.size(); ++i)
      ASSERT_EQ(messages[i], std::to_string(i)) << "event " << i << " of " << messages.size();
    // And the program takes it up again where it stopped.
    Options o;
    o.path = path;
    auto store = Store::open(o);
    ASSERT_TRUE(store->enabled()) << store->off_reason();
    EXPECT_EQ(store->query({}).value().events[0].message, std::to_string(messages.size() - 1));
  }
}

}  // namespace
}  // namespace zt::activity
