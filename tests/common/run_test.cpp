#include "common/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// True once `pid` has ended (gone, or a zombie its new parent has not reaped yet) within `limit`.
bool ended_within(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string state;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buf[512] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      std::string_view stat(buf, n);
      // The state follows the command name, which is in parentheses and may hold anything.
      if (auto close = stat.rfind(')'); close != std::string_view::npos && close + 2 < stat.size())
        state = stat.substr(close + 2, 1);
    }
    if (state.empty() || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(RunCmd, TimeLimitKillsTheProcessAndWhatItStarted) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell names the background sleep it started before it waits in the second one.
  auto r = run_raw({"sh", {"-c", "sleep 30 & echo $!; sleep 30"}, {}, std::nullopt, 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  int grandchild = std::atoi(r->output.c_str());
  ASSERT_GT(grandchild, 0) << r->output;
  EXPECT_TRUE(ended_within(grandchild, 5s)) << "the background sleep " << grandchild << " outlived the time limit";
  if (!ended_within(grandchild, 0ms)) ::kill(grandchild, SIGKILL);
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

TEST(RunCmd, ProcessLeftRunningIsDrainedAndReapedInTheBackground) {
  // An early failure is still a failure.
  Command fails{"sh", {"-c", "echo no display; exit 4"}};
  fails.leave_running_after = 5s;
  auto r = run_cmd(fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 4: no display");

  // Still running when the wait ends: a success; it then writes more than a pipe holds, which
  // must not block it, and is reaped (its /proc entry stays while it is a zombie).
  char dir[] = "/tmp/zentrill-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pid_file = std::string(dir) + "/pid", done = std::string(dir) + "/done";
  Command runs{"sh", {"-c", "echo $$ > \"$0\"; echo up; sleep 0.3; head -c 1000000 /dev/zero; echo > \"$1\"", pid_file, done}};
  runs.leave_running_after = 100ms;
  auto raw = run_raw(runs);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->left_running);
  EXPECT_EQ(::access(done.c_str(), F_OK), -1);
  std::string proc;
  for (int i = 0; i < 1000; ++i) {
    if (proc.empty()) {
      if (FILE* f = std::fopen(pid_file.c_str(), "r")) {
        int pid = 0;
        if (std::fscanf(f, "%d", &pid) == 1) proc = "/proc/" + std::to_string(pid);
        std::fclose(f);
      }
    }
    if (!proc.empty() && ::access(done.c_str(), F_OK) == 0 && ::access(proc.c_str(), F_OK) != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(::access(done.c_str(), F_OK), 0) << "blocked on its output";
  ASSERT_FALSE(proc.empty());
  EXPECT_NE(::access(proc.c_str(), F_OK), 0) << "never reaped";
  ::unlink(pid_file.c_str());
  ::unlink(done.c_str());
  ::rmdir(dir);
}

}  // namespace zt
