/*
 * Tests sound-pack archives in both directions. export_pack writes a pack's readable sounds and a
 * generated sound_pack_config.json into a zip, and import_pack unpacks a zip into a new folder
 * under the configuration's sound-packs folder and rebuilds a SoundPack from that configuration.
 * ArchiveTest lays out a scratch tree of sounds, make_pack builds packs over it, and results are
 * read back independently through libzip, a directory walk and the python3, zip and unzip tools.
 * Archives with odd or harmful contents are built byte by byte with rawZip, so import is tested on
 * input the exporter never writes.
 */
#include "soundpack/archive.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <thread>

#include "common/fs.h"
#include "common/run.h"
#include "soundpack/raw_zip.h"
#include "support/temp_dir.h"

namespace zt::soundpack {
namespace {

using config::SoundMapping;
using config::SoundPack;
using zt::testing::RawEntry;
using zt::testing::TempDir;

// One entry as read back; method holds libzip's compression method and stays -1 until it is set.
struct ZipEntry {
  std::string name;
  std::string data;
  int method = -1;
};

// Reads an archive back with libzip: names in order, bytes and compression method.
std::vector<ZipEntry> read_zip(const std::string& path) {
  int err = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose directory and
  // entries disagree fails here rather than later.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  // A failed open is recorded by the expectation above and yields an empty list, so the caller's
  // own comparison fails as well.
  if (!za) return {};
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer is sized from the stat so zip_fread fills it exactly; a short read fails the
    // expectation below.
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // The archive was opened read-only, and zip_discard closes it without writing anything back.
  zip_discard(za);
  return out;
}

// Keeps archive order, which the tests compare exactly.
std::vector<std::string> names(const std::vector<ZipEntry>& es) {
  std::vector<std::string> n;
  for (const auto& e : es) n.push_back(e.name);
  return n;
}

// Returns the first entry with that name; a missing name fails the test and yields an empty text.
std::string entry_data(const std::vector<ZipEntry>& es, const std::string& name) {
  for (const auto& e : es)
    if (e.name == name) return e.data;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// Every file (not folder) below `root`, relative, sorted.
std::vector<std::string> list_tree(const std::string& root, const std::string& rel = "") {
  std::vector<std::string> out;
  // A root that cannot be opened, such as one never created, gives an empty list instead of an
  // error.
  DIR* d = ::opendir(fs::join(root, rel).c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    ::lstat(fs::join(root, r).c_str(), &st);
    // Folders are walked and contribute only their files, so empty folders never appear in the
    // list.
    if (S_ISDIR(st.st_mode)) {
      auto sub = list_tree(root, r);
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      out.push_back(r);
    }
  }
  ::closedir(d);
  // Sorting makes the result independent of readdir's order.
  std::sort(out.begin(), out.end());
  return out;
}

// Every pack gets the same id "PACK-ID" and a repository id, so tests can check that import issues
// a new id and drops the repository id.
SoundPack make_pack(std::string name, std::vector<SoundMapping> mappings, std::optional<std::string> def = {}) {
  SoundPack p;
  p.id = "PACK-ID";
  p.name = std::move(name);
  p.defaultSound = std::move(def);
  p.mappings = std::move(mappings);
  p.repositoryPackId = "repo-id";
  return p;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // "bundle" acts as the sound collection behind "bundle:" references, "other" holds a file with a
  // bundle file's name, and "sys" is the only system sound folder. "config" is only a path here;
  // import creates what it needs beneath it.
  void SetUp() override {
    put("bundle/stop.wav", "bundle stop bytes");
    put("bundle/start.wav", "bundle start bytes");
    put("bundle/nature/stop.wav", "nature stop bytes");
    put("other/stop.wav", "other stop bytes, not the bundle's");
    put("sys/chime.wav", "system chime bytes");
    sounds_ = disk_files(tmp_.file("bundle"));
    sys_dirs_ = {tmp_.file("sys")};
    config_dir_ = tmp_.file("config");
  }
  void put(const std::string& rel, const std::string& data) {
    // Parent folders are made first, so nested paths like bundle/nature/stop.wav work.
    ASSERT_TRUE(fs::make_dirs(fs::dir_name(tmp_.file(rel)), 0755));
    ASSERT_TRUE(fs::write_file(tmp_.file(rel), data, 0644));
  }
  // Supplies the fixture's collection and system folders. The output path comes second here but
  // first in soundpack::export_pack.
  Status export_pack(const SoundPack& p, const std::string& path) { return soundpack::export_pack(path, *sounds_, p, sys_dirs_); }
  std::string packs() const { return fs::join(config_dir_, "sound-packs"); }

  TempDir tmp_;
  std::unique_ptr<FileCollection> sounds_;
  std::vector<std::string> sys_dirs_;
  std::string config_dir_;
};

TEST_F(ArchiveTest, ExportsFirstStartDefaultPackWithBuiltInSounds) {
  // The program's embedded sounds, not the scratch bundle, because the default pack refers to
  // them.
  auto built_in = embedded_files("sounds");
  SoundPack def = config::default_config().soundPacks.at(0);
  std::string zip = tmp_.file("default.zip");
  ASSERT_TRUE(soundpack::export_pack(zip, *built_in, def));

  auto es = read_zip(zip);
  // One sound per known event, in the order the default pack's mappings list them, with the
  // configuration written after all of the sounds.
  EXPECT_EQ(names(es), (std::vector<std::string>{"sounds/start.wav", "sounds/stop.wav", "sounds/question.wav",
                                                  "sounds/permission_prompt.wav", "sounds/idle_prompt.wav",
                                                  "sounds/pre_compact.wav", "sound_pack_config.json"}));
  for (const auto& ev : config::known_events()) {
    std::string file = std::string(ev.event) + ".wav";
    // Each archived sound holds exactly the embedded bytes of the file named after its event.
    EXPECT_EQ(entry_data(es, "sounds/" + file), *built_in->read(file)) << file;
  }
  auto cfg = json::parse(entry_data(es, "sound_pack_config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["name"], "Default");
  // References in the written configuration become paths inside the archive, here the stop sound.
  EXPECT_EQ((*cfg)["defaultSound"], "sounds/stop.wav");
  // A pack without a description writes no description key at all.
  EXPECT_FALSE(cfg->contains("description"));
  EXPECT_EQ((*cfg)["mappings"].size(), 6u);
  // Mapping index 1 is the stop event; its single reference becomes its archive path.
  EXPECT_EQ((*cfg)["mappings"][1]["sounds"], json::Value::array({"sounds/stop.wav"}));
}

TEST_F(ArchiveTest, ConfigurationTextHasItsKeyOrderAndPresenceRules) {
  // The repeated bundle:stop.wav is stored once but listed twice. The unreadable /missing.wav
  // leaves the lists entirely, so M2 ends with an empty list while keeping its flags.
  SoundPack p = make_pack("Mixed <&>", {{"M1", "stop", {"bundle:stop.wav", "/missing.wav", "bundle:stop.wav"}, true, 0.5},
                                       {"M2", "start", {"/missing.wav"}, false, 1.0}},
                         "bundle:start.wav");
  p.description = "Two & more";
  std::string zip = tmp_.file("p.zip");
  ASSERT_TRUE(export_pack(p, zip));
  auto es = read_zip(zip);
  // Files are archived in the order first met: the mapping's stop.wav, then the default's
  // start.wav, then the configuration.
  EXPECT_EQ(names(es), (std::vector<std::string>{"sounds/stop.wav", "sounds/start.wav", "sound_pack_config.json"}));
  EXPECT_EQ(entry_data(es, "sound_pack_config.json"),
            "{\n"
            "  \"name\": \"Mixed \\u003c\\u0026\\u003e\",\n"
            "  \"description\": \"Two \\u0026 more\",\n"
            "  \"defaultSound\": \"sounds/start.wav\",\n"
            "  \"mappings\": [\n"
            "    {\n"
            "      \"event\": \"stop\",\n"
            "      \"sounds\": [\n"
            "        \"sounds/stop.wav\",\n"
            "        \"sounds/stop.wav\"\n"
            "      ],\n"
            "      \"enabled\": true,\n"
            "      \"volume\": 0.5\n"
            "    },\n"
            "    {\n"
            "      \"event\": \"start\",\n"
            "      \"sounds\": [],\n"
            "      \"enabled\": false,\n"
            "      \"volume\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(ArchiveTest, ConfigurationOmitsWhatThePackLacks) {
  struct Case {
    const char* what;
    SoundPack pack;
    std::vector<std::string> keys;
    bool mappings_null;
  };
  Case cases[] = {
      {"no mappings, no default", make_pack("Bare", {}), {"name", "mappings"}, true},
      {"default sound that cannot be read", make_pack("Lost", {{"M", "stop", {}, true, 1}}, "/nowhere/x.wav"),
       {"name", "mappings"}, false},
  };
  for (auto& c : cases) {
    std::string zip = tmp_.file("c.zip");
    ASSERT_TRUE(export_pack(c.pack, zip)) << c.what;
    auto es = read_zip(zip);
    EXPECT_EQ(names(es), std::vector<std::string>{"sound_pack_config.json"}) << c.what;
    auto cfg = json::parse(entry_data(es, "sound_pack_config.json"));
    ASSERT_TRUE(cfg);
    std::vector<std::string> keys;
    for (auto it = cfg->begin(); it != cfg->end(); ++it) keys.push_back(it.key());
    // The expected keys are sorted in place, which is why the table is not const.
    std::sort(c.keys.begin(), c.keys.end());
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ((*cfg)["mappings"].is_null(), c.mappings_null) << c.what;
  }
}

// Three different files are all named stop.wav. The first met keeps the name, and the later ones
// get _2 and _3 in the order the mappings reach them.
TEST_F(ArchiveTest, SameFileNameFromTwoPlacesIsNumbered) {
  std::string other = tmp_.file("other/stop.wav");
  SoundPack p = make_pack("Dup", {{"M1", "stop", {"bundle:stop.wav"}, true, 1},
                                 {"M2", "start", {other, "bundle:nature/stop.wav"}, true, 1}});
  std::string zip = tmp_.file("dup.zip");
  ASSERT_TRUE(export_pack(p, zip));
  auto es = read_zip(zip);
  EXPECT_EQ(names(es), (std::vector<std::string>{"sounds/stop.wav", "sounds/stop_2.wav", "sounds/stop_3.wav",
                                                  "sound_pack_config.json"}));
  EXPECT_EQ(entry_data(es, "sounds/stop.wav"), "bundle stop bytes");
  EXPECT_EQ(entry_data(es, "sounds/stop_2.wav"), "other stop bytes, not the bundle's");
  EXPECT_EQ(entry_data(es, "sounds/stop_3.wav"), "nature stop bytes");
}

TEST_F(ArchiveTest, SystemSoundIsArchivedUnderTheNameOfItsReference) {
  // A bare name with no prefix and no slash is looked up in the system folders; the sys folder
  // holds chime.wav.
  SoundPack p = make_pack("Sys", {{"M", "stop", {"chime"}, true, 1}});
  std::string zip = tmp_.file("sys.zip");
  ASSERT_TRUE(export_pack(p, zip));
  auto es = read_zip(zip);
  // The entry is named after the reference, "chime", not after the file found for it.
  EXPECT_EQ(entry_data(es, "sounds/chime"), "system chime bytes");

  auto pack = import_pack(zip, config_dir_);
  ASSERT_TRUE(pack) << pack.error().message();
  // After import, mapping 1 (stop) refers to the unpacked file by its absolute path inside the new
  // pack folder.
  EXPECT_EQ(pack->mappings[1].sounds, std::vector<std::string>{packs() + "/Sys/sounds/chime"});
}

TEST_F(ArchiveTest, EntriesAreDeflatedWithoutTimesOrFoldersAndPassOtherTools) {
  SoundPack p = make_pack("Tools", {{"M", "stop", {"bundle:stop.wav", "bundle:nature/stop.wav"}, true, 1}});
  std::string zip = tmp_.file("tools.zip");
  ASSERT_TRUE(export_pack(p, zip));

  // Python's zipfile reads the archive, so it is judged by a tool other than the libzip used
  // above.
  auto listing = run_cmd({.program = "python3",
                          .args = {"-c",
                                   "import sys, zipfile\n"
                                   "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                   "    print(i.filename, i.compress_type, i.date_time, i.is_dir())\n",
                                   zip}});
  ASSERT_TRUE(listing) << listing.error().message();
  // Every entry is deflated, carries the zero date that zipfile shows as (1980, 0, 0, 0, 0, 0),
  // and is a file; no folder entry such as sounds/ is written.
  EXPECT_EQ(*listing,
            "sounds/stop.wav 8 (1980, 0, 0, 0, 0, 0) False\n"
            "sounds/stop_2.wav 8 (1980, 0, 0, 0, 0, 0) False\n"
            "sound_pack_config.json 8 (1980, 0, 0, 0, 0, 0) False");
  // unzip -t reads every entry and checks its CRC.
  auto tested = run_cmd({.program = "unzip", .args = {"-t", zip}});
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_NE(tested->find("No errors detected"), std::string::npos) << *tested;
}

TEST_F(ArchiveTest, ExportReplacesAFileAndReportsAnUncreatableOne) {
  std::string zip = tmp_.file("old.zip");
  // The old file is 100000 bytes, far longer than the new archive, so any leftover tail would
  // upset the strict read below.
  put("old.zip", std::string(100000, 'x'));
  ASSERT_TRUE(export_pack(make_pack("New", {}), zip));
  EXPECT_EQ(names(read_zip(zip)), std::vector<std::string>{"sound_pack_config.json"});

  auto r = export_pack(make_pack("New", {}), tmp_.file("no/such/folder/p.zip"));
  ASSERT_FALSE(r);
  // The error names the step, the failed open with its path, and a lower-case system reason.
  EXPECT_EQ(r.error().message(), "create zip: open " + tmp_.file("no/such/folder/p.zip") + ": no such file or directory");
}

TEST_F(ArchiveTest, ExportOverALinkFillsItsTargetAndSparesOtherNames) {
  const std::string old(5000, 'o');
  put("out/old.zip", old);
  std::string dir = tmp_.file("out");

  // A relative symbolic link, and a link to that link: both stay links and the file they name
  // receives the archive.
  ASSERT_EQ(::symlink("old.zip", (dir + "/link.zip").c_str()), 0);
  ASSERT_EQ(::symlink("link.zip", (dir + "/link2.zip").c_str()), 0);
  // Written through a link to a link; both must stay links after the export.
  ASSERT_TRUE(export_pack(make_pack("Linked", {}), dir + "/link2.zip"));
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/link2.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir + "/link.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The real file at the end of the chain, old.zip, now holds the new archive.
  EXPECT_EQ(names(read_zip(dir + "/old.zip")), std::vector<std::string>{"sound_pack_config.json"});

  // A dangling link gets its target created.
  ASSERT_EQ(::symlink("fresh.zip", (dir + "/dangling.zip").c_str()), 0);
  // The dangling link's target, fresh.zip, is created in the link's folder.
  ASSERT_TRUE(export_pack(make_pack("Fresh", {}), dir + "/dangling.zip"));
  EXPECT_EQ(names(read_zip(dir + "/fresh.zip")), std::vector<std::string>{"sound_pack_config.json"});

  // A hard link's other name keeps the old content.
  put("out/shared.zip", old);
  ASSERT_EQ(::link((dir + "/shared.zip").c_str(), (dir + "/other-name.zip").c_str()), 0);
  // The named file is replaced rather than written through, so the other hard-linked name keeps
  // the old bytes.
  ASSERT_TRUE(export_pack(make_pack("Hard", {}), dir + "/shared.zip"));
  EXPECT_EQ(names(read_zip(dir + "/shared.zip")), std::vector<std::string>{"sound_pack_config.json"});
  EXPECT_EQ(*fs::read_file(dir + "/other-name.zip"), old);

  // No scratch file is left behind.
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"dangling.zip", "fresh.zip", "link.zip", "link2.zip", "old.zip",
                                                      "other-name.zip", "shared.zip"}));
}

TEST_F(ArchiveTest, ExportKeepsTheModeOfTheFileItReplaces) {
  put("private.zip", "old");
  ASSERT_EQ(::chmod(tmp_.file("private.zip").c_str(), 0600), 0);
  // The replaced file had mode 0600, and the new one keeps it.
  ASSERT_TRUE(export_pack(make_pack("P", {}), tmp_.file("private.zip")));
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.file("private.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Fixes the umask at 022 so a brand-new file's mode is predictable; the old mask is restored
  // right after the export.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(export_pack(make_pack("N", {}), tmp_.file("new.zip")));
  ::umask(mask);
  ASSERT_EQ(::stat(tmp_.file("new.zip").c_str(), &st), 0);
  // A new file gets 0666 masked by 022, which is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ArchiveTest, ExportIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
  // The old file is writable, its folder is not. Root ignores permissions, so the export runs in a
  // child as nobody when the test runs as root.
  std::string dir = tmp_.file("ro");
  ASSERT_TRUE(fs::make_dirs(dir, 0755));
  std::string zip = dir + "/p.zip";
  // The mode is set again after writing, so the file is 0666 whatever the umask.
  ASSERT_TRUE(fs::write_file(zip, "previous archive", 0666));
  ASSERT_EQ(::chmod(zip.c_str(), 0666), 0);
  // The folder is read-only: the file could still be written in place, but no new name can be made
  // beside it. The export must report the failure rather than write through.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // Opens the scratch root so the unprivileged child can reach the folder.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked so that dropping privileges touches only the child, not the test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Exit code 3 means privileges could not be dropped, 0 means the export failed as wanted, and
    // 1 means it succeeded.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = export_pack(make_pack("New", {}), zip);
    // The message goes back through the pipe, because expectations recorded in the child would
    // never reach the parent's report.
    std::string msg = r ? "" : r.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(r ? 1 : 0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // The parent closed its write end first, so the read ends when the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the export did not fail";
  EXPECT_EQ(msg, "create zip: open " + zip + ": permission denied");
  // The old file keeps its content, and the listing below shows that no scratch file was left
  // beside it.
  EXPECT_EQ(*fs::read_file(zip), "previous archive");
  EXPECT_EQ(list_tree(dir), std::vector<std::string>{"p.zip"});
}

TEST_F(ArchiveTest, FailedExportLeavesAFinishedArchiveOfWhatWasWritten) {
  // /proc/self/mem opens like any file but reading its start fails: the copy fails after stop.wav.
  const std::string unreadable = "/proc/self/mem";
  // Order matters: stop.wav copies, the unreadable file fails, and start.wav is never reached.
  SoundPack p = make_pack("Broken", {{"M", "stop", {"bundle:stop.wav", unreadable, "bundle:start.wav"}, true, 1}});
  std::string zip = tmp_.file("broken.zip");
  auto r = export_pack(p, zip);
  ASSERT_FALSE(r);
  // The failing entry is named after the file's base name, "mem".
  EXPECT_TRUE(r.error().message().starts_with("write zip entry \"sounds/mem\": ")) << r.error().message();
  auto es = read_zip(zip);
  // Only the fully written entry remains, and the archive is finished properly, so both libzip's
  // strict open and unzip accept it.
  EXPECT_EQ(names(es), std::vector<std::string>{"sounds/stop.wav"});
  EXPECT_TRUE(run_cmd({.program = "unzip", .args = {"-t", zip}}));

  // Failing at the first sound still leaves an (empty) archive rather than nothing.
  SoundPack first = make_pack("First", {{"M", "stop", {unreadable}, true, 1}});
  ASSERT_FALSE(export_pack(first, zip));
  // Replaces the previous broken.zip with an archive that has no entries.
  EXPECT_TRUE(read_zip(zip).empty());
}

TEST_F(ArchiveTest, EmptyReferenceIsNotArchived) {
  // Looked up as a system sound, "" would name the sound folder itself.
  SoundPack p = make_pack("Blank", {{"M", "stop", {"", "bundle:stop.wav"}, true, 1}}, "");
  std::string zip = tmp_.file("blank.zip");
  auto r = export_pack(p, zip);
  ASSERT_TRUE(r) << r.error().message();
  auto es = read_zip(zip);
  EXPECT_EQ(names(es), (std::vector<std::string>{"sounds/stop.wav", "sound_pack_config.json"}));
  auto cfg = json::parse(entry_data(es, "sound_pack_config.json"));
  ASSERT_TRUE(cfg);
  // An empty default sound writes no defaultSound key.
  EXPECT_FALSE(cfg->contains("defaultSound"));
  EXPECT_EQ((*cfg)["mappings"][0]["sounds"], json::Value::array({"sounds/stop.wav"}));
}

// Picks the lowest free number from 2 and inserts it before the last dot. Comparison is
// case-sensitive, and a name whose only dot comes first has an empty stem.
TEST(DeduplicateFilename, NumbersBeforeTheExtension) {
  struct Case {
    std::string name;
    std::set<std::string> used;
    std::string want;
  };
  const Case cases[] = {
      {"stop.wav", {}, "stop.wav"},
      {"stop.wav", {"stop.wav"}, "stop_2.wav"},
      {"stop.wav", {"stop.wav", "stop_2.wav"}, "stop_3.wav"},
      {"stop.wav", {"stop.wav", "stop_3.wav"}, "stop_2.wav"},
      {"Stop.wav", {"stop.wav"}, "Stop.wav"},
      {"chime", {"chime"}, "chime_2"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar_2.gz"},
      {".hidden", {".hidden"}, "_2.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(deduplicate_filename(c.name, c.used), c.want) << c.name;
}

// Trims whitespace at both ends and turns /, \, : and NUL into '-'. Inner spaces are kept, and so
// is "..".
TEST(SanitizeDirName, TrimsAndReplacesSeparators) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a/b:c  ", "a-b-c"}, {"x\\y", "x-y"},          {"\t Rain \n", "Rain"}, {"   ", ""},
      {"", ""},               {"a b", "a b"},           {"..", ".."},           {std::string("a\0b", 3), "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_dir_name(c.in), c.want) << c.in;
}

TEST_F(ArchiveTest, ImportRebuildsThePackInItsOwnFolder) {
  std::string other = tmp_.file("other/stop.wav");
  // "keep-me-out" matches no system sound, so its mapping ends with an empty list.
  SoundPack p = make_pack("Rain", {{"M1", "stop", {"bundle:stop.wav", other}, true, 0.25},
                                  {"M2", "question", {"bundle:nature/stop.wav"}, false, 2},
                                  {"M3", "start", {"keep-me-out"}, true, 1}},
                         "bundle:start.wav");
  p.description = "drops";
  std::string zip = tmp_.file("rain.zip");
  ASSERT_TRUE(export_pack(p, zip));

  auto got = import_pack(zip, config_dir_);
  ASSERT_TRUE(got) << got.error().message();
  std::string dir = packs() + "/Rain";
  // Four files: three different stop.wav sources numbered on export, and start.wav from the
  // default.
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"sounds/start.wav", "sounds/stop.wav", "sounds/stop_2.wav",
                                                      "sounds/stop_3.wav"}));
  EXPECT_EQ(*fs::read_file(dir + "/sounds/stop_2.wav"), "other stop bytes, not the bundle's");
  // umask is set and immediately restored, since the call has no read-only form.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/sounds").c_str(), &st), 0);
  // Folders are created from 0755 and files from 0666, both reduced by the process umask.
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  ASSERT_EQ(::stat((dir + "/sounds/stop.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  // A new 36-character id, never the exported one.
  EXPECT_NE(got->id, p.id);
  EXPECT_EQ(got->id.size(), 36u);
  EXPECT_EQ(got->name, "Rain");
  EXPECT_EQ(got->description, "drops");
  EXPECT_EQ(got->defaultSound, dir + "/sounds/start.wav");
  // The repository id is not carried into an imported pack.
  EXPECT_FALSE(got->repositoryPackId);
  // Always six mappings, one per known event in known_events order, whatever the archive listed.
  // Events absent from the archive get disabled filler mappings.
  ASSERT_EQ(got->mappings.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got->mappings[i].event, config::known_events()[i].event);
  const auto& start = got->mappings[0];
  EXPECT_TRUE(start.sounds.empty());  // its only sound could not be read at export
  EXPECT_TRUE(start.enabled);
  const auto& stop = got->mappings[1];
  EXPECT_EQ(stop.sounds, (std::vector<std::string>{dir + "/sounds/stop.wav", dir + "/sounds/stop_2.wav"}));
  EXPECT_TRUE(stop.enabled);
  EXPECT_EQ(stop.volume, 0.25);
  EXPECT_NE(stop.id, "M1");
  const auto& question = got->mappings[2];
  EXPECT_EQ(question.sounds, std::vector<std::string>{dir + "/sounds/stop_3.wav"});
  EXPECT_FALSE(question.enabled);
  EXPECT_EQ(question.volume, 2);
  // Event 3 was not in the archive, so its filler is disabled and has no sounds.
  EXPECT_FALSE(got->mappings[3].enabled);
  EXPECT_TRUE(got->mappings[3].sounds.empty());
}

TEST_F(ArchiveTest, ImportingTwiceGivesTwoFoldersAndTwoPacks) {
  std::string zip = tmp_.file("x.zip");
  ASSERT_TRUE(export_pack(make_pack("X", {{"M", "stop", {"bundle:stop.wav"}, true, 1}}), zip));
  auto a = import_pack(zip, config_dir_);
  auto b = import_pack(zip, config_dir_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->mappings[1].sounds, std::vector<std::string>{packs() + "/X/sounds/stop.wav"});
  // The second import finds "X" taken and uses "X 2"; both packs keep the name "X".
  EXPECT_EQ(b->mappings[1].sounds, std::vector<std::string>{packs() + "/X 2/sounds/stop.wav"});
  EXPECT_EQ(list_tree(packs()), (std::vector<std::string>{"X 2/sounds/stop.wav", "X/sounds/stop.wav"}));
}

TEST_F(ArchiveTest, PackFolderNameComesFromTheCleanedName) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;  // existing names in the packs folder
    std::string folder;
  };
  const Case cases[] = {
      {"  a/b:c  ", {}, "a-b-c"},
      {"", {}, "Imported Pack"},
      {"  ", {"Imported Pack", "Imported Pack 2"}, "Imported Pack 3"},
      {"Taken", {"Taken"}, "Taken 2"},
      {"..", {}, ".. 2"},  // ".." is the configuration folder itself: it exists
  };
  for (const auto& c : cases) {
    TempDir cfg;
    std::string pk = fs::join(cfg.path(), "sound-packs");
    ASSERT_TRUE(fs::make_dirs(pk, 0755));
    for (size_t i = 0; i < c.taken.size(); ++i) {
      // Files count as taken as well as folders.
      if (i % 2) ASSERT_TRUE(fs::write_file(fs::join(pk, c.taken[i]), "", 0644));
      else ASSERT_EQ(::mkdir(fs::join(pk, c.taken[i]).c_str(), 0755), 0);
    }
    std::string zip = cfg.file("p.zip");
    // A minimal configuration holding only a name.
    std::string cfg_json = json::write(json::Ordered{{"name", c.name}});
    ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({{"sound_pack_config.json", cfg_json}}), 0644));
    auto got = import_pack(zip, cfg.path());
    ASSERT_TRUE(got) << got.error().message();
    // The pack keeps its name as written; only the folder name is cleaned.
    EXPECT_EQ(got->name, c.name);
    struct stat st{};
    EXPECT_EQ(::stat(fs::join(pk, c.folder).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
  }
}

TEST_F(ArchiveTest, HostileEntryNamesStayInsideThePackFolder) {
  std::string cfg_json = R"({"name":"Hostile","mappings":[{"event":"stop","sounds":["sounds/ok.wav"],"enabled":true,"volume":1}]})";
  std::string zip = tmp_.file("hostile.zip");
  ASSERT_TRUE(fs::write_file(
      zip,
      zt::testing::rawZip({
          {"../escape1", "x"},
          {"sounds/../../escape2", "x"},
          {"a/../../../escape3", "x"},
          {"..dots", "x"},
          {"/abs/file.wav", "absolute"},
          {"..\\..\\dots.wav", "skipped: begins with two dots"},
          {"back\\..\\..\\slash.wav", "one name: backslashes are no separators here"},
          {std::string("nul\0/../../../escape4", 21), "nul"},
          {"link", "/etc/passwd", 0120777},
          {"./sounds//ok.wav", "ok"},
          {"folder/", ""},
          {"sound_pack_config.json", cfg_json},
          {"deep/sound_pack_config.json", "not read, not unpacked"},
      }),
      0644));
  auto got = import_pack(zip, config_dir_);
  ASSERT_TRUE(got) << got.error().message();
  std::string dir = packs() + "/Hostile";
  // Entries containing a ".." step, names beginning with "..", the NUL-bearing name, folder
  // entries and any configuration file are not unpacked. A leading "/" is dropped, "./" and "//"
  // collapse, and backslashes stay part of a single name.
  EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"abs/file.wav", "back\\..\\..\\slash.wav", "link", "sounds/ok.wav"}));
  // Nothing anywhere else in the scratch folder but what the test put there.
  for (const auto& f : list_tree(tmp_.path()))
    EXPECT_TRUE(f.starts_with("config/sound-packs/Hostile/") || f == "hostile.zip" || f.starts_with("bundle/") ||
                f.starts_with("other/") || f.starts_with("sys/"))
        << f;
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/link").c_str(), &st), 0);
  // The link entry is unpacked as a regular file that holds its target text, never as a link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*fs::read_file(dir + "/link"), "/etc/passwd");
  // The reference "sounds/ok.wav" resolves to the file unpacked from "./sounds//ok.wav".
  EXPECT_EQ(got->mappings[1].sounds, std::vector<std::string>{dir + "/sounds/ok.wav"});
}

TEST_F(ArchiveTest, FolderEntriesWithoutTrailingSlashAreSkipped) {
  // A folder entry unpacked as a file would stand where the folder of the next entries must go.
  std::string cfg_json = R"({"name":"Folders","mappings":[{"event":"stop","sounds":["sounds/a.wav"],"enabled":true,"volume":1}]})";
  struct Case {
    const char* what;
    RawEntry folder;
  };
  // There are four ways a folder can be marked without a trailing slash: a Unix mode, the DOS or
  // NTFS attribute bits with their made-by values, or both.
  RawEntry unix_dir{"sounds", "", 040755};
  RawEntry dos_dir{"sounds", ""};
  dos_dir.madeBy = 0x0014;
  dos_dir.externalAttrs = 0x10;
  RawEntry ntfs_dir{"sounds", ""};
  ntfs_dir.madeBy = 0x0a14;
  ntfs_dir.externalAttrs = 0x30;  // folder and archive bits
  RawEntry unix_info_zip{"sounds", "", 040755};
  // The Unix mode sits in the high 16 bits of the external attributes, alongside a low attribute
  // bit, as some tools write both.
  unix_info_zip.externalAttrs = (040755u << 16) | 0x10;
  const Case cases[] = {{"unix mode", unix_dir}, {"DOS folder bit", dos_dir}, {"NTFS folder bit", ntfs_dir},
                        {"both", unix_info_zip}};
  for (const auto& c : cases) {
    TempDir cfg;
    // The same zip path is rewritten each round, while each round's TempDir gives a fresh
    // configuration folder.
    std::string zip = tmp_.file("folders.zip");
    ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({c.folder, {"sounds/a.wav", "a"}, {"sound_pack_config.json", cfg_json}}),
                               0644));
    auto got = import_pack(zip, cfg.path());
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    std::string dir = cfg.path() + "/sound-packs/Folders";
    // Only the file appears; the folder entry left no file named "sounds" in the way.
    EXPECT_EQ(list_tree(dir), std::vector<std::string>{"sounds/a.wav"}) << c.what;
    EXPECT_EQ(got->mappings[1].sounds, std::vector<std::string>{dir + "/sounds/a.wav"});
  }

  // Files keep being files, from either kind of maker, empty ones included.
  RawEntry dos_file{"empty.wav", ""};
  dos_file.madeBy = 0x0014;
  dos_file.externalAttrs = 0x20;
  std::string zip = tmp_.file("files.zip");
  // A DOS-made file whose attributes do not mark a folder, and a plain empty entry, are both
  // unpacked as empty files.
  ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({dos_file, {"plain", ""}, {"sound_pack_config.json", cfg_json}}), 0644));
  auto got = import_pack(zip, config_dir_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(list_tree(packs() + "/Folders"), (std::vector<std::string>{"empty.wav", "plain"}));
}

TEST_F(ArchiveTest, UnusableArchivesFailAndCreateNoFolder) {
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file at all
    std::string error;  // the whole text, or its start when it ends with "…"
  };
  auto zip_with = [](std::string cfg) {
    return zt::testing::rawZip({{"sounds/a.wav", "a"}, {"sound_pack_config.json", std::move(cfg)}});
  };
  const Case cases[] = {
      {"no configuration", zt::testing::rawZip({{"sounds/a.wav", "a"}, {"sound_pack_config.json/", ""}}),
       "missing sound_pack_config.json in zip"},
      {"not JSON", zip_with("{name: oops"), "parse config: …"},
      {"not an object", zip_with("[1,2]"), "parse config: …"},
      {"name not a text", zip_with(R"({"name": 5})"), "parse config: …"},
      {"mappings not a list", zip_with(R"({"name": "x", "mappings": {}})"), "parse config: …"},
      {"not a zip", "PK but not really a zip archive", "open zip: …"},
      {"missing file", "", "open zip: …"},
  };
  for (const auto& c : cases) {
    TempDir cfg;
    std::string zip = cfg.file("in.zip");
    if (!c.bytes.empty()) {
      ASSERT_TRUE(fs::write_file(zip, c.bytes, 0644));
    }
    auto got = import_pack(zip, cfg.path());
    ASSERT_FALSE(got) << c.what;
    std::string msg = got.error().message();
    // A trailing "…" means only the start is fixed, and some detail must follow it.
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(msg.starts_with(prefix) && msg.size() > prefix.size()) << c.what << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.error) << c.what;
    }
    // A failure before unpacking leaves no sound-packs folder behind.
    EXPECT_FALSE(fs::exists(fs::join(cfg.path(), "sound-packs"))) << c.what;
  }
}

TEST_F(ArchiveTest, BrokenEntriesFailTheImportAndKeepWhatWasUnpacked) {
  const std::string cfg = R"({"name":"Broken"})";
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    std::string error;  // "@" stands for the pack folder; ends with "…": only its start is fixed
    bool folder;        // whether the pack folder was made
  };
  const Case cases[] = {
      {"entry under a file", {{"sounds", "a file"}, {"sounds/a.wav", "a"}, {"sound_pack_config.json", cfg}},
       "create dir for \"sounds/a.wav\": mkdir @/sounds: not a directory", true},
      {"file over a folder", {{"x/a.wav", "a"}, {"x", "b"}, {"sound_pack_config.json", cfg}},
       "create file \"@/x\": is a directory", true},
      {"damaged entry", {{"sounds/a.wav", "a"}, {"sounds/b.wav", "b", 0100644, false, true}, {"sound_pack_config.json", cfg}},
       "extract \"sounds/b.wav\": …", true},
      {"encrypted entry", {{"sounds/a.wav", "a"}, {"sounds/b.wav", "b", 0100644, true}, {"sound_pack_config.json", cfg}},
       "open zip entry \"sounds/b.wav\": …", true},
      {"encrypted configuration", {{"sound_pack_config.json", cfg, 0100644, true}}, "open config in zip: …", false},
      {"damaged configuration", {{"sound_pack_config.json", cfg, 0100644, false, true}}, "read config in zip: …", false},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string zip = t.file("in.zip");
    ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip(c.entries), 0644));
    auto got = import_pack(zip, t.path());
    ASSERT_FALSE(got) << c.what;
    std::string dir = t.path() + "/sound-packs/Broken";
    std::string want = c.error;
    // Replaces every "@" with the pack folder's path.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
    std::string msg = got.error().message();
    if (want.ends_with("…")) {
      std::string prefix = want.substr(0, want.size() - std::string("…").size());
      EXPECT_TRUE(msg.starts_with(prefix) && msg.size() > prefix.size()) << c.what << ": " << msg;
    } else {
      EXPECT_EQ(msg, want) << c.what;
    }
    EXPECT_EQ(fs::is_dir(dir), c.folder) << c.what;
    // What came before the broken entry stays.
    if (c.folder && c.entries[0].name == "sounds/a.wav") {
      EXPECT_EQ(fs::read_file(dir + "/sounds/a.wav").value_or(""), "a") << c.what;
    }
  }
}

// A mapping that fails to read is dropped on its own, and the first valid mapping for an event
// wins. Keys match regardless of case, unknown events and keys are ignored, and non-object
// mappings are skipped.
TEST_F(ArchiveTest, EachMappingIsReadOnItsOwn) {
  std::string cfg_json = R"({
    "NAME": "Lenient", "extra": {"ignored": true}, "defaultSound": null,
    "mappings": [
      {"event": "foo", "sounds": ["sounds/a.wav"], "enabled": true, "volume": 1},
      {"event": "question", "sounds": "sounds/a.wav", "enabled": true, "volume": 1},
      {"event": "idle_prompt", "sounds": ["sounds/a.wav"], "enabled": "yes", "volume": 1},
      42,
      null,
      {"Event": "stop", "Sounds": ["sounds/a.wav", "bundle:stop.wav", "/abs/x.wav", "Glass", "sounds/"], "extra": 1},
      {"event": "stop", "sounds": ["sounds/second.wav"], "enabled": true, "volume": 1},
      {"event": "question", "sounds": null, "enabled": true, "volume": 0.5}
    ]})";
  std::string zip = tmp_.file("lenient.zip");
  ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({{"sound_pack_config.json", cfg_json}}), 0644));
  auto got = import_pack(zip, config_dir_);
  ASSERT_TRUE(got) << got.error().message();
  std::string dir = packs() + "/Lenient";
  EXPECT_EQ(got->name, "Lenient");
  EXPECT_FALSE(got->defaultSound);
  ASSERT_EQ(got->mappings.size(), 6u);
  const auto& stop = got->mappings[1];
  // Relative references under the pack become absolute paths, "sounds/" loses its slash, and other
  // references stay as written.
  EXPECT_EQ(stop.sounds, (std::vector<std::string>{dir + "/sounds/a.wav", "bundle:stop.wav", "/abs/x.wav", "Glass", dir + "/sounds"}));
  EXPECT_FALSE(stop.enabled);  // missing: false
  EXPECT_EQ(stop.volume, 0);   // missing: 0
  const auto& question = got->mappings[2];
  // The first question mapping had a text for sounds and was dropped, so the later one with null
  // sounds and volume 0.5 applies.
  EXPECT_TRUE(question.sounds.empty());
  EXPECT_TRUE(question.enabled);
  EXPECT_EQ(question.volume, 0.5);
  const auto& idle = got->mappings[4];
  EXPECT_FALSE(idle.enabled);
  EXPECT_TRUE(idle.sounds.empty());
  // The idle_prompt mapping was dropped for its text "enabled", so the disabled filler mapping
  // takes its place.
  EXPECT_EQ(idle.volume, 1.0);  // the disabled filler mapping
}

TEST_F(ArchiveTest, ConfigurationOneFolderDeeperImportsWithDanglingReferences) {
  std::string cfg_json = R"({"name":"Deep","defaultSound":"sounds/a.wav","mappings":[{"event":"stop","sounds":["sounds/a.wav"],"enabled":true,"volume":1}]})";
  std::string zip = tmp_.file("deep.zip");
  // The configuration sits one folder deeper, under "pack/".
  ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({{"pack/sounds/a.wav", "a"}, {"pack/sound_pack_config.json", cfg_json}}), 0644));
  auto got = import_pack(zip, config_dir_);
  ASSERT_TRUE(got) << got.error().message();
  std::string dir = packs() + "/Deep";
  // Files keep their archive paths under pack/, but references resolve against the pack folder
  // itself, so they point at nothing.
  EXPECT_EQ(list_tree(dir), std::vector<std::string>{"pack/sounds/a.wav"});
  EXPECT_EQ(got->defaultSound, dir + "/sounds/a.wav");
  EXPECT_FALSE(fs::exists(*got->defaultSound));
}

TEST_F(ArchiveTest, ArchivesFromInfoZipAndPythonImport) {
  std::string src = tmp_.file("src");
  put("src/sound_pack_config.json",
      R"({"name":"Made Elsewhere","mappings":[{"event":"stop","sounds":["sounds/ding.wav"],"enabled":true,"volume":0.75}]})");
  // Over 5000 bytes of one repeated letter, so both tools compress the entry rather than store it.
  put("src/sounds/ding.wav", std::string(5000, 'd') + "tail");

  std::string by_zip = tmp_.file("infozip.zip");
  // zip -r also writes a folder entry for sounds/, which import must not turn into a file.
  auto z = run_cmd({.program = "zip", .args = {"-r", "-q", by_zip, "sound_pack_config.json", "sounds"}, .dir = src});
  ASSERT_TRUE(z) << z.error().message();
  std::string by_python = tmp_.file("python.zip");
  auto py = run_cmd({.program = "python3",
                     .args = {"-c",
                              "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                              "    z.write(sys.argv[2] + '/sounds/ding.wav', 'sounds/ding.wav')\n"
                              "    z.write(sys.argv[2] + '/sound_pack_config.json', 'sound_pack_config.json')\n",
                              by_python, src}});
  ASSERT_TRUE(py) << py.error().message();

  for (const auto& zip : {by_zip, by_python}) {
    TempDir cfg;
    auto got = import_pack(zip, cfg.path());
    ASSERT_TRUE(got) << zip << ": " << got.error().message();
    std::string dir = cfg.path() + "/sound-packs/Made Elsewhere";
    EXPECT_EQ(list_tree(dir), std::vector<std::string>{"sounds/ding.wav"}) << zip;
    EXPECT_EQ(*fs::read_file(dir + "/sounds/ding.wav"), std::string(5000, 'd') + "tail");
    EXPECT_EQ(got->mappings[1].sounds, std::vector<std::string>{dir + "/sounds/ding.wav"});
    EXPECT_EQ(got->mappings[1].volume, 0.75);
  }
}

TEST_F(ArchiveTest, PacksFolderThatCannotBeUsedEndsWithAnError) {
  struct Case {
    const char* what;
    std::function<void(const std::string& packs)> make;
  };
  const Case cases[] = {
      {"packs folder is a file", [](const std::string& p) { ASSERT_TRUE(fs::write_file(p, "", 0644)); }},
      {"packs folder is a dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/zt", p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    TempDir cfg;
    c.make(fs::join(cfg.path(), "sound-packs"));
    // find_available_dir fails when sound-packs exists but is not a usable folder.
    auto got = find_available_dir(cfg.path(), "Any");
    ASSERT_FALSE(got) << c.what;
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(ArchiveConcurrent, SimultaneousImportsOfOneNameGetTheirOwnFolders) {
  TempDir tmp;
  std::string zip = tmp.file("same.zip");
  ASSERT_TRUE(fs::write_file(zip, zt::testing::rawZip({{"sounds/a.wav", "a"}, {"sound_pack_config.json", R"({"name":"Same"})"}}), 0644));
  constexpr int kThreads = 8;
  // Starts each slot as a failure, so a thread that never ran would show up as one.
  std::vector<Result<SoundPack>> results(kThreads, fail("not run"));
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] { results[i] = import_pack(zip, tmp.path()); });
  for (auto& t : ts) t.join();
  std::set<std::string> folders;
  // Keeps the first path component of each file, which is the pack folder it went into.
  for (const auto& r : list_tree(tmp.file("sound-packs"))) folders.insert(r.substr(0, r.find('/')));
  // Eight imports of one name racing must produce eight distinct folders.
  EXPECT_EQ(folders.size(), static_cast<size_t>(kThreads));
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace zt::soundpack
