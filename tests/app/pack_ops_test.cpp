// App's sound-pack operations and file dialogs: the store's file and the announcements, archives
// written and read through scripted dialogs, and packs installed from a loopback repository.
#include <gtest/gtest.h>

#include <set>

#include "app_fixture.h"
#include "soundpack/archive.h"
#include "soundpack/http_server.h"

namespace zt::app {
namespace {

using testing::AppFixture;

// Adds helpers over AppFixture for a known three-pack store. Seed writes the file the App reads,
// and ids reads that file back, so each check sees what was stored rather than what the App holds
// in memory.
class PackOpsTest : public AppFixture {
 protected:
  // Packs "A" (active), "B" (from a repository, with a description), "C".
  void seed_three() {
    // Starting from the default configuration leaves every field other than the packs and the
    // active id at its default value.
    auto c = config::default_config();
    c.soundPacks = {
        {"id-a", "A", std::nullopt, "bundle:stop.wav", config::default_mappings(), std::nullopt},
        {"id-b", "B", "described", "bundle:nature/stop.wav", config::nature_mappings(), "Community/b"},
        {"id-c", "C", std::nullopt, std::nullopt, config::default_mappings(), std::nullopt},
    };
    // B's second mapping gets two sounds, so the export and import test can check that both files
    // travel through the archive; that is why it looks at mappings[1] and expects two paths.
    c.soundPacks[1].mappings[1].sounds = {"bundle:stop.wav", "bundle:question.wav"};
    c.activePackId = "id-a";
    Seed(c);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    for (const auto& p : File().soundPacks) ids.push_back(p.id);
    return ids;
  }
};

// AddPack only builds a record for the page to edit. It is called twice to show that each call
// gets a new id.
TEST_F(PackOpsTest, AddPackStoresNothing) {
  auto before = FileBytes();
  auto a = app->call("AddPack", "[]");
  auto b = app->call("AddPack", "[]");
  ASSERT_TRUE(a && b);
  auto pa = *config::read_sound_pack(*json::parse(*a));
  auto pb = *config::read_sound_pack(*json::parse(*b));
  EXPECT_NE(pa.id, pb.id);
  EXPECT_EQ(pa.id.size(), 36u);
  EXPECT_EQ(pa.name, "New Pack");
  EXPECT_FALSE(pa.description);
  EXPECT_EQ(pa.defaultSound, "bundle:stop.wav");
  EXPECT_FALSE(pa.repositoryPackId);
  // The mappings are compared to default_mappings by index, so they must come back in the same
  // order, not just with the same contents.
  ASSERT_EQ(pa.mappings.size(), 6u);
  auto defaults = config::default_mappings();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pa.mappings[i].event, defaults[i].event);
    EXPECT_EQ(pa.mappings[i].sounds, defaults[i].sounds);
  }
  // The record's keys in field order, absent optional fields left out.
  EXPECT_TRUE(a->starts_with(R"({"id":")")) << *a;
  // The file is unchanged and no event is sent: nothing is kept until the page sends the record
  // back through SavePack.
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(shell.EventCount(), 0u);
}

TEST_F(PackOpsTest, DuplicatePackMakesAFreshUninstalledCopy) {
  seed_three();
  // The direct method returns the pack record. The copy adds " Copy" to the name, keeps the
  // description and default sound, and drops repositoryPackId, so the copy no longer counts as
  // installed from a repository.
  auto r = app->DuplicatePack("id-b");
  ASSERT_TRUE(r);
  const auto file = File();
  const auto& src = file.soundPacks[1];
  EXPECT_EQ(r->name, "B Copy");
  EXPECT_EQ(r->description, "described");
  EXPECT_EQ(r->defaultSound, "bundle:nature/stop.wav");
  EXPECT_FALSE(r->repositoryPackId);
  EXPECT_NE(r->id, src.id);
  ASSERT_EQ(r->mappings.size(), src.mappings.size());
  // The set collects the new pack id and every new mapping id. It can only reach
  // src.mappings.size() + 1 entries if all of them differ from each other.
  std::set<std::string> ids{r->id};
  for (size_t i = 0; i < src.mappings.size(); ++i) {
    EXPECT_NE(r->mappings[i].id, src.mappings[i].id);
    ids.insert(r->mappings[i].id);
    EXPECT_EQ(r->mappings[i].event, src.mappings[i].event);
    EXPECT_EQ(r->mappings[i].sounds, src.mappings[i].sounds);
    EXPECT_EQ(r->mappings[i].enabled, src.mappings[i].enabled);
    EXPECT_EQ(r->mappings[i].volume, src.mappings[i].volume);
  }
  EXPECT_EQ(ids.size(), src.mappings.size() + 1) << "every new id distinct";
  // Duplicating stores nothing: there are still three packs and no announcement.
  EXPECT_EQ(File().soundPacks.size(), 3u);
  EXPECT_EQ(shell.EventCount(), 0u);

  // Lookup is exact, so a change of case or an empty id fails. The id is added to the error text
  // as it is, so the empty id gives "pack not found: " with nothing after it.
  for (const char* id : {"nope", "ID-B", ""}) {
    auto missing = app->call("DuplicatePack", json::write(json::Ordered::array({id})));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), std::string("pack not found: ") + id);
  }
}

// A known id is replaced in place. Cutting the mappings down to two checks that the record is
// stored as received, with no defaults filled back in.
TEST_F(PackOpsTest, SavePackReplacesInPlaceOrAppends) {
  seed_three();
  auto changed = File().soundPacks[1];
  changed.name = "B2";
  changed.repositoryPackId.reset();
  changed.mappings.resize(2);  // stored as received
  ASSERT_TRUE(app->call("SavePack", "[" + json::write(config::to_json(changed)) + "]"));
  auto after = File();
  EXPECT_EQ(ids(), (std::vector<std::string>{"id-a", "id-b", "id-c"}));
  // The serialized JSON is compared, so every field must match, including the absence of the
  // removed repositoryPackId.
  EXPECT_EQ(json::write(config::to_json(after.soundPacks[1])), json::write(config::to_json(changed)));
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});

  // An id the store does not hold is appended at the end and the active id is untouched. This
  // second save brings the config:changed count to 2.
  auto fresh = *app->AddPack();
  ASSERT_TRUE(app->SavePack(fresh));
  EXPECT_EQ(ids(), (std::vector<std::string>{"id-a", "id-b", "id-c", fresh.id}));
  EXPECT_EQ(File().activePackId, "id-a");
  EXPECT_EQ(shell.Events("config:changed").size(), 2u);
}

TEST_F(PackOpsTest, DeletePackKeepsAnActivePackWhenItCan) {
  struct Case {
    std::string name;
    std::vector<std::string> remove;
    std::vector<std::string> ids;
    std::optional<std::string> active;
  };
  // Each case reseeds, so the cases do not depend on each other. In the last case id-a is removed
  // when no pack is left to take over, so "id-a" stays as the active id.
  const Case cases[] = {
      {"the active pack: the first remaining one becomes active", {"id-a"}, {"id-b", "id-c"}, "id-b"},
      {"another pack: the active one stays", {"id-b"}, {"id-a", "id-c"}, "id-a"},
      {"an unknown id: nothing", {"nope"}, {"id-a", "id-b", "id-c"}, "id-a"},
      {"every pack: the last id stays active", {"id-b", "id-c", "id-a"}, {}, "id-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_three();
    for (const auto& id : c.remove) {
      ASSERT_TRUE(app->call("DeletePack", json::write(json::Ordered::array({id}))));
      // One write per DeletePack, even for the unknown "nope". That is also why the number of
      // announcements equals the number of removals.
      EXPECT_EQ(saves.Take(), 1);
    }
    EXPECT_EQ(ids(), c.ids);
    EXPECT_EQ(File().activePackId, c.active);
    auto announced = Announced();
    ASSERT_EQ(announced.size(), c.remove.size());
    EXPECT_EQ(announced.back(), FileAsEvent());
  }
}

// The new pack is appended as the last pack and made active, with one announcement.
TEST_F(PackOpsTest, CreateDefaultPackAppendsAndActivates) {
  seed_three();
  ASSERT_TRUE(app->call("CreateDefaultPack", "[]"));
  auto c = File();
  ASSERT_EQ(c.soundPacks.size(), 4u);
  const auto& p = c.soundPacks.back();
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.defaultSound, "bundle:stop.wav");
  EXPECT_EQ(p.mappings.size(), 6u);
  EXPECT_EQ(c.activePackId, p.id);
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

TEST_F(PackOpsTest, SetActivePackTakesAnyId) {
  seed_three();
  // The id is not checked against the packs. The operation answers JSON null.
  auto r = app->call("SetActivePack", R"(["not-a-pack"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(File().activePackId, "not-a-pack");
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

TEST_F(PackOpsTest, ExportThenImportThroughTheDialogs) {
  seed_three();
  std::string archive = dir.file("out/B pack.zip");
  ASSERT_TRUE(fs::make_dirs(dir.file("out"), 0755));

  // Cancelled: no file, no error, nothing changed.
  auto before = FileBytes();
  // An empty answer means the dialog was cancelled: the call succeeds and writes no file.
  shell.Answer(std::string());
  ASSERT_TRUE(app->call("ExportPack", R"(["id-b"])"));
  EXPECT_FALSE(fs::exists(archive));
  // A dialog failure is the answer.
  shell.Answer(fail("dialog broke"));
  auto broke = app->call("ExportPack", R"(["id-b"])");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "dialog broke");
  // Unknown pack: no dialog.
  auto dialogs = shell.Dialogs().size();
  auto missing = app->call("ExportPack", R"(["nope"])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pack not found: nope");
  EXPECT_EQ(shell.Dialogs().size(), dialogs);

  shell.Answer(archive);
  ASSERT_TRUE(app->call("ExportPack", R"(["id-b"])"));
  ASSERT_TRUE(fs::exists(archive));
  auto d = shell.Dialogs().back();
  EXPECT_EQ(d.kind, "save");
  EXPECT_EQ(d.options.title, "Export Sound Pack");
  // The suggested name is the pack's name plus ".zip" ("B" gives "B.zip"), whatever path is then
  // chosen.
  EXPECT_EQ(d.options.default_name, "B.zip");
  ASSERT_EQ(d.options.filters.size(), 1u);
  EXPECT_EQ(d.options.filters[0].name, "ZIP Files");
  EXPECT_EQ(d.options.filters[0].patterns, "*.zip");
  // Exporting only reads: the store's bytes are unchanged and no event is sent.
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(shell.EventCount(), 0u);

  // Import: cancelled, then a broken archive, then the real one.
  shell.Answer(std::string());
  ASSERT_TRUE(app->call("ImportPack", "[]"));
  std::string junk = dir.file("out/junk.zip");
  ASSERT_TRUE(fs::write_file(junk, "not a zip", 0644));
  shell.Answer(junk);
  // A file that is not a zip makes the import fail, and nothing is stored or announced.
  EXPECT_FALSE(app->call("ImportPack", "[]"));
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(shell.EventCount(), 0u);

  shell.Answer(archive);
  ASSERT_TRUE(app->call("ImportPack", "[]"));
  d = shell.Dialogs().back();
  EXPECT_EQ(d.kind, "open");
  EXPECT_EQ(d.options.title, "Import Sound Pack");
  ASSERT_EQ(d.options.filters.size(), 1u);
  EXPECT_EQ(d.options.filters[0].patterns, "*.zip");
  auto c = File();
  ASSERT_EQ(c.soundPacks.size(), 4u);
  // The imported pack is appended with a new id and does not become active.
  EXPECT_EQ(c.activePackId, "id-a") << "an imported pack is not made active";
  const auto& got = c.soundPacks.back();
  EXPECT_EQ(got.name, "B");
  EXPECT_NE(got.id, "id-b");
  // Its sounds were unpacked under the configuration folder and are real files.
  ASSERT_EQ(got.mappings.size(), 6u);
  // These are the two sounds set in seed_three. After import they point into the configuration
  // folder inside the test directory and exist on disk.
  const auto& sounds = got.mappings[1].sounds;
  ASSERT_EQ(sounds.size(), 2u);
  for (const auto& s : sounds) {
    EXPECT_TRUE(s.starts_with(dir.file("zentrill/sound-packs/"))) << s;
    EXPECT_TRUE(fs::exists(s)) << s;
  }
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

TEST_F(PackOpsTest, PickersPassTheDialogsThrough) {
  shell.AnswerMany(std::vector<std::string>{"/a.wav", "/b b.ogg"});
  EXPECT_EQ(*app->call("PickSoundFiles", "[]"), R"(["/a.wav","/b b.ogg"])");
  // With no answer queued, the dialog gives nothing: the page gets [] from the multi-file picker
  // and "" from the single picker.
  EXPECT_EQ(*app->call("PickSoundFiles", "[]"), "[]") << "cancelled: no paths";
  shell.Answer(std::string("/x.flac"));
  EXPECT_EQ(*app->call("PickDefaultSound", "[]"), R"("/x.flac")");
  EXPECT_EQ(*app->call("PickDefaultSound", "[]"), R"("")");
  shell.Answer(std::string("/some/dir"));
  EXPECT_EQ(*app->call("PickFolder", "[]"), R"("/some/dir")");
  shell.Answer(fail("no portal"));
  auto err = app->call("PickFolder", "[]");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no portal");

  auto d = shell.Dialogs();
  // Six calls gave six dialogs, including the cancelled and failed ones. Indices 0, 2 and 4 are
  // the first call to each picker.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].kind, "multiple");
  EXPECT_EQ(d[0].options.title, "Select Sound Files");
  EXPECT_EQ(d[2].kind, "open");
  EXPECT_EQ(d[2].options.title, "Select Default Sound");
  for (int i : {0, 2}) {
    ASSERT_EQ(d[i].options.filters.size(), 1u);
    EXPECT_EQ(d[i].options.filters[0].name, "Audio Files");
    EXPECT_EQ(d[i].options.filters[0].patterns, "*.wav;*.mp3;*.flac;*.ogg");
  }
  EXPECT_EQ(d[4].kind, "folder");
  EXPECT_EQ(d[4].options.title, "Select Folder");
  EXPECT_EQ(shell.EventCount(), 0u);
}

TEST_F(PackOpsTest, PreviewWithoutAPlayerDoesNothing) {
  // With this fixture, previewing answers JSON null.
  EXPECT_EQ(*app->call("PreviewSound", R"(["bundle:stop.wav", 0.5])"), "null");
}

// --- the repository ---

class RepoOpsTest : public PackOpsTest {
 protected:
  // Builds a real archive of a pack and serves it next to an index with two entries. Only rain.zip
  // is served, so installing "gone" fails at the download. The repository URL is then pointed at
  // the loopback server, and events are cleared so each test counts only its own announcements.
  void SetUp() override {
    // A real archive of a pack, served beside its index.
    std::string zip = dir.file("rain.zip");
    config::SoundPack p{"src", "Rain", "drops", "bundle:stop.wav", config::default_mappings(), std::nullopt};
    ASSERT_TRUE(soundpack::export_pack(zip, *embedded_files("sounds"), p));
    http_.Set("/packs/index.json",
              {200, R"({"name":"Community","packs":[{"id":"rain","name":"Rain","url":"rain.zip"},)"
                    R"({"id":"gone","name":"Gone","url":"gone.zip"}]})"});
    http_.Set("/packs/rain.zip", {200, *fs::read_file(zip)});
    seed_three();
    ASSERT_TRUE(app->UpdateConfig(*json::parse(
        json::write(json::Ordered{{"repositoryURLs", json::Ordered::array({http_.url("/packs/index.json")})}}))));
    shell.ClearEvents();
  }
  testing::TempDir tmp_;
  // TMPDIR points at a directory owned by the test. It is declared after tmp_, so it is restored
  // before that directory is removed.
  testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().c_str()};
  testing::HttpServer http_;
};

TEST_F(RepoOpsTest, InstallAppendsTheDownloadedPackWithoutActivatingIt) {
  ASSERT_TRUE(app->call("RefreshRepository", "[]"));
  EXPECT_EQ(*app->call("IsRepoLoading", "[]"), "false");
  // Entry ids are the index's name, a slash, and the pack id. A relative url such as "rain.zip"
  // resolves against the index's address.
  auto entries = *json::parse(*app->call("GetRepositoryEntries", "[]"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "Community/rain");
  EXPECT_EQ(entries[0]["url"], http_.url("/packs/rain.zip"));

  auto before = FileBytes();
  // Lookup matches the full id exactly: a bare id, a lowercase name or a trailing space all fail.
  for (const char* id : {"rain", "community/rain", "Community/rain "}) {
    auto r = app->call("InstallRepoPack", json::write(json::Ordered::array({id})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("repository entry not found: ") + id);
  }
  // The download fails: nothing stored.
  auto gone = app->call("InstallRepoPack", R"(["Community/gone"])");
  ASSERT_FALSE(gone);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(shell.EventCount(), 0u);

  ASSERT_TRUE(app->call("InstallRepoPack", R"(["Community/rain"])"));
  auto c = File();
  ASSERT_EQ(c.soundPacks.size(), 4u);
  EXPECT_EQ(c.activePackId, "id-a");
  EXPECT_EQ(c.soundPacks.back().name, "Rain");
  // The bare repository id "rain" is stored, without the "Community/" prefix.
  EXPECT_EQ(c.soundPacks.back().repositoryPackId, "rain");
  EXPECT_EQ(Announced(), std::vector<std::string>{FileAsEvent()});
}

}  // namespace
}  // namespace zt::app
