/*
 * Exercises the zt::fs path helpers and file operations against real files, each test working
 * inside its own zt::testing::TempDir and setting environment variables through
 * zt::testing::ScopedEnv for the length of a scope. The path tests feed string cases through
 * clean, expand_home and config_dir. The file tests check that replace_file and Replacement swap
 * in whole content without leaving a temporary file beside it. They also check that temporary
 * files follow their pattern, that open_no_links refuses links and other indirect paths, that
 * error messages name the operation and the path, and how UniqueFd reports its close.
 */
#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace zt::fs {

// Worked case: "/a/./b/../c" drops ".", "b/.." cancels out, giving "/a/c". An empty path becomes
// ".", ".." cannot climb above "/", and a leading ".." on a relative path is kept.
TEST(Paths, Clean) {
  struct Case { const char* in; const char* out; };
  for (const auto& c : std::vector<Case>{{"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"", "."}, {"a/..", "."},
                                         {"/..", "/"}, {"../x", "../x"}, {"/home/ann/.config/zentrill", "/home/ann/.config/zentrill"}})
    EXPECT_EQ(clean(c.in), c.out) << c.in;
}

// Only a "~/" prefix is expanded: a bare "~" and "~bob/x" come back unchanged.
TEST(Paths, ExpandHome) {
  zt::testing::ScopedEnv home("HOME", "/home/ann");
  struct Case { const char* in; std::string out; };
  for (const auto& c : std::vector<Case>{{"~/Documents", "/home/ann/Documents"}, {"~", "~"}, {"~bob/x", "~bob/x"},
                                         {"/abs/path", "/abs/path"}, {"rel/path", "rel/path"}, {"~/", "/home/ann/"}})
    EXPECT_EQ(expand_home(c.in), c.out) << c.in;
  // With HOME empty, the empty value is still joined on, so "~/Documents" becomes "/Documents".
  zt::testing::ScopedEnv nohome("HOME", "");
  EXPECT_EQ(expand_home("~/Documents"), "/Documents");
}

TEST(Paths, ConfigDir) {
  zt::testing::ScopedEnv home("HOME", "/home/ann");
  {
    // The trailing slash is not doubled: "/xdg/" gives "/xdg/zentrill".
    zt::testing::ScopedEnv x("XDG_CONFIG_HOME", "/xdg/");
    EXPECT_EQ(config_dir(), "/xdg/zentrill");
  }
  {
    // An empty XDG_CONFIG_HOME is not used as a base; the result falls back to HOME plus
    // ".config".
    zt::testing::ScopedEnv x("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_dir(), "/home/ann/.config/zentrill");
  }
  // A null value gives the same fallback as the empty one above.
  zt::testing::ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(config_dir(), "/home/ann/.config/zentrill");
}

TEST(Files, AtomicWriteReplacesWholeWithMode) {
  zt::testing::TempDir tmp;
  std::string p = tmp.file("f.json");
  // The second call replaces a file that already exists, so the checks below cover replacement and
  // not just creation.
  ASSERT_TRUE(replace_file(p, "old", {.mode = 0600}));
  ASSERT_TRUE(replace_file(p, "new", {.mode = 0600}));
  EXPECT_EQ(*read_file(p), "new");
  // After a successful replace, no file named with the ".tmp" suffix is left behind.
  EXPECT_FALSE(exists(p + ".tmp"));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The replaced file's mode and owner, a link kept as a link, the temporary name: each option
// against a file that exists and one that does not; nothing is left beside the file.
TEST(Files, ReplaceFileOptions) {
  zt::testing::TempDir tmp;
  struct Case {
    const char* name;
    ReplaceOptions options;
    bool exists_before;
    mode_t want_mode;
  };
  // keep_mode_and_owner keeps an existing file's 0640 over the requested 0600, while a new file
  // under the same option falls back to options.mode, 0644.
  const Case cases[] = {
      {"new file gets the mode", {.mode = 0600}, false, 0600},
      {"replaced file gets the mode", {.mode = 0600}, true, 0600},
      {"replaced file keeps its mode", {.mode = 0600, .keep_mode_and_owner = true}, true, 0640},
      {"new file with keep gets the mode", {.mode = 0644, .keep_mode_and_owner = true}, false, 0644},
      {"random temporary name", {.mode = 0600, .fixed_temp_name = false}, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory of its own, so the entry count below sees only that case's
    // files.
    std::string dir = tmp.file(c.name);
    ASSERT_TRUE(make_dirs(dir, 0755));
    std::string p = dir + "/f";
    if (c.exists_before) {
      ASSERT_TRUE(write_file(p, "old", 0640));
      // The mode is set again after the write because a creation mode can lose bits to the umask,
      // and the keep case needs exactly 0640.
      ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    }
    ASSERT_TRUE(replace_file(p, "new", c.options));
    EXPECT_EQ(*read_file(p), "new");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Masking with 07777 includes the setuid, setgid and sticky bits, so a stray special bit also
    // fails the check.
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    size_t entries = 0;  // beside "." and ".."
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) entries += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
      ::closedir(d);
    }
    EXPECT_EQ(entries, 1u) << "only the file is left";
  }
  // Through a link: the link stays, its target gets the content; without the option the link is
  // replaced by a file.
  ASSERT_TRUE(write_file(tmp.file("target"), "old", 0600));
  ASSERT_EQ(::symlink(tmp.file("target").c_str(), tmp.file("link").c_str()), 0);
  // With through_link, the link itself stays a link and its target receives the content.
  ASSERT_TRUE(replace_file(tmp.file("link"), "via link", {.through_link = true}));
  struct stat st{};
  ASSERT_EQ(::lstat(tmp.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(*read_file(tmp.file("target")), "via link");
  // With default options the link is replaced by a regular file, and the target keeps its earlier
  // content.
  ASSERT_TRUE(replace_file(tmp.file("link"), "plain", {}));
  ASSERT_EQ(::lstat(tmp.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*read_file(tmp.file("target")), "via link");
}

TEST(Files, ReplacementNotCommittedLeavesTheOldFile) {
  zt::testing::TempDir tmp;
  std::string p = tmp.file("f");
  ASSERT_TRUE(write_file(p, "old", 0600));
  {
    // The Replacement is written to but never committed; leaving the scope must keep the old
    // content and remove its temporary file.
    auto r = Replacement::begin(p, {.mode = 0600});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write("half"));
  }
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_FALSE(exists(p + ".tmp"));
}

TEST(Files, TempFilesAreNewPrivateAndNamedByPattern) {
  zt::testing::TempDir tmp;
  std::set<std::string> seen;
  // Covers a star in the middle, no star at all (the random part then goes at the end), and two
  // stars, where only the last one is replaced.
  for (const char* pattern : {"zentrill-guide-*.html", "zentrill-config-", "zentrill-a*b*.zip"}) {
    SCOPED_TRACE(pattern);
    auto t = make_temp_file(pattern, tmp.path());
    ASSERT_TRUE(t) << t.error().message();
    std::string name = base_name(t->path);
    std::string_view pat = pattern;
    auto star = pat.rfind('*');
    // Splitting at the last '*': "zentrill-a*b*.zip" gives prefix "zentrill-a*b" and suffix
    // ".zip", and the name must be six characters longer than the two combined.
    std::string_view prefix = star == std::string_view::npos ? pat : pat.substr(0, star);
    std::string_view suffix = star == std::string_view::npos ? "" : pat.substr(star + 1);
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 6 + suffix.size()) << name;
    EXPECT_TRUE(seen.insert(name).second);
    struct stat st{};
    ASSERT_EQ(::fstat(t->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(write_all(t->fd.get(), "data", t->path));
    EXPECT_EQ(*read_file(t->path), "data");
  }
  // In a directory that does not exist, creation fails, and the message shows the pattern's star
  // turned into six X characters.
  auto bad = make_temp_file("x-*", tmp.file("missing"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create temporary file " + tmp.file("missing") + "/x-XXXXXX"));
}

TEST(Files, OpenWithoutLinksRefusesALinkAnywhereOnThePath) {
  zt::testing::TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp.file("real/sub"), 0755));
  ASSERT_TRUE(write_file(tmp.file("real/sub/f.txt"), "x", 0644));
  ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("real/sub/f.txt").c_str(), tmp.file("filelink").c_str()), 0);
  struct Case {
    std::string path;
    bool opens;
  };
  // Refused cases: a directory link in the middle, a link as the last part, a ".." part even
  // though it resolves to a real file, a relative path, and a file that does not exist.
  const Case cases[] = {
      {tmp.file("real/sub/f.txt"), true},   {tmp.file("dirlink/sub/f.txt"), false},
      {tmp.file("filelink"), false},        {tmp.file("real/../real/sub/f.txt"), false},
      {"real/sub/f.txt", false},            {tmp.file("real/sub/none.txt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = open_no_links(c.path);
    EXPECT_EQ(fd.has_value(), c.opens);
    if (fd) {
      // The descriptor's own path matches the one given, so the file that was opened is the one
      // named.
      EXPECT_EQ(*fd_path(fd->get()), c.path);
    }
  }
}

TEST(Files, ReadErrorsNameThePath) {
  zt::testing::TempDir tmp;
  auto r = read_file(tmp.file("missing"));
  ASSERT_FALSE(r);
  // The message names the failing call and the path; a directory opens, but reading it fails with
  // "read".
  EXPECT_EQ(r.error().message(), "open " + tmp.file("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  auto d = read_file(tmp.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(Files, ClosingAnOwnedDescriptorSaysWhetherItWorked) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int number = fd.get();
  // A successful close empties the owner, and F_GETFD failing on the old number shows it was
  // really closed.
  EXPECT_TRUE(fd.close("null"));
  EXPECT_FALSE(fd);
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  EXPECT_TRUE(fd.close("null"));  // nothing left to close

  // A number already closed behind the owner's back: close itself fails.
  UniqueFd stale(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stale);
  // The number is closed outside the owner, so the owner's own close fails with the OS error, yet
  // the owner still ends up empty.
  ASSERT_EQ(::close(stale.get()), 0);
  auto st = stale.close("stale");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "close stale: bad file descriptor");
  EXPECT_FALSE(stale);
}

TEST(Files, MakeDirsAndRemoveAll) {
  zt::testing::TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp.file("a/b/c"), 0755));
  ASSERT_TRUE(write_file(tmp.file("a/b/c/f"), "x", 0644));
  // make_dirs accepts a path that already exists but fails where a file blocks the way; remove_all
  // succeeds on a path that is already gone.
  ASSERT_TRUE(make_dirs(tmp.file("a/b/c"), 0755));  // existing is fine
  EXPECT_FALSE(make_dirs(tmp.file("a/b/c/f/g"), 0755));  // a file in the way
  ASSERT_TRUE(remove_all(tmp.file("a")));
  EXPECT_FALSE(exists(tmp.file("a")));
  EXPECT_TRUE(remove_all(tmp.file("a")));
}

}  // namespace zt::fs
