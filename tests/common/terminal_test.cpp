// The "terminal" object of a hook's payload: every value is checked on its own, and a bad one is
// dropped with its reason while the good ones stay.
#include <gtest/gtest.h>

#include "common/terminal.h"

namespace zt {
namespace {

struct TerminalCase {
  const char* name;
  const char* json;
  Terminal want;
  size_t refused;
};

TEST(TerminalTest, ReadsWhatIsValidAndDropsTheRest) {
  auto t = [](auto f) {
    Terminal x;
    f(x);
    return x;
  };
  const TerminalCase cases[] = {
      {"empty object", "{}", {}, 0},
      {"tmux", R"({"tmux":"/tmp/tmux-0/default,4242,0","tmuxPane":"%3"})",
       t([](Terminal& x) { x.tmux_socket = "/tmp/tmux-0/default"; x.tmux_pane = "%3"; }), 0},
      {"a tmux socket path with a comma", R"({"tmux":"/tmp/a,b/sock,1,2"})",
       t([](Terminal& x) { x.tmux_socket = "/tmp/a,b/sock"; }), 0},
      {"a relative tmux socket", R"({"tmux":"sock,1,2"})", {}, 1},
      {"a tmux socket through ..", R"({"tmux":"/tmp/../etc/x,1,2"})", {}, 1},
      {"tmux without its numbers", R"({"tmux":"/tmp/sock"})", {}, 1},
      {"tmux pid that is not a number", R"({"tmux":"/tmp/sock,x,0"})", {}, 1},
      {"a pane that is not %N", R"({"tmuxPane":"3"})", {}, 1},
      {"a pane with an option in it", R"({"tmuxPane":"%3 -t x"})", {}, 1},
      {"window ids as digits or numbers", R"({"windowId":"4194317","kittyWindowId":2,"weztermPane":"0"})",
       t([](Terminal& x) { x.window_id = 4194317; x.kitty_window_id = 2; x.wezterm_pane = 0; }), 0},
      {"a window id past 32 bits", R"({"windowId":"4294967296"})", {}, 1},
      {"a negative window id", R"({"windowId":-1})", {}, 1},
      {"a window id in hex", R"({"windowId":"0x400001"})", {}, 1},
      {"a window id with a sign", R"({"windowId":"+12"})", {}, 1},
      {"a window id as a fraction", R"({"windowId":1.5})", {}, 1},
      {"kitty's socket", R"({"kittyListenOn":"unix:/tmp/kitty-7"})", t([](Terminal& x) { x.kitty_listen_on = "unix:/tmp/kitty-7"; }), 0},
      {"kitty over tcp is not for us", R"({"kittyListenOn":"tcp:localhost:5000"})", {}, 1},
      {"kitty's relative socket", R"({"kittyListenOn":"unix:kitty"})", {}, 1},
      {"a control character in a path", R"({"kittyListenOn":"unix:/tmp/a\nb"})", {}, 1},
      {"a program name", R"({"termProgram":"WezTerm"})", t([](Terminal& x) { x.term_program = "WezTerm"; }), 0},
      {"a program name with a shell in it", R"({"termProgram":"x;rm -rf /"})", {}, 1},
      {"a host", R"({"host":"box-1.lan"})", t([](Terminal& x) { x.host = "box-1.lan"; }), 0},
      {"a host with a slash", R"({"host":"a/b"})", {}, 1},
      {"unknown keys are ignored", R"({"shell":"zsh","windowId":5})", t([](Terminal& x) { x.window_id = 5; }), 0},
      {"null values are absent", R"({"windowId":null,"tmux":null})", {}, 0},
      {"wrong JSON kinds", R"({"tmux":5,"windowId":true,"host":[]})", {}, 3},
      {"one bad value leaves the others", R"({"tmuxPane":"%1","windowId":"x"})", t([](Terminal& x) { x.tmux_pane = "%1"; }), 1},
      {"keys in another case", R"({"WINDOWID":7})", t([](Terminal& x) { x.window_id = 7; }), 0},
      {"not an object", R"("tmux")", {}, 1},
      {"null", "null", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> refused;
    Terminal got = read_terminal(json::Value::parse(c.json), refused);
    EXPECT_EQ(got.tmux_socket, c.want.tmux_socket) << c.name;
    EXPECT_EQ(got.tmux_pane, c.want.tmux_pane) << c.name;
    EXPECT_EQ(got.window_id, c.want.window_id) << c.name;
    EXPECT_EQ(got.kitty_window_id, c.want.kitty_window_id) << c.name;
    EXPECT_EQ(got.kitty_listen_on, c.want.kitty_listen_on) << c.name;
    EXPECT_EQ(got.wezterm_pane, c.want.wezterm_pane) << c.name;
    EXPECT_EQ(got.term_program, c.want.term_program) << c.name;
    EXPECT_EQ(got.host, c.want.host) << c.name;
    EXPECT_EQ(refused.size(), c.refused) << c.name;
  }
}

TEST(TerminalTest, ARefusalNamesTheKeyAndShortensTheValue) {
  std::vector<std::string> refused;
  (void)read_terminal(json::Value::parse(R"({"windowId":")" + std::string(500, '9') + R"("})"), refused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("terminal.windowId: \"999")) << refused[0];
  EXPECT_LT(refused[0].size(), 140u) << refused[0];
}

}  // namespace
}  // namespace zt
