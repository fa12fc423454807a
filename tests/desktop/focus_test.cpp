// Bringing a terminal to the front, against stand-in kitty, wezterm and xdotool commands on PATH
// that record their arguments, and process files laid out in a scratch folder. (tmux and the real
// window manager are tested end to end in tests/alerts/actions_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <optional>

#include "common/fs.h"
#include "desktop/focus.h"
#include "support/temp_dir.h"

namespace zt::desktop {
namespace {

using zt::testing::ScopedEnv;
using zt::testing::TempDir;

class FocusTest : public ::testing::Test {
 protected:
  // A stand-in that records "name args" and ends with `status`.
  void install(const std::string& name, int status) {
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\nexit " + std::to_string(status) + "\n";
    ASSERT_TRUE(fs::write_file(bin_.file(name), script, 0755));
  }
  std::string runs() const { return fs::read_file(log_).value_or(""); }

  TempDir bin_;
  std::string log_ = bin_.file("runs.log");
  // Only the stand-ins are found.
  ScopedEnv path_{"PATH", bin_.path().c_str()};
};

TEST_F(FocusTest, EachWayInItsOrderWithItsArguments) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> installed;  // stand-in and its exit status
    Terminal terminal;
    std::string runs;
    std::optional<std::string> error;  // nothing: focused
  };
  Terminal kitty{.kitty_window_id = 2, .kitty_listen_on = "unix:/run/user/1/kitty-9"};
  Terminal kitty_and_window = kitty;
  kitty_and_window.window_id = 4194317;
  const Case cases[] = {
      {"kitty", {{"kitty", 0}}, kitty, "kitty @ --to unix:/run/user/1/kitty-9 focus-window --match id:2\n", std::nullopt},
      {"WezTerm", {{"wezterm", 0}}, Terminal{.wezterm_pane = 7}, "wezterm cli activate-pane --pane-id 7\n", std::nullopt},
      {"an X11 window", {{"xdotool", 0}}, Terminal{.window_id = 4194317}, "xdotool windowactivate 4194317\n", std::nullopt},
      {"kitty fails, then the window", {{"kitty", 1}, {"xdotool", 0}}, kitty_and_window,
       "kitty @ --to unix:/run/user/1/kitty-9 focus-window --match id:2\nxdotool windowactivate 4194317\n", std::nullopt},
      {"kitty works: the window is not needed", {{"kitty", 0}, {"xdotool", 0}}, kitty_and_window,
       "kitty @ --to unix:/run/user/1/kitty-9 focus-window --match id:2\n", std::nullopt},
      {"nothing installed", {}, kitty_and_window, "", std::string("kitty is not installed; xdotool is not installed")},
      {"a kitty id without its socket", {{"kitty", 0}}, Terminal{.kitty_window_id = 2}, "",
       std::string("the hook told nothing of its terminal that can be focused")},
      {"a program name alone", {{"xdotool", 0}}, Terminal{.term_program = "xterm"}, "",
       std::string("the hook told nothing of its terminal that can be focused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"kitty", "wezterm", "xdotool", "tmux", "runs.log"}) (void)fs::remove_all(bin_.file(n));
    for (const auto& [name, status] : c.installed) install(name, status);
    auto st = focus_terminal(c.terminal);
    EXPECT_EQ(runs(), c.runs);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), *c.error);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

TEST_F(FocusTest, TheWindowOfAProcessFromItsOwnOrAnAncestorsEnvironment) {
  TempDir proc;
  // pid -> (stat line, environment)
  auto lay = [&](long pid, const std::string& stat, const std::string& environ) {
    std::string dir = proc.file(std::to_string(pid));
    ASSERT_TRUE(fs::make_dirs(dir, 0755));
    ASSERT_TRUE(fs::write_file(dir + "/stat", stat, 0644));
    ASSERT_TRUE(fs::write_file(dir + "/environ", environ, 0644));
  };
  using namespace std::string_literals;
  lay(100, "100 (xterm) S 1 100", "HOME=/root\0WINDOWID=4194317\0"s);
  lay(200, "200 (bash) S 100 200", "HOME=/root\0"s);
  lay(300, "300 (tmux: client) S 200 300", "TERM=screen\0"s);
  lay(400, "400 (odd) S 1 name) S 300 400", "HOME=/\0"s);
  lay(500, "500 (bash) S 1 500", "WINDOWID=0x400\0"s);
  lay(600, "600 (x) S 1 600", "WINDOWID=99999999999\0"s);
  const std::pair<long, uint32_t> cases[] = {
      {100, 4194317},  // its own
      {300, 4194317},  // two ancestors up
      {400, 4194317},  // a name with ") S 1 " in it: its parent is 300
      {500, 0},        // not decimal
      {600, 0},        // past 32 bits
      {700, 0},        // no such process
  };
  FocusOptions o;
  o.proc_root = proc.path();
  for (const auto& [pid, want] : cases) EXPECT_EQ(window_of_process(pid, o), want) << pid;
}

}  // namespace
}  // namespace zt::desktop
