// The tray item as a tray host sees it: properties and menu over a private session bus, clicks sent
// as dbusmenu events, registration with a watcher of the test's own.
#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/manager.h"
#include "desktop/session.h"
#include "desktop/tray.h"

namespace zt::desktop {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::MenuEntry;
using testing::PrivateBus;
using testing::SignalLog;
using testing::TempDir;
using testing::wait_until;
using testing::Watcher;

// One bus for the whole program: GIO keeps one session connection per process.
PrivateBus* g_bus = nullptr;

class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_bus = new PrivateBus();
    setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  void TearDown() override {
    // Through the loop itself: a quit before the thread reached g_main_loop_run would be lost
    // (seen when only the text tests ran) and the join would wait for ever.
    g_idle_add(+[](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    delete g_bus;
  }

 private:
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Runs `f` on the thread of the default main loop (the shell's GTK thread in the program) and waits.
void on_main(std::function<void()> f) {
  std::promise<void> done;
  auto job = std::make_pair(&f, &done);
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<std::function<void()>*, std::promise<void>*>*>(p);
        (*j->first)();
        j->second->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

struct Counters {
  std::atomic<int> settings{0}, deploy{0}, quit{0}, sounds_changed{0}, mark_all_seen{0};
};

constexpr int64_t kMinute = 60'000;

int64_t clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// `n` waiting projects, newest first, the i-th waiting for i minutes and a half.
std::vector<TrayWaiting> waiting_projects(size_t n, const std::string& prefix = "p") {
  const char* events[] = {"question", "stop", "permission_prompt", "idle_prompt"};
  std::vector<TrayWaiting> out;
  const int64_t now = clock_ms();
  for (size_t i = 0; i < n; ++i)
    out.push_back({prefix + std::to_string(i + 1), events[i % 4], now - static_cast<int64_t>(i) * kMinute - kMinute / 2});
  return out;
}

// The menu's labels, "-" for a separator.
// The entries a host shows: hidden ones (the mute's end and "Unmute" while not muted) left out.
std::vector<std::string> labels(const std::vector<testing::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu)
    if (e.visible) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = config::ConfigManager::new_config_manager(dir_.file("config.json"));
    ASSERT_TRUE(m) << m.error().message();
    config_ = std::move(*m);
  }
  void TearDown() override { stop_tray(); }

  void set_sounds(bool on) {
    ASSERT_TRUE(config_->UpdateConfig([on](config::AppConfig& a) { a.soundsEnabled = on; }));
  }
  bool sounds_in_file() {
    auto t = fs::read_file(dir_.file("config.json"));
    if (!t) return false;
    return nlohmann::json::parse(*t).value("soundsEnabled", false);
  }

  TrayCallbacks callbacks(bool with_status = true) {
    TrayCallbacks cb;
    if (with_status) cb.status_fn = [this] { return status_.load() ? std::string("Listening on 0.0.0.0:5775") : std::string("Not running"); };
    cb.on_settings = [this] { ++count_.settings; };
    cb.on_deploy = [this] { ++count_.deploy; };
    cb.on_quit = [this] { ++count_.quit; };
    cb.on_sounds_changed = [this] { ++count_.sounds_changed; };
    // The entry's age in whole minutes at the time the tray asks, and how often the test has
    // moved `tick_` on, so a text made anew can be told from an old one.
    cb.waiting_label = [this](const TrayWaiting& w, int64_t now) {
      return fmt::format("{} {} {}m #{}", w.project, w.event, (now - w.time_ms) / kMinute, tick_.load());
    };
    cb.on_waiting = [this](const std::string& project) {
      std::lock_guard lk(opened_mu_);
      opened_.push_back(project);
    };
    cb.on_mark_all_seen = [this] { ++count_.mark_all_seen; };
    return cb;
  }

  std::vector<std::string> opened() {
    std::lock_guard lk(opened_mu_);
    return opened_;
  }

  // The menu the tray should show for `waiting` under the status line, before the fixed entries.
  // A label doubles "_", which would otherwise mark a mnemonic.
  std::vector<std::string> menu_with(const std::vector<TrayWaiting>& waiting, bool with_status = true) {
    std::vector<std::string> out;
    if (with_status) out = {"Listening on 0.0.0.0:5775", "-"};
    auto literal = [](std::string s) {
      for (size_t at = s.find('_'); at != std::string::npos; at = s.find('_', at + 2)) s.insert(at, "_");
      return s;
    };
    for (size_t i = 0; i < std::min(waiting.size(), kMaxWaitingEntries); ++i)
      out.push_back(literal(fmt::format("{} {} {}m #{}", waiting[i].project, waiting[i].event, i, tick_.load())));
    if (waiting.size() > kMaxWaitingEntries) out.push_back(fmt::format("{} more\u2026", waiting.size() - kMaxWaitingEntries));
    if (!waiting.empty()) out.insert(out.end(), {"Mark All as Seen", "-"});
    out.insert(out.end(), {"Sounds", "Mute for 1 Hour", "Mute Until Tomorrow", "-", "Settings...", "Deploy Hooks...", "-",
                           "Quit Zentrill"});
    return out;
  }

  // Starts a tray on the main loop and answers its bus name.
  std::string start_tray(TrayCallbacks cb) {
    tray_ = std::make_unique<Tray>(*config_, std::move(cb));
    on_main([this] { end_ = tray_->register_with_shell(); });
    return tray_->bus_name();
  }
  void stop_tray() {
    if (end_) on_main([this] { end_(); });
    end_ = nullptr;
    tray_.reset();
  }

  TempDir dir_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<Tray> tray_;
  std::function<void()> end_;
  std::atomic<bool> status_{true};
  std::atomic<int> tick_{0};
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
  Counters count_;
  BusClient client_{g_bus->address()};
};

TEST_F(TrayTest, PublishesItemPropertiesAndMenu) {
  set_sounds(true);
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name)) << watcher.registrations();

  EXPECT_EQ(client_.item_string(name, "Title"), "");
  EXPECT_EQ(client_.item_string(name, "Menu"), "/MenuBar");
  EXPECT_EQ(client_.item_string(name, "Status"), "Active");
  GVariant* tip = client_.item_property(name, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const char *icon = nullptr, *title = nullptr, *text = nullptr;
  GVariant* pixmaps = nullptr;
  g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
  EXPECT_STREQ(title, "Zentrill");
  EXPECT_STREQ(text, "");
  g_variant_unref(pixmaps);
  g_variant_unref(tip);
  auto pix = client_.icon(name);
  EXPECT_EQ(pix.width, 36);
  EXPECT_EQ(pix.height, 36);
  EXPECT_EQ(pix.argb.size(), 36u * 36u * 4u);

  struct Want {
    std::string type, label;
    bool enabled;
    std::string toggle_type;
    int toggle_state;
    std::string desc;
    bool visible = true;
  };
  const std::vector<Want> want = {
      {"", "Listening on 0.0.0.0:5775", false, "", -1, ""},
      {"separator", "", true, "", -1, ""},
      {"", "Sounds", true, "checkmark", 1, "Toggle sound notifications"},
      {"", "Mute for 1 Hour", true, "", -1, "No sounds or notifications for an hour"},
      {"", "Mute Until Tomorrow", true, "", -1, "No sounds or notifications until 08:00 tomorrow"},
      // While not muted, the line that says until when and "Unmute" are hidden.
      {"", "", false, "", -1, "", false},
      {"", "Unmute", true, "", -1, "Sounds and notifications again", false},
      {"separator", "", true, "", -1, ""},
      {"", "Settings...", true, "", -1, "Open settings window"},
      {"", "Deploy Hooks...", true, "", -1, "Deploy hooks to remote"},
      {"separator", "", true, "", -1, ""},
      {"", "Quit Zentrill", true, "", -1, "Quit the application"},
  };
  // The menu's object may be exported a moment after the item registers: wait for its layout.
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(wait_until([&] { return !(menu = client_.menu(name)).empty(); }));
  ASSERT_EQ(menu.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].type, want[i].type);
    EXPECT_EQ(menu[i].label, want[i].label);
    EXPECT_EQ(menu[i].enabled, want[i].enabled);
    EXPECT_EQ(menu[i].toggle_type, want[i].toggle_type);
    EXPECT_EQ(menu[i].toggle_state, want[i].toggle_state);
    EXPECT_EQ(menu[i].accessible_desc, want[i].desc);
    EXPECT_EQ(menu[i].visible, want[i].visible);
  }

  // The status line follows the status callback when asked, and only then.
  status_ = false;
  EXPECT_EQ(client_.entry(name, "Not running").id, 0);
  tray_->update_status();
  EXPECT_TRUE(wait_until([&] { return client_.entry(name, "Not running").id != 0; }));
}

TEST_F(TrayTest, SoundsClickFlipsFileCheckMarkAndIconTwiceBack) {
  set_sounds(true);
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  MenuEntry sounds = client_.entry(name, "Sounds");
  ASSERT_NE(sounds.id, 0);
  ASSERT_EQ(sounds.toggle_state, 1);
  auto on_icon = client_.icon(name);

  ASSERT_TRUE(client_.click(name, sounds.id));
  ASSERT_TRUE(wait_until([&] { return client_.entry(name, "Sounds").toggle_state == 0; }));
  EXPECT_FALSE(sounds_in_file());
  EXPECT_FALSE(config_->config().soundsEnabled);
  ASSERT_TRUE(wait_until([&] { return client_.icon(name).argb != on_icon.argb; }));
  auto off_icon = client_.icon(name);
  EXPECT_EQ(off_icon.width, 36);
  EXPECT_EQ(off_icon.argb.size(), on_icon.argb.size());
  EXPECT_TRUE(wait_until([&] { return count_.sounds_changed == 1; }));

  ASSERT_TRUE(client_.click(name, sounds.id));
  ASSERT_TRUE(wait_until([&] { return client_.entry(name, "Sounds").toggle_state == 1; }));
  EXPECT_TRUE(sounds_in_file());
  EXPECT_TRUE(wait_until([&] { return client_.icon(name).argb == on_icon.argb; }));
  EXPECT_TRUE(wait_until([&] { return count_.sounds_changed == 2; }));
  EXPECT_EQ(count_.settings + count_.deploy + count_.quit, 0);
}

TEST_F(TrayTest, SoundsOffAtStartAndChangesMadeElsewhereReachTheTray) {
  set_sounds(false);
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  EXPECT_EQ(client_.entry(name, "Sounds").toggle_state, 0);
  auto off_icon = client_.icon(name);

  // The settings page changes the value; the tray hears of it.
  set_sounds(true);
  tray_->config_changed();
  EXPECT_TRUE(wait_until([&] { return client_.entry(name, "Sounds").toggle_state == 1; }));
  EXPECT_TRUE(wait_until([&] { return client_.icon(name).argb != off_icon.argb; }));
  EXPECT_EQ(count_.sounds_changed, 0);
}

TEST_F(TrayTest, MuteEntriesStoreTheMuteAndShowUntilWhen) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  auto muted_in_file = [&] {
    auto t = fs::read_file(dir_.file("config.json"));
    return t ? nlohmann::json::parse(*t).value("mutedUntil", int64_t{-1}) : int64_t{-1};
  };
  auto shown = [&](const std::string& label) {
    MenuEntry e = client_.entry(name, label);
    return e.id != 0 && e.visible;
  };
  struct Case {
    const char* click;
    std::function<int64_t(int64_t now)> until;
  };
  const Case cases[] = {
      {"Mute for 1 Hour", [](int64_t now) { return now + 3600; }},
      {"Mute Until Tomorrow", [](int64_t now) { return mute_until_tomorrow(now); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    int64_t now = std::time(nullptr);
    ASSERT_TRUE(client_.click(name, client_.entry(name, c.click).id));
    int64_t want = c.until(now);
    ASSERT_TRUE(wait_until([&] { return std::abs(muted_in_file() - want) <= 1; })) << muted_in_file() << " " << want;
    std::string label = muted_label(muted_in_file(), now);
    ASSERT_TRUE(wait_until([&] { return shown(label); })) << label;
    EXPECT_FALSE(client_.entry(name, label).enabled);
    EXPECT_TRUE(shown("Unmute"));
    EXPECT_FALSE(shown("Mute for 1 Hour"));
    EXPECT_FALSE(shown("Mute Until Tomorrow"));
    ASSERT_TRUE(client_.click(name, client_.entry(name, "Unmute").id));
    ASSERT_TRUE(wait_until([&] { return muted_in_file() == 0; }));
    EXPECT_TRUE(wait_until([&] { return shown("Mute for 1 Hour") && !shown("Unmute"); }));
  }
  EXPECT_TRUE(wait_until([&] { return count_.sounds_changed == 4; }));
}

TEST_F(TrayTest, AMuteSetElsewhereShowsAndEndsOnItsOwn) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  int64_t until = std::time(nullptr) + 2;
  ASSERT_TRUE(config_->UpdateConfig([until](config::AppConfig& a) { a.mutedUntil = until; }));
  tray_->config_changed();
  auto shown = [&](const std::string& label) {
    MenuEntry e = client_.entry(name, label);
    return e.id != 0 && e.visible;
  };
  EXPECT_TRUE(wait_until([&] { return shown("Unmute"); }));
  // Its end comes without a click or a change.
  EXPECT_TRUE(wait_until([&] { return !shown("Unmute") && shown("Mute for 1 Hour"); }));
}

TEST(MuteTextTest, UntilTomorrowAndTheMutedLine) {
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t mon_1405 = 1'767'621'900;  // 2026-01-05 14:05 UTC
  struct Case {
    int64_t until, now;
    const char* want;
  };
  const Case cases[] = {
      {mon_1405, mon_1405 - 3600, "Muted until 14:05"},
      {mon_1405 + 18 * 3600 - 5 * 60, mon_1405, "Muted until 08:00 tomorrow"},
      {mon_1405 + 3 * 86400, mon_1405, "Muted until 14:05 on 2026-01-08"},
  };
  for (const auto& c : cases) EXPECT_EQ(muted_label(c.until, c.now), c.want);
  // From any time of a day: 08:00 of the next.
  EXPECT_EQ(mute_until_tomorrow(mon_1405), mon_1405 + 18 * 3600 - 5 * 60);
  EXPECT_EQ(mute_until_tomorrow(mon_1405 - 14 * 3600 - 5 * 60), mon_1405 + 18 * 3600 - 5 * 60);  // 00:00
  EXPECT_EQ(mute_until_tomorrow(mon_1405 + 9 * 3600 + 54 * 60 + 59), mon_1405 + 18 * 3600 - 5 * 60);  // 23:59:59
  unsetenv("TZ");
  tzset();
}

TEST_F(TrayTest, EntriesRunTheirCallbacksAndQuitTakesTheItemOffTheBus) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  ASSERT_TRUE(client_.click(name, client_.entry(name, "Settings...").id));
  ASSERT_TRUE(client_.click(name, client_.entry(name, "Deploy Hooks...").id));
  ASSERT_TRUE(client_.click(name, client_.entry(name, "Deploy Hooks...").id));
  EXPECT_TRUE(wait_until([&] { return count_.settings == 1 && count_.deploy == 2; }));
  EXPECT_EQ(count_.quit, 0);

  ASSERT_TRUE(client_.click(name, client_.entry(name, "Quit Zentrill").id));
  EXPECT_TRUE(wait_until([&] { return count_.quit == 1; }));
  EXPECT_TRUE(wait_until([&] { return !client_.has_owner(name); }));
  // The end operation after Quit does nothing more.
  stop_tray();
  EXPECT_EQ(count_.quit, 1);
}

TEST_F(TrayTest, WithoutStatusCallbackTheMenuStartsWithSounds) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks(false));
  ASSERT_TRUE(watcher.wait_registered(name));
  auto menu = client_.menu(name);
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.front().label, "Sounds");
  // Sounds, the four mute entries, separator, Settings..., Deploy Hooks..., separator, Quit.
  EXPECT_EQ(menu.size(), 10u);
  tray_->update_status();  // nothing to update
  EXPECT_EQ(client_.menu(name).size(), 10u);
}

TEST_F(TrayTest, UpdateStatusBeforeRegisteringDoesNothing) {
  Tray tray(*config_, callbacks());
  tray.update_status();
  tray.update_icon();
  EXPECT_EQ(tray.bus_name(), "");
}

TEST_F(TrayTest, RegistersWhenAWatcherAppearsLaterAndAgainAfterItRestarts) {
  std::string name = start_tray(callbacks());
  // No watcher yet: the item is on the bus, waiting.
  ASSERT_TRUE(wait_until([&] { return client_.has_owner(name); }));
  std::this_thread::sleep_for(200ms);
  {
    Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
    ASSERT_TRUE(watcher.wait_registered(name)) << watcher.registrations();
  }
  ASSERT_TRUE(wait_until([&] { return !client_.has_owner("org.kde.StatusNotifierWatcher"); }));
  Watcher again(g_bus->address(), dir_.file("watcher2.log"));
  EXPECT_TRUE(again.wait_registered(name)) << again.registrations();
}

TEST_F(TrayTest, WaitingProjectsAskForAttentionAndFillTheMenusSection) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  SignalLog signals(client_.connection());
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  const auto plain = labels(client_.menu(name));
  ASSERT_EQ(plain, menu_with({}));

  // (waiting projects, the tooltip's text); one tray goes through them in turn, so each step is
  // also a change from the one before.
  struct Step {
    size_t n;
    std::string prefix;  // of the projects' names
    std::string tooltip;
  };
  const Step steps[] = {
      {2, "p", "2 sessions waiting"},  {1, "p", "1 session waiting"},    {8, "p", "8 sessions waiting"},
      {9, "p", "9 sessions waiting"},  {12, "p", "12 sessions waiting"}, {12, "q", "12 sessions waiting"},
      {0, "p", ""},                    {3, "r", "3 sessions waiting"},
  };
  // The section's shape: how many entries, and whether "N more…" follows them.
  auto shape = [](size_t n) { return std::pair(std::min(n, kMaxWaitingEntries), n > kMaxWaitingEntries); };
  size_t before = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(fmt::format("step {}: {} waiting", i, step.n));
    signals.clear();
    const auto waiting = waiting_projects(step.n, step.prefix);
    tray_->set_waiting(waiting);
    const auto want = menu_with(waiting);
    EXPECT_TRUE(wait_until([&] { return labels(client_.menu(name)) == want; }))
        << fmt::format("{}", fmt::join(labels(client_.menu(name)), " | "));
    const bool attention = step.n > 0;
    EXPECT_EQ(client_.item_string(name, "Status"), attention ? "NeedsAttention" : "Active");
    EXPECT_EQ(client_.tooltip(name), (std::pair<std::string, std::string>{"Zentrill", step.tooltip}));
    // "N more…" cannot be clicked; every other entry of the section can.
    for (const auto& e : client_.menu(name)) {
      if (e.label.find("more") != std::string::npos) {
        EXPECT_FALSE(e.enabled) << e.label;
      } else if (e.label.find(" #") != std::string::npos || e.label == "Mark All as Seen") {
        EXPECT_TRUE(e.enabled) << e.label;
      }
    }
    // A host hears of each change: the status when attention starts or ends, the tooltip when
    // the count changes, the layout when the section's shape does, and else the labels alone.
    const bool was = before > 0;
    const bool reshaped = shape(before) != shape(step.n);
    EXPECT_TRUE(wait_until([&] { return signals.count(reshaped ? "LayoutUpdated" : "ItemsPropertiesUpdated") > 0; }))
        << fmt::format("{}", fmt::join(signals.lines(), "\n"));
    if (was != attention) {
      EXPECT_TRUE(wait_until([&] { return signals.count("NewStatus", attention ? "NeedsAttention" : "Active") == 1; }));
    }
    if (before != step.n) {
      EXPECT_TRUE(wait_until([&] { return signals.count("NewToolTip") == 1; }));
    }
    // Signals sent on the same connection arrive in order: one more round trip, then count.
    (void)client_.item_string(name, "Status");
    std::this_thread::sleep_for(50ms);
    if (was == attention) {
      EXPECT_EQ(signals.count("NewStatus"), 0u) << fmt::format("{}", fmt::join(signals.lines(), "\n"));
    }
    if (before == step.n) {
      EXPECT_EQ(signals.count("NewToolTip"), 0u);
    }
    if (!reshaped) {
      EXPECT_EQ(signals.count("LayoutUpdated"), 0u);
    }
    before = step.n;
  }
}

TEST_F(TrayTest, WithoutStatusCallbackTheWaitingSectionOpensTheMenu) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks(false));
  ASSERT_TRUE(watcher.wait_registered(name));
  auto waiting = waiting_projects(1);
  tray_->set_waiting(waiting);
  EXPECT_TRUE(wait_until([&] { return labels(client_.menu(name)) == menu_with(waiting, false); }))
      << fmt::format("{}", fmt::join(labels(client_.menu(name)), " | "));
}

TEST_F(TrayTest, AListGivenBeforeRegisteringIsTheFirstMenu) {
  tray_ = std::make_unique<Tray>(*config_, callbacks());
  auto waiting = waiting_projects(2);
  tray_->set_waiting(waiting);
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  on_main([this] { end_ = tray_->register_with_shell(); });
  std::string name = tray_->bus_name();
  ASSERT_TRUE(watcher.wait_registered(name));
  EXPECT_EQ(client_.item_string(name, "Status"), "NeedsAttention");
  EXPECT_EQ(labels(client_.menu(name)), menu_with(waiting));
}

TEST_F(TrayTest, WaitingEntriesOpenTheirProjectAndMarkAllSeenIsPassedOn) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  // A name with "_", which a menu label would take for a mnemonic mark.
  std::vector<TrayWaiting> waiting = {{"api_server", "question", clock_ms()}, {"web", "stop", clock_ms()}};
  tray_->set_waiting(waiting);
  ASSERT_TRUE(wait_until([&] { return client_.entry(name, "api__server question 0m #0").id != 0; }))
      << fmt::format("{}", fmt::join(labels(client_.menu(name)), " | "));
  ASSERT_TRUE(client_.click(name, client_.entry(name, "web stop 0m #0").id));
  ASSERT_TRUE(client_.click(name, client_.entry(name, "api__server question 0m #0").id));
  EXPECT_TRUE(wait_until([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{"web", "api_server"}));
  EXPECT_EQ(count_.mark_all_seen, 0);

  ASSERT_TRUE(client_.click(name, client_.entry(name, "Mark All as Seen").id));
  EXPECT_TRUE(wait_until([&] { return count_.mark_all_seen == 1; }));
  // The tray waits for the new list rather than guessing it.
  EXPECT_EQ(client_.item_string(name, "Status"), "NeedsAttention");
  tray_->set_waiting({});
  EXPECT_TRUE(wait_until([&] { return client_.item_string(name, "Status") == "Active"; }));
  EXPECT_EQ(count_.settings + count_.deploy + count_.quit, 0);
}

TEST_F(TrayTest, RelativeTimesAreMadeAnewWhenTheMenuIsAboutToShow) {
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  SignalLog signals(client_.connection());
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  auto waiting = waiting_projects(3);
  tray_->set_waiting(waiting);
  ASSERT_TRUE(wait_until([&] { return labels(client_.menu(name)) == menu_with(waiting); }));

  // The texts change only when the tray asks for them again: still "#0" after the tick.
  ++tick_;
  EXPECT_NE(labels(client_.menu(name)), menu_with(waiting));
  signals.clear();
  ASSERT_TRUE(client_.about_to_show(name));
  EXPECT_TRUE(wait_until([&] { return labels(client_.menu(name)) == menu_with(waiting); }))
      << fmt::format("{}", fmt::join(labels(client_.menu(name)), " | "));
  // Property changes, not a new layout: a host updates the open menu's lines in place.
  EXPECT_TRUE(wait_until([&] { return signals.count("ItemsPropertiesUpdated") > 0; }));
  EXPECT_EQ(signals.count("LayoutUpdated"), 0u);
}

TEST_F(TrayTest, AttentionIconIsTheIconWithADotAndFollowsTheSoundsSwitch) {
  set_sounds(true);
  Watcher watcher(g_bus->address(), dir_.file("watcher.log"));
  SignalLog signals(client_.connection());
  std::string name = start_tray(callbacks());
  ASSERT_TRUE(watcher.wait_registered(name));
  tray_->set_waiting(waiting_projects(1));
  ASSERT_TRUE(wait_until([&] { return client_.item_string(name, "Status") == "NeedsAttention"; }));

  // The dot's colour in the top right corner, which the plain icon does not have.
  constexpr uint32_t kDot = 0xFFFF9F0A;
  // The attention icon is the plain one's with a dot, sounds on or off.
  std::map<bool, std::string> drawn;
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on ? "sounds on" : "sounds off");
    if (on != config_->config().soundsEnabled) {
      signals.clear();
      ASSERT_TRUE(client_.click(name, client_.entry(name, "Sounds").id));
      EXPECT_TRUE(wait_until([&] { return signals.count("NewAttentionIcon") == 1 && signals.count("NewIcon") == 1; }))
          << fmt::format("{}", fmt::join(signals.lines(), "\n"));
      ASSERT_TRUE(wait_until([&] { return config_->config().soundsEnabled == on; }));
    }
    auto icon = client_.icon(name);
    auto attention = client_.icon(name, "AttentionIconPixmap");
    ASSERT_EQ(attention.width, 36);
    ASSERT_EQ(attention.height, 36);
    EXPECT_EQ(attention.at(28, 8), kDot);
    EXPECT_NE(icon.at(28, 8), kDot);
    // Below the dot the two are the same picture: the bell (cyan, or struck through).
    for (int y = 16; y < 36; ++y)
      for (int x = 0; x < 36; ++x) ASSERT_EQ(attention.at(x, y), icon.at(x, y)) << x << "," << y;
    if (drawn.count(on)) {
      EXPECT_EQ(drawn[on], attention.argb);
    }
    drawn[on] = attention.argb;
  }
  EXPECT_NE(drawn[true], drawn[false]);
}

}  // namespace
}  // namespace zt::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zt::desktop::BusEnvironment);
  return RUN_ALL_TESTS();
}
