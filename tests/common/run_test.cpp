#include "common/run.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zt {

TEST(RunCmd, Outcomes) {
  struct Case {
    Command cmd;
    bool ok;
    std::string text;  // output on success, error text otherwise
  };
  std::vector<Case> cases = {
      {{"sh", {"-c", "echo ' hi '; echo err >&2"}}, true, "hi \nerr"},
      {{"sh", {"-c", "echo oops; exit 3"}}, false, "exit status 3: oops"},
      {{"sh", {"-c", "exit 4"}}, false, "exit status 4"},
      {{"sh", {"-c", "cat"}, {}, "fed in"}, true, "fed in"},
      {{"sh", {"-c", "cat"}}, true, ""},  // stdin is the null device
      {{"sh", {"-c", "echo \"$ZT_A $ZT_B\""}, {"ZT_A=1", "ZT_B=two words"}}, true, "1 two words"},
      {{"zentrill-no-such-program", {}}, false, "exec: \"zentrill-no-such-program\": executable file not found in $PATH"},
      {{"sh", {"-c", "kill -9 $$"}}, false, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = run_cmd(c.cmd);
    ASSERT_EQ(r.has_value(), c.ok) << (c.cmd.args.empty() ? c.cmd.program : c.cmd.args.back());
    if (c.ok) EXPECT_EQ(*r, c.text);
    else {
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_TRUE(r.error().is(ErrorKind::Process));
    }
  }
}

TEST(RunCmd, ExtraEnvironmentEntryReplacesTheInheritedOne) {
  ::setenv("ZT_RUN_DUP", "inherited", 1);
  auto r = run_cmd({"sh", {"-c", "env | grep '^ZT_RUN_DUP='"}, {"ZT_RUN_DUP=extra"}});
  ::unsetenv("ZT_RUN_DUP");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ZT_RUN_DUP=extra");
}

TEST(RunCmd, TimeLimitKillsTheProcessAndWhatItStarted) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_raw({"sh", {"-c", "sleep 30 & sleep 30"}, {}, std::nullopt, 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(RunCmd, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = run_cmd({"cat", {}, {}, big});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), big.size());
}

TEST(RunCmd, BackgroundChildKeepingThePipeDoesNotHang) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_cmd({"sh", {"-c", "echo started; (sleep 20 &) ; exit 0"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "started");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace zt
