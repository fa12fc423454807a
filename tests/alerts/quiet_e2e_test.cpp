// Quiet when it should be, against the real parts: bursts of events through dunst on a private bus
// and the PulseAudio null sink (one notification per project, replaced and counted; one sound per
// gap), and the desktop's do-not-disturb switched while the program runs (GSettings' keyfile
// backend, dunst's pause).
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "harness.h"
#include "program.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

using zt::testing::Program;

// Sounds heard in a recording: loud stretches apart by more than 400 ms of quiet. (The output
// through PulseAudio's ALSA plugin may repeat a fragment shortly after a sound ends; the cases
// space the sounds they expect apart by more than that.)
int onsets(const std::vector<float>& x) {
  int n = 0;
  size_t last_loud = 0;
  bool any = false;
  const size_t apart = static_cast<size_t>(0.4 * zt::testing::kRate);
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= 0.01f) continue;
    if (!any || i - last_loud > apart) ++n;
    any = true;
    last_loud = i;
  }
  return n;
}

std::string event_body(const std::string& event, const std::string& project, const std::string& message = "Done") {
  return fmt::format(R"({{"event_name":"{}","project":"{}","message":"{}"}})", event, project, message);
}

// dunst's notifications that arrived after id `after`, closed now, as id -> (summary, body).
std::map<int, std::pair<std::string, std::string>> newer_than(const zt::testing::Desktop& d, int after) {
  std::map<int, std::pair<std::string, std::string>> out;
  auto h = nlohmann::json::parse(d.history(), nullptr, false);
  if (h.is_discarded()) return out;
  for (const auto& n : h["data"][0]) {
    int id = n["id"]["data"].get<int>();
    if (id > after) out[id] = {n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()};
  }
  return out;
}

int newest_id(const zt::testing::Desktop& d) {
  auto all = newer_than(d, 0);
  return all.empty() ? 0 : all.rbegin()->first;
}

struct Timed {
  int at_ms;
  const char* project;
};

struct BurstCase {
  const char* name;
  double gap;
  bool group;
  std::vector<Timed> events;
  int sounds;
  // What dunst holds afterwards: title and body of each notification, in any order.
  std::multiset<std::pair<std::string, std::string>> shown;
};

TEST(QuietEndToEndTest, BurstsAreOneNotificationPerProjectAndOneSoundPerGap) {
  zt::testing::AudioServer audio;
  zt::testing::Desktop desktop;
  std::vector<std::string> env = audio.env();
  env.insert(env.end(), desktop.env().begin(), desktop.env().end());
  // Each event's message is its number in the case ("Done 3"), so the text shows which came last
  // (and dunst does not fold equal notifications together).
  const BurstCase cases[] = {
      {"five events of one project in 400 ms", 2, true, {{0, "api"}, {100, "api"}, {200, "api"}, {300, "api"}, {400, "api"}},
       1, {{"api", "5 events \u00b7 Stop: Done 5"}}},
      {"the gap passes within a burst", 1, true, {{0, "api"}, {300, "api"}, {1300, "api"}, {1500, "api"}},
       2, {{"api", "4 events \u00b7 Stop: Done 4"}}},
      {"two projects each sound and show", 2, true, {{0, "api"}, {700, "web"}, {800, "api"}},
       2, {{"api", "2 events \u00b7 Stop: Done 3"}, {"web", "Stop: Done 2"}}},
      {"no gap: every event sounds", 0, true, {{0, "api"}, {1000, "api"}, {2000, "api"}},
       3, {{"api", "3 events \u00b7 Stop: Done 3"}}},
      {"grouping off: a notification each", 2, false, {{0, "api"}, {100, "api"}, {200, "api"}},
       1, {{"api", "Stop: Done 1"}, {"api", "Stop: Done 2"}, {"api", "Stop: Done 3"}}},
  };
  fmt::print("{:<40} {:>6} {:>7} {:>8} {:>7} {:>8} {:>8}\n", "case", "gap s", "events", "started", "heard", "shown",
             "calls");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program z;
    z.start(env, [&](config::AppConfig& cfg) {
      cfg.soundGapSeconds = c.gap;
      cfg.groupNotifications = c.group;
    });
    int before = newest_id(desktop);
    zt::testing::Recorder rec(audio);
    auto t0 = std::chrono::steady_clock::now();
    int number = 0;
    for (const auto& e : c.events) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(e.at_ms));
      EXPECT_EQ(z.post(event_body("stop", e.project, fmt::format("Done {}", ++number))), R"({"event_name":"stop","status":"ok"})");
    }
    std::this_thread::sleep_for(800ms);
    auto rec_x = rec.stop();
    int heard = onsets(rec_x);
    int displayed = desktop.displayed();
    auto got = newer_than(desktop, before);
    std::multiset<std::pair<std::string, std::string>> shown;
    for (const auto& [id, n] : got) shown.insert(n);
    // What was heard never exceeds what the gap lets start. (The null sink's recording may bring two
    // sounds closer together than they were played, most under the sanitizers' slower program, so
    // fewer can be counted; the program's own count below is exact.)
    EXPECT_LE(heard, c.sounds);
    EXPECT_GE(heard, 1);
    EXPECT_EQ(displayed, static_cast<int>(c.shown.size()));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(z.stop(), 0);
    std::string out = z.child->output();
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t p = 0; (p = out.find(what, p)) != std::string::npos; ++p) ++n;
      return n;
    };
    int started = count("[sound] playing"), calls = count("[notify] sent:");
    EXPECT_EQ(started, c.sounds) << out;
    EXPECT_EQ(count("within the sound gap"), static_cast<int>(c.events.size()) - c.sounds) << out;
    fmt::print("{:<40} {:>6} {:>7} {:>8} {:>7} {:>8} {:>8}\n", c.name, c.gap, c.events.size(), started, heard, displayed, calls);
  }
}

// Events of one project that arrive together, each on its own connection: one notification that
// counts them all, however the calls to the service fold together.
TEST(QuietEndToEndTest, EventsArrivingTogetherAreCountedInOneNotification) {
  zt::testing::Desktop desktop;
  Program z;
  z.start(desktop.env(), [](config::AppConfig& c) { c.soundsEnabled = false; });
  constexpr int kEvents = 40;
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < kEvents; ++i)
    senders.emplace_back([&] {
      if (z.post(event_body("stop", "api")) == R"({"event_name":"stop","status":"ok"})") ++answered;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, kEvents);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(desktop.displayed(), 1);
  auto got = newer_than(desktop, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second.second, fmt::format("{} events \u00b7 Stop: Done", kEvents));
  EXPECT_EQ(z.stop(), 0);
}

// A phase of the do-not-disturb test: the switch as it stands, then an event and what it does.
struct DndStep {
  const char* name;
  const char* event;
  const char* project;
  bool heard;
  bool shown;
};

TEST(QuietEndToEndTest, TheDesktopsDoNotDisturbSwitchedWhileRunning) {
  zt::testing::AudioServer audio;
  zt::testing::Desktop desktop;
  Program z;
  std::vector<std::string> env = audio.env();
  env.insert(env.end(), desktop.env().begin(), desktop.env().end());
  // GNOME's setting in a keyfile the program and gsettings share, in the program's XDG_CONFIG_HOME.
  const std::string xdg = z.home.file("xdg");
  env.push_back("GSETTINGS_BACKEND=keyfile");
  z.start(env);
  auto gsettings = [&](const char* value) {
    Command c{"gsettings", {"set", "org.gnome.desktop.notifications", "show-banners", value}};
    c.extra_env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + xdg};
    auto r = run_cmd(c);
    ASSERT_TRUE(r) << r.error().message();
  };
  auto dunst_paused = [&](const char* value) {
    auto r = run_cmd(Command{"dunstctl", {"set-paused", value}});
    ASSERT_TRUE(r) << r.error().message();
  };
  // Each event of its own project, so that no sound gap plays a part.
  auto check = [&](const DndStep& s) {
    SCOPED_TRACE(s.name);
    int before = newest_id(desktop);
    int waiting_before = std::atoi(run_cmd(Command{"dunstctl", {"count", "waiting"}}).value_or("0").c_str());
    zt::testing::Recorder rec(audio);
    EXPECT_EQ(z.post(event_body(s.event, s.project)), fmt::format(R"({{"event_name":"{}","status":"ok"}})", s.event));
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(zt::testing::peak(rec.stop()) > 0.05f, s.heard);
    // A paused dunst holds what it is sent as waiting rather than displaying it.
    int waiting = std::atoi(run_cmd(Command{"dunstctl", {"count", "waiting"}}).value_or("0").c_str());
    bool shown = !newer_than(desktop, before).empty() || waiting > waiting_before;
    EXPECT_EQ(shown, s.shown);
  };
  int seen = 0;
  auto wait_log = [&](const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      std::string out = z.child->output();
      size_t n = 0;
      for (size_t p = 0; (p = out.find(line, p)) != std::string::npos; ++p) ++n;
      if (static_cast<int>(n) > seen) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never logged: " << line << "\n" << z.child->output();
  };
  check({"before anything", "stop", "p1", true, true});
  gsettings("false");
  wait_log("[dnd] desktop do-not-disturb on");
  check({"GNOME's banners off: quiet", "stop", "p2", false, false});
  check({"GNOME's banners off: a question comes through", "question", "p3", true, true});
  check({"GNOME's banners off: a permission request comes through", "permission_prompt", "p4", true, true});
  gsettings("true");
  wait_log("[dnd] desktop do-not-disturb off");
  check({"GNOME's banners on again", "stop", "p5", true, true});
  ++seen;
  dunst_paused("true");
  wait_log("[dnd] desktop do-not-disturb on");
  check({"dunst paused: quiet", "idle_prompt", "p6", false, false});
  check({"dunst paused: a question comes through", "question", "p7", true, true});
  dunst_paused("false");
  wait_log("[dnd] desktop do-not-disturb off");
  check({"dunst running again", "stop", "p8", true, true});
  EXPECT_EQ(z.stop(), 0);
  std::string out = z.child->output();
  EXPECT_NE(out.find("[quiet] event=stop project=\"p2\" kept quiet: do not disturb"), std::string::npos) << out;
  EXPECT_NE(out.find("[quiet] event=idle_prompt project=\"p6\" kept quiet: do not disturb"), std::string::npos) << out;
}

}  // namespace
}  // namespace zt::alerts
