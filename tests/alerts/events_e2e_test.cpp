// The real executable, headless: a hook event posted with curl is answered, recorded, heard through
// a PulseAudio null sink and seen in dunst's history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/embedded.h"
#include "config/config.h"
#include "fixtures.h"
#include "harness.h"
#include "program.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

using zt::testing::Program;

const std::string kStop = R"({"event_name":"stop","project":"api","message":"Done"})";
const std::string kAnswer = R"({"event_name":"stop","status":"ok"})";

TEST(EventsEndToEndTest, PostIsAnsweredRecordedHeardAndSeen) {
  zt::testing::AudioServer audio;
  zt::testing::Desktop desktop;
  Program z;
  std::vector<std::string> env = audio.env();
  env.insert(env.end(), desktop.env().begin(), desktop.env().end());
  z.start(env);
  zt::testing::Recorder rec(audio);
  EXPECT_EQ(z.post(kStop), kAnswer);
  std::this_thread::sleep_for(1200ms);
  auto heard = rec.stop();
  // stop.wav at the default pack's volume of 0.5.
  float file_peak = zt::testing::wav_peak(embedded_files("sounds")->read("stop.wav").value_or(""));
  EXPECT_NEAR(zt::testing::peak(heard), file_peak * 0.5, 0.03 * file_peak);
  // The deployer's test event: the active pack's stop sound (no pack maps it itself), the message
  // alone as the body, and no project for it (the hook sends "unknown" where it has no folder).
  EXPECT_EQ(z.post(R"({"event_name":"installed","project":"unknown","message":"Hooks installed"})"),
            R"({"event_name":"installed","status":"ok"})");
  EXPECT_TRUE(desktop.wait_history(2));
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  ASSERT_EQ(h["data"][0].size(), 2u);
  auto& installed = h["data"][0][0];  // newest first
  EXPECT_EQ(installed["appname"]["data"], "Zentrill");
  EXPECT_EQ(installed["summary"]["data"], "Zentrill");
  EXPECT_EQ(installed["body"]["data"], "Hooks installed");
  auto& stop = h["data"][0][1];
  EXPECT_EQ(stop["appname"]["data"], "Zentrill");
  EXPECT_EQ(stop["summary"]["data"], "api");
  EXPECT_EQ(stop["body"]["data"], "Stop: Done");
  auto saved = z.saved();
  ASSERT_EQ(saved.projectSettings.size(), 1u);
  EXPECT_EQ(saved.projectSettings[0].projectName, "api");
  EXPECT_EQ(z.stop(), 0);
  std::string out = z.child->output();
  EXPECT_NE(out.find("[sound] playing \"bundle:stop.wav\" at volume 0.50"), std::string::npos) << out;
  EXPECT_NE(out.find("[notify] sent: api \u2014 Stop: Done"), std::string::npos) << out;
  size_t played = 0;
  for (size_t p = 0; (p = out.find("[sound] playing \"bundle:stop.wav\"", p)) != std::string::npos; ++p) ++played;
  EXPECT_EQ(played, 2u) << out;
  EXPECT_EQ(out.find("no mapping for event=installed"), std::string::npos) << out;
}

// The deployment's test event, as the installed hook sends it, records no project (no phantom
// "unknown" or target name in the Projects tab) and sounds as a stop; it counts among the events
// the server names.
TEST(EventsEndToEndTest, TheDeploymentsTestEventIsNoProject) {
  zt::testing::TempDir empty;
  Program z;
  z.start({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + empty.file("none"), "PATH=" + empty.path()});
  for (const char* project : {"unknown", "build-box"})
    EXPECT_EQ(z.post(fmt::format(R"({{"event_name":"installed","project":"{}","message":"Hooks installed on x"}})",
                                 project)),
              R"({"event_name":"installed","status":"ok"})");
  EXPECT_TRUE(z.saved().projectSettings.empty());
  // A real event of the same name is a project as ever.
  EXPECT_EQ(z.post(R"({"event_name":"stop","project":"build-box"})"), kAnswer);
  ASSERT_EQ(z.saved().projectSettings.size(), 1u);
  EXPECT_THAT(z.post(R"({"event_name":"nope"})"), ::testing::HasSubstr("pre_compact, installed\"}"));
  EXPECT_EQ(z.stop(), 0);
  std::string out = z.child->output();
  EXPECT_NE(out.find("[sound] playing \"bundle:stop.wav\""), std::string::npos) << out;
  EXPECT_EQ(out.find("no mapping for event=installed"), std::string::npos) << out;
}

TEST(EventsEndToEndTest, NotificationsOffStillPlaysTheSound) {
  zt::testing::AudioServer audio;
  zt::testing::Desktop desktop;
  Program z;
  std::vector<std::string> env = audio.env();
  env.insert(env.end(), desktop.env().begin(), desktop.env().end());
  z.start(env, [](config::AppConfig& c) { c.notificationsEnabled = false; });
  zt::testing::Recorder rec(audio);
  EXPECT_EQ(z.post(kStop), kAnswer);
  std::this_thread::sleep_for(1200ms);
  EXPECT_GT(zt::testing::peak(rec.stop()), 0.2f);
  EXPECT_EQ(desktop.displayed(), 0);
  EXPECT_EQ(z.stop(), 0);
  EXPECT_EQ(z.child->output().find("[notify]"), std::string::npos) << z.child->output();
}

// A hook with an old token is refused and cannot say so itself: the desktop does, once an hour
// for each address, with the address named.
TEST(EventsEndToEndTest, ARefusedHookIsToldOnceAnHourPerAddress) {
  zt::testing::Desktop desktop;
  Program z;
  z.start(desktop.env(), [](config::AppConfig& c) {
    c.soundsEnabled = false;
    c.authToken = "the-right-token";
  });
  auto post_from = [&](const std::string& host, const std::string& token) {
    auto r = run_cmd(Command{"curl", {"-s", "-m", "10", "-X", "POST", "-H", "ZENTRILL_TOKEN: " + token, "-d", kStop,
                                      fmt::format("http://{}:{}/notify", host, z.port)}});
    return r ? *r : "curl: " + r.error().message();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post_from("127.0.0.1", "an-old-token"), R"({"error":"ZENTRILL_TOKEN does not match"})");
  EXPECT_EQ(post_from("[::1]", ""), R"({"error":"missing ZENTRILL_TOKEN header"})");
  EXPECT_EQ(post_from("127.0.0.1", "the-right-token"), kAnswer);
  EXPECT_TRUE(desktop.wait_history(3));
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  std::vector<std::string> bodies;
  for (const auto& n : h["data"][0]) bodies.push_back(n["body"]["data"]);
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre(
                          "A hook from 127.0.0.1 was refused: its access token does not match. Deploy to that target again.",
                          "A hook from ::1 was refused: its access token does not match. Deploy to that target again.",
                          "Stop: Done"));
  EXPECT_EQ(z.stop(), 0);
  std::string out = z.child->output();
  size_t logged = 0;
  const std::string line = "Refused POST /notify from 127.0.0.1: ZENTRILL_TOKEN does not match\n";
  for (size_t p = 0; (p = out.find(line, p)) != std::string::npos; ++p) ++logged;
  EXPECT_EQ(logged, 3u) << out;
  EXPECT_NE(out.find("Refused POST /notify from ::1: missing ZENTRILL_TOKEN header\n"), std::string::npos) << out;
}

// The hook names the project "unknown" where Claude Code gives it no project folder. Its
// notification is titled as one without a project, yet the store records "unknown" as a project
// (shown in the Projects tab, with switches of its own).
TEST(EventsEndToEndTest, AnEventOfTheUnknownProject) {
  zt::testing::Desktop desktop;
  Program z;
  z.start(desktop.env(), [](config::AppConfig& c) { c.soundsEnabled = false; });
  EXPECT_EQ(z.post(R"({"event_name":"stop","project":"unknown","message":"Done"})"), kAnswer);
  ASSERT_TRUE(desktop.wait_history(1));
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  ASSERT_EQ(h["data"][0].size(), 1u);
  EXPECT_EQ(h["data"][0][0]["summary"]["data"], "Zentrill");
  EXPECT_EQ(h["data"][0][0]["body"]["data"], "Stop: Done");
  auto saved = z.saved();
  ASSERT_EQ(saved.projectSettings.size(), 1u);
  EXPECT_EQ(saved.projectSettings[0].projectName, "unknown");
  EXPECT_EQ(z.stop(), 0);
}

// No sound server, no bus, no fallback commands: both alerts fail, and the hook gets its answer.
TEST(EventsEndToEndTest, FailingAlertsDoNotChangeTheAnswer) {
  zt::testing::TempDir empty;
  Program z;
  // No gap between the sounds of one project, so that each event tries the output.
  z.start({"XDG_RUNTIME_DIR=" + empty.path(), "PULSE_SERVER=unix:" + empty.file("none"),
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + empty.file("none"), "PATH=" + empty.path()},
          [](config::AppConfig& c) { c.soundGapSeconds = 0; });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(z.post(kStop), kAnswer);
  EXPECT_EQ(z.stop(), 0);
  std::string out = z.child->output();
  // Each event tries to open the output again.
  size_t n = 0;
  for (size_t p = 0; (p = out.find("[sound] play error: speaker init: ", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u) << out;
  EXPECT_NE(out.find("[notify] error: dbus: "), std::string::npos) << out;
  EXPECT_NE(out.find("kdialog: exec: \"kdialog\": executable file not found in $PATH"), std::string::npos) << out;
}

}  // namespace
}  // namespace zt::alerts
