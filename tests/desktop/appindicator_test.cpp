// The tray-extension check against stand-in gnome-extensions and gsettings commands on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/fs.h"
#include "desktop/appindicator.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::desktop {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The extension id the check looks for in each command's output; the cases place it after another
// id, so an id anywhere in the output counts.
const std::string kId = "appindicatorsupport@rgcjonas.gmail.com";
// The exact text check_app_indicator returns when the extension is judged missing; every case
// expects either this or the empty string, so a wording change must be made here as well.
const std::string kMessage =
    "Zentrill's tray icon requires the \"AppIndicator and KStatusNotifierItem Support\" GNOME extension.\n"
    "\n"
    "Install and enable it, then restart Zentrill:\n"
    "  1. sudo apt install gnome-shell-extension-appindicator\n"
    "  2. gnome-extensions enable appindicatorsupport@rgcjonas.gmail.com\n"
    "  3. Log out and back in (or restart GNOME Shell)";

// How a stand-in behaves; absent: not on PATH at all.
struct Standin {
  // Printed with printf and no trailing newline.
  std::string output;
  // A nonzero status makes the check treat the command as failed and ignore its output, as the
  // failing rows below show.
  int status = 0;
  // When set, the script writes its pid to <name>.pid and execs a 60 s sleep; exec keeps that pid,
  // so the recorded pid is the process the check must end.
  bool hangs = false;
};

class AppIndicatorTest : public ::testing::Test {
 protected:
  // Writes a stand-in that records its arguments, prints `output` and ends with `status`.
  void install(const std::string& name, const std::optional<Standin>& s) {
    // An empty optional writes no script, so the command is simply not found on PATH.
    if (!s) return;
    // Each run appends "<name> <args>" to one shared log, which is how the tests see which
    // commands ran and in what order.
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\n";
    if (s->hangs) script += "echo $$ > '" + bin_.file(name + ".pid") + "'\nexec /bin/sleep 60\n";
    script += "printf '%s' '" + s->output + "'\nexit " + std::to_string(s->status) + "\n";
    ASSERT_TRUE(fs::write_file(bin_.file(name), script, 0755));
  }
  // The empty string when nothing ran and the log was never created.
  std::string runs() const { return fs::read_file(log_).value_or(""); }

  TempDir bin_;
  // The log sits inside the PATH folder, so wiping that folder between cases clears the log too.
  std::string log_ = bin_.file("runs.log");
  // Only the stand-ins are found: the machine's own gsettings must not answer.
  ScopedEnv path_{"PATH", bin_.path().c_str()};
};

// The table expects a case-insensitive match on "gnome" anywhere in XDG_CURRENT_DESKTOP, even
// inside "xgnomex", while "GNOM" does not match and an unset or empty value skips the check.
TEST_F(AppIndicatorTest, OnlyAGnomeDesktopIsChecked) {
  // Its output holds no id, so every case where the check runs must return the message.
  install("gnome-extensions", Standin{"nothing"});
  struct Case {
    const char* desktop;  // nullptr: unset
    bool checked;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"KDE", false}, {"XFCE:GNOM", false},
      {"GNOME", true}, {"ubuntu:GNOME", true}, {"gnome-flashback:Gnome", true}, {"unity:xgnomex", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop ? c.desktop : "(unset)");
    (void)fs::remove_all(log_);
    ScopedEnv x("XDG_CURRENT_DESKTOP", c.desktop);
    EXPECT_EQ(check_app_indicator(), c.checked ? kMessage : "");
    EXPECT_EQ(runs(), c.checked ? "gnome-extensions list --enabled\n" : "");
  }
}

TEST_F(AppIndicatorTest, EachRowOfTheCheck) {
  const std::string listed = "other@x.org\n" + kId + "\n";
  const std::string gs_listed = "['other@x.org', '" + kId + "']";
  struct Case {
    std::string name;
    std::optional<Standin> extensions, gsettings;
    bool missing;       // whether the message is given
    std::string runs;   // the commands run, in order
  };
  const std::string ext = "gnome-extensions list --enabled\n";
  const std::string gs = "gsettings get org.gnome.shell enabled-extensions\n";
  // The rows show gsettings is asked only when gnome-extensions is absent or exits nonzero; a
  // successful gnome-extensions answer is final even without the id.
  const std::vector<Case> cases = {
      {"listed by gnome-extensions", Standin{listed}, Standin{""}, false, ext},
      {"gnome-extensions lists others: no second opinion", Standin{"other@x.org\n"}, Standin{gs_listed}, true, ext},
      {"gnome-extensions lists nothing", Standin{""}, Standin{gs_listed}, true, ext},
      {"no gnome-extensions, gsettings lists it", std::nullopt, Standin{gs_listed}, false, gs},
      {"no gnome-extensions, gsettings lists others", std::nullopt, Standin{"['other@x.org']"}, true, gs},
      {"neither command", std::nullopt, std::nullopt, true, ""},
      {"gnome-extensions fails, gsettings lists it", Standin{listed, 2}, Standin{gs_listed}, false, ext + gs},
      {"both fail, whatever they print", Standin{listed, 1}, Standin{gs_listed, 1}, true, ext + gs},
      {"gnome-extensions fails, no gsettings", Standin{listed, 1}, std::nullopt, true, ext},
  };
  // Lowercase "gnome" after a colon still passes the desktop test.
  ScopedEnv d("XDG_CURRENT_DESKTOP", "ubuntu:gnome");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(bin_.path());
    ASSERT_TRUE(fs::make_dirs(bin_.path(), 0755));
    install("gnome-extensions", c.extensions);
    install("gsettings", c.gsettings);
    EXPECT_EQ(check_app_indicator(), c.missing ? kMessage : "");
    EXPECT_EQ(runs(), c.runs);
  }
}

// A command that never answers counts as failed once its time is up, and is ended.
TEST_F(AppIndicatorTest, AHungCommandCountsAsFailed) {
  ScopedEnv d("XDG_CURRENT_DESKTOP", "GNOME");
  struct Case {
    std::string name;
    Standin extensions, gsettings;
    bool missing;
  };
  // The first row shows the check still moves on to gsettings after gnome-extensions runs out of
  // time.
  const Case cases[] = {
      {"gnome-extensions hangs, gsettings lists it", {"", 0, true}, {"['" + kId + "']"}, false},
      {"both hang", {"", 0, true}, {"", 0, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(bin_.path());
    ASSERT_TRUE(fs::make_dirs(bin_.path(), 0755));
    install("gnome-extensions", c.extensions);
    install("gsettings", c.gsettings);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_app_indicator(500ms), c.missing ? kMessage : "");
    // Far below the stand-in's 60 s: the limit ended the wait, not the command.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    for (const char* name : {"gnome-extensions", "gsettings"}) {
      auto pid = fs::read_file(bin_.file(std::string(name) + ".pid"));
      if (!pid) continue;
      // Signal 0 only tests whether the pid exists; a nonzero result means the sleeping process is
      // gone.
      EXPECT_NE(::kill(std::atoi(pid->c_str()), 0), 0) << name << " was left running";
    }
  }
}

}  // namespace
}  // namespace zt::desktop
