// Start at login: where the entry goes, what it holds, and that the desktop reads it back as
// the executable it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <thread>

#include "common/fs.h"
#include "common/run.h"
#include "desktop/autostart.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::desktop::autostart {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Returns the permission and special bits (mask 07777), or -1 when stat fails, so a missing path
// never equals an expected mode.
int mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The argument list GLib makes of the entry's Exec value: key-file unescaping, then the quoting
// rules, then "%%" as "%".
std::vector<std::string> exec_argv(const std::string& entry_file) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  // A failed load, lookup or parse leaves out empty; each step runs only if the one before
  // succeeded, so at most one error is set.
  if (g_key_file_load_from_file(kf, entry_file.c_str(), G_KEY_FILE_NONE, &err)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, &err)) {
      for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Erases one '%' at each match and resumes the search one past it, so "%%%%" becomes "%%"
        // rather than "%".
        for (size_t at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1)) a.erase(at, 1);
        out.push_back(a);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  g_key_file_free(kf);
  return out;
}

// The blocks show path() uses $XDG_CONFIG_HOME/autostart, falling back to $HOME/.config when the
// variable is empty or unset.
TEST(AutostartTest, EntryPathFollowsXdgConfigHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/xdg/conf");
    EXPECT_EQ(Manager().path(), "/xdg/conf/autostart/zentrill.desktop");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "");
    EXPECT_EQ(Manager().path(), "/home/someone/.config/autostart/zentrill.desktop");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(Manager().path(), "/home/someone/.config/autostart/zentrill.desktop");
  }
}

TEST(AutostartTest, EnableWritesTheSevenLinesWithTheirModes) {
  TempDir t;
  // deep/conf does not exist yet, so enable must create the whole chain of folders.
  ScopedEnv x("XDG_CONFIG_HOME", t.file("deep/conf").c_str());
  // Pinned so the 0755 and 0644 modes checked below do not vary with the runner's umask; restored
  // right after enable.
  mode_t old = umask(022);
  Manager m;
  EXPECT_FALSE(m.is_enabled());
  ASSERT_TRUE(m.enable("/usr/bin/zentrill"));
  umask(old);
  EXPECT_TRUE(m.is_enabled());
  EXPECT_EQ(fs::read_file(t.file("deep/conf/autostart/zentrill.desktop")).value_or(""),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zentrill\n"
            "Exec=/usr/bin/zentrill -background\n"
            "Hidden=false\n"
            "NoDisplay=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(mode_of(t.file("deep/conf/autostart")), 0755);
  EXPECT_EQ(mode_of(t.file("deep/conf/autostart/zentrill.desktop")), 0644);
  // Needs desktop-file-validate on PATH; a nonzero exit or a missing tool fails the test with its
  // message.
  auto valid = run_cmd(Command{"desktop-file-validate", {m.path()}});
  EXPECT_TRUE(valid) << valid.error().message();
}

TEST(AutostartTest, ExecValueQuotesEscapesAndDoublesPercent) {
  struct Case {
    std::string exe, exec;
  };
  const Case cases[] = {
      {"/usr/bin/zentrill", "/usr/bin/zentrill"},
      {"/opt/100%/zentrill", "/opt/100%%/zentrill"},
      {"/opt/My Apps/zentrill", R"("/opt/My Apps/zentrill")"},
      {"/opt/it's/zentrill", R"("/opt/it's/zentrill")"},
      {"/opt/a\"b/zentrill", R"("/opt/a\\"b/zentrill")"},
      {"/opt/a`b/zentrill", R"("/opt/a\\`b/zentrill")"},
      {"/opt/$HOME/zentrill", R"("/opt/\\$HOME/zentrill")"},
      {"/opt/a\\b/zentrill", R"("/opt/a\\\\b/zentrill")"},
      {"/opt/50% off/zentrill", R"("/opt/50%% off/zentrill")"},
      {"/opt/x;y|z&(w)~*?#<>/zentrill", R"("/opt/x;y|z&(w)~*?#<>/zentrill")"},
      {"/opt/tab\there/zentrill", R"("/opt/tab\there/zentrill")"},
      {"/opt/line\nbreak/zentrill", R"("/opt/line\nbreak/zentrill")"},
      {"/opt/all \"`$\\%/zentrill", R"("/opt/all \\"\\`\\$\\\\%%/zentrill")"},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(exec_value(c.exe), c.exec);
    // The same entry path every case, so each enable overwrites the previous case's file.
    Manager m(t.file("autostart/zentrill.desktop"));
    ASSERT_TRUE(m.enable(c.exe));
    auto text = fs::read_file(m.path()).value_or("");
    // The leading newline and trailing " -background\n" make this match a whole Exec line, not a
    // fragment.
    EXPECT_NE(text.find("\nExec=" + c.exec + " -background\n"), std::string::npos) << text;
    auto valid = run_cmd(Command{"desktop-file-validate", {m.path()}});
    EXPECT_TRUE(valid) << valid.error().message();
    // Reading the entry back through GLib must give the exact original path, undoing every layer
    // of escaping.
    EXPECT_EQ(exec_argv(m.path()), (std::vector<std::string>{c.exe, "-background"}));
  }
}

// The entry, read by GLib's desktop-entry loader, starts the executable at an awkward path, as a
// login start.
TEST(AutostartTest, TheEntryStartsThatExecutable) {
  TempDir t;
  // The folder name mixes a space, double quotes, backticks, $ and a backslash, each needing its
  // own escape in Exec.
  std::string dir = t.file("odd dir \"q\" `b` $v \\s");
  ASSERT_TRUE(fs::make_dirs(dir, 0755));
  std::string exe = dir + "/zentrill";
  std::string marker = t.file("started");
  // $0 is the path the script was started by, so the marker shows how the launcher spelled the
  // executable.
  ASSERT_TRUE(fs::write_file(exe, "#!/bin/sh\necho \"$0 $*\" > '" + marker + "'\n", 0755));
  Manager m(t.file("autostart/zentrill.desktop"));
  ASSERT_TRUE(m.enable(exe));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(m.path().c_str());
  ASSERT_NE(info, nullptr) << "GLib refused the entry";
  GError* err = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
  if (err) g_error_free(err);
  g_object_unref(info);
  // Polls up to 500 × 10 ms = 5 s for the launched script to create the marker, then waits 50 ms
  // more, because the redirect creates the file before echo writes into it.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fs::read_file(marker).value_or(""), exe + " -background\n");
}

// After a package upgrade /proc/self/exe reads "<path> (deleted)": the entry names the path.
TEST(AutostartTest, InstalledPathDropsTheMarkOfAReplacedFile) {
  TempDir t;
  // A real file whose name ends in " (deleted)", whose row expects the name kept, suffix and all.
  std::string odd = t.file("really (deleted)");
  ASSERT_TRUE(fs::write_file(odd, "", 0755));
  struct Case {
    std::string link, path;
  };
  // Only a trailing " (deleted)" with its space is expected to go; the mark in a middle folder or
  // without the space stays.
  const Case cases[] = {
      {"/usr/bin/zentrill (deleted)", "/usr/bin/zentrill"},
      {"/usr/bin/zentrill", "/usr/bin/zentrill"},
      {"/opt/My Apps/zentrill (deleted)", "/opt/My Apps/zentrill"},
      {"/opt/old (deleted)/zentrill", "/opt/old (deleted)/zentrill"},
      {"/usr/bin/zentrill(deleted)", "/usr/bin/zentrill(deleted)"},
      {odd, odd},  // a file of that very name
  };
  for (const auto& c : cases) EXPECT_EQ(installed_path(c.link), c.path) << c.link;
}

TEST(AutostartTest, IsEnabledDisableAndTheirFailures) {
  TempDir t;
  Manager m(t.file("autostart/zentrill.desktop"));
  // Any file of that name counts, also one the user switched off by hand.
  ASSERT_TRUE(fs::make_dirs(t.file("autostart"), 0755));
  // Mode 0600 and Hidden=true, yet is_enabled reports true, so it only checks that the file
  // exists.
  ASSERT_TRUE(fs::write_file(m.path(), "[Desktop Entry]\nHidden=true\n", 0600));
  EXPECT_TRUE(m.is_enabled());
  // Enabling replaces it whole, with the entry's own mode.
  ASSERT_TRUE(m.enable("/usr/bin/zentrill"));
  EXPECT_EQ(fs::read_file(m.path()).value_or(""), desktop_entry("/usr/bin/zentrill"));
  EXPECT_EQ(mode_of(m.path()), 0644);

  ASSERT_TRUE(m.disable());
  EXPECT_FALSE(m.is_enabled());
  ASSERT_TRUE(m.disable()) << "a second Disable is no error";
  EXPECT_TRUE(fs::is_dir(t.file("autostart"))) << "the folder stays";

  // A folder in the entry's place cannot be deleted as a file.
  ASSERT_TRUE(fs::make_dirs(m.path() + "/inner", 0755));
  auto st = m.disable();
  ASSERT_FALSE(st);
  // The error reads "remove <path>: " followed by the reason.
  EXPECT_EQ(st.error().message(), "remove " + m.path() + ": is a directory");

  // A file where the folder should be.
  ASSERT_TRUE(fs::write_file(t.file("blocker"), "", 0644));
  // Its parent path runs through a regular file, so the autostart folder cannot be created.
  Manager blocked(t.file("blocker/autostart/zentrill.desktop"));
  auto en = blocked.enable("/usr/bin/zentrill");
  ASSERT_FALSE(en);
  EXPECT_TRUE(en.error().message().starts_with("create autostart dir: ")) << en.error().message();
  // A failed enable leaves no entry behind.
  EXPECT_FALSE(blocked.is_enabled());
}

}  // namespace
}  // namespace zt::desktop::autostart
