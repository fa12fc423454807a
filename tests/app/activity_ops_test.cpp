// The page's activity operations over a real record, its announcements, and the record's entry
// for an event under each configuration.
#include <gtest/gtest.h>

#include "activity/store.h"
#include "app/events.h"
#include "app_fixture.h"

using namespace std::chrono_literals;

namespace zt::app {
namespace {

// An AppFixture whose App is given a real record in the fixture's folder, opened with a 20 ms
// debounce.
class ActivityOps : public testing::AppFixture {
 protected:
  ActivityOps() {
    activity::Options o;
    o.path = dir.file("state/activity.db");
    o.debounce = 20ms;
    record_ = activity::Store::open(o);
    app->set_activity(record_.get());
  }
  // Resets the App in the destructor body, which runs before record_ is destroyed, so the App
  // never outlives the record it was given.
  ~ActivityOps() override { app.reset(); }

  // Records straight into the store, without the server; the time is left unset.
  void post(const std::string& project, const std::string& event, const std::string& message = "m") {
    activity::Event e;
    e.project = project;
    e.event = event;
    e.message = message;
    e.client = "127.0.0.1";
    record_->record(e);
  }
  // Calls an operation by name with a JSON array of arguments and parses its answer; on failure it
  // marks the test failed and returns a null value.
  json::Value call_op(const std::string& op, const std::string& args) {
    auto r = app->call(op, args);
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? *json::parse(*r) : json::Value();
  }
  // Turns each entry into "project:event", so lists compare as plain strings.
  static std::vector<std::string> names_of(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["project"].get<std::string>() + ":" + e["event"].get<std::string>());
    return out;
  }

  std::unique_ptr<activity::Store> record_;
};

TEST_F(ActivityOps, GetActivityAnswersAPageTheWaitingAndTheProjects) {
  post("api", "start");
  post("api", "question", "Which database?");
  post("web", "stop");
  post("web", "start");
  // Called before each read here, so that the events just posted are seen by the queries.
  record_->flush();
  json::Value v = call_op("GetActivity", R"([{"limit":2}])");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "hasMore", "projects", "waiting"}));
  // Newest first: a limit of 2 gives web's start and stop, and hasMore is true because two older
  // events remain.
  EXPECT_EQ(names_of(v["events"]), (std::vector<std::string>{"web:start", "web:stop"}));
  EXPECT_TRUE(v["hasMore"].get<bool>());
  // Web's stop was followed by its start, so only api's question is waiting.
  EXPECT_EQ(names_of(v["waiting"]), std::vector<std::string>{"api:question"});
  EXPECT_EQ(v["waiting"][0]["message"], "Which database?");
  // Projects are listed most recent first.
  EXPECT_EQ(v["projects"], json::Value::parse(R"(["web","api"])"));

  // The next page, by the last id shown; filters as the page sends them.
  int64_t last = v["events"][1]["id"].get<int64_t>();
  // beforeId returns only entries older than that id: the two api events, with nothing after them.
  json::Value next = call_op("GetActivity", R"([{"limit":2,"beforeId":)" + std::to_string(last) + "}]");
  EXPECT_EQ(names_of(next["events"]), (std::vector<std::string>{"api:question", "api:start"}));
  EXPECT_FALSE(next["hasMore"].get<bool>());
  EXPECT_EQ(names_of(call_op("GetActivity", R"([{"project":"api","event":"start"}])")["events"]),
            std::vector<std::string>{"api:start"});
  // A null argument applies no filter and no limit, so all four events come back.
  EXPECT_EQ(call_op("GetActivity", "[null]")["events"].size(), 4u);
}

TEST_F(ActivityOps, SeenAllSeenAndClearAreAnnounced) {
  struct Step {
    std::string op, args;
    std::vector<std::string> waiting_after;
    size_t events_after;
  };
  post("api", "stop");
  post("web", "question");
  post("db", "idle_prompt");
  record_->flush();
  // MarkSeen removes only the named project from waiting, and an unknown name changes nothing.
  // MarkAllSeen empties waiting but keeps every event, while ClearHistory removes the events too.
  const Step steps[] = {
      {"MarkSeen", R"(["web"])", {"db:idle_prompt", "api:stop"}, 3},
      {"MarkSeen", R"(["nobody"])", {"db:idle_prompt", "api:stop"}, 3},
      {"MarkAllSeen", "[]", {}, 3},
      {"ClearHistory", "[]", {}, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + s.args);
    // Each of these operations answers null.
    EXPECT_EQ(call_op(s.op, s.args), json::Value());  // null
    // Done when the call returns: the next read shows it.
    json::Value v = call_op("GetActivity", "[{}]");
    EXPECT_EQ(names_of(v["waiting"]), s.waiting_after);
    EXPECT_EQ(v["events"].size(), s.events_after);
  }
  // Each change reaches the page as "activity:changed" (no arguments) and the tray.
  EXPECT_TRUE(shell.WaitEvent("activity:changed", [](const json::Value& a) { return a == json::Value::array(); }, 5s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tray.activityChanges == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GT(tray.activityChanges.load(), 0);
  std::this_thread::sleep_for(100ms);  // past the last change's announcement
  // The page got one announcement per tray change, so every change reached both.
  EXPECT_EQ(shell.Events("activity:changed").size(), static_cast<size_t>(tray.activityChanges.load()));
}

TEST_F(ActivityOps, AppWithoutARecordSaysSo) {
  app->set_activity(nullptr);
  for (const char* op : {"GetActivity", "MarkSeen", "MarkAllSeen", "ClearHistory"}) {
    // GetActivity takes an object, MarkSeen a project name and the others no arguments.
    std::string args = std::string(op) == "GetActivity" ? "[{}]" : std::string(op) == "MarkSeen" ? R"(["a"])" : "[]";
    auto r = app->call(op, args);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "the activity record is not available in this run") << op;
  }
  // Without a record the tray is told nothing is waiting.
  EXPECT_FALSE(app->waiting());
  // Unset, the record no longer calls into the App.
  shell.ClearEvents();
  post("api", "stop");
  record_->flush();
  std::this_thread::sleep_for(100ms);
  // After 100 ms no announcement has come, since the unset record no longer reaches the App.
  EXPECT_EQ(shell.Events("activity:changed").size(), 0u);
}

TEST_F(ActivityOps, WaitingForTheTray) {
  // A permission prompt counts as waiting; its time is set by the record, so it is above zero.
  post("api", "permission_prompt", "May I run rm?");
  record_->flush();
  auto w = app->waiting();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0].project, "api");
  EXPECT_EQ((*w)[0].message, "May I run rm?");
  EXPECT_GT((*w)[0].time, 0);
}

TEST(ActivityEntry, MutedWhenNothingWasAllowed) {
  struct Case {
    std::string name;
    bool sounds, notifications;
    std::optional<bool> project_sounds;  // the project's own switch, when it has settings
    bool muted;
  };
  // An event is muted only when neither a sound nor a notification could come. A project's own
  // sound switch can turn its sound off, but switching it on does not override sounds being off
  // globally.
  const Case cases[] = {
      {"both on", true, true, std::nullopt, false},
      {"sounds only", true, false, std::nullopt, false},
      {"notifications only", false, true, std::nullopt, false},
      {"both off", false, false, std::nullopt, true},
      {"project muted, notifications on", true, true, false, false},
      {"project muted, notifications off", true, false, false, true},
      {"project on, notifications off", true, false, true, false},
      {"project on but sounds off globally", false, false, true, true},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg = config::default_config();
    cfg.soundsEnabled = c.sounds;
    cfg.notificationsEnabled = c.notifications;
    // Adds settings for project "api" whose sound switch is the case's value.
    if (c.project_sounds) cfg.projectSettings.push_back({"id", "api", std::nullopt, *c.project_sounds, false});
    server::NotifyPayload p{"stop", "api", "Done", "10.1.2.3"};
    activity::Event e = Events::activity_event(p, cfg);
    EXPECT_EQ(e.muted, c.muted) << c.name;
    EXPECT_EQ(e.project, "api");
    EXPECT_EQ(e.event, "stop");
    EXPECT_EQ(e.message, "Done");
    EXPECT_EQ(e.client, "10.1.2.3");
    EXPECT_EQ(e.time, 0) << "the record takes the time";
  }
  // No project and no message: empty texts.
  activity::Event e = Events::activity_event({"start", std::nullopt, std::nullopt, "::1"}, config::default_config());
  EXPECT_EQ(e.project, "");
  EXPECT_EQ(e.message, "");
}

// Events records every accepted event with the configuration's bounds.
TEST(ActivityEntry, EveryNotifyIsRecorded) {
  testing::TempDir dir;
  auto c = config::default_config();
  c.soundsEnabled = false;
  c.notificationsEnabled = false;
  // A limit of 3 means that of the five events posted, only the newest three remain, with p4
  // first.
  c.historyMaxEvents = 3;
  ASSERT_TRUE(config::write_config_file(dir.file("config.json"), c));
  auto store = std::move(*config::ConfigManager::new_config_manager(dir.file("config.json")));
  activity::Options o;
  o.path = dir.file("activity.db");
  auto record = activity::Store::open(o);
  Events events{*store, nullptr, nullptr, record.get()};
  for (int i = 0; i < 5; ++i) events.on_notify({"stop", "p" + std::to_string(i), "m", "127.0.0.1"});
  record->flush();
  auto page = record->query({});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 3u);
  EXPECT_EQ(page->events[0].project, "p4");
  // Muted because this configuration has sounds and notifications both off.
  EXPECT_TRUE(page->events[0].muted);
}

}  // namespace
}  // namespace zt::app
