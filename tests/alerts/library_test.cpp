/*
 * Tests how sound references resolve against an embedded bundle, an absolute path or an ordered
 * list of system folders, and tests the sources and glob helper beneath. A fixture builds a
 * scratch tree: a bundle folder read through disk_files, two system folders searched in order, and
 * an abs folder holding a FIFO. Each table case turns a leading "@" into the scratch path and
 * resolves the reference. It then checks either the resolved name and the bytes read from the
 * source, or the layered error text and its kind.
 */
#include "alerts/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace zt::alerts {
namespace {

using zt::testing::TempDir;

class ResolveSoundTest : public ::testing::Test {
 protected:
  // Each file's contents name its own path, so a wrong match shows in the bytes read back. sys1
  // holds names that differ only by extension or case to pin the byte order of matches, and
  // "[odd.wav" is a real name that is also a malformed pattern.
  void SetUp() override {
    put("bundle/stop.wav", "builtin-stop");
    put("bundle/nature/stop.wav", "builtin-nature-stop");
    put("sys1/bell.oga", "sys1-bell-oga");
    put("sys1/bell.wav", "sys1-bell-wav");
    put("sys1/Chime.wav", "sys1-Chime-wav");
    put("sys1/chime.ogg", "sys1-chime-ogg");
    put("sys1/theme/alert.ogg", "sys1-theme-alert");
    put("sys1/[odd.wav", "sys1-odd");
    put("sys2/bell.flac", "sys2-bell");
    put("sys2/only2", "sys2-only2-noext");
    put("sys2/.hidden.wav", "sys2-hidden");
    put("abs/Loud.WAV", "abs-loud");
    // A FIFO under a regular-looking name; the failure table expects it to be refused as not a
    // regular file.
    ASSERT_EQ(mkfifo(tmp_.file("abs/pipe.wav").c_str(), 0644), 0);
    // Search order: sys1 before sys2, so "bell", present in both, resolves to sys1.
    dirs_ = {tmp_.file("sys1"), tmp_.file("sys2")};
    // The bundle is this scratch folder read as a FileCollection; "bundle:" references resolve
    // inside it.
    sounds_ = disk_files(tmp_.file("bundle"));
  }
  // An ASSERT here ends only this helper, not SetUp, though the failure is still recorded.
  void put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(fs::make_dirs(fs::dir_name(tmp_.file(rel)), 0755));
    ASSERT_TRUE(fs::write_file(tmp_.file(rel), data, 0644));
  }
  Result<ResolvedSound> resolve(const std::string& ref) { return resolve_sound(*sounds_, ref, dirs_); }

  TempDir tmp_;
  std::vector<std::string> dirs_;
  std::unique_ptr<FileCollection> sounds_;
};

TEST_F(ResolveSoundTest, FindsEachReferenceForm) {
  struct Case {
    std::string ref;
    std::string name;  // "@" stands for the scratch folder
    std::string bytes;
  };
  const Case cases[] = {
      {"bundle:stop.wav", "stop.wav", "builtin-stop"},
      {"bundle:nature/stop.wav", "nature/stop.wav", "builtin-nature-stop"},
      {"@/abs/Loud.WAV", "@/abs/Loud.WAV", "abs-loud"},
      // Two extensions in one folder: the first name in byte order wins.
      {"bell", "@/sys1/bell.oga", "sys1-bell-oga"},
      // Byte order, not the locale's: "C" sorts before "c".
      {"[Cc]hime", "@/sys1/Chime.wav", "sys1-Chime-wav"},
      {"theme/alert", "@/sys1/theme/alert.ogg", "sys1-theme-alert"},
      {"th*/alert", "@/sys1/theme/alert.ogg", "sys1-theme-alert"},
      // A name with its extension: no "name.*" match, so the plain path.
      {"theme/alert.ogg", "@/sys1/theme/alert.ogg", "sys1-theme-alert"},
      {"theme/../theme//alert.ogg", "@/sys1/theme/alert.ogg", "sys1-theme-alert"},
      // Only in the second folder, with and without extension.
      {"only2", "@/sys2/only2", "sys2-only2-noext"},
      {"?hidden", "@/sys2/.hidden.wav", "sys2-hidden"},
  };
  // A leading "@" becomes the scratch path in both the reference and the expected name, e.g.
  // "@/abs/Loud.WAV" becomes <tmp>/abs/Loud.WAV.
  for (const auto& c : cases) {
    std::string ref = c.ref, want = c.name;
    if (ref.starts_with("@")) ref = tmp_.path() + ref.substr(1);
    if (want.starts_with("@")) want = tmp_.path() + want.substr(1);
    auto r = resolve(ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().message();
    EXPECT_EQ(r->name, want) << ref;
    // Reading the source proves the file named was the one opened.
    auto bytes = r->source->read_all();
    ASSERT_TRUE(bytes) << ref;
    EXPECT_EQ(*bytes, c.bytes) << ref;
  }
}

TEST_F(ResolveSoundTest, ReportsEachFailureWithItsLayers) {
  struct Case {
    std::string ref;
    std::string text;  // "@" stands for the scratch folder
    ErrorKind kind;
  };
  const Case cases[] = {
      {"bundle:missing.wav", R"(embedded sound "missing.wav": open missing.wav: file does not exist)", ErrorKind::NotFound},
      {"bundle:../stop.wav", R"(embedded sound "../stop.wav": open ../stop.wav: invalid argument)", ErrorKind::Invalid},
      {"bundle:/stop.wav", R"(embedded sound "/stop.wav": open /stop.wav: invalid argument)", ErrorKind::Invalid},
      {"bundle:", R"(embedded sound "": open : invalid argument)", ErrorKind::Invalid},
      {"@/abs/none.wav", R"(file "@/abs/none.wav": open @/abs/none.wav: no such file or directory)", ErrorKind::NotFound},
      {"nothing", R"(sound not found: "nothing")", ErrorKind::NotFound},
      // A FIFO would block the caller until someone writes to it.
      {"@/abs/pipe.wav", R"(file "@/abs/pipe.wav": open @/abs/pipe.wav: not a regular file)", ErrorKind::Invalid},
      // Too short to be a bundle reference: looked up as a system sound.
      {"bundle", R"(sound not found: "bundle")", ErrorKind::NotFound},
      // A tilde is not the home folder here.
      {"~/bell", R"(sound not found: "~/bell")", ErrorKind::NotFound},
      // A malformed pattern matches nothing, though "[odd.wav" exists.
      {"[odd", R"(sound not found: "[odd")", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    std::string ref = c.ref, want = c.text;
    if (ref.starts_with("@")) ref = tmp_.path() + ref.substr(1);
    // Every "@" is replaced, since one message can hold the path twice, as in file
    // "<tmp>/abs/none.wav": open <tmp>/abs/none.wav.
    for (size_t p; (p = want.find('@')) != std::string::npos;) want.replace(p, 1, tmp_.path());
    auto r = resolve(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().message(), want);
    // The kind is checked apart from the text, so callers can branch on NotFound versus Invalid.
    EXPECT_TRUE(r.error().is(c.kind)) << ref;
  }
}

TEST_F(ResolveSoundTest, ExactSystemNameStillOpens) {
  // "[odd.wav" is reachable under its full name, through the plain path.
  auto r = resolve("[odd.wav");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, tmp_.file("sys1/[odd.wav"));
}

// Both sources hold the same ten bytes and must answer alike. Seeking 3 from the end lands at 7, a
// read of up to 8 returns the 3 bytes left and then 0, and read_all reads from the current
// position 3, giving 7 bytes. After close, reads return -1.
TEST(SoundSourceTest, MemoryAndFileSeekAndReadAlike) {
  TempDir tmp;
  const std::string data = "0123456789";
  ASSERT_TRUE(fs::write_file(tmp.file("f"), data, 0644));
  auto file = open_file_source(tmp.file("f"));
  ASSERT_TRUE(file);
  std::unique_ptr<SoundSource> sources[] = {memory_source(data), std::move(*file)};
  for (auto& s : sources) {
    EXPECT_EQ(s->size(), 10);
    EXPECT_EQ(s->seek(-3, SEEK_END), 7);
    char buf[8] = {};
    EXPECT_EQ(s->read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(s->read(buf, sizeof buf), 0);
    EXPECT_EQ(s->seek(2, SEEK_SET), 2);
    EXPECT_EQ(s->seek(1, SEEK_CUR), 3);
    EXPECT_EQ(s->tell(), 3);
    EXPECT_EQ(*s->read_all(), "3456789");
    s->close();
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(s->read(buf, 1), -1);
  }
}

// An unclosed bracket, a trailing backslash and an empty bracket each match nothing, even where a
// file bears that literal name; an escaped bracket matches the literal file.
TEST(GlobSortedTest, MalformedPatternsMatchNothing) {
  TempDir tmp;
  ASSERT_TRUE(fs::write_file(tmp.file("[a"), "x", 0644));
  ASSERT_TRUE(fs::write_file(tmp.file("a\\"), "x", 0644));
  for (std::string p : {"[a", "a\\", "[]"}) EXPECT_TRUE(glob_sorted(tmp.file(p)).empty()) << p;
  EXPECT_EQ(glob_sorted(tmp.file("\\[a")), std::vector<std::string>{tmp.file("[a")});
}

}  // namespace
}  // namespace zt::alerts
