// App with every real part: the test notification heard on a null sink and shown by dunst on a
// private bus; a local deployment into a scratch HOME that reaches App's own server.
#include <gtest/gtest.h>

#include "alerts/harness.h"
#include "alerts/notifier.h"
#include "alerts/player.h"
#include "app_fixture.h"
#include "deploy/fixtures.h"
#include "server/http_client.h"

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace zt::app {
namespace {

using testing::AppFixture;

// How many notifications dunst has shown with that summary and body.
size_t shown(const testing::Desktop& d, const std::string& summary, const std::string& body) {
  auto h = json::parse(d.history());
  if (!h || !(*h)["data"].is_array() || (*h)["data"].empty()) return 0;
  size_t n = 0;
  for (const auto& e : (*h)["data"][0])
    if (e["summary"]["data"] == summary && e["body"]["data"] == body) ++n;
  return n;
}

class TestNotificationTest : public AppFixture {
 protected:
  testing::AudioServer audio_;
  testing::Desktop desktop_;
};

TEST_F(TestNotificationTest, GoesThroughTheSameSwitchesAsAnEvent) {
  struct Case {
    std::string name;
    bool sounds, notifications;
    std::optional<bool> test_project_sounds;  // a project named "Test" with its own switch
    bool heard, notified;
  };
  const Case cases[] = {
      {"sound and notification", true, true, std::nullopt, true, true},
      {"sounds off: notification only", false, true, std::nullopt, false, true},
      {"notifications off: sound only", true, false, std::nullopt, true, false},
      {"a project named Test with its sounds off", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::default_config();
    cfg.port = testing::free_port();
    cfg.soundsEnabled = c.sounds;
    cfg.notificationsEnabled = c.notifications;
    if (c.test_project_sounds) cfg.projectSettings = {{"p1", "Test", std::nullopt, *c.test_project_sounds, true}};
    Seed(cfg);
    alerts::PlayerOptions po;
    po.device = "default";
    alerts::Player player(*store, embedded_files("sounds"), po);
    alerts::Notifier notifier(*store);
    app->set_sound_player(&player);
    app->set_notifier(&notifier);

    size_t before = shown(desktop_, "Test", "Stop: This is a test notification");
    testing::Recorder rec(audio_);
    ASSERT_EQ(*app->call("SendTestNotification", "[]"), "null");
    std::this_thread::sleep_for(1200ms);  // the stop sound is about half a second long
    auto heard = rec.stop();
    app->set_sound_player(nullptr);
    player.close();

    auto [a, b] = testing::loud_span(heard, 0.02f);
    EXPECT_EQ(a != std::string::npos, c.heard) << "peak " << testing::peak(heard);
    EXPECT_EQ(shown(desktop_, "Test", "Stop: This is a test notification"), before + (c.notified ? 1 : 0));
    // "Test" is never recorded as a project, nor anything else changed: the file is still the
    // configuration seeded, and the store holds what the file does.
    EXPECT_EQ(J(File()), J(cfg));
    EXPECT_EQ(J(File()), J(store->config()));
    EXPECT_EQ(File().projectSettings.size(), c.test_project_sounds ? 1u : 0u);
    EXPECT_EQ(shell.EventCount(), 0u);
  }
}

TEST_F(TestNotificationTest, PreviewPlaysEvenWithSoundsOff) {
  auto cfg = config::default_config();
  cfg.port = testing::free_port();
  cfg.soundsEnabled = false;
  Seed(cfg);
  alerts::PlayerOptions po;
  po.device = "default";
  alerts::Player player(*store, embedded_files("sounds"), po);
  app->set_sound_player(&player);
  testing::Recorder rec(audio_);
  ASSERT_TRUE(app->call("PreviewSound", R"(["bundle:question.wav", 1])"));
  auto missing = app->call("PreviewSound", R"(["bundle:no-such.wav", 1])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such.wav"), std::string::npos) << missing.error().message();
  std::this_thread::sleep_for(1200ms);
  auto heard = rec.stop();
  app->set_sound_player(nullptr);
  player.close();
  EXPECT_NE(testing::loud_span(heard, 0.02f).first, std::string::npos);
}

// --- deployment ---

class DeployTest : public AppFixture {
 protected:
  DeployTest() {
    notify_ = [this](const server::NotifyPayload& p) {
      std::lock_guard l(mu_);
      received_.push_back(p);
    };
  }
  // Waits for the final event; every event's argument in order.
  std::vector<json::Value> progress() {
    EXPECT_TRUE(shell.WaitEvent("deploy:progress", [](const json::Value& a) { return a[0]["done"] == true; }));
    app->wait_for_background();
    std::vector<json::Value> out;
    for (const auto& args : shell.Events("deploy:progress")) {
      EXPECT_EQ(args.size(), 1u);
      out.push_back(args[0]);
    }
    return out;
  }
  std::vector<server::NotifyPayload> received() {
    std::lock_guard l(mu_);
    return received_;
  }

  testing::TempDir home_, tmp_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()}, tmp_env_{"TMPDIR", tmp_.path().c_str()};
  std::mutex mu_;
  std::vector<server::NotifyPayload> received_;
};

TEST_F(DeployTest, LocalDeploymentTakesTheConfiguredPortAndTokenAndEndsWithOneDoneEvent) {
  Seed(File());  // the recording callback from here on
  ASSERT_TRUE(server->start());
  const uint16_t port = File().port;
  ASSERT_EQ(*app->call("Deploy", R"([{"type":"local","port":0,"authToken":""}])"), "null");
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  std::vector<std::string> lines;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    // Every step is plain progress.
    EXPECT_EQ(events[i]["isError"], false);
    EXPECT_EQ(events[i]["done"], false);
    EXPECT_EQ(events[i]["success"], false);
    lines.push_back(events[i]["line"]);
  }
  EXPECT_EQ(lines.front(), "Deploying locally...");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Writing config..."), lines.end());
  EXPECT_EQ(lines.back(), "Done!");
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("WARNING")) << l;
  EXPECT_EQ(shell.RawEvents("deploy:progress").back(), R"([{"line":"","isError":false,"done":true,"success":true}])");

  // The client configuration carries the configured port and token, and the test event came
  // through the installed hook to this App's server with that token.
  EXPECT_EQ(fs::read_file(home_.file(".zentrill.config")).value_or(""),
            fmt::format("PORT={}\nTOKEN=secret-token\n", port));
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_name, "installed");
  EXPECT_TRUE(fs::exists(home_.file(".claude/hooks/notify-remote.js")));
}

TEST_F(DeployTest, WithoutAnyTokenOneIsMadeStoredAnnouncedAndKept) {
  auto c = File();
  c.authToken = "";
  Seed(c);
  ASSERT_TRUE(server->start());
  const uint16_t port = File().port;
  ASSERT_TRUE(app->Deploy({.type = "local"}));
  EXPECT_EQ(progress().back()["success"], true) << shell.RawEvents("deploy:progress").back();

  // A new token, stored and announced before the deployment used it.
  const std::string token = File().authToken;
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  auto announced = Announced();
  ASSERT_FALSE(announced.empty());
  EXPECT_NE(announced.front().find(token), std::string::npos);
  EXPECT_EQ(fs::read_file(home_.file(".zentrill.config")).value_or(""), fmt::format("PORT={}\nTOKEN={}\n", port, token));
  struct stat st{};
  ASSERT_EQ(::stat(home_.file(".zentrill.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(received().size(), 1u);  // the test event passed the new token check

  // Files are no longer served to a caller without the token.
  auto r = testing::http_request(port, testing::make_request("GET", "/file?path=/etc/hostname"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // The next deployment keeps the token it finds.
  shell.ClearEvents();
  ASSERT_TRUE(app->Deploy({.type = "local"}));
  EXPECT_EQ(progress().back()["success"], true);
  EXPECT_EQ(File().authToken, token);
  EXPECT_TRUE(shell.Events("config:changed").empty());
}

TEST_F(DeployTest, AFailedDeploymentEndsWithOneErrorEvent) {
  testing::HookFolder hooks("console.log('boom'); process.exit(3);\n");
  hookDir_ = hooks.path();
  Seed(File());
  ASSERT_TRUE(app->Deploy({.type = "local"}));
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), *json::parse(R"({"line":"ERROR: installer failed: exit status 3: boom",)"
                                        R"("isError":true,"done":true,"success":false})"));
  size_t done = 0;
  for (const auto& e : events) done += e["done"] == true;
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(received().empty());

  // An unknown target fails the same way, at once.
  shell.ClearEvents();
  ASSERT_TRUE(app->call("Deploy", R"([{"type":"carrier-pigeon"}])"));
  events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["line"], "ERROR: unknown deploy type: carrier-pigeon");
  EXPECT_EQ(events[0]["isError"], true);
}

TEST_F(DeployTest, ADeploymentStillRunningWhenTheAppEndsIsWaitedFor) {
  // An installer that takes a moment: the App's end waits for it instead of leaving a thread
  // behind that would report to a destroyed App.
  testing::HookFolder hooks("setTimeout(() => process.exit(1), 700);\n");
  hookDir_ = hooks.path();
  Seed(File());
  ASSERT_TRUE(app->Deploy({.type = "local"}));
  ASSERT_TRUE(app->Deploy({.type = "local"}));
  app.reset();
  // Both deployments ran to their end and reported it.
  size_t done = 0;
  for (const auto& args : shell.Events("deploy:progress")) done += args[0]["done"] == true;
  EXPECT_EQ(done, 2u);
}

}  // namespace
}  // namespace zt::app
