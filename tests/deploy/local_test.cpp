// The local target with small hook folders run by the real node: steps, client configuration,
// failures, and the release of what a deployment made.
#include <gtest/gtest.h>

#include <thread>

#include "deploy/deployer.h"
#include "deploy/fixtures.h"

namespace zt::deploy {
namespace {

using testing::HookFolder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::entries;
using testing::file_mode;

// A scratch HOME and TMPDIR for one deployment.
struct Scratch {
  // Declaration order matters: both folders are built before the ScopedEnv members that read their
  // paths.
  TempDir home, tmp;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv tmp_env{"TMPDIR", tmp.path().c_str()};
  std::string config() const { return home.file(".zentrill.config"); }
  // This is where the installer is expected to put the notify hook in the scratch HOME.
  std::string hook() const { return home.file(".claude/hooks/notify-remote.js"); }
};

struct DeployRun {
  Status status;
  std::vector<std::string> lines;
};

// This runs one deployment and collects every progress line; the type defaults to local.
DeployRun deploy(const Deployer& d, uint16_t port, const std::string& token, const std::string& type = "local") {
  DeployRun r;
  r.status = d.Deploy({.type = type, .port = port, .authToken = token},
                      [&](const std::string& l) { r.lines.push_back(l); });
  return r;
}

// Nothing is written when the port is 5775 or 0 and there is no token. Once a token is set, 5775
// is written but 0 is not. A file written by a deployment replaces the old one at 0600; one left
// alone keeps its content and mode. The hook sees a port only for ports other than 0 and 5775.
TEST(LocalDeploy, InstallsWritesConfigAndSendsTheTestNotification) {
  struct Case {
    uint16_t port;
    std::string token;
    std::optional<std::string> existing;  // .zentrill.config before (mode 0644)
    std::optional<std::string> want;      // .zentrill.config after; nullopt: none written
    const char* notify_port;              // ZENTRILL_PORT seen by the hook; nullptr: unset
  };
  std::vector<Case> cases = {
      {5775, "", std::nullopt, std::nullopt, nullptr},
      {5775, "", "PORT=6000\n# mine\n", std::nullopt, nullptr},
      {5776, "", std::nullopt, "PORT=5776\n", "5776"},
      {0, "tok", std::nullopt, "TOKEN=tok\n", nullptr},
      {5775, "s3cret", "PORT=1\n", "PORT=5775\nTOKEN=s3cret\n", nullptr},
      {6000, "t", std::nullopt, "PORT=6000\nTOKEN=t\n", "6000"},
  };
  HookFolder hooks(testing::kRecordingInstaller);
  Deployer d(disk_files(hooks.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " token=" + c.token);
    Scratch s;
    // The existing file is made 0644 so its mode shows afterwards whether the deployer replaced
    // it.
    if (c.existing) { ASSERT_TRUE(fs::write_file(s.config(), *c.existing, 0644)); }

    DeployRun r = deploy(d, c.port, c.token);
    ASSERT_TRUE(r.status) << r.status.error().message();

    // The installer's output arrives as one progress line between "Running installer..." and the
    // next step.
    std::vector<std::string> want_lines = {"Deploying locally...", "Extracting hook files...", "Running installer...",
                                           "copied hook\n  to " + s.hook()};
    if (c.want) want_lines.push_back("Writing config...");
    want_lines.insert(want_lines.end(), {"Sending test notification...", "Done!"});
    EXPECT_EQ(r.lines, want_lines);

    // What the installer was given.
    auto rec = json::parse(*fs::read_file(s.home.file("installer-record.json")));
    ASSERT_TRUE(rec);
    // The installer gets the port as text even when it is 0, the no-hint flag, no arguments, and a
    // 0700 staging folder under TMPDIR.
    EXPECT_EQ((*rec)["port"], std::to_string(c.port));
    EXPECT_EQ((*rec)["noHint"], "1");
    EXPECT_EQ((*rec)["args"], json::Value::array());
    EXPECT_EQ((*rec)["dirMode"], 0700);
    std::string staged = (*rec)["dir"];
    EXPECT_EQ(fs::dir_name(staged), s.tmp.path());
    EXPECT_TRUE(fs::base_name(staged).starts_with("zentrill-deploy-")) << staged;

    // The client configuration.
    if (c.want) {
      EXPECT_EQ(*fs::read_file(s.config()), *c.want);
      EXPECT_EQ(file_mode(s.config()), 0600);
    } else if (c.existing) {
      EXPECT_EQ(*fs::read_file(s.config()), *c.existing);
      EXPECT_EQ(file_mode(s.config()), 0644);
    } else {
      EXPECT_FALSE(fs::exists(s.config()));
    }
    // No leftover .tmp file: the configuration is written beside its target and then renamed.
    EXPECT_FALSE(fs::exists(s.config() + ".tmp"));

    // The test notification through the installed hook.
    auto notes = testing::notify_records(s.home.path());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["args"], json::Value::array({"installed"}));
    // The local label is "local", and no address is passed to the hook.
    EXPECT_EQ(notes[0]["input"], R"({"message":"Hooks installed on local"})");
    EXPECT_TRUE(notes[0]["address"].is_null());
    if (c.notify_port) {
      EXPECT_EQ(notes[0]["port"], c.notify_port);
    } else {
      EXPECT_TRUE(notes[0]["port"].is_null());
    }

    // Staging folder and temporary copy are gone.
    EXPECT_TRUE(entries(s.tmp.path()).empty());
  }
}

// A failed installer ends the deployment with "installer failed: " plus the exit status or signal
// and any output that is not just blanks. A node missing from PATH gives an exec error. Every case
// is a Process error, writes no configuration and removes the staging folder.
TEST(LocalDeploy, InstallerFailureEndsTheDeployment) {
  TempDir empty_path;
  struct Case {
    std::string script;
    std::string want;
    bool no_node = false;
  };
  std::vector<Case> cases = {
      {"console.log('boom'); console.error('bang'); process.exit(3)", "installer failed: exit status 3: boom\nbang"},
      {"process.exit(3)", "installer failed: exit status 3"},
      {"console.log('  \\n\\t'); process.exit(2)", "installer failed: exit status 2"},
      {"process.kill(process.pid, 'SIGKILL')", "installer failed: signal: killed"},
      {"throw new Error('settings.json is not JSON')", ""},  // node's own report, checked below
      {"", "installer failed: exec: \"node\": executable file not found in $PATH", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    HookFolder hooks(c.script);
    Scratch s;
    std::optional<ScopedEnv> path;
    // The empty PATH is set only for this one call, and dropping the ScopedEnv right after keeps
    // it from reaching the checks.
    if (c.no_node) path.emplace("PATH", empty_path.path().c_str());
    DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5776, "tok");
    path.reset();
    ASSERT_FALSE(r.status);
    std::string msg = r.status.error().message();
    if (c.want.empty()) {
      EXPECT_TRUE(msg.starts_with("installer failed: exit status 1: ")) << msg;
      EXPECT_NE(msg.find("settings.json is not JSON"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_TRUE(r.status.error().is(ErrorKind::Process));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Deploying locally...", "Extracting hook files...", "Running installer..."}));
    EXPECT_FALSE(fs::exists(s.config()));
    EXPECT_TRUE(entries(s.tmp.path()).empty());
  }
}

// Staging failure is wrapped in "extract hooks: ", and the installer never runs, so it leaves no
// record.
TEST(LocalDeploy, StagingFailureEndsBeforeTheInstaller) {
  HookFolder hooks(testing::kRecordingInstaller);
  ASSERT_TRUE(fs::remove_all(hooks.file("hooks/notify-remote.js")));
  Scratch s;
  DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5776, "");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "extract hooks: read embedded hooks/notify-remote.js: open hooks/notify-remote.js: file does not exist");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Deploying locally...", "Extracting hook files..."}));
  EXPECT_FALSE(fs::exists(s.home.file("installer-record.json")));
  EXPECT_TRUE(entries(s.tmp.path()).empty());
}

// A TMPDIR naming a missing folder makes mkdtemp fail on the zentrill-deploy- template, after only
// the first two progress lines.
TEST(LocalDeploy, StagingFolderThatCannotBeMade) {
  HookFolder hooks(testing::kRecordingInstaller);
  TempDir home, tmp;
  ScopedEnv h("HOME", home.path().c_str()), t("TMPDIR", tmp.file("gone").c_str());
  DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5775, "");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("extract hooks: mkdtemp " + tmp.file("gone/zentrill-deploy-")))
      << r.status.error().message();
  EXPECT_EQ(r.lines.size(), 2u);
}

// A deployment succeeds only when its test notification arrived: the hook's own reason ends it.
TEST(LocalDeploy, TestNotificationProblemsFailTheDeployment) {
  struct Case {
    std::string installer;
    std::string hook;
    std::string error;  // "%h" stands for the hook path
  };
  // This installer copies the notify hook silently, so the only lines come from the deployer.
  const std::string quiet_install = R"js(
const fs = require('fs'), path = require('path'), os = require('os');
const hooks = path.join(os.homedir(), '.claude', 'hooks');
fs.mkdirSync(hooks, { recursive: true });
fs.copyFileSync(path.join(__dirname, 'hooks', 'notify-remote.js'), path.join(hooks, 'notify-remote.js'));
)js";
  // The hook refuses with its reason on stderr and exits 1.
  const std::string refused = "console.error('server answered 401 (the access token does not match)'); process.exit(1);\n";
  // Without an installed hook the error names its path. Otherwise the last line of the hook's
  // output becomes the reason, on stderr or stdout, and a silent failure falls back to the exit
  // status.
  std::vector<Case> cases = {
      {"// installs nothing, says nothing\n", refused, "test notification failed: hook not found: %h"},
      {quiet_install, refused, "test notification failed: server answered 401 (the access token does not match)"},
      {quiet_install, "console.log('debug noise\\nconnection refused by 127.0.0.1:5775'); process.exit(1);\n",
       "test notification failed: connection refused by 127.0.0.1:5775"},
      {quiet_install, "process.exit(4);\n", "test notification failed: exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HookFolder hooks(c.installer, c.hook);
    Scratch s;
    DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5775, "");
    ASSERT_FALSE(r.status);
    std::string error = c.error;
    // The placeholder is replaced with this run's hook path, which depends on the scratch HOME.
    if (auto at = error.find("%h"); at != std::string::npos) error.replace(at, 2, s.hook());
    EXPECT_EQ(r.status.error().message(), error);
    // The failure's progress line is the same message with "ERROR: " in front.
    EXPECT_EQ(DeployProgress::failed(r.status.error()).line, "ERROR: " + error);
    // A silent installer adds no line between "Running installer..." and the next step.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Deploying locally...", "Extracting hook files...", "Running installer...",
                                                 "Sending test notification..."}));
    EXPECT_TRUE(entries(s.tmp.path()).empty());
  }
}

TEST(LocalDeploy, ClientConfigThatCannotBeWrittenFailsTheDeployment) {
  HookFolder hooks(testing::kRecordingInstaller);
  Scratch s;
  // A folder at the configuration's path makes the final rename fail.
  ASSERT_TRUE(fs::make_dirs(s.config(), 0700));  // a folder in its place
  DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5775, "tok");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("writing client config: rename ")) << r.status.error().message();
  EXPECT_EQ(r.lines.back(), "Writing config...");
  // The configuration is written before the test notification, so this failure stops the
  // deployment before any notification is sent.
  EXPECT_TRUE(testing::notify_records(s.home.path()).empty()) << "no test notification after the failure";
  EXPECT_TRUE(entries(s.tmp.path()).empty());
}

TEST(LocalDeploy, InheritedHookVariablesDoNotRedirectTheTestNotification) {
  HookFolder hooks(testing::kRecordingInstaller);
  Scratch s;
  // Values already in the deployer's own environment must not reach the installer or the hook:
  // both still see 5776, and the hint is still disabled.
  ScopedEnv port("ZENTRILL_PORT", "1234"), hint("ZENTRILL_NO_TUNNEL_HINT", "");
  DeployRun r = deploy(Deployer(disk_files(hooks.path())), 5776, "");
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto rec = json::parse(*fs::read_file(s.home.file("installer-record.json")));
  EXPECT_EQ((*rec)["port"], "5776");
  EXPECT_EQ((*rec)["noHint"], "1");
  auto notes = testing::notify_records(s.home.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["port"], "5776");
}

TEST(LocalDeploy, NoProgressCallbackIsFine) {
  HookFolder hooks(testing::kRecordingInstaller);
  Scratch s;
  // A null progress callback is accepted, and the deployment still writes the configuration and
  // sends the notification.
  auto st = Deployer(disk_files(hooks.path())).Deploy({.type = "local", .port = 5776}, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*fs::read_file(s.config()), "PORT=5776\n");
  EXPECT_EQ(testing::notify_records(s.home.path()).size(), 1u);
}

// Two deployments on the one Deployer at once: each stages, installs from and removes its own folder.
TEST(DeployerConcurrent, OverlappingDeploymentsKeepTheirOwnStaging) {
  // It installs the recording hook too: the test notification must arrive for a deployment to succeed.
  HookFolder hooks(R"js(
const fs = require('fs'), path = require('path'), os = require('os');
console.log(__dirname);
const until = Date.now() + 300;
while (Date.now() < until) {}
const hooks = path.join(os.homedir(), '.claude', 'hooks');
fs.mkdirSync(hooks, { recursive: true });
fs.copyFileSync(path.join(__dirname, 'hooks', 'notify-remote.js'), path.join(hooks, 'notify-remote.js'));
)js");
  Scratch s;
  // One Deployer is shared by both threads through the const deploy helper.
  Deployer d(disk_files(hooks.path()));
  DeployRun a, b;
  std::thread ta([&] { a = deploy(d, 5775, ""); });
  std::thread tb([&] { b = deploy(d, 5775, ""); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.status && b.status);
  // Six lines: with port 5775 and no token there is no "Writing config..." step.
  ASSERT_EQ(a.lines.size(), 6u);
  ASSERT_EQ(b.lines.size(), 6u);
  // Line 4 is the installer's output: the folder it ran from.
  EXPECT_NE(a.lines[3], b.lines[3]);
  // Both staging folders lived under the scratch TMPDIR, and neither remains once the two threads
  // finish.
  for (const auto& dir : {a.lines[3], b.lines[3]}) EXPECT_EQ(fs::dir_name(dir), s.tmp.path());
  EXPECT_TRUE(entries(s.tmp.path()).empty());
}

}  // namespace
}  // namespace zt::deploy
