/*
 * Tests ConfigManager, the store that loads the config file at start, keeps the live AppConfig in
 * memory and, on each change, takes up edits made to the file, applies the change and saves
 * through a temporary file and a rename. Helpers open a store, parse the file back apart from the
 * store, and list a folder. Tests cover the first start and its token, the shapes load_config
 * accepts or replaces with the first-start configuration, migration of the flat shape, per-project
 * lookups, a command-line port that must not be saved, and copies of unusable files kept aside.
 * Threaded and fork-and-kill tests check that no change is lost, readers never see half a file or
 * a torn snapshot, and numbered snapshots follow the order of changes.
 */
#include "config/manager.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace zt::config {
namespace {

using zt::testing::TempDir;

// Opens a store at path. On failure the error message becomes a test failure and null is returned.
// This open shadows the POSIX call inside the namespace, which is why the raw call further down is
// written ::open.
std::unique_ptr<ConfigManager> open(const std::string& path) {
  auto m = ConfigManager::new_config_manager(path);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

// Reads the file straight from disk, apart from the store, so a test sees what was really saved. A
// read, parse or conversion failure is recorded and an empty AppConfig returned.
AppConfig read_back(const std::string& path) {
  auto bytes = fs::read_file(path);
  EXPECT_TRUE(bytes);
  auto v = json::parse(*bytes);
  EXPECT_TRUE(v);
  auto c = read_app_config(*v);
  EXPECT_TRUE(c);
  return c ? *c : AppConfig{};
}

// Entry names in sorted order, without . and ..; a folder that cannot be opened gives an empty
// list.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The older flat shape: top-level mappings keyed by eventName with a single sound, one with a
// subtype and a disabled flag, and a second stop entry after the first.
const char* k_flat = R"({"port": 6000, "soundsEnabled": true, "mappings": [
  {"eventName": "stop", "sound": "Glass"},
  {"eventName": "notification", "subtype": "idle_prompt", "sound": "Ping", "enabled": false},
  {"eventName": "stop", "sound": "Hero"}]})";

}  // namespace

// A first start makes an access token and stores it at once: hooks deployed with it, or a token
// copied from the window, must still match after a restart.
TEST(ConfigStore, FirstStartStoresANewTokenAtOnce) {
  TempDir tmp;
  std::string path = tmp.file("cfg/config.json");
  auto m = open(path);
  EXPECT_EQ(m->config().soundPacks.size(), 2u);
  const std::string token = m->config().authToken;
  // The token is 32 lower-case hex characters.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file exists right after opening, before any change was asked for.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(read_back(path).authToken, token);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening again reads the stored token and makes no new one.
  EXPECT_EQ(open(path)->config().authToken, token);
  // Another first start gets another token; a file without one keeps none.
  EXPECT_NE(open(tmp.file("other/config.json"))->config().authToken, token);
  ASSERT_TRUE(write_config_file(tmp.file("old/config.json"), default_config()));
  // A file written without a token loads with an empty one: only a start with no file makes a
  // token.
  EXPECT_EQ(open(tmp.file("old/config.json"))->config().authToken, "");
}

TEST(ConfigStore, FirstChangeKeepsTheFirstStartConfiguration) {
  TempDir tmp;
  std::string path = tmp.file("cfg/config.json");
  auto m = open(path);
  // The first change saves the whole first-start configuration, both packs and the active pack id
  // included, plus the new project, which starts with sounds on.
  m->ensure_project("api");
  ASSERT_TRUE(fs::exists(path));
  AppConfig on_disk = read_back(path);
  ASSERT_EQ(on_disk.projectSettings.size(), 1u);
  EXPECT_EQ(on_disk.projectSettings[0].projectName, "api");
  EXPECT_TRUE(on_disk.projectSettings[0].soundsEnabled);
  EXPECT_EQ(on_disk.soundPacks.size(), 2u);
  EXPECT_EQ(on_disk.activePackId, on_disk.soundPacks[0].id);
}

TEST(ConfigStore, UnreadableFileIsAnError) {
  TempDir tmp;
  // A path that exists but cannot be read as a file is an error, not a first start. The message
  // wraps the read failure under a reading config prefix.
  auto m = ConfigManager::new_config_manager(tmp.path());  // a folder
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "reading config: read " + tmp.path() + ": is a directory");
}

TEST(ConfigStore, LoadShapes) {
  struct Case {
    const char* name;
    std::string json;
    bool first_start;  // unusable: the first-start configuration
  };
  // Unusable: no packs, a port given as text, a port past the 16-bit range (70000 > 65535), text
  // that is not a JSON object, and files matching neither the flat nor the current shape. Usable:
  // a current file with a pack, whatever the case of its keys.
  std::vector<Case> cases = {
      {"empty packs", R"({"port": 5775, "soundPacks": []})", true},
      {"port as text", R"({"port": "5775", "soundPacks": [{"id": "A", "name": "x"}]})", true},
      {"port too big", R"({"port": 70000, "soundPacks": [{"id": "A", "name": "x"}]})", true},
      {"not json", "{{{", true},
      {"array", "[]", true},
      {"flat with soundPacks key", R"({"mappings": [], "soundPacks": null})", true},
      {"flat mappings not objects", R"({"mappings": [1, 2]})", true},
      {"no mappings no packs", R"({"port": 7000})", true},
      {"current", R"({"port": 7001, "soundPacks": [{"id": "A", "name": "x"}]})", false},
      {"current keys in other case", R"({"PORT": 7002, "SoundPacks": [{"ID": "A", "Name": "x"}]})", false},
  };
  for (const auto& c : cases) {
    bool usable = true;
    // load_config reports usability through the out flag. For unusable input it returns the
    // first-start configuration: port 5775 and the Default pack first.
    AppConfig cfg = load_config(c.json, &usable);
    EXPECT_EQ(!usable, c.first_start) << c.name;
    if (c.first_start) {
      EXPECT_EQ(cfg.port, 5775) << c.name;
      ASSERT_EQ(cfg.soundPacks.size(), 2u) << c.name;
      EXPECT_EQ(cfg.soundPacks[0].name, "Default") << c.name;
    } else {
      EXPECT_EQ(cfg.soundPacks[0].id, "A") << c.name;
    }
  }
}

TEST(ConfigStore, FlatShapeMigrates) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  ASSERT_TRUE(fs::write_file(path, k_flat, 0600));
  auto m = open(path);
  AppConfig c = m->config();
  EXPECT_EQ(c.port, 6000);
  EXPECT_TRUE(c.soundsEnabled);
  // Settings the flat file lacks come out of migration as whitelist on and three allowed folders.
  EXPECT_TRUE(c.whitelistEnabled);
  EXPECT_EQ(c.allowedFolders.size(), 3u);
  ASSERT_EQ(c.soundPacks.size(), 1u);
  const SoundPack& p = c.soundPacks[0];
  EXPECT_EQ(p.name, "Default");
  // The default sound is Glass, the sound of the first stop entry. The later stop entry with Hero
  // is not kept.
  EXPECT_EQ(p.defaultSound, "Glass");
  EXPECT_EQ(c.activePackId, p.id);
  // Migration leaves one mapping per known event, in known_events order.
  ASSERT_EQ(p.mappings.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const SoundMapping& mp = p.mappings[i];
    EXPECT_EQ(mp.event, known_events()[i].event);
    if (mp.event == "stop") {
      EXPECT_EQ(mp.sounds, std::vector<std::string>{"Glass"});
      EXPECT_TRUE(mp.enabled);
    } else if (mp.event == "idle_prompt") {
      EXPECT_EQ(mp.sounds, std::vector<std::string>{"Ping"});
      EXPECT_FALSE(mp.enabled);
    } else {
      // Events the flat file never named are added off and silent.
      EXPECT_TRUE(mp.sounds.empty()) << mp.event;
      EXPECT_FALSE(mp.enabled) << mp.event;
    }
  }

  // Without soundsEnabled the flat shape means sounds off.
  std::string no_sounds = k_flat;
  // 23 is the length of the removed text: 15 for the quoted key, then colon, space, true, comma
  // and space.
  no_sounds.replace(no_sounds.find("\"soundsEnabled\": true, "), 23, "");
  EXPECT_FALSE(load_config(no_sounds).soundsEnabled);
}

TEST(ConfigStore, TopLevelDefaultSoundFillsPacksWithoutOne) {
  // Pack A has no default sound of its own and takes the top-level one; pack B keeps its own.
  auto c = load_config(R"({"defaultSound": "bundle:stop.wav", "soundPacks": [
      {"id": "A", "name": "a"}, {"id": "B", "name": "b", "defaultSound": "Glass"}]})");
  ASSERT_EQ(c.soundPacks.size(), 2u);
  EXPECT_EQ(c.soundPacks[0].defaultSound, "bundle:stop.wav");
  EXPECT_EQ(c.soundPacks[1].defaultSound, "Glass");
}

TEST(ConfigStore, ActivePackRepairLastsUntilFirstChange) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  AppConfig c = default_config();
  c.activePackId = "NO-SUCH-PACK";
  // Only the first two mappings remain, the first event and stop, so four known events are missing
  // from the file.
  c.soundPacks[0].mappings.resize(2);  // the file lacks four events
  ASSERT_TRUE(write_config_file(path, c));
  auto m = open(path);
  // On load the unknown active id is repaired to the first pack and the missing events are filled
  // in, in memory only.
  EXPECT_EQ(m->config().activePackId, c.soundPacks[0].id);
  EXPECT_EQ(m->config().soundPacks[0].mappings.size(), 6u);
  EXPECT_TRUE(m->find_mapping("stop", ""));
  // The change works on the file as saved, so both repairs are gone afterwards.
  ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.notificationsEnabled = false; }));
  EXPECT_EQ(m->config().activePackId, "NO-SUCH-PACK");
  EXPECT_EQ(m->config().soundPacks[0].mappings.size(), 2u);
  // The stop mapping survived the resize, but the active id names no pack, so the lookup finds
  // nothing.
  EXPECT_FALSE(m->find_mapping("stop", ""));
  // Pointing the active id at a real pack is saved and makes lookups work again.
  ASSERT_TRUE(m->SetActivePack(c.soundPacks[1].id));
  EXPECT_EQ(read_back(path).activePackId, c.soundPacks[1].id);
  EXPECT_TRUE(m->find_mapping("stop", ""));
}

TEST(ConfigStore, FindMappingFallbacks) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  AppConfig c = default_config();
  const std::string def = c.soundPacks[0].id, nature = c.soundPacks[1].id;
  c.soundPacks[1].mappings[1].enabled = false;  // nature's stop
  // Project entries read as id, name, own pack id or none, sounds switch, file-access switch. P1
  // names a pack that does not exist, P2 the nature pack, and P3 none.
  c.projectSettings = {{"P1", "deleted-pack", std::string("GONE"), true, true},
                       {"P2", "nature", nature, true, true},
                       {"P3", "plain", std::nullopt, true, true}};
  ASSERT_TRUE(write_config_file(path, c));
  auto m = open(path);
  struct Case { const char* event; const char* project; std::optional<std::string> sound; };
  // Unknown projects, and projects whose pack is gone, use the active pack. A project with its own
  // pack gets no fallback when that pack's mapping is disabled. An event outside the packs, or in
  // another case, finds nothing.
  std::vector<Case> cases = {
      {"stop", "", "bundle:stop.wav"},
      {"stop", "unknown-project", "bundle:stop.wav"},
      {"stop", "deleted-pack", "bundle:stop.wav"},        // missing pack: the active one
      {"stop", "nature", std::nullopt},                   // own pack, mapping disabled: nothing
      {"start", "nature", "bundle:nature/start.wav"},
      {"question", "plain", "bundle:question.wav"},
      {"installed", "", std::nullopt},
      {"STOP", "", std::nullopt},
  };
  for (const auto& cs : cases) {
    auto mp = m->find_mapping(cs.event, cs.project);
    ASSERT_EQ(mp.has_value(), cs.sound.has_value()) << cs.event << " " << cs.project;
    if (mp) {
      EXPECT_EQ(mp->sounds.at(0), *cs.sound) << cs.event << " " << cs.project;
    }
  }
  ASSERT_TRUE(m->active_pack());
  // The active pack is still Default, whatever the project lookups did.
  EXPECT_EQ(m->active_pack()->id, def);
}

TEST(ConfigStore, SwitchesPerProject) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  AppConfig c = default_config();
  // muted has both switches off and loud both on.
  c.projectSettings = {{"P1", "muted", std::nullopt, false, false}, {"P2", "loud", std::nullopt, true, true}};
  ASSERT_TRUE(write_config_file(path, c));
  auto m = open(path);
  struct Case { bool global; const char* project; bool want; };
  // The global switch must be on and the project's switch must not be off: off globally means off
  // everywhere, and unlisted projects follow the global switch.
  for (const auto& cs : std::vector<Case>{{true, "", true}, {true, "muted", false}, {true, "loud", true},
                                          {true, "unlisted", true}, {false, "loud", false}, {false, "", false}}) {
    ASSERT_TRUE(m->UpdateConfig([&](AppConfig& a) { a.soundsEnabled = cs.global; a.fileAccessEnabled = cs.global; }));
    EXPECT_EQ(m->sounds_enabled(cs.project), cs.want) << cs.global << " " << cs.project;
    EXPECT_EQ(m->file_access_enabled(cs.project), cs.want) << cs.global << " " << cs.project;
  }
}

TEST(ConfigStore, PortOverrideNeverReachesTheFile) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  ASSERT_TRUE(write_config_file(path, default_config()));
  auto m = open(path);
  // The override shows in memory at once and is not written.
  m->set_port_override(6000);
  EXPECT_EQ(m->config().port, 6000);
  m->ensure_project("api");
  EXPECT_EQ(m->config().port, 6000);
  // The save made for the new project wrote the file's own 5775, not 6000.
  EXPECT_EQ(read_back(path).port, 5775);
  // While an override is in force, a port set through UpdateConfig lives in memory only. The next
  // change brings the override's 6000 back.
  ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.port = 7000; }));
  EXPECT_EQ(m->config().port, 7000);  // in memory until the next re-read
  EXPECT_EQ(read_back(path).port, 5775);
  ASSERT_TRUE(m->UpdateConfig([](AppConfig&) {}));
  EXPECT_EQ(m->config().port, 6000);
}

// Whatever the file holds, or when there is none, a save while a command-line port is in force
// writes the file's own port (the default where there was no file), never the command line's.
TEST(ConfigStore, PortOverrideNeverReachesTheFileWhateverItHolds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;  // before the store opens
    std::function<void(const std::string& path)> meanwhile;  // after the override, before the save
    uint16_t want;
  };
  // Drops the port key from a saved file and writes the rest back.
  auto without_port = [](const std::string& path) {
    auto v = *json::parse(*fs::read_file(path));
    v.erase("port");
    ASSERT_TRUE(fs::write_file(path, v.dump(), 0600));
  };
  const Case cases[] = {
      {"a first start", [](const std::string&) {}, [](const std::string&) {}, kDefaultPort},
      // Read as port 0 (the system's choice), which it keeps.
      {"a file without a port", [&](const std::string& path) {
         ASSERT_TRUE(write_config_file(path, default_config()));
         without_port(path);
       }, [](const std::string&) {}, 0},
      {"a file with its own port", [](const std::string& path) {
         auto c = default_config();
         c.port = 6100;
         ASSERT_TRUE(write_config_file(path, c));
       }, [](const std::string&) {}, 6100},
      {"the file removed meanwhile", [](const std::string&) {},
       [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, kDefaultPort},
      {"the file's port changed by hand meanwhile", [](const std::string&) {}, [](const std::string& path) {
         auto c = read_back(path);
         c.port = 6200;
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
         ASSERT_TRUE(write_config_file(path, c));
       }, 6200},
  };
  // Each case gets its own folder and store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.file("config.json");
    c.arrange(path);
    auto m = open(path);
    m->set_port_override(6000);
    // The file is disturbed only after the override is set, so the save must deal with what the
    // file holds then.
    c.meanwhile(path);
    m->ensure_project("api");
    EXPECT_EQ(m->config().port, 6000);
    AppConfig saved = read_back(path);
    EXPECT_EQ(saved.projectSettings.size(), 1u) << "the file was written";
    // The saved port is the file's own at save time: the default with no file or a removed one, 0
    // with no key, 6100 or 6200 when the file held one.
    EXPECT_EQ(saved.port, c.want);
  }
}

// What the store found at its start: a file, none, or one it cannot use (kept aside at once).
TEST(ConfigStore, LoadReportSaysWhatWasFound) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto fresh = open(path);
  // The first open finds no file and saves one at once, so the second open reports Loaded.
  EXPECT_EQ(fresh->load_report().state, LoadReport::State::Missing);
  EXPECT_EQ(open(path)->load_report().state, LoadReport::State::Loaded);

  // A JSON array is unusable. The report gives the reason and the name of a byte-identical copy
  // beside the file.
  ASSERT_TRUE(fs::write_file(path, "[1, 2]", 0600));
  auto m = open(path);
  const LoadReport& r = m->load_report();
  EXPECT_EQ(r.state, LoadReport::State::Unusable);
  EXPECT_EQ(r.why, "a JSON array, not an object");
  ASSERT_TRUE(r.kept_as.starts_with(path + ".invalid-")) << r.kept_as;
  EXPECT_EQ(*fs::read_file(r.kept_as), "[1, 2]");

  // An empty file is unusable too, but leaves nothing to copy, so kept_as stays empty.
  ASSERT_TRUE(fs::write_file(path, "", 0600));
  auto empty = open(path);
  EXPECT_EQ(empty->load_report().state, LoadReport::State::Unusable);
  EXPECT_EQ(empty->load_report().why, "the file is empty");
  EXPECT_EQ(empty->load_report().kept_as, "") << "nothing to keep";

  ASSERT_TRUE(fs::write_file(path, R"({"port": "x", "soundPacks": []})", 0600));
  // For a field of the wrong type, the reason names that field.
  EXPECT_NE(open(path)->load_report().why.find("port"), std::string::npos);
}

// A port the user sets is stored and ends the command line's; the command line's alone never is.
TEST(ConfigStore, ThePortTheUserSetsIsStoredOverTheCommandLinePort) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  ASSERT_TRUE(write_config_file(path, default_config()));
  auto m = open(path);
  // set_port replaces the override of 6000 and is stored at once in memory, in the current
  // snapshot and in the file.
  m->set_port_override(6000);
  ASSERT_TRUE(m->set_port(7000));
  EXPECT_EQ(m->config().port, 7000);
  EXPECT_EQ(m->snapshot()->port, 7000);
  EXPECT_EQ(read_back(path).port, 7000);
  // Later changes and re-reads keep it; the next start finds it.
  ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.soundsEnabled = false; }));
  m->ensure_project("api");
  EXPECT_EQ(m->refresh().port, 7000);
  EXPECT_EQ(read_back(path).port, 7000);
  // A new store opened on the file starts with 7000.
  EXPECT_EQ(open(path)->config().port, 7000);
}

TEST(ConfigStore, EnsureProjectWritesOncePerName) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  m->ensure_project("api");
  struct stat first{};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  std::string before = *fs::read_file(path);
  // A rewrite would give a new inode through the rename.
  m->ensure_project("api");
  struct stat second{};
  ASSERT_EQ(stat(path.c_str(), &second), 0);
  // Same inode and same bytes: the second call for a known name saved nothing, since any save
  // renames a new file into place.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(*fs::read_file(path), before);
  // Names compare case-sensitively, so API is added after api.
  m->ensure_project("API");
  auto projects = read_back(path).projectSettings;
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1].projectName, "API");
}

TEST(ConfigStore, HandEditsAreTakenUpAtNextChange) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  m->ensure_project("a");
  AppConfig edited = read_back(path);
  edited.authToken = "hand-edited";
  ASSERT_TRUE(write_config_file(path, edited));
  // The store takes up the file before applying a change, so the hand-set token survives and b is
  // added next to a.
  m->ensure_project("b");
  AppConfig now = read_back(path);
  EXPECT_EQ(now.authToken, "hand-edited");
  EXPECT_EQ(now.projectSettings.size(), 2u);
}

TEST(ConfigStore, EditsInPlaceAreSeenAndOlderShapesReadAfreshEachTime) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  m->ensure_project("a");
  (void)m->refresh();  // the file as written is now the one last read
  // Same file, same length, new content: an editor writing in place.
  std::string text = *fs::read_file(path);
  // Finds the project entry exactly as the writer laid it out, with a space after the colon.
  size_t at = text.find("\"projectName\": \"a\"");
  ASSERT_NE(at, std::string::npos);
  // Index 16 is the a inside the value: 13 characters of quoted key, then colon, space and the
  // opening quote.
  text[at + 16] = 'b';
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
  // O_WRONLY without truncation overwrites the bytes in place. Inode and length stay the same, and
  // only the modification time shows the edit.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  m->ensure_project("b");  // found after the re-read: nothing added
  auto projects = m->config().projectSettings;
  // The list holds only b: the in-place edit replaced a, so the store saw it.
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].projectName, "b");

  // A flat file is migrated again on each refresh, drawing new UUIDs, so two refreshes of the same
  // bytes give different pack ids.
  ASSERT_TRUE(fs::write_file(path, k_flat, 0600));
  std::string first = m->refresh().soundPacks.at(0).id;
  EXPECT_NE(m->refresh().soundPacks.at(0).id, first);
}

TEST(ConfigStore, DeletedFileIsRecreatedFromMemory) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  m->ensure_project("a");
  // The file is gone while the store still holds projects a and b.
  ASSERT_EQ(unlink(path.c_str()), 0);
  m->ensure_project("b");
  EXPECT_EQ(read_back(path).projectSettings.size(), 2u);
}

// Kept at the start (and named in the load report); the save that replaces it makes no second
// copy of the same bytes, while other unusable bytes found later get their own.
TEST(ConfigStore, UnusableFileIsKeptAsideBeforeBeingReplaced) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  // The port as text makes this file unusable, although it holds a pack of its own.
  const std::string broken = R"({"port": "5775", "soundPacks": [{"id": "MINE", "name": "My pack"}]})";
  ASSERT_TRUE(fs::write_file(path, broken, 0600));
  auto m = open(path);
  // The first save replaces the broken file. Counted after it: one config.json.invalid- copy
  // holding the broken bytes, and a file holding the new project.
  m->ensure_project("api");
  std::vector<std::string> kept;
  for (const auto& f : files_in(tmp.path()))
    if (f.rfind("config.json.invalid-", 0) == 0) kept.push_back(f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*fs::read_file(tmp.file(kept[0])), broken);
  EXPECT_EQ(read_back(path).projectSettings.size(), 1u);

  // A second broken file in the same second gets its own copy; the first is not overwritten.
  ASSERT_TRUE(fs::write_file(path, "not json at all", 0600));
  // The next change finds the new text unusable and keeps it under a name of its own. Contents are
  // compared as a set, since the names do not tell which copy came first.
  m->ensure_project("web");
  kept.clear();
  for (const auto& f : files_in(tmp.path()))
    if (f.rfind("config.json.invalid-", 0) == 0) kept.push_back(f);
  ASSERT_EQ(kept.size(), 2u);
  std::set<std::string> contents;
  for (const auto& f : kept) contents.insert(*fs::read_file(tmp.file(f)));
  EXPECT_EQ(contents, (std::set<std::string>{broken, "not json at all"}));
}

TEST(ConfigStore, SaveFailureKeepsChangeInMemory) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  // A folder where the temporary file must go makes the write fail, even for root (the first
  // start's own save included).
  ASSERT_TRUE(fs::make_dirs(path + ".tmp/x", 0755));
  // The store still opens although its first-start save fails.
  auto m = open(path);
  auto st = m->UpdateConfig([](AppConfig& a) { a.authToken = "t"; });
  // The failing step's name prefixes the error, and the change stays in memory.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing config temp: ", 0), 0u) << st.error().message();
  EXPECT_EQ(m->config().authToken, "t");
  // No file exists, since every save so far failed.
  EXPECT_FALSE(fs::exists(path));
  // Removing the blocking folder lets the next save through.
  ASSERT_TRUE(fs::remove_all(path + ".tmp"));
  m->ensure_project("api");  // the next save writes the kept change
  EXPECT_EQ(read_back(path).authToken, "t");
}

TEST(ConfigStoreConcurrent, NoChangeIsLostAndReadersSeeWholeFiles) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  // A seed project makes the file exist before the threads start.
  m->ensure_project("seed");
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // A few seconds of mixed writers and readers (bounded in count for slow sanitizer builds).
  constexpr int kThreads = 4, kMaxPerThread = 150;
  // Bounded by time and by count per thread, whichever ends first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> projects{0}, ips{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMaxPerThread && std::chrono::steady_clock::now() < until; ++i) {
        // Even rounds add a project and odd rounds add an address, with names unique to thread and
        // round, so the final counts show whether any change was lost.
        if (i % 2 == 0) {
          m->ensure_project(fmt::format("p{}-{}", t, i));
          ++projects;
        } else {
          auto st = m->UpdateConfig([&](AppConfig& a) { a.whitelistIPs.push_back(fmt::format("10.{}.0.{}", t, i)); });
          EXPECT_TRUE(st);
          ++ips;
        }
        (void)m->config();
      }
    });
  }
  // Reads the file outside the store as fast as it can. A failed read, parse or config read counts
  // as bad, which would mean a reader met a partly written or missing file.
  std::thread reader([&] {
    while (!stop) {
      auto bytes = fs::read_file(path);
      if (!bytes) { ++bad_reads; continue; }
      auto v = json::parse(*bytes);
      if (!v || !read_app_config(*v)) ++bad_reads;
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  AppConfig c = read_back(path);
  // More projects than threads means at least one thread got past its first round.
  EXPECT_GT(projects.load(), kThreads);
  // The seed project plus one per project added.
  EXPECT_EQ(c.projectSettings.size(), 1u + static_cast<size_t>(projects.load()));
  // The first-start configuration's two addresses plus one per address added.
  EXPECT_EQ(c.whitelistIPs.size(), 2u + static_cast<size_t>(ips.load()));
  // Memory and file agree at the end.
  EXPECT_EQ(m->config().projectSettings.size(), c.projectSettings.size());
}

// Every way the live configuration changes puts a new snapshot in place that equals it; a
// snapshot already taken keeps what it held.
TEST(ConfigStore, SnapshotsFollowEveryChangeAndNeverChangeThemselves) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  AppConfig start = default_config();
  start.authToken = "first";
  ASSERT_TRUE(write_config_file(path, start));
  auto m = open(path);
  // A snapshot exists from the start and marshals like the live configuration.
  ASSERT_TRUE(m->snapshot());
  EXPECT_EQ(marshal_config(*m->snapshot()), marshal_config(m->config()));

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Each step must change the configuration. An active id naming no pack is accepted, and the
  // override shows in snapshots though it is never saved.
  const Step steps[] = {
      {"UpdateConfig", [&] { ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.authToken = "second"; })); }},
      {"EnsureProject", [&] { m->ensure_project("api"); }},
      {"SetActivePack", [&] { ASSERT_TRUE(m->SetActivePack("no-such-pack")); }},
      {"SetPortOverride", [&] { m->set_port_override(6123); }},
      {"hand edit taken up by Refresh", [&] {
         AppConfig edited = read_back(path);
         edited.whitelistIPs.push_back("10.9.9.9");
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
         ASSERT_TRUE(write_config_file(path, edited));
         (void)m->refresh();
       }},
      {"hand edit taken up by EnsureProject of a known project", [&] {
         AppConfig edited = read_back(path);
         edited.authToken = "by hand";
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         ASSERT_TRUE(write_config_file(path, edited));
         m->ensure_project("api");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Snapshot before = m->snapshot();
    std::string held = marshal_config(*before);
    step.change();
    Snapshot after = m->snapshot();
    EXPECT_EQ(marshal_config(*before), held) << "a snapshot changed under its reader";
    // The new snapshot differs from the old one and marshals like the live configuration.
    EXPECT_NE(marshal_config(*after), held);
    EXPECT_EQ(marshal_config(*after), marshal_config(m->config()));
  }
  // The end state: the token from the second hand edit and the port from the override.
  EXPECT_EQ(m->snapshot()->authToken, "by hand");
  EXPECT_EQ(m->snapshot()->port, 6123);

  // A re-read of an unchanged file changes nothing, so readers keep sharing the same snapshot.
  Snapshot same = m->snapshot();
  m->ensure_project("api");
  (void)m->refresh();
  // The same object, not just equal contents.
  EXPECT_EQ(m->snapshot().get(), same.get());
}

TEST(ConfigStore, QueriesOverASnapshotAnswerAsTheStore) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  AppConfig c = default_config();
  const std::string nature = c.soundPacks[1].id;
  // muted has both switches off, quiet only sounds off, and own-pack has file access off and uses
  // the nature pack.
  c.projectSettings = {{"P1", "muted", std::nullopt, false, false},
                       {"P2", "quiet", std::nullopt, false, true},
                       {"P3", "own-pack", nature, true, false}};
  ASSERT_TRUE(write_config_file(path, c));
  auto m = open(path);
  Snapshot s = m->snapshot();
  struct Case {
    const char* project;
    bool sounds, files;
    const char* stop_sound;
  };
  // Unlisted projects follow the global switches and the active pack; own-pack plays the nature
  // stop sound.
  const Case cases[] = {
      {"", true, true, "bundle:stop.wav"},
      {"unlisted", true, true, "bundle:stop.wav"},
      {"muted", false, false, "bundle:stop.wav"},
      {"quiet", false, true, "bundle:stop.wav"},
      {"own-pack", true, false, "bundle:nature/stop.wav"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.project);
    EXPECT_EQ(sounds_enabled(*s, cs.project), cs.sounds);
    EXPECT_EQ(m->sounds_enabled(cs.project), cs.sounds);
    EXPECT_EQ(file_access_enabled(*s, cs.project), cs.files);
    EXPECT_EQ(m->file_access_enabled(cs.project), cs.files);
    auto a = find_mapping(*s, "stop", cs.project);
    auto b = m->find_mapping("stop", cs.project);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->sounds.at(0), cs.stop_sound);
    EXPECT_EQ(b->sounds.at(0), cs.stop_sound);
    // Store and snapshot return the same mapping, not just one with the same sound.
    EXPECT_EQ(a->id, b->id);
  }
  EXPECT_FALSE(sounds_enabled(*s, "muted"));
  EXPECT_TRUE(file_access_enabled(*s, "unlisted"));

  // Switched off everywhere: the store answers so at once, the snapshot taken before still as it was.
  ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.soundsEnabled = a.fileAccessEnabled = false; }));
  EXPECT_FALSE(m->sounds_enabled("unlisted"));
  EXPECT_FALSE(m->file_access_enabled("quiet"));
  // The snapshot taken before the switch still answers from the older configuration.
  EXPECT_TRUE(sounds_enabled(*s, "unlisted"));
  EXPECT_TRUE(file_access_enabled(*s, "quiet"));
}

TEST(ConfigStoreConcurrent, SnapshotsAreWholeWhileWritersChangeTheStore) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  m->ensure_project("seed");
  constexpr int kChanges = 60;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, went_back{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        // After the seed there is one project and two addresses, and each change adds one of each,
        // so a whole snapshot always has one project fewer than addresses.
        Snapshot s = m->snapshot();
        // Each change adds a project and an address together: a whole snapshot has as many of each.
        if (s->projectSettings.size() != s->whitelistIPs.size() - 1) ++torn;
        // Within one reader the project count never goes down.
        if (s->projectSettings.size() < last) ++went_back;
        last = s->projectSettings.size();
      }
    });
  // All 60 changes run from the test thread while three readers take snapshots.
  for (int i = 0; i < kChanges; ++i)
    ASSERT_TRUE(m->UpdateConfig([&](AppConfig& a) {
      a.projectSettings.push_back({new_uuid(), fmt::format("p{}", i), std::nullopt, true, true});
      a.whitelistIPs.push_back(fmt::format("10.0.0.{}", i));
    }));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(m->snapshot()->projectSettings.size(), 1u + kChanges);
}

// Each change puts exactly one new snapshot in place, under the next number: of two snapshots, the
// one with the higher number holds the later configuration. A re-read that finds nothing new keeps
// both.
TEST(ConfigStore, SnapshotsAreNumberedInTheOrderOfChanges) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  ASSERT_TRUE(write_config_file(path, default_config()));
  auto m = open(path);
  struct Step {
    const char* name;
    std::function<void()> change;
    uint64_t more;  // numbers taken
  };
  // Every change takes one number. UpdateConfig after a change still takes one, though the file is
  // read again first. A known project in an unchanged file, or a refresh that finds nothing new,
  // takes none.
  const Step steps[] = {
      {"UpdateConfig", [&] { ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.authToken = "a"; })); }, 1},
      {"UpdateConfig after a change (the file is read again first)",
       [&] { ASSERT_TRUE(m->UpdateConfig([](AppConfig& a) { a.authToken = "b"; })); }, 1},
      {"EnsureProject of a new project", [&] { m->ensure_project("api"); }, 1},
      {"SetActivePack", [&] { ASSERT_TRUE(m->SetActivePack("no-such-pack")); }, 1},
      {"SetPortOverride", [&] { m->set_port_override(6123); }, 1},
      {"hand edit taken up by Refresh", [&] {
         AppConfig edited = read_back(path);
         edited.authToken = "by hand";
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
         ASSERT_TRUE(write_config_file(path, edited));
         (void)m->refresh();
       }, 1},
      {"EnsureProject of a known project in an unchanged file", [&] { m->ensure_project("api"); }, 0},
      {"Refresh of an unchanged file", [&] { (void)m->refresh(); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    NumberedSnapshot before = m->numbered_snapshot();
    step.change();
    NumberedSnapshot after = m->numbered_snapshot();
    // The number moved by exactly the step's count.
    EXPECT_EQ(after.sequence, before.sequence + step.more);
    // The numbered snapshot is the store's current one.
    EXPECT_EQ(after.config.get(), m->snapshot().get());
    // A step that takes no number leaves the very same snapshot in place.
    if (step.more == 0) EXPECT_EQ(after.config.get(), before.config.get());
    else EXPECT_EQ(marshal_config(*after.config), marshal_config(m->config()));
  }
  EXPECT_EQ(m->snapshot()->authToken, "by hand");
}

TEST(ConfigStoreConcurrent, ASnapshotAndItsNumberAreTakenTogether) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  auto m = open(path);
  constexpr int kWriters = 2, kChanges = 40;
  std::atomic<bool> done{false};
  std::atomic<int> mismatched{0}, went_back{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      // The difference between address count and number is set by the first snapshot a reader
      // sees, and must hold for every later one.
      std::optional<int64_t> offset;
      uint64_t last = 0;
      while (!done) {
        NumberedSnapshot s = m->numbered_snapshot();
        // Each change adds one address and takes one number: the two go up together.
        int64_t o = static_cast<int64_t>(s.config->whitelistIPs.size()) - static_cast<int64_t>(s.sequence);
        // A number paired with a snapshot of another change would shift the difference.
        if (!offset) offset = o;
        if (o != *offset) ++mismatched;
        // Numbers seen by one reader never go down.
        if (s.sequence < last) ++went_back;
        last = s.sequence;
      }
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i)
        EXPECT_TRUE(m->UpdateConfig([&](AppConfig& a) { a.whitelistIPs.push_back(fmt::format("10.{}.0.{}", t, i)); }));
    });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  // Two first-start addresses plus one per change from each writer.
  EXPECT_EQ(m->snapshot()->whitelistIPs.size(), 2u + kWriters * kChanges);
}

// SIGKILL at any moment of repeated saves leaves the old file or the new one, never a broken one.
TEST(ConfigStore, KillDuringSavesLeavesAValidFile) {
  TempDir tmp;
  std::string path = tmp.file("config.json");
  for (int round = 0; round < 15; ++round) {
    // The writer says when its first save is done, so a slow start (sanitizers, a busy
    // machine) cannot leave the kill landing before any file exists.
    int ready[2];
    // The pipe carries the child's ready byte after its first save.
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto m = ConfigManager::new_config_manager(path);
      // _exit ends the child at once, and each exit code marks the step that failed.
      if (!m) _exit(3);
      if (!(*m)->UpdateConfig([&](AppConfig& a) { a.authToken = fmt::format("r{}-first", round); })) _exit(4);
      if (write(ready[1], "x", 1) != 1) _exit(5);
      // Saves in a loop until killed, each with a new token so every save writes different bytes.
      for (int i = 0;; ++i) (void)(*m)->UpdateConfig([&](AppConfig& a) { a.authToken = fmt::format("r{}-{}", round, i); });
    }
    // With the parent's write end closed, a child that dies before writing makes read return 0
    // instead of blocking forever.
    close(ready[1]);
    char c = 0;
    ssize_t got = read(ready[0], &c, 1);
    close(ready[0]);
    if (got != 1) {
      int status = 0;
      waitpid(pid, &status, 0);
      FAIL() << "writer could not make its first save, status " << status;
    }
    // The delay grows by 3 ms per round, from 1 ms to 43 ms, so kills land at different moments of
    // the save loop.
    usleep(static_cast<useconds_t>(1000 + round * 3000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child never ends by itself, so any end but a signal means it failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own, status " << status;
    auto bytes = fs::read_file(path);
    ASSERT_TRUE(bytes) << "round " << round;
    ASSERT_FALSE(bytes->empty()) << "round " << round;
    // usable starts false, so only a successful load_config can set it.
    bool usable = false;
    (void)load_config(*bytes, &usable);
    ASSERT_TRUE(usable) << "round " << round << ": " << *bytes;
  }
}

}  // namespace zt::config
