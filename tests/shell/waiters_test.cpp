// Requests that wait for the window's thread, and the end of the window that answers them.
#include "shell/waiters.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace zt::shell {
namespace {

TEST(Waiters, TheEndAnswersWhatWaitsAndRefusesWhatComesLater) {
  Waiters waiters;
  auto answered = std::make_shared<Waiter>();
  auto waiting = std::make_shared<Waiter>();
  ASSERT_TRUE(waiters.add(answered));
  ASSERT_TRUE(waiters.add(waiting));
  answered->finish({"/chosen"});
  waiters.remove(answered);
  waiters.release();
  EXPECT_EQ(answered->wait(), std::vector<std::string>{"/chosen"});
  EXPECT_TRUE(waiting->done);
  EXPECT_TRUE(waiting->wait().empty());
  // A request that checked for the end just before it came registers only now: the end has
  // answered all it will, so the request is refused instead of waiting for ever.
  auto late = std::make_shared<Waiter>();
  EXPECT_FALSE(waiters.add(late));
  waiters.release();
  EXPECT_FALSE(late->done) << "a refused request is not answered: it never waits";
}

// Requests that register and wait, as the shell's do, while the end comes: every one returns.
TEST(WaitersConcurrent, EveryRequestMeetingTheEndReturns) {
  for (int round = 0; round < 300; ++round) {
    Waiters waiters;
    std::atomic<int> returned{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 4; ++i) {
      requests.emplace_back([&] {
        auto w = std::make_shared<Waiter>();
        if (waiters.add(w)) {
          w->wait();
          waiters.remove(w);
        }
        ++returned;
      });
    }
    waiters.release();
    for (auto& t : requests) t.join();
    ASSERT_EQ(returned.load(), 4) << "round " << round;
  }
}

}  // namespace
}  // namespace zt::shell
