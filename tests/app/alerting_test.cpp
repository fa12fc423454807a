// What an event's decision is as the record would store it, and where a click on a notification
// goes: the terminal only for a hook on this machine that came over loopback, the settings
// window otherwise (focus and window are stand-ins here; the real ones are tested end to end in
// tests/alerts/actions_e2e_test.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "app/alerting.h"
#include "app/events.h"
#include "support/temp_dir.h"

namespace zt::app {
namespace {

// Each test starts from a stored configuration with both sounds and notifications off, and an
// Alerting whose focus and settings hooks record what they are asked to do.
class AlertingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::default_config();
    c.soundsEnabled = false;
    c.notificationsEnabled = false;
    ASSERT_TRUE(config::write_config_file(dir_.file("config.json"), c));
    // The manager loads the file written just above, so the store begins with both switches off.
    store_ = std::move(*config::ConfigManager::new_config_manager(dir_.file("config.json")));
    alerting_ = std::make_unique<Alerting>(*store_, nullptr, nullptr, nullptr);
    // The terminal is recorded before the failure is decided, so a focus that fails still counts
    // toward want_focus; the second case expects one focus and one settings window.
    alerting_->set_focus([this](const Terminal& t) -> Status {
      focused_.push_back(t);
      if (focus_fails_) return failf(ErrorKind::Process, "cannot");
      return {};
    });
    alerting_->set_show_settings([this] { ++shown_; });
  }
  server::NotifyPayload payload(const std::string& project, bool local, std::optional<std::string> host) {
    server::NotifyPayload p;
    p.event_name = "stop";
    p.project = project;
    p.local = local;
    p.client = local ? "127.0.0.1" : "10.1.2.3";
    if (host) {
      Terminal t;
      t.window_id = 42;
      t.host = *host;
      p.terminal = t;
    }
    return p;
  }

  zt::testing::TempDir dir_;
  std::unique_ptr<config::ConfigManager> store_;
  std::unique_ptr<Alerting> alerting_;
  std::vector<Terminal> focused_;
  bool focus_fails_ = false;
  int shown_ = 0;
};

TEST_F(AlertingTest, AClickGoesToTheTerminalOnlyWhenItIsHere) {
  const std::string here = g_get_host_name();
  struct Case {
    const char* name;
    bool local;
    std::optional<std::string> host;
    bool focus_fails;
    int want_focus, want_shown;
  };
  // want_focus counts focus calls and want_shown counts settings windows; a click reaches the
  // terminal only when local is true and the host equals this machine's name, and the tunnel case
  // fails on the host alone.
  const Case cases[] = {
      {"this machine over loopback", true, here, false, 1, 0},
      {"this machine, but the terminal cannot be focused", true, here, true, 1, 1},
      {"from another address", false, here, false, 0, 1},
      {"through a tunnel from another machine", true, std::string("elsewhere"), false, 0, 1},
      {"a terminal without a host", true, std::nullopt, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's recorders are shared by every case, so each case clears them first.
    focused_.clear();
    shown_ = 0;
    focus_fails_ = c.focus_fails;
    auto p = payload("api", c.local, c.host);
    // payload gives this case no terminal at all; this line gives it a terminal with window 42 and
    // the host left at its default, so the terminal exists but names no host.
    if (c.name == std::string("a terminal without a host")) p.terminal = Terminal{.window_id = 42};
    (void)alerting_->deliver(p);
    // The action is addressed by project name, so it follows the event just delivered for "api".
    alerting_->on_action("api", "default");
    EXPECT_EQ(static_cast<int>(focused_.size()), c.want_focus);
    if (!focused_.empty()) {
      EXPECT_EQ(focused_[0].window_id, 42u);
    }
    EXPECT_EQ(shown_, c.want_shown);
  }
  // Another action of the service (or one of another program) does nothing.
  focused_.clear();
  shown_ = 0;
  alerting_->on_action("api", "something-else");
  EXPECT_TRUE(focused_.empty());
  EXPECT_EQ(shown_, 0);
}

// on_decided sees every decision with its project, so the order of recorded matches the order of
// on_notify calls.
TEST_F(AlertingTest, TheDecisionReachesTheRecordMutedOrNot) {
  Events events{*store_, nullptr, nullptr};
  events.alerting = alerting_.get();
  std::vector<std::pair<std::string, alerts::Decision>> recorded;
  events.on_decided = [&](const server::NotifyPayload& p, const alerts::Decision& d) {
    recorded.emplace_back(p.project.value_or(""), d);
  };
  events.on_notify(payload("api", true, std::nullopt));
  // Mutes only "api": the second "api" event is ProjectMuted, while the first "web" event stays
  // unmuted.
  alerting_->on_action("api", kMuteProjectAction);
  events.on_notify(payload("api", true, std::nullopt));
  events.on_notify(payload("web", true, std::nullopt));
  // A tray mute sixty seconds ahead silences every project, so the second "web" event is Muted.
  ASSERT_TRUE(store_->UpdateConfig([](config::AppConfig& c) { c.mutedUntil = std::time(nullptr) + 60; }));
  events.on_notify(payload("web", true, std::nullopt));
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_FALSE(recorded[0].second.muted());
  EXPECT_TRUE(recorded[0].second.show);
  EXPECT_EQ(recorded[1].second.silence, alerts::Silence::ProjectMuted);
  EXPECT_FALSE(recorded[1].second.show);
  EXPECT_FALSE(recorded[1].second.sound);
  EXPECT_FALSE(recorded[2].second.muted());
  EXPECT_EQ(recorded[3].second.silence, alerts::Silence::Muted);
}

// The record's muted flag is true for any silence other than None, and also for None when both
// switches are off.
TEST_F(AlertingTest, TheRecordCountsAnEventKeptQuietAsMuted) {
  auto on = config::default_config();
  auto off = on;
  off.soundsEnabled = off.notificationsEnabled = false;
  struct Case {
    const char* name;
    const config::AppConfig& config;
    alerts::Silence silence;
    bool muted;
  };
  const Case cases[] = {
      {"allowed and not quiet", on, alerts::Silence::None, false},
      {"the tray's mute", on, alerts::Silence::Muted, true},
      {"quiet hours", on, alerts::Silence::QuietHours, true},
      {"do not disturb", on, alerts::Silence::DoNotDisturb, true},
      {"a muted project", on, alerts::Silence::ProjectMuted, true},
      {"both switches off", off, alerts::Silence::None, true},
  };
  for (const auto& c : cases) {
    // As the table builds it, a decision shows and sounds only when nothing silences it.
    alerts::Decision d{c.silence, c.silence == alerts::Silence::None, c.silence == alerts::Silence::None};
    EXPECT_EQ(Events::activity_event(payload("api", true, std::nullopt), c.config, d).muted, c.muted) << c.name;
  }
}

}  // namespace
}  // namespace zt::app
