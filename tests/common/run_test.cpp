#include "common/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

namespace {

// A process that has not ended (a zombie has).
bool running(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The checks of the test below, in the child process; the problems found, one a line.
std::string cancelling_problems() {
  std::string problems;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  char dir[] = "/tmp/zentrill-test-XXXXXX";
  if (!::mkdtemp(dir)) return "mkdtemp";
  const std::string pids = std::string(dir) + "/pids";
  // A command waiting as at a password prompt, with a process of its own beside it.
  Result<std::string> held = std::string();
  std::thread runner([&] { held = run_cmd({"sh", {"-c", "echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; wait", pids}}); });
  std::vector<int> started;
  for (int i = 0; i < 500 && started.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream f(pids);
    started.clear();
    for (int pid; f >> pid;) started.push_back(pid);
  }
  expect(started.size() == 2, "the held command did not start");
  expect(!external_work_cancelled(), "cancelled before cancel_external_work");

  auto t0 = std::chrono::steady_clock::now();
  cancel_external_work();
  runner.join();
  expect(std::chrono::steady_clock::now() - t0 < 5s, "the held command outlived the cancel");
  expect(!held && held.error().is(ErrorKind::Cancelled) && held.error().message() == "the program is ending",
         "held: " + (held ? "succeeded" : held.error().message()));
  for (int pid : started) {
    for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    expect(!running(pid), "process " + std::to_string(pid) + " left running");
  }
  expect(external_work_cancelled(), "not cancelled");
  cancel_external_work();  // a second time changes nothing

  // Later commands do not start at all; a clean-up still runs, within its own short limit.
  const std::string marker = std::string(dir) + "/ran";
  auto refused = run_raw({"sh", {"-c", "touch \"$0\"", marker}});
  expect(!refused && refused.error().is(ErrorKind::Cancelled), "a new command was not refused");
  expect(::access(marker.c_str(), F_OK) != 0, "a refused command ran");
  Command cleanup{"sh", {"-c", "echo closed"}};
  cleanup.cleanup = true;
  auto closed = run_cmd(cleanup);
  expect(closed && *closed == "closed", "clean-up: " + (closed ? *closed : closed.error().message()));
  Command stuck{"sleep", {"30"}};
  stuck.cleanup = true;
  t0 = std::chrono::steady_clock::now();
  auto cut = run_raw(stuck);
  expect(cut && cut->timed_out, "a stuck clean-up was not cut at its limit");
  expect(std::chrono::steady_clock::now() - t0 < 10s, "a stuck clean-up took too long");
  ::unlink(pids.c_str());
  ::rmdir(dir);
  return problems;
}

}  // namespace

// Quitting ends running commands with what they started, refuses new ones and still lets a
// clean-up run. Cancelling holds for the whole process and is never undone: in a child process.
TEST(RunCmdDeathTest, CancellingEndsRunningCommandsAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems = cancelling_problems();
        std::fprintf(stderr, "%s", problems.empty() ? "all as expected\n" : problems.c_str());
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all as expected");
}

}  // namespace zt
