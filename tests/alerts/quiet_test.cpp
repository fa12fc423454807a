// The quiet rules as a table of moments: the tray's mute, a project's mute, quiet hours (across
// midnight too), the desktop's do-not-disturb with and without questions let through, and the
// sound gap per project. Also the texts a counted or urgent notification carries.
#include <gtest/gtest.h>

#include "alerts/notifier.h"
#include "alerts/quiet.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

// Fixed wall-clock origin for every moment in these tests; mute times are written relative to it,
// so muted_until(60s) stores 1'800'000'060 epoch seconds in mutedUntil.
const auto kWall0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
// Separate steady-clock origin; at() moves both clocks by the same offset, so the wall and steady
// views of a moment stay in step.
const auto kSteady0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

// The local minute (minutes since local midnight, 720 = noon by default) is passed in directly
// rather than derived from the wall time, so quiet-hours cases choose their time of day
// themselves.
Moment at(std::chrono::milliseconds after, int local_minute = 12 * 60) {
  return Moment{kWall0 + after, kSteady0 + after, local_minute};
}

// Sounds and notifications both switched on, so a case's change is what decides whether anything
// is silenced.
config::AppConfig base() {
  config::AppConfig c;
  c.soundsEnabled = c.notificationsEnabled = true;
  return c;
}

// One row of the table: change edits the configuration (null for none), dnd is the desktop's
// do-not-disturb state, and want is the Silence the gate should report.
struct SilenceCase {
  const char* name;
  std::function<void(config::AppConfig&)> change;
  bool dnd;
  const char* event;
  int local_minute;
  Silence want;
};

TEST(GateTest, WhatKeepsAnEventQuiet) {
  const int noon = 12 * 60, late = 23 * 60 + 30, early = 6 * 60, eight = 8 * 60;
  // Turns an offset from kWall0 into whole epoch seconds for mutedUntil; a negative offset such as
  // -1s gives a mute that has already ended.
  auto muted_until = [](std::chrono::seconds after) {
    return [after](config::AppConfig& c) { c.mutedUntil = std::chrono::duration_cast<std::chrono::seconds>((kWall0 + after).time_since_epoch()).count(); };
  };
  auto hours = [](const char* from, const char* to) {
    return [from, to](config::AppConfig& c) {
      c.quietHoursEnabled = true;
      c.quietHoursFrom = from;
      c.quietHoursTo = to;
    };
  };
  // With quiet hours from 22:00 to 07:00 the span wraps midnight: 23:30 (1410) and 06:00 (360)
  // fall inside, noon (720) does not. The end minute is outside, as 08:00 shows. The "switched
  // off" row sets a whole-day span but leaves quietHoursEnabled false, and an unreadable start
  // time silences nothing.
  const SilenceCase cases[] = {
      {"nothing set", nullptr, false, "stop", noon, Silence::None},
      {"muted for a while yet", muted_until(60s), false, "stop", noon, Silence::Muted},
      {"muted, even a question", muted_until(60s), false, "question", noon, Silence::Muted},
      {"a mute that has ended", muted_until(-1s), false, "stop", noon, Silence::None},
      {"quiet hours across midnight, late", hours("22:00", "07:00"), false, "stop", late, Silence::QuietHours},
      {"quiet hours across midnight, early", hours("22:00", "07:00"), false, "stop", early, Silence::QuietHours},
      {"quiet hours across midnight, at noon", hours("22:00", "07:00"), false, "stop", noon, Silence::None},
      {"quiet hours end at their end", hours("22:00", "08:00"), false, "stop", eight, Silence::None},
      {"quiet hours within a day", hours("12:00", "13:00"), false, "stop", noon, Silence::QuietHours},
      {"quiet hours switched off", [](config::AppConfig& c) { c.quietHoursFrom = "00:00"; c.quietHoursTo = "23:59"; },
       false, "stop", noon, Silence::None},
      {"quiet hours of an unreadable time", hours("25:00", "07:00"), false, "stop", late, Silence::None},
      {"do not disturb", nullptr, true, "stop", noon, Silence::DoNotDisturb},
      {"do not disturb lets a question through", nullptr, true, "question", noon, Silence::None},
      {"do not disturb lets a permission request through", nullptr, true, "permission_prompt", noon, Silence::None},
      {"do not disturb keeps an idle prompt quiet", nullptr, true, "idle_prompt", noon, Silence::DoNotDisturb},
      {"do not disturb, questions not let through", [](config::AppConfig& c) { c.dndLetUrgentThrough = false; }, true,
       "question", noon, Silence::DoNotDisturb},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg = base();
    if (c.change) c.change(cfg);
    // A fresh Gate per case, so no sound gap from an earlier case can hold back this one's sound.
    Gate gate;
    Decision d = gate.decide(c.event, "api", cfg, c.dnd, at(0ms, c.local_minute));
    EXPECT_EQ(d.silence, c.want) << c.name;
    EXPECT_EQ(d.muted(), c.want != Silence::None) << c.name;
    // A quiet event neither sounds nor shows; any other shows, and sounds (the first of its project).
    EXPECT_EQ(d.show, !d.muted()) << c.name;
    EXPECT_EQ(d.sound, !d.muted()) << c.name;
  }
}

TEST(GateTest, AProjectMutedFromItsNotification) {
  Gate gate;
  auto cfg = base();
  gate.mute_project("api", kWall0 + 1h);
  EXPECT_EQ(gate.decide("stop", "api", cfg, false, at(0ms)).silence, Silence::ProjectMuted);
  EXPECT_EQ(gate.decide("stop", "web", cfg, false, at(0ms)).silence, Silence::None);
  // At 3600 s, exactly the mute's end, "api" is no longer muted, so a project mute ends at its
  // given time; "web" was never affected.
  EXPECT_EQ(gate.decide("stop", "api", cfg, false, at(3600s)).silence, Silence::None);
  EXPECT_TRUE(gate.project_muted_until("api", kWall0).has_value());
  // project_muted_until reports a mute only while the queried time is before its end.
  EXPECT_FALSE(gate.project_muted_until("api", kWall0 + 1h).has_value());
}

TEST(GateTest, SoundGapPerProject) {
  struct Step {
    int ms;
    const char* project;
    bool sound;
  };
  struct Case {
    const char* name;
    double gap;
    std::vector<Step> steps;
  };
  // With a 2 s gap, a sound at 0 ms keeps 1999 ms quiet and lets 2000 ms sound. In the second case
  // 2100 ms sounds, so 3900 ms (1800 ms after it) stays quiet even though 1500 ms came between.
  // The empty project name gets a gap of its own.
  const Case cases[] = {
      {"a burst sounds once per gap", 2,
       {{0, "api", true}, {10, "api", false}, {1999, "api", false}, {2000, "api", true}, {2500, "api", false}}},
      {"the gap counts from the last sound, not the last event", 2,
       {{0, "api", true}, {1500, "api", false}, {2100, "api", true}, {3900, "api", false}, {4100, "api", true}}},
      {"other projects still sound", 2, {{0, "api", true}, {5, "web", true}, {10, "", true}, {20, "api", false}}},
      {"no gap", 0, {{0, "api", true}, {1, "api", true}, {2, "api", true}}},
      {"a fraction of a second", 0.25, {{0, "api", true}, {200, "api", false}, {250, "api", true}}},
  };
  for (const auto& c : cases) {
    Gate gate;
    auto cfg = base();
    cfg.soundGapSeconds = c.gap;
    for (const auto& s : c.steps) {
      Decision d = gate.decide("stop", s.project, cfg, false, at(std::chrono::milliseconds(s.ms)));
      EXPECT_EQ(d.sound, s.sound) << c.name << " at " << s.ms << " ms, project " << s.project;
      // Every event still shows even when the gap holds back its sound.
      EXPECT_TRUE(d.show) << c.name;
    }
  }
}

TEST(GateTest, AQuietEventDoesNotStartTheGap) {
  Gate gate;
  auto cfg = base();
  // Only a sound that played starts the gap: this event, silenced by do-not-disturb at 0 ms,
  // leaves no gap behind, so 100 ms later the same project sounds.
  EXPECT_FALSE(gate.decide("stop", "api", cfg, true, at(0ms)).sound);
  // Do-not-disturb ended: the next event is the first to sound.
  EXPECT_TRUE(gate.decide("stop", "api", cfg, false, at(100ms)).sound);
}

TEST(QuietTextTest, TimesOfDay) {
  // Accepted form is H:MM or HH:MM with hours 0-23 and minutes 0-59, e.g. "7:05" gives 7*60+5 =
  // 425. A missing colon, a one-digit minute, a sign, letters or surrounding spaces all give
  // nullopt.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"00:00", 0}, {"7:05", 425}, {"23:59", 1439}, {"24:00", std::nullopt}, {"12:60", std::nullopt},
      {"", std::nullopt}, {"1200", std::nullopt}, {"12:5", std::nullopt}, {"123:00", std::nullopt},
      {"ab:cd", std::nullopt}, {"-1:00", std::nullopt}, {" 1:00", std::nullopt}, {"12:00 ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(config::parse_time_of_day(text), want) << text;
}

TEST(QuietTextTest, WithinQuietHours) {
  struct Case {
    int minute, from, to;
    bool want;
  };
  // The start minute is inside and the end minute outside; when from > to the span wraps midnight
  // (1320..420 holds 1400, 0 and 419 but not 420 or 720), and from == to holds nothing.
  const Case cases[] = {
      {600, 540, 660, true},   {540, 540, 660, true},  {660, 540, 660, false}, {539, 540, 660, false},
      {1400, 1320, 420, true}, {0, 1320, 420, true},   {419, 1320, 420, true}, {420, 1320, 420, false},
      {720, 1320, 420, false}, {720, 720, 720, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::within_quiet_hours(c.minute, c.from, c.to), c.want) << c.minute << " in " << c.from << "-" << c.to;
}

TEST(QuietTextTest, CountedBodyAndUrgency) {
  // A single event's text is left as it is; a larger count is prefixed as "N events" and a middle
  // dot.
  EXPECT_EQ(counted_body(1, "Stop: Done"), "Stop: Done");
  EXPECT_EQ(counted_body(3, "Stop: Done"), "3 events \u00b7 Stop: Done");
  // Of the events listed, only permission_prompt is Critical.
  const std::pair<const char*, Urgency> urgency[] = {
      {"permission_prompt", Urgency::Critical}, {"question", Urgency::Normal}, {"stop", Urgency::Normal},
      {"start", Urgency::Normal}, {"idle_prompt", Urgency::Normal}, {"pre_compact", Urgency::Normal},
      {"installed", Urgency::Normal},
  };
  for (const auto& [event, want] : urgency) {
    EXPECT_EQ(urgency_of(event), want) << event;
    // compose carries the same urgency that urgency_of gives for the event.
    EXPECT_EQ(compose(event, "api", "x").urgency, want) << event;
  }
}

}  // namespace
}  // namespace zt::alerts
