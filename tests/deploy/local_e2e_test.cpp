// The local target with every real part: the built-in hook files, the real installer and hook,
// node, and the real program running headless with a scratch HOME and configuration, showing its
// notifications on a private session bus.
#include <gtest/gtest.h>

#include "alerts/harness.h"
#include "common/run.h"
#include "config/config.h"
#include "deploy/deployer.h"
#include "deploy/e2e.h"
#include "deploy/fixtures.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace zt::deploy {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::entries;
using testing::file_mode;

// The program, headless, on its own port and configuration; the same HOME as the deployment.
struct Server : testing::ZentrillServer {
  Server(const TempDir& home, int port, const std::string& token)
      : ZentrillServer(home.file("config.json"), port, token, home.path()) {}
};

struct Progress {
  Status status;
  std::vector<std::string> lines;
};

Progress deploy_local(uint16_t port, const std::string& token) {
  Progress p;
  p.status = Deployer().Deploy({.type = "local", .port = port, .authToken = token},
                               [&](const std::string& l) { p.lines.push_back(l); });
  return p;
}

void expect_steps(const Progress& p, const std::string& home, bool writes_config) {
  ASSERT_TRUE(p.status) << p.status.error().message();
  std::vector<std::string> want = {"Deploying locally...", "Extracting hook files...", "Running installer..."};
  if (writes_config) want.push_back("Writing config...");
  want.insert(want.end(), {"Sending test notification...", "Done!"});
  ASSERT_EQ(p.lines.size(), want.size() + 1) << fmt::format("{}", fmt::join(p.lines, "\n--\n"));
  // The installer's whole output is one progress text right after "Running installer...".
  std::string installer = p.lines[3];
  EXPECT_TRUE(installer.starts_with("zentrill installer")) << installer;
  // Copied, or found up to date by a deployment that went before.
  EXPECT_NE(installer.find(" " + home + "/.claude/hooks/notify-remote.js\n"), std::string::npos) << installer;
  EXPECT_EQ(installer.find("Done!"), std::string::npos) << "the deployment says it once, at its end: " << installer;
  EXPECT_EQ(installer.find("ssh -R"), std::string::npos) << "tunnel hint shown locally: " << installer;
  std::vector<std::string> rest = p.lines;
  rest.erase(rest.begin() + 3);
  EXPECT_EQ(rest, want);
}

TEST(LocalDeployEndToEnd, InstallsConfiguresAndReachesTheServer) {
  testing::Desktop desktop;
  TempDir home, tmp;
  ScopedEnv home_env("HOME", home.path().c_str()), tmp_env("TMPDIR", tmp.path().c_str());
  // A free port stands in for a non-default one such as 5776, which other runs may hold.
  const int port = testing::free_port();
  ASSERT_NE(port, kHookDefaultPort);
  const std::string hooks = home.file(".claude/hooks");
  const std::string client_config = home.file(".zentrill.config");
  const std::string installed = "Notification: event=installed";
  const std::string shown = "Hooks installed on local";

  // Claude Code's settings as the user had them: the first deployment's backup, kept by every
  // later one.
  const std::string settings_file = home.file(".claude/settings.json");
  const std::string users_settings = "{\n    \"model\": \"opus\"\n}\n";
  ASSERT_TRUE(fs::make_dirs(home.file(".claude"), 0755));
  ASSERT_TRUE(fs::write_file(settings_file, users_settings, 0644));

  {
    SCOPED_TRACE("non-default port, no token");
    Server server(home, port, "");
    ASSERT_TRUE(server.ready()) << server.log();
    auto p = deploy_local(static_cast<uint16_t>(port), "");
    expect_steps(p, home.path(), true);

    for (const char* f : {"notify-remote.js", "fetch-files.js"}) {
      EXPECT_EQ(file_mode(hooks + "/" + f), 0755) << f;
      EXPECT_EQ(*fs::read_file(hooks + "/" + f), *embedded_files("remote-hook")->read(std::string("hooks/") + f));
    }
    auto settings = json::parse(*fs::read_file(home.file(".claude/settings.json")));
    ASSERT_TRUE(settings);
    std::string prefix = "node " + hooks + "/";
    EXPECT_EQ((*settings)["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"], prefix + "fetch-files.js");
    for (auto [event, arg] : {std::pair{"UserPromptSubmit", "start"}, {"Stop", "stop"}, {"PreToolUse", "question"},
                              {"PreCompact", "pre_compact"}}) {
      auto list = (*settings)["hooks"][event];
      EXPECT_EQ(list.back()["hooks"][0]["command"], prefix + "notify-remote.js " + arg) << event;
    }
    EXPECT_EQ((*settings)["hooks"]["Notification"].size(), 2u);

    EXPECT_EQ(*fs::read_file(client_config), fmt::format("PORT={}\n", port));
    EXPECT_EQ(file_mode(client_config), 0600);
    EXPECT_TRUE(entries(tmp.path()).empty()) << "staging or temporary copy left behind";

    ASSERT_TRUE(server.wait_count(installed, 1)) << server.log();
    EXPECT_EQ(testing::count_of(server.log(), shown), 1u) << server.log();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(desktop.history().find(shown), std::string::npos);
  }

  {
    SCOPED_TRACE("token");
    // The first server's log would say "ready" before this one has started.
    ASSERT_EQ(::unlink(home.file("config.json.log").c_str()), 0);
    Server server(home, port, "s3cret");
    ASSERT_TRUE(server.ready()) << server.log();
    // The client configuration of the first run has no token: the server turns the hook away,
    // and the test event says so.
    auto refused = run_test_notify("", static_cast<uint16_t>(port), "without token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(test_notify_error(refused.error()).message(),
              "test notification failed: server answered 401 (missing ZENTRILL_TOKEN header)")
        << server.log();
    EXPECT_EQ(testing::count_of(server.log(), installed), 0u) << server.log();

    auto p = deploy_local(static_cast<uint16_t>(port), "s3cret");
    expect_steps(p, home.path(), true);
    EXPECT_EQ(*fs::read_file(client_config), fmt::format("PORT={}\nTOKEN=s3cret\n", port));
    EXPECT_EQ(file_mode(client_config), 0600);
    ASSERT_TRUE(server.wait_count(installed, 1)) << server.log();
    EXPECT_EQ(testing::count_of(server.log(), shown), 1u) << server.log();

    // The command used on remote targets, through a real shell, hook and server: odd labels
    // arrive as they were written and run nothing.
    const std::string canary = home.file("canary");
    std::vector<std::string> labels = {"it's \"quoted\"", "$HOME and `touch " + canary + "`",
                                       "$(touch " + canary + ") <&> \\ back"};
    for (size_t i = 0; i < labels.size(); ++i) {
      std::string cmd = test_notify_cmd("127.0.0.1", static_cast<uint16_t>(port), labels[i]);
      auto r = run_cmd({"sh", {"-c", cmd}});
      ASSERT_TRUE(r) << cmd << ": " << r.error().message();
      ASSERT_TRUE(server.wait_count(installed, 2 + i)) << server.log();
      EXPECT_EQ(testing::count_of(server.log(), "Hooks installed on " + labels[i]), 1u) << labels[i] << "\n" << server.log();
    }
    EXPECT_FALSE(fs::exists(canary));

    // Port 5775 and no token: nothing written, the existing file (and its mode) stays; the hook
    // still reaches the server through it.
    ASSERT_EQ(::chmod(client_config.c_str(), 0640), 0);
    const std::string before = *fs::read_file(client_config);
    auto q = deploy_local(kHookDefaultPort, "");
    expect_steps(q, home.path(), false);
    ASSERT_GT(q.lines.size(), 3u);
    EXPECT_NE(q.lines[3].find("Already up to date: " + settings_file + "\n"), std::string::npos) << q.lines[3];
    EXPECT_NE(q.lines[3].find("Nothing changed"), std::string::npos) << q.lines[3];
    EXPECT_EQ(q.lines[3].find("Backup"), std::string::npos) << q.lines[3];
    EXPECT_EQ(*fs::read_file(client_config), before);
    EXPECT_EQ(file_mode(client_config), 0640);
    ASSERT_TRUE(server.wait_count(installed, 2 + labels.size())) << server.log();
    EXPECT_EQ(testing::count_of(server.log(), shown), 2u) << server.log();
    EXPECT_TRUE(entries(tmp.path()).empty());
    EXPECT_EQ(server.stop(), 0);
  }
  // Three deployments later the backup is still the user's own file.
  EXPECT_EQ(fs::read_file(settings_file + ".bak").value_or(""), users_settings);
  EXPECT_NE(fs::read_file(settings_file).value_or("").find("\"model\": \"opus\""), std::string::npos);
}

}  // namespace
}  // namespace zt::deploy
