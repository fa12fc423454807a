// `zentrill deploy ...` run as the real program: usage errors, a local deployment into a scratch
// home with the program running headless, the Docker subnet written to the configuration, and a
// failure's error line and status.
#include <gtest/gtest.h>

#include "common/json.h"
#include "deploy/docker_fixture.h"
#include "deploy/e2e.h"
#include "deploy/fixtures.h"
#include "server/http_client.h"

#include <sys/stat.h>

namespace zt::deploy {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

struct Exit {
  int status;
  std::string output;
};

// The program with `args` after "deploy", HOME and TMPDIR of its own, extra environment entries.
Exit zentrill_deploy(const std::vector<std::string>& args, const TempDir& home, const TempDir& tmp,
                     std::vector<std::string> env = {}) {
  std::vector<std::string> all = {"deploy"};
  all.insert(all.end(), args.begin(), args.end());
  env.push_back("HOME=" + home.path());
  env.push_back("TMPDIR=" + tmp.path());
  env.push_back("XDG_CONFIG_HOME=" + home.file(".config"));
  Child c(testing::kZentrill, all, env, home.file("deploy-output.txt"));
  int st = c.wait_for(120s);
  return {st, c.output()};
}

// The same with `input` on standard input.
Exit zentrill_deploy_input(const std::vector<std::string>& args, const TempDir& home, const TempDir& tmp,
                           const std::string& input) {
  Command c{testing::kZentrill, {"deploy"}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.extra_env = {"HOME=" + home.path(), "TMPDIR=" + tmp.path(), "XDG_CONFIG_HOME=" + home.file(".config")};
  c.input = input;
  c.timeout = 120s;
  auto r = run_raw(c);
  if (!r) return {-1, r.error().message()};
  return {r->exit_status, r->output};
}

std::string stored_token(const std::string& config) {
  auto c = config::read_app_config(*json::parse(*fs::read_file(config)));
  return c ? c->authToken : std::string("unreadable");
}

const std::string kNoTokenFlag =
    "flag -token is no longer accepted, since it shows the token to every user of this machine: use -token-file FILE "
    "(- reads standard input)";

TEST(DeployCommandLine, UsageErrors) {
  TempDir home, tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // first line of the output
  };
  std::vector<Case> cases = {
      {{}, 2, "missing target: local, ssh, docker or wsl"},
      {{"remote"}, 2, "unknown target: remote"},
      {{"ssh"}, 2, "deploy ssh: missing HOST"},
      {{"ssh", "a", "b"}, 2, "deploy ssh: unexpected argument: b"},
      {{"docker"}, 2, "deploy docker: missing CONTAINER"},
      {{"wsl", "Ubuntu", "Debian"}, 2, "deploy wsl: unexpected argument: Debian"},
      {{"local", "-host", "h"}, 2, "deploy local: -host is for docker only"},
      {{"ssh", "h", "-user", "u"}, 2, "deploy ssh: -user is for docker and wsl only"},
      {{"local", "-port", "x1"}, 2, "invalid value \"x1\" for flag -port: parse error"},
      {{"local", "-port=70000"}, 2, "invalid value \"70000\" for flag -port: value out of range"},
      {{"local", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      // A token in argv is readable by every user (ps) and stays in shell history.
      {{"local", "-token"}, 2, kNoTokenFlag},
      {{"local", "-token", "s3cret"}, 2, kNoTokenFlag},
      {{"local", "--token=s3cret"}, 2, kNoTokenFlag},
      {{"local", "-token-file"}, 2, "flag needs an argument: -token-file"},
      {{"local", "-replace-token"}, 2, "-replace-token needs -token-file"},
      {{"local", "-replace-token=maybe", "-token-file", "f"}, 2, "invalid boolean value \"maybe\" for -replace-token"},
      {{"-h"}, 0, "Usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = zentrill_deploy(c.args, home, tmp);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.line) << r.output;
    for (const char* form : {"zentrill deploy local", "zentrill deploy ssh HOST", "zentrill deploy docker CONTAINER",
                             "zentrill deploy wsl [DISTRO]"})
      EXPECT_NE(r.output.find(form), std::string::npos) << form;
  }
  EXPECT_TRUE(testing::entries(tmp.path()).empty());
  // The program's own usage mentions the subcommand.
  auto help = run_cmd(Command{testing::kZentrill, {"-h"}});
  ASSERT_TRUE(help);
  EXPECT_NE(help->find("deploy local | ssh HOST | docker CONTAINER | wsl [DISTRO]"), std::string::npos) << *help;
}

TEST(DeployCommandLine, LocalIntoAScratchHomeWithTheServerRunning) {
  TempDir home, tmp;
  const int port = testing::free_port();
  const std::string config = home.file("config.json");
  testing::ZentrillServer server(config, port, "cl1-token", home.path());
  ASSERT_TRUE(server.ready()) << server.log();

  // Port and token come from the configuration.
  auto r = zentrill_deploy({"local", "-config", config}, home, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("Deploying locally...\nExtracting hook files...\nRunning installer...\n")) << r.output;
  EXPECT_TRUE(r.output.ends_with("Writing config...\nSending test notification...\nDone!\nDeployment succeeded\n"))
      << r.output;
  EXPECT_TRUE(fs::exists(home.file(".claude/hooks/notify-remote.js")));
  EXPECT_EQ(*fs::read_file(home.file(".zentrill.config")), fmt::format("PORT={}\nTOKEN=cl1-token\n", port));
  ASSERT_TRUE(server.wait_count("Notification: event=installed", 1)) << server.log();

  // A token from a file that differs from the configured one is refused before anything goes out,
  // and nothing changes.
  ASSERT_TRUE(fs::write_file(home.file("token.txt"), "other-token\n", 0600));
  r = zentrill_deploy({"local", "-config", config, "-token-file", home.file("token.txt")}, home, tmp);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output, "ERROR: the token of -token-file differs from the one configured in " + config +
                          "; give -replace-token to store it in its place (hooks deployed with the old token are "
                          "then refused until deployed again)\nDeployment failed\n");
  EXPECT_EQ(stored_token(config), "cl1-token");
  EXPECT_EQ(*fs::read_file(home.file(".zentrill.config")), fmt::format("PORT={}\nTOKEN=cl1-token\n", port));

  // With -replace-token, from standard input: stored before the deployment goes out. The running
  // program still holds the old token until it reads its configuration again, so the server is
  // stopped here and the test event finds nobody: a failed deployment that names why.
  EXPECT_EQ(server.stop(), 0);
  r = zentrill_deploy_input({"local", "-config", config, "-token-file", "-", "-replace-token"}, home, tmp,
                            "  other-token\n\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(r.output.starts_with("Stored the given token in " + config + "\n")) << r.output;
  EXPECT_TRUE(r.output.ends_with(fmt::format("ERROR: test notification failed: connection refused by 127.0.0.1:{}\n"
                                             "Deployment failed\n",
                                             port)))
      << r.output;
  EXPECT_EQ(r.output.find("other-token"), std::string::npos) << "the token is not printed";
  EXPECT_EQ(stored_token(config), "other-token");
  EXPECT_EQ(*fs::read_file(home.file(".zentrill.config")), fmt::format("PORT={}\nTOKEN=other-token\n", port));

  // Started again with it, the program takes the hooks' token; the same token given again is
  // simply used.
  testing::ZentrillServer again(config, port, "other-token", home.path());
  ASSERT_TRUE(again.ready()) << again.log();
  r = zentrill_deploy({"local", "-config", config, "-token-file", home.file("token.txt")}, home, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Stored the given token"), std::string::npos) << r.output;
  ASSERT_TRUE(again.wait_count("Notification: event=installed", 1)) << again.log();
  EXPECT_TRUE(testing::entries(tmp.path()).empty());
}

TEST(DeployCommandLine, TokenFileIsStoredWhenNoneIsConfigured) {
  TempDir home, tmp;
  const int port = testing::free_port();
  const std::string config = home.file("config.json");
  testing::ZentrillServer server(config, port, "", home.path());
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_TRUE(fs::write_file(home.file("token.txt"), "from-a-file", 0600));
  auto r = zentrill_deploy({"local", "-config", config, "-token-file", home.file("token.txt")}, home, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("Stored the given token in " + config + "\nDeploying locally...\n")) << r.output;
  EXPECT_EQ(r.output.find("No access token was set"), std::string::npos) << r.output;
  EXPECT_EQ(stored_token(config), "from-a-file");
  EXPECT_EQ(*fs::read_file(home.file(".zentrill.config")), fmt::format("PORT={}\nTOKEN=from-a-file\n", port));
  ASSERT_TRUE(server.wait_count("Notification: event=installed", 1)) << server.log();

  // Files that give no usable token are refused before the configuration is touched.
  struct Case {
    std::string content;  // nullopt-like: "" with `missing` set
    bool missing;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", true, "-token-file " + home.file("none.txt") + ": open " + home.file("none.txt") +
                     ": no such file or directory"},
      {" \n", false, "-token-file " + home.file("bad.txt") + ": the token is empty"},
      {"two words\n", false,
       "-token-file " + home.file("bad.txt") + ": the token may hold only printable characters without blanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string file = c.missing ? home.file("none.txt") : home.file("bad.txt");
    if (!c.missing) {
      ASSERT_TRUE(fs::write_file(file, c.content, 0600));
    }
    r = zentrill_deploy({"local", "-config", config, "-token-file", file, "-replace-token"}, home, tmp);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "ERROR: " + c.error + "\nDeployment failed\n");
    EXPECT_EQ(stored_token(config), "from-a-file");
  }
}

// A target whose hooks cannot reach the server is a failed deployment, with the hook's reason.
TEST(DeployCommandLine, UnreachableServerEndsInDeploymentFailed) {
  TempDir home, tmp;
  const int port = testing::free_port();
  testing::ZentrillServer server(home.file("server.json"), port, "right-token", home.path());
  ASSERT_TRUE(server.ready()) << server.log();
  auto c = config::default_config();
  c.authToken = "wrong-token";
  c.port = static_cast<uint16_t>(port);
  const std::string config = home.file("config.json");
  ASSERT_TRUE(config::write_config_file(config, c));
  const int closed = testing::free_port();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{"local", "-config", config}, "server answered 401 (ZENTRILL_TOKEN does not match)"},
      {{"local", "-config", config, "-port", std::to_string(closed)},
       fmt::format("connection refused by 127.0.0.1:{}", closed)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    auto r = zentrill_deploy(k.args, home, tmp);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with("Sending test notification...\nERROR: test notification failed: " + k.reason +
                                   "\nDeployment failed\n"))
        << r.output;
  }
  EXPECT_EQ(testing::count_of(server.log(), "Notification: event=installed"), 0u) << server.log();
  EXPECT_TRUE(testing::entries(tmp.path()).empty());
}

TEST(DeployCommandLine, WithoutAnyTokenOneIsMadeStoredAndKept) {
  TempDir home, tmp;
  const int port = testing::free_port();
  const std::string config = home.file("config.json");
  testing::ZentrillServer server(config, port, "", home.path());
  ASSERT_TRUE(server.ready()) << server.log();
  auto stored_token = [&] {
    auto c = config::read_app_config(*json::parse(*fs::read_file(config)));
    return c ? c->authToken : std::string("unreadable");
  };

  auto r = zentrill_deploy({"local", "-config", config}, home, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string token = stored_token();
  ASSERT_EQ(token.size(), 32u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(r.output.find("No access token was set: made one and stored it in " + config), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(token), std::string::npos) << "the token is not printed";
  EXPECT_EQ(*fs::read_file(home.file(".zentrill.config")), fmt::format("PORT={}\nTOKEN={}\n", port, token));
  struct stat st{};
  ASSERT_EQ(::stat(home.file(".zentrill.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The running server reads the new token at once: the test event carried it, a caller without it
  // gets no file.
  ASSERT_TRUE(server.wait_count("Notification: event=installed", 1)) << server.log();
  auto reply = testing::http_request(static_cast<uint16_t>(port), testing::make_request("GET", "/file?path=" + config));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);

  // A second deployment keeps the token it finds.
  r = zentrill_deploy({"local", "-config", config}, home, tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("No access token was set"), std::string::npos) << r.output;
  EXPECT_EQ(stored_token(), token);
  ASSERT_TRUE(server.wait_count("Notification: event=installed", 2)) << server.log();
}

TEST(DeployCommandLine, DockerSubnetGoesIntoTheConfiguration) {
  TempDir home, tmp, bin;
  testing::DockerStandin docker(bin.path());
  // The real installer runs in the stand-in's "container"; the test notification is answered by
  // the stand-in, since nothing listens at the container's gateway here.
  docker.rules({{"getent hosts", "172.17.0.1"}, {"notify-remote.js installed", ""}});
  const std::string config = home.file("config.json");
  auto c = config::default_config();
  c.whitelistIPs = {"127.0.0.1", "::1"};
  ASSERT_TRUE(config::write_config_file(config, c));
  std::vector<std::string> env = {"PATH=" + bin.path() + ":" + std::getenv("PATH")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = zentrill_deploy({"docker", "box", "-user", "alice", "-config", config}, home, tmp, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Deploying to container box as alice...\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Auto-whitelisting Docker subnet: 172.17.0.0/16\n"), std::string::npos) << r.output;
    auto saved = json::parse(*fs::read_file(config));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["whitelistIPs"], json::Value::parse(R"(["127.0.0.1","::1","172.17.0.0/16"])"));
  }
  EXPECT_TRUE(fs::exists(docker.home("alice") + "/.claude/hooks/notify-remote.js"));
}

// Where the window offers its Troubleshooting Guide, the command line names the guide's page.
TEST(DeployCommandLine, WSLNotReachableNamesTheNetworkingGuide) {
  TempDir home, tmp, bin;
  auto recorder = fs::read_file(std::string(ZT_SOURCE_DIR) + "/tests/deploy/standins/recorder");
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(fs::write_file(bin.file("wsl"), *recorder, 0755));
  ASSERT_TRUE(fs::write_file(bin.file("rules.json"),
                             R"([{"prog":"wsl","contains":"/health","status":7},)"
                             R"({"prog":"wsl","contains":"resolv.conf","out":"nameserver 127.0.0.1\n"},)"
                             R"({"prog":"wsl","contains":"ip route","out":""}])",
                             0644));
  auto r = zentrill_deploy({"wsl", "Ubuntu", "-config", home.file("config.json")}, home, tmp,
                           {"PATH=" + bin.path() + ":" + std::getenv("PATH")});
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string marker = "See the WSL networking guide: ";
  auto at = r.output.find(marker);
  ASSERT_NE(at, std::string::npos) << r.output;
  std::string page = r.output.substr(at + marker.size(), r.output.find('\n', at) - at - marker.size());
  EXPECT_EQ(fs::dir_name(page), tmp.path());
  EXPECT_NE(fs::read_file(page).value_or("").find("Networking Guide"), std::string::npos) << page;
  EXPECT_TRUE(r.output.ends_with(marker + page +
                                 "\nERROR: app not reachable from WSL — see log for admin commands to run\n"
                                 "Deployment failed\n"))
      << r.output;
}

// What a target needs of this machine is checked before any step, and a failure ends with the
// error line: WSL on Linux, a Docker target without docker (this machine has no wsl, and the PATH
// here no docker).
TEST(DeployCommandLine, FailureEndsWithTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"wsl", "Ubuntu"}, "ERROR: WSL targets need Zentrill running on Windows (there is no wsl command here)\n"},
      {{"wsl"}, "ERROR: WSL targets need Zentrill running on Windows (there is no wsl command here)\n"},
      {{"docker", "box"},
       "Deploying to container box as root...\nERROR: docker is not installed (no docker command on PATH)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir home, tmp, bin;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-config", home.file("config.json")});
    auto r = zentrill_deploy(args, home, tmp, {"PATH=" + bin.path() + ":/bin"});
    EXPECT_EQ(r.status, 1);
    // A new configuration has its token from the first start: nothing to make before going out.
    EXPECT_EQ(r.output, c.output + "Deployment failed\n");
    EXPECT_TRUE(testing::entries(tmp.path()).empty());
  }
}

}  // namespace
}  // namespace zt::deploy
