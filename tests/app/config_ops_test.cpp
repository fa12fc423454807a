// App's operations on the configuration, the projects, the server, start at login and the window,
// against a real store on a scratch file and a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "app_fixture.h"
#include "common/run.h"
#include "desktop/appindicator.h"

using namespace std::chrono_literals;

namespace zt::app {
namespace {

using testing::AppFixture;

// The fixture gives each test its app and store on a scratch file, a real server, a recording
// shell and tray, and a save counter; File() reads the file back and Seed() replaces the
// configuration.
class ConfigOpsTest : public AppFixture {};

TEST_F(ConfigOpsTest, UpdateConfigTakesEachKeyOnlyInItsKindAndSavesOnce) {
  struct Case {
    std::string name;
    std::string changes;
    // The lambda edits a copy of the freshly seeded configuration into what the file must hold
    // after the call; an empty lambda means the call must leave every setting as it was.
    std::function<void(config::AppConfig&)> expect;  // applied to the configuration before
  };
  // Keys of the wrong kind, unknown keys and wrongly cased keys are dropped quietly, and the call
  // still succeeds. For example, 1e3 in a list is stored as the text "1000" and -2 as "-2".
  const std::vector<Case> cases = {
      {"string for a boolean changes nothing", R"({"soundsEnabled":"false"})", [](auto&) {}},
      {"port is ignored", R"({"port":1234})", [](auto&) {}},
      {"packs, projects and the active pack are ignored",
       R"({"soundPacks":[],"projectSettings":[],"activePackId":"x","sounds":false})", [](auto&) {}},
      {"keys are names, not spellings", R"({"SoundsEnabled":false,"AUTHTOKEN":"x"})", [](auto&) {}},
      {"number and CIDR become texts", R"({"whitelistIPs":[1,"10.0.0.0/8"]})",
       [](auto& c) { c.whitelistIPs = {"1", "10.0.0.0/8"}; }},
      {"every element kind as plain text", R"({"allowedExtensions":[1.5,-2,1e3,true,false,"x<&>"]})",
       [](auto& c) { c.allowedExtensions = {"1.5", "-2", "1000", "true", "false", "x<&>"}; }},
      {"the record's bounds", R"({"historyMaxEvents":500,"historyMaxDays":7})",
       [](auto& c) {
         // 500 and 7 are whole and at least one, so both are taken; the next case's 0 and 2.5 are
         // not.
         c.historyMaxEvents = 500;
         c.historyMaxDays = 7;
       }},
      {"bounds below one or not whole numbers change nothing", R"({"historyMaxEvents":0,"historyMaxDays":2.5})",
       [](auto&) {}},
      {"empty array empties the list", R"({"allowedFolders":[]})", [](auto& c) { c.allowedFolders.clear(); }},
      {"array in place of a text, text in place of an array",
       R"({"authToken":["a"],"whitelistIPs":"127.0.0.1","repositoryURLs":{"a":1}})", [](auto&) {}},
      {"null leaves the setting", R"({"notificationsEnabled":null,"whitelistIPs":null})", [](auto&) {}},
      {"several keys at once",
       R"({"soundsEnabled":false,"notificationsEnabled":false,"localhostOnly":true,"whitelistEnabled":false,)"
       R"("fileAccessEnabled":false,"authToken":"new-token","whitelistIPs":["::1"],)"
       R"("allowedExtensions":["png"],"allowedFolders":["~/x"],"repositoryURLs":["http://127.0.0.1:1/i.json"]})",
       [](auto& c) {
         c.soundsEnabled = false;
         c.notificationsEnabled = false;
         c.localhostOnly = true;
         c.whitelistEnabled = false;
         c.fileAccessEnabled = false;
         c.authToken = "new-token";
         c.whitelistIPs = {"::1"};
         c.allowedExtensions = {"png"};
         c.allowedFolders = {"~/x"};
         c.repositoryURLs = {"http://127.0.0.1:1/i.json"};
       }},
  };
  // Cases run one after another on the same app, so each case first resets the file and the
  // counters it checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(config::default_config());
    auto want = File();
    c.expect(want);
    // Clearing events and the tray's count here means the checks below count only what this one
    // UpdateConfig call caused.
    shell.ClearEvents();
    tray.configChanges = 0;
    auto r = app->call("UpdateConfig", "[" + c.changes + "]");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(J(File()), J(want));
    // Exactly one save per call, even in cases where no key was taken.
    EXPECT_EQ(saves.Take(), 1);
    // One config:changed event whose payload equals the file as written, and the tray hears of the
    // change once as well.
    EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
    EXPECT_EQ(tray.configChanges, 1);
  }
}

// Unlike the settings above, which drop a bad value quietly, these refuse the whole call with a
// message naming the key and the rejected value.
TEST_F(ConfigOpsTest, QuietSettingsAreStoredOrRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::string changes;
    // The ranges behind the refusals: the gap accepts 0 through 3600 seconds, so both 0 and 0.5
    // are stored, while -1 and 86400 are refused. The gap given as the text "2" is also refused,
    // not converted.
    std::function<void(config::AppConfig&)> expect;  // nullptr: refused, nothing changes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"grouping, the gap and questions through do-not-disturb",
       R"({"groupNotifications":false,"soundGapSeconds":0.5,"dndLetUrgentThrough":false})",
       [](auto& c) {
         c.groupNotifications = false;
         c.soundGapSeconds = 0.5;
         c.dndLetUrgentThrough = false;
       }},
      {"no gap", R"({"soundGapSeconds":0})", [](auto& c) { c.soundGapSeconds = 0; }},
      {"quiet hours across midnight", R"({"quietHoursEnabled":true,"quietHoursFrom":"23:30","quietHoursTo":"6:45"})",
       [](auto& c) {
         c.quietHoursEnabled = true;
         c.quietHoursFrom = "23:30";
         c.quietHoursTo = "6:45";
       }},
      {"a mute and its end", R"({"mutedUntil":1900000000})", [](auto& c) { c.mutedUntil = 1900000000; }},
      {"a negative gap", R"({"soundGapSeconds":-1})", nullptr, "soundGapSeconds: -1 is not a number of seconds from 0 to 3600"},
      {"a gap as text", R"({"soundGapSeconds":"2"})", nullptr, "soundGapSeconds: \"2\" is not a number of seconds from 0 to 3600"},
      {"a gap of a day", R"({"soundGapSeconds":86400})", nullptr, "soundGapSeconds: 86400 is not a number of seconds from 0 to 3600"},
      {"an hour that does not exist", R"({"quietHoursEnabled":true,"quietHoursFrom":"24:00"})", nullptr,
       "quietHoursFrom: \"24:00\" is not a time of day (HH:MM)"},
      {"a time as a number", R"({"quietHoursTo":700})", nullptr, "quietHoursTo: 700 is not a time of day (HH:MM)"},
      {"a mute before 1970", R"({"mutedUntil":-5})", nullptr, "mutedUntil: -5 is not a time in seconds since 1970"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(config::default_config());
    auto want = File();
    if (c.expect) c.expect(want);
    auto r = app->call("UpdateConfig", "[" + c.changes + "]");
    if (c.expect) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(saves.Take(), 1);
    } else {
      // A refusal must leave the file unwritten: zero saves, as well as the exact message.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(saves.Take(), 0);
    }
    EXPECT_EQ(J(File()), J(want));
  }
}

TEST_F(ConfigOpsTest, ForwardingIsStoredOrRefusedWithItsReason) {
  struct Case {
    std::string name;
    std::string settings;
    // One row has an empty error and is still refused; it is handled by name before this field is
    // read.
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"a rule, a limit and two targets",
       R"({"when":"always","idleMinutes":0,"targets":[{"id":"a","name":"phone","kind":"ntfy","url":"https://n.example/t","token":"tk"},{"name":"chat","kind":"webhook","url":""}]})",
       ""},
      {"no targets", R"({"when":"never","idleMinutes":1440,"targets":[]})", ""},
      {"an unknown rule", R"({"when":"sometimes"})", "forwarding: \"sometimes\" is not a rule (away, always or never)"},
      {"a negative limit", R"({"idleMinutes":-1})", "forwarding: -1 is not a number of minutes from 0 to 1440"},
      {"a limit over a day", R"({"idleMinutes":1441})", "forwarding: 1441 is not a number of minutes from 0 to 1440"},
      {"an unknown kind", R"({"targets":[{"kind":"pager"}]})", "forwarding: unknown kind \"pager\" (ntfy or webhook)"},
      {"a target of the wrong shape", R"({"targets":[{"url":5}]})", ""},
  };
  // Each case starts again from defaults so that no stored targets carry over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(config::default_config());
    auto before = File();
    auto r = app->call("SaveForwarding", "[" + c.settings + "]");
    // The table gives no fixed text for this refusal, so the test only requires that the message
    // mentions the offending "url" field and that nothing was saved.
    if (c.name == "a target of the wrong shape") {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("url"), std::string::npos) << r.error().message();
      EXPECT_EQ(saves.Take(), 0);
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(saves.Take(), 0);
      EXPECT_EQ(J(File()), J(before));
      continue;
    }
    // An accepted call saves once. What should be stored is taken from
    // config::read_forward_settings applied to the same input, not from constants.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(saves.Take(), 1);
    auto want = config::read_forward_settings(json::Value::parse(c.settings));
    ASSERT_TRUE(want);
    auto stored = File().forwarding;
    EXPECT_EQ(stored.when, want->when);
    EXPECT_EQ(stored.idleMinutes, want->idleMinutes);
    ASSERT_EQ(stored.targets.size(), want->targets.size());
    // In the first case, target "a" must keep the id "a", while "chat", sent without an id, must
    // come back with a 36-character one.
    for (size_t i = 0; i < stored.targets.size(); ++i) {
      // A target keeps its id; a new one gets one.
      if (!want->targets[i].id.empty()) EXPECT_EQ(stored.targets[i].id, want->targets[i].id);
      else EXPECT_EQ(stored.targets[i].id.size(), 36u);
      EXPECT_EQ(stored.targets[i].url, want->targets[i].url);
      EXPECT_EQ(stored.targets[i].token, want->targets[i].token);
    }
  }
}

// A file holding only a port still loads. The quiet settings are filled in as grouping on, a
// 2-second gap, urgent questions let through, no quiet hours and no mute.
TEST_F(ConfigOpsTest, AFileWithoutTheQuietSettingsGetsTheirDefaults) {
  auto c = config::read_app_config(json::Value::parse(R"({"port":5775})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->groupNotifications);
  EXPECT_EQ(c->soundGapSeconds, 2.0);
  EXPECT_TRUE(c->dndLetUrgentThrough);
  EXPECT_FALSE(c->quietHoursEnabled);
  EXPECT_EQ(c->mutedUntil, 0);
}

// A change that cannot be saved is in use all the same, since memory keeps it: the page hears of
// what the program now uses, and the caller gets the save's error.
TEST_F(ConfigOpsTest, FailedSaveIsReturnedAndWhatIsInUseIsAnnounced) {
  // Pack id-y and project id-p give SetActivePack, DeletePack, RemoveProject and
  // UpdateProjectSettings something to act on.
  auto seed = File();
  seed.soundPacks.push_back({"id-y", "Y", std::nullopt, std::nullopt, config::default_mappings(), std::nullopt});
  seed.projectSettings = {{"id-p", "proj", std::nullopt, true, true}};
  Seed(seed);
  // The server is running so that the SetPort step at the end can show it moving even though the
  // save fails.
  ASSERT_TRUE(server->start());
  using Config = config::AppConfig;
  auto has_pack = [](const Config& c, const std::string& id) {
    return std::any_of(c.soundPacks.begin(), c.soundPacks.end(), [&](const auto& p) { return p.id == id; });
  };
  config::SoundPack saved{"id-x", "X", std::nullopt, std::nullopt, config::default_mappings(), std::nullopt};
  // The cases share one app without reseeding, so counts add up. SavePack adds id-x (packs+1),
  // DeletePack removes id-y (back to packs), and CreateDefaultPack then gives packs+1.
  const size_t packs = seed.soundPacks.size();
  struct Case {
    std::string op, args;
    std::function<bool(const Config&)> in_use;
  };
  const std::vector<Case> cases = {
      {"UpdateConfig", R"([{"soundsEnabled":false}])", [](const Config& c) { return !c.soundsEnabled; }},
      {"SetActivePack", R"(["id-y"])", [](const Config& c) { return c.activePackId == "id-y"; }},
      {"SavePack", "[" + json::write(config::to_json(saved)) + "]", [&](const Config& c) { return has_pack(c, "id-x"); }},
      {"DeletePack", R"(["id-y"])", [&](const Config& c) { return !has_pack(c, "id-y"); }},
      {"CreateDefaultPack", "[]", [&](const Config& c) { return c.soundPacks.size() == packs + 1; }},
      {"RemoveProject", R"(["id-p"])", [](const Config& c) { return c.projectSettings.empty(); }},
      {"UpdateProjectSettings",
       R"([{"id":"id-p","projectName":"proj","soundsEnabled":false,"fileAccessEnabled":true}])",
       [](const Config& c) { return !c.projectSettings[0].soundsEnabled; }},
  };
  // A folder where the store writes its temporary file: every save fails.
  ASSERT_TRUE(fs::make_dirs(path() + ".tmp", 0755));
  // These bytes are read after the blocking folder exists; every failed call must leave the file
  // byte for byte as it was.
  auto before = FileBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    shell.ClearEvents();
    auto r = app->call(c.op, c.args);
    // Every operation reports the failed temporary write as its error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("writing config temp: ")) << r.error().message();
    EXPECT_EQ(FileBytes(), before);
    // The in-memory configuration holds the change anyway, and the check below confirms it.
    auto in_use = store->config();
    EXPECT_TRUE(c.in_use(in_use));
    // The announcement is compared after parsing and re-dumping J's text, so only content counts,
    // not formatting; it must carry the in-use configuration, not the file's.
    EXPECT_EQ(Announced(), std::vector<std::string>{json::Value::parse(J(in_use)).dump()});
  }
  // The port in use is the one the server listens on.
  shell.ClearEvents();
  // SetPort follows the same rule: the save fails, yet the new port is announced and the server
  // has moved to it.
  uint16_t port = testing::free_port();
  auto sp = app->SetPort(port);
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sp.error().message().starts_with("writing config temp: ")) << sp.error().message();
  ASSERT_EQ(Announced().size(), 1u);
  EXPECT_EQ(shell.Events("config:changed")[0][0]["port"], port);
  EXPECT_TRUE(server->is_running());
  EXPECT_EQ(server->bound_port(), port);
  EXPECT_EQ(FileBytes(), before);
}

// A listen failure is not a save failure: the port is written to the file and announced, and the
// call returns the listen error.
TEST_F(ConfigOpsTest, SetPortToABusyPortStoresItAnnouncesItAndLeavesTheServerStopped) {
  ASSERT_TRUE(server->start());
  testing::BusyPort busy;
  ASSERT_TRUE(busy.ok());
  auto r = app->call("SetPort", fmt::format("[{}]", busy.port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("listen on 0.0.0.0:{}: ", busy.port())))
      << r.error().message();
  EXPECT_EQ(File().port, busy.port());
  auto announced = shell.Events("config:changed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0][0]["port"], busy.port());
  // After the failed move the server is left stopped; the tray gets exactly one status update.
  EXPECT_FALSE(server->is_running());
  EXPECT_EQ(*app->call("GetServerStatus", "[]"), "\"Not running\"");
  EXPECT_EQ(tray.statusUpdates, 1);

  // Once the port is free again, a restart listens on it.
  busy.release();
  // Once the port is freed, RestartServer reads the stored port again and binds it, which is the
  // tray's second status update.
  ASSERT_TRUE(app->call("RestartServer", "[]"));
  EXPECT_TRUE(server->is_running());
  EXPECT_EQ(app->GetServerStatus(), fmt::format("Listening on 0.0.0.0:{}", busy.port()));
  EXPECT_EQ(tray.statusUpdates, 2);
  // A real HTTP request through curl confirms the port is actually served, not just reported as
  // bound.
  auto health = run_cmd(Command{"curl", {"-s", fmt::format("http://127.0.0.1:{}/health", busy.port())}});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_NE(health->find("ok"), std::string::npos) << *health;
}

// A free port: stored, listened on, reported in the status, and announced once.
TEST_F(ConfigOpsTest, SetPortToAFreePortMovesTheServer) {
  ASSERT_TRUE(server->start());
  uint16_t old = server->bound_port();
  uint16_t port = testing::free_port();
  ASSERT_TRUE(app->SetPort(port));
  EXPECT_EQ(File().port, port);
  EXPECT_EQ(server->bound_port(), port);
  EXPECT_NE(server->bound_port(), old);
  EXPECT_EQ(app->GetServerStatus(), fmt::format("Listening on 0.0.0.0:{}", port));
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

// Started with -port: a port applied in the window moves the server and is the one the next start
// (without -port) listens on.
TEST_F(ConfigOpsTest, SetPortWhileACommandLinePortIsInForceIsKeptForTheNextStart) {
  uint16_t command_line = testing::free_port();
  // The override is set before start, so the first bind uses the command-line port rather than the
  // file's.
  store->set_port_override(command_line);
  ASSERT_TRUE(server->start());
  ASSERT_EQ(server->bound_port(), command_line);
  uint16_t chosen = testing::free_port();
  ASSERT_TRUE(app->call("SetPort", fmt::format("[{}]", chosen)));
  EXPECT_EQ(server->bound_port(), chosen);
  EXPECT_EQ(File().port, chosen);
  // A change elsewhere re-reads the file: the chosen port stays in force.
  ASSERT_TRUE(app->call("UpdateConfig", R"([{"soundsEnabled":false}])"));
  // The UpdateConfig call just above re-reads the file, and the port in use must stay the chosen
  // one, not fall back to the override.
  EXPECT_EQ(app->GetConfig().port, chosen);
  EXPECT_EQ(File().port, chosen);
  ASSERT_TRUE(app->RestartServer());
  EXPECT_EQ(server->bound_port(), chosen);
  // A new manager on the same path with no override stands in for the next start, and it must find
  // the chosen port.
  auto next = config::ConfigManager::new_config_manager(path());
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->config().port, chosen);
}

TEST_F(ConfigOpsTest, RestartServerOnABusyPortAnswersTheListenError) {
  testing::BusyPort busy;
  auto c = File();
  c.port = busy.port();
  c.localhostOnly = true;
  Seed(c);
  auto st = app->RestartServer();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(fmt::format("listen on 127.0.0.1:{}: ", busy.port())))
      << st.error().message();
  EXPECT_EQ(app->GetServerStatus(), "Not running");
  // A failed restart sends the window no event at all.
  EXPECT_EQ(shell.EventCount(), 0u) << "a restart changes no setting";
}

// Ids match exactly and case-sensitively: "ID-B" and "nope" remove nothing. An unknown id in
// UpdateProjectSettings neither adds a project nor fails.
TEST_F(ConfigOpsTest, ProjectsAreRemovedAndReplacedByExactId) {
  auto base = File();
  base.projectSettings = {{"id-a", "alpha", std::nullopt, true, true},
                          {"id-b", "beta", "pack-1", false, true},
                          {"id-c", "gamma", std::nullopt, true, false}};
  using Projects = std::vector<config::ProjectSettings>;
  struct Case {
    std::string op, args;
    Projects want;
  };
  // Replacing id-b keeps its place in the list, and a null soundPackId clears that project's pack.
  const std::vector<Case> cases = {
      {"RemoveProject", R"(["id-b"])", {base.projectSettings[0], base.projectSettings[2]}},
      {"RemoveProject", R"(["ID-B"])", base.projectSettings},
      {"RemoveProject", R"(["nope"])", base.projectSettings},
      {"UpdateProjectSettings",
       R"([{"id":"id-b","projectName":"renamed","soundPackId":null,"soundsEnabled":true,"fileAccessEnabled":false}])",
       {base.projectSettings[0], {"id-b", "renamed", std::nullopt, true, false}, base.projectSettings[2]}},
      {"UpdateProjectSettings", R"([{"id":"id-z","projectName":"new","soundsEnabled":true}])", base.projectSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + c.args);
    Seed(base);
    auto r = app->call(c.op, c.args);
    ASSERT_TRUE(r) << r.error().message();
    auto want = base;
    want.projectSettings = c.want;
    EXPECT_EQ(J(File()), J(want));
    // Every case writes the file once, including those that leave the projects unchanged.
    EXPECT_EQ(saves.Take(), 1) << "saved even when nothing matched";
    EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
  }
}

TEST_F(ConfigOpsTest, GetConfigAnnouncesNothingAndRefreshConfigRereadsTheFile) {
  auto got = app->call("GetConfig", "[]");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, J(File()));
  EXPECT_EQ(shell.EventCount(), 0u);

  // The edit is written straight to the file, behind the store's back, so only RefreshConfig can
  // pick it up.
  auto edited = File();
  edited.authToken = "edited-by-hand";
  ASSERT_TRUE(config::write_config_file(path(), edited));
  auto refreshed = app->call("RefreshConfig", "[]");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, J(edited));
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

TEST_F(ConfigOpsTest, WhitelistEntriesAreAddedOnceAndAnnouncedEvenWhenPresent) {
  app->deployer().on_whitelist_i_ps({"172.18.0.0/16", "127.0.0.1", "172.18.0.0/16"});
  auto c = File();
  EXPECT_EQ(c.whitelistIPs, (std::vector<std::string>{"127.0.0.1", "::1", "172.18.0.0/16"}));
  app->deployer().on_whitelist_i_ps({"127.0.0.1"});
  EXPECT_EQ(File().whitelistIPs, c.whitelistIPs);
  // Two calls give two announcements, though the second changed nothing.
  EXPECT_EQ(shell.Events("config:changed").size(), 2u);
  EXPECT_TRUE(File().whitelistEnabled) << "left as it was";
}

TEST_F(ConfigOpsTest, WithoutAShellNothingIsEmittedButTheTrayStillHears) {
  app->startup(nullptr);  // no window from here on
  ASSERT_TRUE(app->SetActivePack("x"));
  // With no window, HideSettings and the change announcement both go nowhere, yet the setting is
  // saved and the tray still counts one change.
  app->HideSettings();
  EXPECT_EQ(shell.EventCount(), 0u);
  EXPECT_EQ(shell.hidden, 0);
  EXPECT_EQ(tray.configChanges, 1);
  EXPECT_EQ(File().activePackId, "x");
}

// After Shutdown the tray (which the graphical run destroys next) hears nothing either: not a
// deployment's whitelist change that comes after the quit, nor a restart's status.
TEST_F(ConfigOpsTest, AfterShutdownNeitherTheWindowNorTheTrayIsCalled) {
  app->shutdown();
  app->deployer().on_whitelist_i_ps({"172.30.0.0/16"});
  ASSERT_TRUE(app->SetActivePack("x"));
  (void)app->RestartServer();
  EXPECT_EQ(File().whitelistIPs.back(), "172.30.0.0/16");
  EXPECT_EQ(shell.EventCount(), 0u);
  EXPECT_EQ(tray.configChanges, 0);
  EXPECT_EQ(tray.statusUpdates, 0);
}

// before_close returns true, hiding the window instead of closing it, until force quit is set.
// After that it returns false and does not hide, so hidden stays at 2.
TEST_F(ConfigOpsTest, WindowHooks) {
  app->HideSettings();
  EXPECT_EQ(shell.hidden, 1);
  EXPECT_TRUE(app->before_close()) << "closing only hides";
  EXPECT_EQ(shell.hidden, 2);
  EXPECT_FALSE(app->force_quit());
  app->set_force_quit();
  EXPECT_TRUE(app->force_quit());
  EXPECT_FALSE(app->before_close());
  EXPECT_EQ(shell.hidden, 2);

  // Shutdown runs the tray's end and stops the server.
  ASSERT_TRUE(server->start());
  // The tray end counts its runs, so the test can see that the second shutdown runs it no more.
  int ended = 0;
  app->set_tray_end([&] { ++ended; });
  app->shutdown();
  app->shutdown();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(server->is_running());
}

TEST_F(ConfigOpsTest, AutoStartWritesTheRunningExecutable) {
  std::string entry = dir.file("autostart/zentrill.desktop");
  EXPECT_EQ(*app->call("IsAutoStartEnabled", "[]"), "false");
  // Turning autostart off when no entry exists succeeds.
  ASSERT_TRUE(app->call("SetAutoStart", "[false]")) << "no entry yet is fine";
  ASSERT_TRUE(app->call("SetAutoStart", "[true]"));
  EXPECT_EQ(*app->call("IsAutoStartEnabled", "[]"), "true");
  char self[4096];
  // readlink does not end the path with a NUL, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  auto text = fs::read_file(entry);
  ASSERT_TRUE(text);
  // The entry's Exec line must be the running test binary followed by -background.
  EXPECT_NE(text->find("\nExec=" + std::string(self, static_cast<size_t>(n)) + " -background\n"), std::string::npos)
      << *text;
  ASSERT_TRUE(app->call("SetAutoStart", "[false]"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(*app->call("IsAutoStartEnabled", "[]"), "false");
  EXPECT_EQ(shell.EventCount(), 0u);
}

// The version and build date appear as fixed values at the start of the reply, with the runtime
// version after them.
TEST_F(ConfigOpsTest, AboutInfo) {
  auto r = app->call("GetAboutInfo", "[]");
  ASSERT_TRUE(r);
  auto v = *json::parse(*r);
  // Key order matters here, since the check is a plain prefix match on the reply text.
  EXPECT_TRUE(r->starts_with(R"({"version":"v9.9","buildDate":"2026-01-02T03:04:05Z","runtimeVersion":")")) << *r;
  std::string runtime = v["runtimeVersion"];
  EXPECT_TRUE(std::regex_match(runtime, std::regex(R"((g\+\+|clang) \d+\.\d+.*, lib(std)?c\+\+ \d+)"))) << runtime;
  utsname u{};
  uname(&u);
  std::string machine = u.machine;
  // The platform is checked only on x86_64 and aarch64; on any other machine want is empty and the
  // check is skipped.
  std::string want = machine == "x86_64" ? "linux/amd64" : machine == "aarch64" ? "linux/arm64" : "";
  if (!want.empty()) {
    EXPECT_EQ(v["platform"], want);
  }
  EXPECT_TRUE(std::regex_match(build_date(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << build_date();
}

// With PATH pointing to an empty folder, neither command can be found.
TEST_F(ConfigOpsTest, DomReadyShowsTheWindowThenWarnsWhenTheTrayExtensionIsMissing) {
  testing::TempDir bin;  // neither command on PATH
  testing::ScopedEnv path("PATH", bin.path().c_str());
  struct Case {
    const char* desktop;
    bool warned;
  };
  // A desktop value containing GNOME gets the warning; KDE gets none.
  for (const Case& c : {Case{"ubuntu:GNOME", true}, Case{"KDE", false}}) {
    testing::ScopedEnv d("XDG_CURRENT_DESKTOP", c.desktop);
    int shown = shell.shown;
    size_t boxes = shell.Boxes().size();
    // The window is shown straight away, before any background work finishes.
    app->dom_ready();
    EXPECT_EQ(shell.shown, shown + 1);
    // The tray check runs in the background, so the boxes are counted only after it has finished.
    app->wait_for_background();
    auto b = shell.Boxes();
    ASSERT_EQ(b.size(), boxes + (c.warned ? 1 : 0)) << c.desktop;
    if (c.warned) {
      EXPECT_EQ(b.back().type, MessageType::Warning);
      EXPECT_EQ(b.back().title, "System Tray Extension Missing");
      EXPECT_EQ(b.back().message, desktop::app_indicator_message());
    }
  }
}

}  // namespace
}  // namespace zt::app
