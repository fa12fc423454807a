// The record's file: where it lives, its modes, and what happens to one that cannot be used.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "activity/fixtures.h"
#include "common/fs.h"
#include "common/log.h"

namespace zt::activity {
namespace {

using testing::ev;
using testing::RawDb;

struct ActivityFiles : testing::StoreFixture {
  // Names in the record's folder that start with "activity.db.invalid-".
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> out;
    // Reads the state folder directly, the one that holds `path`; a folder that cannot be opened
    // yields an empty list, so a test expecting one copy fails on the count rather than here.
    DIR* d = ::opendir(dir.file("state").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).starts_with("activity.db.invalid-")) out.emplace_back(e->d_name);
    ::closedir(d);
    // Sorted so that two calls list the names in the same order, since readdir gives no particular
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With XDG_STATE_HOME set, the store's default file goes under it; the inner block ends that
// setting before the second case.
TEST(ActivityPath, FollowsTheStateFolder) {
  {
    zt::testing::ScopedEnv state("XDG_STATE_HOME", "/x/state");
    EXPECT_EQ(default_path(), "/x/state/zentrill/activity.db");
  }
  // An empty XDG_STATE_HOME is treated as if unset, so the path falls back to HOME plus
  // .local/state.
  zt::testing::ScopedEnv state("XDG_STATE_HOME", "");
  zt::testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(default_path(), "/home/u/.local/state/zentrill/activity.db");
}

// The folder must be 0700 and both the database and its WAL file 0600; masking st_mode with 0777
// drops the file-type bits before the compare.
TEST_F(ActivityFiles, FolderAndFileAreTheUsersAlone) {
  auto s = open();
  // An event is written and flushed first so that the -wal file exists while the store is still
  // open.
  s->record(ev("p", "stop"));
  s->flush();
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (std::string f : {path, path + "-wal"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(RawDb(path).scalar("PRAGMA journal_mode"), "wal");
}

// The file is already in place before open; open must bring it down to 0600 rather than leave the
// wider mode.
TEST_F(ActivityFiles, AWiderFileIsNarrowed) {
  ASSERT_TRUE(fs::make_dirs(dir.file("state"), 0700));
  ASSERT_TRUE(fs::write_file(path, "", 0644));
  // chmod sets exactly 0644, whatever the umask did to the mode given at creation.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto s = open();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each way a file can be unusable: kept aside whole, and a fresh record works at once.
TEST_F(ActivityFiles, UnusableFileIsKeptAsideAndReplaced) {
  // keeps_bytes is set where the copy set aside is compared byte for byte with the spoiled file;
  // the other cases check only that one copy exists and, for the folder, what it contains.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> spoil;
    bool keeps_bytes;  // the copy kept aside holds exactly what was there
  };
  // A fixed pattern rather than random bytes, so a failing case fails the same way on every run.
  std::string garbage(5000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
  // make_db writes a real SQLite file through its own connection and closes it, so the store meets
  // the file exactly as another program would leave it.
  auto make_db = [](const std::string& p, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  std::vector<Case> cases = {
      {"garbage bytes", [&](const std::string& p) { ASSERT_TRUE(fs::write_file(p, garbage, 0600)); }, true},
      {"a text file", [&](const std::string& p) { ASSERT_TRUE(fs::write_file(p, "not a database\n", 0600)); }, true},
      {"a database whose header was overwritten",
       [&](const std::string& p) {
         make_db(p, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
         std::string bytes = fs::read_file(p).value();
         // The first 16 bytes of an SQLite file are its format string; changing them leaves every
         // page intact but makes SQLite refuse the file.
         bytes.replace(0, 16, "SQLite format 9\0", 16);
         ASSERT_TRUE(fs::write_file(p, bytes, 0600));
       },
       true},
      {"another program's table of the same name",
       [&](const std::string& p) { make_db(p, "CREATE TABLE events(a, b); INSERT INTO events VALUES(1, 2);"); }, false},
      {"a newer format", [&](const std::string& p) { make_db(p, "PRAGMA user_version=99;"); }, false},
      {"a folder in its place", [&](const std::string& p) { ASSERT_TRUE(fs::make_dirs(p + "/inside", 0700)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(dir.file("state"));
    // Each case starts from an empty state folder, so the single copy counted belongs to that case
    // alone.
    ASSERT_TRUE(fs::make_dirs(dir.file("state"), 0700));
    c.spoil(path);
    // The bytes are read before open moves the file aside; a folder has none, so its check is that
    // its contents moved with it.
    std::string before = fs::is_dir(path) ? "" : fs::read_file(path).value();

    auto s = open();
    ASSERT_TRUE(s->enabled());
    auto aside = kept_aside();
    // Exactly one copy: the spoiled file is moved once, neither deleted nor duplicated.
    ASSERT_EQ(aside.size(), 1u);
    std::string kept = dir.file("state/" + aside[0]);
    if (c.keeps_bytes) {
      EXPECT_EQ(fs::read_file(kept).value(), before);
    }
    if (c.name == "a folder in its place") {
      EXPECT_TRUE(fs::is_dir(kept + "/inside"));
    }
    // One event read back and a passing integrity check show that the file now at `path` is a
    // fresh, working database and not the spoiled one.
    s->record(ev("p", "stop", "after"));
    s->flush();
    EXPECT_EQ(s->query({}).value().events.size(), 1u);
    EXPECT_EQ(RawDb(path).scalar("PRAGMA integrity_check"), "ok");
  }
}

// Each round puts a different text file at `path`, which open sets aside; three names afterwards
// show that no copy took the name of an earlier one.
TEST_F(ActivityFiles, EarlierCopiesAreNeverOverwritten) {
  ASSERT_TRUE(fs::make_dirs(dir.file("state"), 0700));
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(fs::write_file(path, text, 0600));
    auto s = open();
    s->close();
  }
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& a : aside) texts.push_back(fs::read_file(dir.file("state/" + a)).value());
  // Compared as sorted sets, since the copies' names need not sort in the order of the rounds.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

// A folder that cannot be made (a file where it belongs: root included). The record is off and
// says why; every call answers at once and nothing is written.
TEST_F(ActivityFiles, NoFolderMeansTheRecordIsOff) {
  // A plain file named state sits where the folder belongs, so making the folder fails.
  ASSERT_TRUE(fs::write_file(dir.file("state"), "a file", 0600));
  std::vector<std::string> warnings;
  // The log writer is swapped in only around open, to catch the one warning it prints, and reset
  // right after.
  log::set_writer([&](std::string_view line) { warnings.emplace_back(line); });
  Options o;
  o.path = path;
  auto s = Store::open(o);
  log::set_writer(nullptr);
  EXPECT_FALSE(s->enabled());
  EXPECT_NE(s->off_reason().find("making the record's folder"), std::string::npos) << s->off_reason();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Warning: the activity record is off"), std::string::npos) << warnings[0];
  // On an off store, record and flush return quietly and write nothing; the last check shows the
  // blocking file still holds its text.
  s->record(ev("p", "stop"));
  s->flush();
  // Every call that returns a result fails, and each of these three carries the same reason.
  for (const auto& r : {s->mark_seen("p"), s->mark_all_seen(), s->clear()}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("the activity record is off"), std::string::npos);
  }
  EXPECT_FALSE(s->query({}));
  EXPECT_FALSE(s->waiting());
  EXPECT_FALSE(s->projects());
  EXPECT_EQ(fs::read_file(dir.file("state")).value(), "a file");
}

// After close, record drops the event and enabled turns false; the flush after the close must not
// write the late event, so only "kept" is in the file.
TEST_F(ActivityFiles, ClosedStoreRefusesQuietly) {
  auto s = open();
  s->record(ev("p", "stop", "kept"));
  s->close();
  s->record(ev("p", "stop", "after the close"));
  EXPECT_FALSE(s->enabled());
  EXPECT_FALSE(s->mark_seen("p"));
  s->flush();
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT message FROM events"), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace zt::activity
