// The steps every target shares, over a target that records what it is asked and refuses the
// call it is told to: the staging folder on the target is removed exactly once on every path.
#include <gtest/gtest.h>

#include "common/run.h"
#include "deploy/deployer.h"
#include "deploy/steps.h"

namespace zt::deploy {
namespace {

// The staging folder the recording target reports; every expected copy, installer and removal
// command below is built from this one string.
const std::string kStaged = "/tmp/zentrill-deploy-abc";

// Each call is recorded as one line of text in calls, and any call whose text starts with refuse
// fails with the message "refused". An empty refuse makes every call succeed.
class RecordingTarget final : public Target {
 public:
  explicit RecordingTarget(const ProgressFn& progress) : Target(progress) {}

  std::vector<std::string> calls;
  std::string refuse;  // a call that begins with this fails

  Result<std::string> run(const std::vector<std::string>& words, const std::vector<std::string>& env) override {
    // The recorded text comes from shell_command, so it is exactly what a real target would run.
    // Only a command whose first word is "node" answers "installed", which then has to show up
    // among the progress lines.
    return answer(shell_command(words, env), words.front() == "node" ? "installed" : "");
  }
  Result<std::string> run_shell(const std::string& text) override {
    // Only the staging command gets an answer, a noise line followed by the folder. The expected
    // calls use kStaged alone, so install_hooks has to keep just the final line of this answer.
    return answer("shell " + text, text == make_staging_command() ? /* trimmed, as runners answer */ "warning: noise\n" + kStaged : "");
  }
  Status copy_in(const std::string& from, const std::string& to, std::string_view rel) override {
    // Recorded as "copy <from>/<rel> <to>/<rel>", e.g. "copy /local/install.js
    // /tmp/zentrill-deploy-abc/install.js".
    auto r = answer(fmt::format("copy {}/{} {}/{}", from, rel, to, rel));
    if (!r) return fail(r.error());
    return {};
  }
  Status write_private(const std::string& source) override {
    auto r = answer("write " + source);
    if (!r) return fail(r.error());
    return {};
  }

 private:
  // The call is pushed before the refusal is returned, so a refused call still appears in calls.
  // The empty check is needed because every string starts with an empty prefix.
  Result<std::string> answer(std::string call, std::string out = {}) {
    bool refused = !refuse.empty() && call.starts_with(refuse);
    calls.push_back(std::move(call));
    if (refused) return fail("refused", ErrorKind::Process);
    return out;
  }
};

TEST(InstallHooks, StagingFolderRemovedOnceOnEveryPath) {
  const std::string mktemp = "shell " + make_staging_command();
  const std::string copy_install = "copy /local/install.js " + kStaged + "/install.js";
  const std::string copy_notify = "copy /local/hooks/notify-remote.js " + kStaged + "/hooks/notify-remote.js";
  const std::string copy_fetch = "copy /local/hooks/fetch-files.js " + kStaged + "/hooks/fetch-files.js";
  // With this target, which is not tunnelled, the installer gets ZENTRILL_NO_TUNNEL_HINT=1, and
  // the port passed to install_hooks in the loop below.
  const std::string install = "ZENTRILL_PORT=6000 ZENTRILL_NO_TUNNEL_HINT=1 node " + kStaged + "/install.js";
  const std::string remove = "rm -rf " + kStaged;
  struct Case {
    const char* name;
    std::string refuse;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  // When the staging command is refused, nothing else runs and no removal follows. A failed copy
  // skips the remaining copies and the installer but still removes the folder. A failed installer
  // still removes the folder, and its error gets the "installer failed: " prefix.
  const Case cases[] = {
      {"every step", "", {mktemp, copy_install, copy_notify, copy_fetch, install, remove}, ""},
      {"no staging folder: nothing to remove", mktemp, {mktemp}, "refused"},
      {"copy fails", copy_notify, {mktemp, copy_install, copy_notify, remove}, "refused"},
      {"installer fails", "ZENTRILL_PORT=", {mktemp, copy_install, copy_notify, copy_fetch, install, remove},
       "installer failed: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    ProgressFn progress = [&](const std::string& l) { lines.push_back(l); };
    RecordingTarget target(progress);
    target.refuse = c.refuse;
    // The local folder and port must come out in the expected commands as "/local/..." and
    // "ZENTRILL_PORT=6000".
    Status st = install_hooks(target, "/local", 6000);
    EXPECT_EQ(target.calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // "installed" is the node command's answer, passed on as a progress line between the
      // installer and the cleanup.
      EXPECT_EQ(lines, (std::vector<std::string>{"Creating remote directory...", "Copying files...",
                                                 "Running installer...", "installed", "Cleaning up..."}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(InstallHooks, TunnelledTargetKeepsTheInstallersHint) {
  ProgressFn progress = [](const std::string&) {};
  RecordingTarget target(progress);
  // A tunnelled target drops ZENTRILL_NO_TUNNEL_HINT from the installer command. Index 4 is the
  // installer, after the staging command and the three copies.
  target.tunnelled = true;
  ASSERT_TRUE(install_hooks(target, "/local", 5776));
  EXPECT_EQ(target.calls.at(4), "ZENTRILL_PORT=5776 node " + kStaged + "/install.js");
}

TEST(ScopeGuard, UndoesUnlessDismissed) {
  int undone = 0;
  {
    // Leaving the scope without dismiss runs the undo once; after dismiss it does not run.
    ScopeGuard guard([&] { ++undone; });
  }
  EXPECT_EQ(undone, 1);
  {
    ScopeGuard guard([&] { ++undone; });
    guard.dismiss();
  }
  EXPECT_EQ(undone, 1);
}

// The environment entries and words arrive as they are, through a real shell.
TEST(ShellCommand, WordsAndEnvironmentThroughTheShell) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
  };
  const Case cases[] = {
      {{"plain"}, "1"},
      {{"two words", "it's"}, "a b"},
      {{"$HOME", "`id`"}, "$(id); x"},
      {{"*", "a\\b", ""}, "'\"\n"},
  };
  for (const auto& c : cases) {
    // The script prints $V and then each positional argument, each followed by "|". The "sh" after
    // the script becomes $0, so c.args become $1 onward, the empty string included.
    std::vector<std::string> words = {"sh", "-c", "printf '%s|' \"$V\" \"$@\"", "sh"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string text = shell_command(words, {"V=" + c.value});
    // The text from shell_command is parsed a second time by a real /bin/sh. Every quote,
    // backquote, $ and newline has to come out literally, or the printed line differs from want.
    Command sh{"/bin/sh", {"-c", text}};
    auto out = run_raw(sh);
    ASSERT_TRUE(out) << text;
    std::string want = c.value + "|";
    for (const auto& a : c.args) want += a + "|";
    EXPECT_EQ(out->output, want) << text;
  }
}

}  // namespace
}  // namespace zt::deploy
