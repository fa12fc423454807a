// A notification's actions as dunst invokes them: "Mute Project for 1 Hour" from its context menu,
// and a click (the default action) that brings the hook's terminal to the front: a real tmux
// server whose client runs in an xterm, and plain X11 windows, under openbox on Xvfb; the window
// manager's active window read back with xdotool.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <glib.h>

#include <thread>

#include "harness.h"
#include "program.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

using zt::testing::Child;
using zt::testing::Program;

std::string must(const Result<std::string>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// Polls `fn` until it answers `want` or two seconds pass; answers the last value.
template <class F>
auto settle(F fn, const decltype(fn())& want) {
  auto v = fn();
  for (int i = 0; i < 200 && v != want; ++i) {
    std::this_thread::sleep_for(10ms);
    v = fn();
  }
  return v;
}

// openbox on the test's display, and windows to move between.
class Screen {
 public:
  explicit Screen(const zt::testing::Desktop& d) : dir_(d.dir()) {
    for (const auto& e : d.env())
      if (e.starts_with("DISPLAY=")) display_ = e.substr(8);
    wm_ = std::make_unique<Child>("/usr/bin/openbox", std::vector<std::string>{}, d.env(), dir_ + "/openbox.log");
    // The window manager is up once it has set the active-window property.
    settle([&] { return xdotool({"getactivewindow"}).has_value(); }, true);
  }
  Result<std::string> xdotool(std::vector<std::string> args) const {
    Command c{"xdotool", std::move(args)};
    c.extra_env = {"DISPLAY=" + display_};
    c.timeout = 5s;
    return run_cmd(c);
  }
  // An xterm titled `title` running `command`; answers its window.
  std::string xterm(const std::string& title, std::vector<std::string> command = {}) {
    std::vector<std::string> args{"-T", title};
    if (!command.empty()) {
      args.push_back("-e");
      args.insert(args.end(), command.begin(), command.end());
    }
    terms_.push_back(std::make_unique<Child>("/usr/bin/xterm", args, std::vector<std::string>{"DISPLAY=" + display_},
                                             dir_ + "/" + title + ".log"));
    for (int i = 0; i < 500; ++i) {
      if (auto id = xdotool({"search", "--name", "^" + title + "$"}); id && !id->empty()) return id->substr(0, id->find('\n'));
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  std::string active() const { return xdotool({"getactivewindow"}).value_or(""); }
  void activate(const std::string& id) const { (void)xdotool({"windowactivate", "--sync", id}); }

 private:
  std::string dir_, display_;
  std::unique_ptr<Child> wm_;
  std::vector<std::unique_ptr<Child>> terms_;
};

class ActionsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    z_.start(desktop_.env(), [](config::AppConfig& c) {
      c.soundsEnabled = false;
      c.soundGapSeconds = 0;
    });
  }
  void TearDown() override { EXPECT_EQ(z_.stop(), 0); }
  // Posts an event and waits until dunst shows it.
  void post(const std::string& project, const std::string& terminal = "") {
    std::string body = fmt::format(R"({{"event_name":"stop","project":"{}","message":"Done"{}}})", project,
                                   terminal.empty() ? "" : ",\"terminal\":" + terminal);
    ASSERT_EQ(z_.post(body), R"({"event_name":"stop","status":"ok"})");
    ASSERT_EQ(settle([&] { return desktop_.displayed(); }, 1), 1) << z_.child->output();
  }
  // The click on the notification shown.
  void click() {
    must(run_cmd(Command{"dunstctl", {"action", "0"}}));
  }
  bool logged(const std::string& line) {
    return settle([&] { return z_.child->output().find(line) != std::string::npos; }, true);
  }
  zt::testing::Desktop desktop_;
  Program z_;
};

TEST_F(ActionsEndToEndTest, MuteProjectFromTheContextMenu) {
  post("api");
  desktop_.pick("Mute Project for 1 Hour");
  must(run_cmd(Command{"dunstctl", {"context"}}));
  ASSERT_TRUE(logged("[quiet] project \"api\" muted for an hour")) << z_.child->output();
  (void)run_cmd(Command{"dunstctl", {"close-all"}});
  ASSERT_EQ(z_.post(R"({"event_name":"stop","project":"api"})"), R"({"event_name":"stop","status":"ok"})");
  EXPECT_TRUE(logged("[quiet] event=stop project=\"api\" kept quiet: project muted")) << z_.child->output();
  // Other projects go on as before.
  post("web");
}

TEST_F(ActionsEndToEndTest, AClickBringsTheSessionsTerminalToTheFront) {
  Screen screen(desktop_);
  const std::string host = g_get_host_name();
  const std::string sock = desktop_.dir() + "/tmux.sock";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock});
    return run_cmd(Command{"tmux", std::move(args)});
  };
  // The tmux server outlives its xterm: it is ended however the test ends.
  struct EndTmux {
    std::string sock;
    ~EndTmux() { (void)run_cmd(Command{"tmux", {"-S", sock, "kill-server"}}); }
  } end_tmux{sock};
  // tmux's client in one xterm: the session's first window holds the hook's pane, a second window
  // is in front. A plain xterm beside it, and a third window that has the focus.
  std::string with_tmux = screen.xterm("with-tmux", {"tmux", "-S", sock, "new-session", "-s", "work"});
  ASSERT_FALSE(with_tmux.empty());
  std::string pane = settle([&] { return tmux({"display-message", "-p", "-t", "work:0", "#{pane_id}"}).value_or(""); },
                            std::string("%0"));
  ASSERT_EQ(pane, "%0");
  std::string server_pid = must(tmux({"display-message", "-p", "#{pid}"}));
  must(tmux({"new-window", "-t", "work"}));
  std::string plain = screen.xterm("plain");
  std::string other = screen.xterm("other");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(other.empty());
  const std::string tmux_terminal =
      fmt::format(R"({{"tmux":"{},{},0","tmuxPane":"{}","host":"{}"}})", sock, server_pid, pane, host);

  struct Case {
    const char* name;
    std::string terminal;
    std::string want_active;
    std::string log;
  };
  const Case cases[] = {
      {"tmux: its window and pane, then the xterm that shows its client", tmux_terminal, with_tmux,
       "[focus] project \"api\": its terminal is in front"},
      {"a plain X11 terminal", fmt::format(R"({{"windowId":"{}","host":"{}"}})", plain, host), plain,
       "[focus] project \"api\": its terminal is in front"},
      {"a hook on another machine", fmt::format(R"({{"windowId":"{}","host":"elsewhere"}})", plain, host), other,
       "[focus] project \"api\": no terminal to focus and no settings window"},
      {"a tmux socket that is not there",
       fmt::format(R"({{"tmux":"{}/none.sock,1,0","tmuxPane":"%0","host":"{}"}})", desktop_.dir(), host), other,
       "[focus] project \"api\": tmux: "},
      {"no terminal told", "", other, "[focus] project \"api\": no terminal to focus and no settings window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen.activate(other);
    ASSERT_EQ(screen.active(), other);
    must(tmux({"select-window", "-t", "work:1"}));
    size_t log_from = z_.child->output().size();
    post("api", c.terminal);
    click();
    ASSERT_TRUE(settle([&] { return z_.child->output().find(c.log, log_from) != std::string::npos; }, true))
        << z_.child->output().substr(log_from);
    EXPECT_EQ(settle([&] { return screen.active(); }, c.want_active), c.want_active);
    if (c.want_active == with_tmux) {
      EXPECT_EQ(must(tmux({"display-message", "-p", "-t", "work", "#{window_index} #{pane_id}"})), "0 " + pane);
    }
    (void)run_cmd(Command{"dunstctl", {"close-all"}});
    settle([&] { return desktop_.displayed(); }, 0);
  }
}

}  // namespace
}  // namespace zt::alerts
