/*
 * Tests the config record: its first-start defaults, the UUID maker, the repair that gives a pack
 * one mapping per known event, and readers that fill defaults for keys older files lack or fail
 * with a message naming the bad key. Records pass through marshal_config and are read back, and
 * equal bytes prove nothing was lost. The file tests pin the exact text layout, key order,
 * escaping, permissions and the error prefix of each write step.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace zt::config {

TEST(Config, FirstStartConfiguration) {
  AppConfig c = default_config();
  EXPECT_EQ(c.port, 5775);
  ASSERT_EQ(c.soundPacks.size(), 2u);
  EXPECT_EQ(c.soundPacks[0].name, "Default");
  EXPECT_EQ(c.soundPacks[1].name, "Nature Sounds");
  EXPECT_EQ(c.activePackId, c.soundPacks[0].id);
  EXPECT_EQ(c.soundPacks[0].defaultSound, "bundle:stop.wav");
  EXPECT_EQ(c.soundPacks[1].defaultSound, "bundle:nature/stop.wav");
  EXPECT_EQ(c.allowedExtensions.size(), 28u);
  EXPECT_TRUE(c.projectSettings.empty());
  // Expected volumes by position in known_events: the first two events at half volume, the other
  // four at full. Mapping i must carry the event at index i of known_events.
  std::vector<double> volumes = {0.5, 0.5, 1, 1, 1, 1};
  for (const auto& p : c.soundPacks) {
    ASSERT_EQ(p.mappings.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(p.mappings[i].event, known_events()[i].event);
      EXPECT_TRUE(p.mappings[i].enabled);
      EXPECT_EQ(p.mappings[i].volume, volumes[i]);
    }
  }
  EXPECT_EQ(c.soundPacks[1].mappings[1].sounds, std::vector<std::string>{"bundle:nature/stop.wav"});
  AppConfig d = default_config();
  // A second call gives different pack and mapping ids, so each call draws new UUIDs and never
  // returns fixed ones.
  EXPECT_NE(c.soundPacks[0].id, d.soundPacks[0].id);
  EXPECT_NE(c.soundPacks[0].mappings[0].id, d.soundPacks[0].mappings[0].id);
}

TEST(Config, NewUUIDIsUpperCaseVersion4) {
  // Upper-case hex in the 8-4-4-4-12 layout. The version digit 4 opens the third group, and 8, 9,
  // A or B opens the fourth.
  std::regex re("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = new_uuid();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Config, EnsureAllEventsKeepsFirstOfEachAndAddsDisabled) {
  SoundPack p;
  // Two stop mappings and one for the unknown event foo. The first stop (id A, disabled, volume
  // 0.3) is kept at index 1, where stop sits in known_events. The second stop and foo are dropped.
  p.mappings = {{"A", "stop", {"x"}, false, 0.3}, {"B", "stop", {"y"}, true, 1}, {"C", "foo", {"z"}, true, 1}};
  p.ensure_all_events();
  ASSERT_EQ(p.mappings.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p.mappings[i].event, known_events()[i].event);
  EXPECT_EQ(p.mappings[1].id, "A");
  EXPECT_FALSE(p.mappings[1].enabled);
  // Each added mapping is off, silent and at full volume, with a fresh 36-character id.
  for (size_t i : {0, 2, 3, 4, 5}) {
    EXPECT_FALSE(p.mappings[i].enabled);
    EXPECT_TRUE(p.mappings[i].sounds.empty());
    EXPECT_EQ(p.mappings[i].volume, 1.0);
    EXPECT_EQ(p.mappings[i].id.size(), 36u);
  }
}

TEST(Config, HistoryBoundsReadWithDefaults) {
  struct Case {
    const char* name;
    const char* json;
    int64_t events, days;
  };
  // A missing or null key falls back to 10000 events or 30 days, each key on its own. A value of
  // the wrong JSON type fails the whole read instead.
  const Case cases[] = {
      {"a file from before the record", R"({"port":1})", 10000, 30},
      {"both set", R"({"historyMaxEvents":500,"historyMaxDays":7})", 500, 7},
      {"one set", R"({"historyMaxDays":90})", 10000, 90},
      {"null leaves the default", R"({"historyMaxEvents":null})", 10000, 30},
  };
  for (const auto& c : cases) {
    auto r = read_app_config(*json::parse(c.json));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->historyMaxEvents, c.events) << c.name;
    EXPECT_EQ(r->historyMaxDays, c.days) << c.name;
  }
  auto wrong = read_app_config(*json::parse(R"({"historyMaxEvents":"many"})"));
  EXPECT_FALSE(wrong);
}

TEST(Config, ForwardingReadWithDefaults) {
  struct Case {
    const char* name;
    const char* json;
    std::string when;
    double minutes;
    size_t targets;
  };
  // With no forwarding, or forwarding null, the rule is away after 5 idle minutes with no targets.
  // Keys match in any case, and a null entry in targets still counts as a target and gets every
  // default.
  const Case cases[] = {
      {"a file from before forwarding", R"({"port":1})", "away", 5, 0},
      {"null leaves the defaults", R"({"forwarding":null})", "away", 5, 0},
      {"the rule alone", R"({"forwarding":{"when":"always"}})", "always", 5, 0},
      {"keys in another case", R"({"Forwarding":{"When":"never","IDLEMINUTES":2.5}})", "never", 2.5, 0},
      {"two targets", R"({"forwarding":{"targets":[{"kind":"ntfy","url":"https://n.example/t"},null]}})", "away", 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_app_config(*json::parse(c.json));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->forwarding.when, c.when);
    EXPECT_EQ(r->forwarding.idleMinutes, c.minutes);
    ASSERT_EQ(r->forwarding.targets.size(), c.targets);
    // A target written without them gets the defaults: on, the three events that want the user.
    for (const auto& t : r->forwarding.targets) {
      EXPECT_TRUE(t.enabled);
      EXPECT_EQ(t.events, (std::vector<std::string>{"stop", "question", "permission_prompt"}));
    }
  }
  // Each malformed part fails the whole read with a message containing the offending key.
  // Forwarding given as an array gets the type-mismatch wording instead.
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"forwarding":[]})", "cannot unmarshal array into value of type ForwardSettings"},
      {R"({"forwarding":{"idleMinutes":"5"}})", "idleMinutes"},
      {R"({"forwarding":{"targets":{}}})", "targets"},
      {R"({"forwarding":{"targets":[{"events":"stop"}]}})", "events"},
      {R"({"forwarding":{"targets":[{"enabled":1}]}})", "enabled"},
  };
  for (const auto& [text, part] : wrong) {
    auto r = read_app_config(*json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find(part), std::string::npos) << r.error().message();
  }
  // Written and read back as it was, secrets included: they live in the file as the access token does.
  AppConfig c;
  c.forwarding.when = "always";
  c.forwarding.targets.push_back({"id1", "phone", "ntfy", false, "https://n.example/t?k=1", "tk", {}, {"stop"}});
  c.forwarding.targets.push_back({"id2", "chat", "webhook", true, "https://c.example/h", "", {"X-A: b"}, {}});
  auto back = read_app_config(*json::parse(marshal_config(c)));
  ASSERT_TRUE(back);
  // Equal marshal output shows that every field survives the trip, the disabled flag, empty header
  // list and explicit event list included.
  EXPECT_EQ(marshal_config(*back), marshal_config(c));
  EXPECT_EQ(back->forwarding.targets[0].token, "tk");
  EXPECT_EQ(back->forwarding.targets[1].headers, std::vector<std::string>{"X-A: b"});
}

TEST(Config, MappingReadsOlderSoundKey) {
  struct Case { const char* json; std::vector<std::string> sounds; };
  // The older single sound key is used only when sounds is missing or empty. An empty string still
  // gives one empty entry. With neither key, or with sounds null, the list stays empty.
  std::vector<Case> cases = {
      {R"({"event":"stop","sound":"Glass"})", {"Glass"}},
      {R"({"event":"stop","sounds":[],"sound":"Ping"})", {"Ping"}},
      {R"({"event":"stop","sounds":["a","b"],"sound":"Ping"})", {"a", "b"}},
      {R"({"event":"stop","sound":""})", {""}},
      {R"({"event":"stop"})", {}},
      {R"({"event":"stop","sounds":null})", {}},
  };
  for (const auto& c : cases) {
    auto m = read_sound_mapping(*json::parse(c.json));
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->sounds, c.sounds) << c.json;
    std::string out = json::write(to_json(*m));
    // Whatever was read, the writer emits only the plural key, so the older key is gone after the
    // first save.
    EXPECT_EQ(out.find("\"sound\":"), std::string::npos);
    EXPECT_NE(out.find("\"sounds\":"), std::string::npos);
  }
}

TEST(Config, FileLayoutAndRoundTrip) {
  zt::testing::TempDir tmp;
  std::string path = tmp.file("sub/dir/config.json");
  AppConfig c = default_config();
  c.authToken = "a<b>&c";
  ASSERT_TRUE(write_config_file(path, c));
  std::string text = *fs::read_file(path);
  EXPECT_EQ(text.rfind("{\n  \"port\": 5775,\n  \"soundsEnabled\": true,\n", 0), 0u);
  EXPECT_NE(text.find("\"volume\": 0.5"), std::string::npos);
  // A whole-number volume is written as 1, not 1.0, and the newline after it shows it is the last
  // key of its mapping.
  EXPECT_NE(text.find("\"volume\": 1\n"), std::string::npos);
  EXPECT_NE(text.find("\"description\": null"), std::string::npos);
  EXPECT_NE(text.find("\"projectSettings\": []"), std::string::npos);
  EXPECT_NE(text.find("\"historyMaxEvents\": 10000,\n  \"historyMaxDays\": 30,\n  \"forwarding\": {\n    \"when\": "
                      "\"away\",\n    \"idleMinutes\": 5,\n    \"targets\": []\n  }\n}"),
            std::string::npos);
  EXPECT_NE(text.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Key order of the file follows the record.
  std::vector<std::string> keys = {"port", "soundsEnabled", "notificationsEnabled", "whitelistEnabled", "whitelistIPs",
                                   "activePackId", "soundPacks", "fileAccessEnabled", "allowedExtensions",
                                   "allowedFolders", "authToken", "localhostOnly", "projectSettings", "repositoryURLs",
                                   "historyMaxEvents", "historyMaxDays", "forwarding"};
  // Each top-level key must appear after the one before. The newline plus two-space prefix matches
  // only top-level keys, not the same name nested deeper.
  size_t last = 0;
  for (const auto& k : keys) {
    size_t at = text.find("\n  \"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Owner-only file, while the folders created on the way get 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp.file("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The write goes through path plus .tmp and a rename, so after success no temporary file is
  // left.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto back = read_app_config(*json::parse(text));
  ASSERT_TRUE(back);
  // Reading the written text and marshalling again gives the same bytes, so the layout above is
  // also a lossless round trip.
  EXPECT_EQ(marshal_config(*back), text);
}

TEST(Config, WriteErrorsNameTheStep) {
  zt::testing::TempDir tmp;
  // A regular file where a folder is needed makes directory creation fail, and the message opens
  // with that step's name.
  ASSERT_TRUE(fs::write_file(tmp.file("blocker"), "x", 0644));
  auto st = write_config_file(tmp.file("blocker/config.json"), default_config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("creating config dir: ", 0), 0u) << st.error().message();

  // The target is a non-empty folder: rename fails, the temporary file is removed.
  ASSERT_TRUE(fs::make_dirs(tmp.file("cfg/config.json/x"), 0755));
  // With a non-empty folder at the target, the temporary file is written but the rename fails, and
  // the temporary file is then removed.
  st = write_config_file(tmp.file("cfg/config.json"), default_config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("renaming config: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fs::exists(tmp.file("cfg/config.json.tmp")));

  // The temporary file's place is taken by a folder.
  ASSERT_TRUE(fs::make_dirs(tmp.file("t/config.json.tmp/x"), 0755));
  // A folder at the temporary path makes the first write step fail.
  st = write_config_file(tmp.file("t/config.json"), default_config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing config temp: ", 0), 0u) << st.error().message();
}

}  // namespace zt::config
