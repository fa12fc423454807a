#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace zt::fs {

TEST(Paths, Clean) {
  struct Case { const char* in; const char* out; };
  for (const auto& c : std::vector<Case>{{"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"", "."}, {"a/..", "."},
                                         {"/..", "/"}, {"../x", "../x"}, {"/home/ann/.config/zentrill", "/home/ann/.config/zentrill"}})
    EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Paths, ExpandHome) {
  zt::testing::ScopedEnv home("HOME", "/home/ann");
  struct Case { const char* in; std::string out; };
  for (const auto& c : std::vector<Case>{{"~/Documents", "/home/ann/Documents"}, {"~", "~"}, {"~bob/x", "~bob/x"},
                                         {"/abs/path", "/abs/path"}, {"rel/path", "rel/path"}, {"~/", "/home/ann/"}})
    EXPECT_EQ(expand_home(c.in), c.out) << c.in;
  zt::testing::ScopedEnv nohome("HOME", "");
  EXPECT_EQ(expand_home("~/Documents"), "/Documents");
}

TEST(Paths, ConfigDir) {
  zt::testing::ScopedEnv home("HOME", "/home/ann");
  {
    zt::testing::ScopedEnv x("XDG_CONFIG_HOME", "/xdg/");
    EXPECT_EQ(config_dir(), "/xdg/zentrill");
  }
  {
    zt::testing::ScopedEnv x("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_dir(), "/home/ann/.config/zentrill");
  }
  zt::testing::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(config_dir(), "/home/ann/.config/zentrill");
}

TEST(Files, AtomicWriteReplacesWholeWithMode) {
  zt::testing::TempDir tmp;
  std::string p = tmp.file("f.json");
  ASSERT_TRUE(write_file_atomic(p, "old", 0600));
  ASSERT_TRUE(write_file_atomic(p, "new", 0600));
  EXPECT_EQ(*read_file(p), "new");
  EXPECT_FALSE(exists(p + ".tmp"));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, ReadErrorsNameThePath) {
  zt::testing::TempDir tmp;
  auto r = read_file(tmp.file("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + tmp.file("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  auto d = read_file(tmp.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(Files, MakeDirsAndRemoveAll) {
  zt::testing::TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp.file("a/b/c"), 0755));
  ASSERT_TRUE(write_file(tmp.file("a/b/c/f"), "x", 0644));
  ASSERT_TRUE(make_dirs(tmp.file("a/b/c"), 0755));  // existing is fine
  EXPECT_FALSE(make_dirs(tmp.file("a/b/c/f/g"), 0755));  // a file in the way
  ASSERT_TRUE(remove_all(tmp.file("a")));
  EXPECT_FALSE(exists(tmp.file("a")));
  EXPECT_TRUE(remove_all(tmp.file("a")));
}

}  // namespace zt::fs
