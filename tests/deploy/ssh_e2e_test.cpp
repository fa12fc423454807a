// The "ssh" target with every real part: sshd on a second host in a network namespace, the real
// ssh and scp, the built-in installer and hook run by node on that host, and the program running
// headless here, which the test notification reaches back through the reverse tunnel and shows
// on a private session bus. Needs root (namespace, user account, mount namespace).
#include <gtest/gtest.h>

#include "alerts/harness.h"
#include "common/embedded.h"
#include "common/json.h"
#include "deploy/deployer.h"
#include "deploy/docker_fixture.h"
#include "deploy/e2e.h"
#include "deploy/fixtures.h"

namespace zt::deploy {
namespace {

using testing::HookFolder;
using testing::PrivateHome;
using testing::ScopedEnv;
using testing::SshHost;
using testing::TempDir;
using testing::entries;

// End-to-end tests that deploy through Deployer or the command-line program to a real SSH host and
// check both machines afterwards. Each test writes an SSH client configuration for one alias using
// SshHost::host_block, starts a ZentrillServer locally, deploys, and then checks the progress
// texts, the files on the remote account, the local configuration and whether the test
// notification reached the server. The deploy helper fills a Run with the result and every
// progress text, and expect_nothing_left runs after each deployment, successful or failed, to
// check that no temporary folder, control connection or remote session is left behind. The fixture
// skips without root and gives each test its own HOME, TMPDIR and SSH host.
struct Run {  // one deployment: its result and progress texts
  Status status;
  std::vector<std::string> lines;
  // A progress text can span several lines (the installer's output), so entries are separated by
  // "\n--\n" to keep them apart in failure messages.
  std::string joined() const { return fmt::format("{}", fmt::join(lines, "\n--\n")); }
};

Run deploy(const Deployer& d, const std::string& host, uint16_t port, const std::string& token) {
  deploy::Run r;
  r.status = d.Deploy({.type = "ssh", .host = host, .port = port, .authToken = token},
                      [&](const std::string& l) { r.lines.push_back(l); });
  return r;
}

// Everything one deployment leaves on either side: our temporary folder, the remote staging
// folders, ssh processes of ours (the control connection) and sessions of the remote user.
void expect_nothing_left(const SshHost& host, const TempDir& tmp) {
  // Child output files are named zentrill-test-*, so those are the test's own; anything else in
  // TMPDIR is left over from the deployment.
  std::vector<std::string> ours;  // the test's own scratch folders aside
  for (const auto& e : entries(tmp.path()))
    if (!e.starts_with("zentrill-test-")) ours.push_back(e);
  EXPECT_TRUE(ours.empty()) << fmt::format("{}", fmt::join(ours, ", "));
  // "; true" keeps the remote command successful when the glob matches nothing; the output is then
  // empty.
  auto staged = host.remote("ls -d /tmp/zentrill-deploy* 2>/dev/null; true");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, "") << "remote staging folder left behind";
  // pgrep fails when nothing matches, so a failed run_cmd means no ssh process has a ControlPath
  // inside the temporary folder.
  EXPECT_FALSE(run_cmd(Command{"pgrep", {"-f", "ControlPath=" + tmp.path()}})) << "control connection still up";
  bool gone = false;
  // Remote sessions end some time after ssh disconnects, so this polls up to 100 times 50 ms,
  // about 5 s, before failing.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !host.user_has_processes();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "sessions of the remote user still running: "
                    << run_cmd(Command{"pgrep", {"-a", "-u", host.user()}}).value_or("");
}

class SshDeployEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(home_.ok());
    (void)fs::make_dirs(home_.path() + "/.ssh", 0700);
  }
  std::string ssh_config() const { return home_.path() + "/.ssh/config"; }
  std::string known_hosts() const { return home_.path() + "/.ssh/known_hosts"; }

  // Members are built in declaration order, so the desktop starts before home_ switches HOME, and
  // home_dir_ exists before home_ takes its path.
  testing::Desktop desktop_;  // before the home folder moves: its scripts run from the real one
  SshHost host_;
  TempDir home_dir_, tmp_;
  PrivateHome home_{home_dir_.path()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(SshDeployEndToEnd, InstallsTunnelsAndNotifiesThroughTheReverseTunnel) {
  const int port = testing::free_port();
  // The token carries the port number, so each run gets its own value.
  const std::string token = "t0k-" + std::to_string(port);
  const std::string before = host_.host_block("zthost", known_hosts()) + "\nHost other\n    HostName example.invalid\n";
  ASSERT_TRUE(fs::write_file(ssh_config(), before, 0640));
  testing::ZentrillServer server(home_.path() + "/config.json", port, token, home_.path());
  ASSERT_TRUE(server.ready()) << server.log();

  Deployer d;
  auto r = deploy(d, "zthost", static_cast<uint16_t>(port), token);
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.joined();
  const std::string added = fmt::format("RemoteForward {} 127.0.0.1:{}", port, port);
  std::vector<std::string> want = {"Extracting hook files...",  "Connecting to zthost...",
                                   "Creating remote directory...", "Copying files...",
                                   "Running installer...",      "Cleaning up...",
                                   "Writing config...",         "Configuring SSH tunnel...",
                                   "  Added: " + added,         "Sending test notification...",
                                   "Done!"};
  // The installer's output is one extra entry, right after "Running installer..." (index 4), so it
  // sits at index 5 and is checked apart from the fixed texts.
  ASSERT_EQ(r.lines.size(), want.size() + 1) << r.joined();
  // The installer's whole output, with its hint about the reverse tunnel, is one text.
  std::string installer = r.lines[5];
  EXPECT_NE(installer.find("Copied to " + host_.home() + "/.claude/hooks/notify-remote.js"), std::string::npos)
      << installer;
  EXPECT_NE(installer.find("ssh -R"), std::string::npos) << installer;
  std::vector<std::string> rest = r.lines;
  rest.erase(rest.begin() + 5);
  EXPECT_EQ(rest, want);

  // The remote account: hooks, Claude Code's settings, the client configuration.
  for (const char* f : {"notify-remote.js", "fetch-files.js"}) {
    auto text = fs::read_file(host_.home() + "/.claude/hooks/" + f);
    ASSERT_TRUE(text) << f;
    // The installed hooks must match the files embedded in the program byte for byte.
    EXPECT_EQ(*text, *embedded_files("remote-hook")->read(std::string("hooks/") + f));
  }
  auto settings = json::parse(*fs::read_file(host_.home() + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  // The installer adds its Stop hook as the last entry of the Stop list.
  EXPECT_EQ((*settings)["hooks"]["Stop"].back()["hooks"][0]["command"],
            "node " + host_.home() + "/.claude/hooks/notify-remote.js stop");
  EXPECT_EQ(*fs::read_file(host_.home() + "/.zentrill.config"), fmt::format("PORT={}\nTOKEN={}\n", port, token));
  auto owner = run_cmd(Command{"stat", {"-c", "%U %a", host_.home() + "/.zentrill.config"}});
  // The client configuration belongs to the remote user and only that user may read it.
  EXPECT_EQ(owner.value_or(""), host_.user() + " 600");

  // The forward went in after the alias's last option; the other block and the mode stay.
  std::string after = *fs::read_file(ssh_config());
  // The forward gets the alias block's four-space indentation after its last option, ahead of the
  // blank line before "Host other".
  std::string want_config = host_.host_block("zthost", known_hosts()) + "    " + added + "\n" +
                            "\nHost other\n    HostName example.invalid\n";
  EXPECT_EQ(after, want_config);
  EXPECT_EQ(testing::file_mode(ssh_config()), 0640);

  // The test notification came back through the tunnel and was shown.
  ASSERT_TRUE(server.wait_count("Hooks installed on zthost", 1)) << server.log();
  expect_nothing_left(host_, tmp_);

  // Again: the line is there already and the file is not written.
  auto again = deploy(d, "zthost", static_cast<uint16_t>(port), token);
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_NE(std::find(again.lines.begin(), again.lines.end(), "SSH tunnel already configured for zthost"),
            again.lines.end())
      << again.joined();
  EXPECT_EQ(*fs::read_file(ssh_config()), want_config);
  ASSERT_TRUE(server.wait_count("Hooks installed on zthost", 2)) << server.log();
  expect_nothing_left(host_, tmp_);

  // The server must exit cleanly after both notifications.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(desktop_.history().find("Hooks installed on zthost"), std::string::npos);
}

TEST_F(SshDeployEndToEnd, UserAtAliasDefaultPortNoTokenWritesNoClientConfig) {
  // No SSH configuration file yet apart from the alias: the user name before "@" is ssh's, the
  // alias after it names the block.
  ASSERT_TRUE(fs::write_file(ssh_config(), host_.host_block("ztu", known_hosts()), 0600));
  // The deployment succeeds only when its test event arrives: the program listens on the default
  // port here, when that port is free on this machine.
  if (auto held = run_cmd(Command{"ss", {"-Htln", "sport = :5775"}}); !held || !held->empty())
    GTEST_SKIP() << "port 5775 is in use on this machine";
  testing::ZentrillServer server(home_.path() + "/config.json", 5775, "", home_.path());
  ASSERT_TRUE(server.ready()) << server.log();
  Deployer d;
  // The user before "@" goes to ssh, and "ztu" after it selects the block that gets the forward.
  auto r = deploy(d, host_.user() + "@ztu", 5775, "");
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.joined();
  // Without a token there is no "Writing config..." step and no client configuration on the remote
  // side.
  EXPECT_EQ(std::find(r.lines.begin(), r.lines.end(), "Writing config..."), r.lines.end()) << r.joined();
  EXPECT_FALSE(fs::exists(host_.home() + "/.zentrill.config"));
  // The forward is expected right after the block's last option, which this expectation takes to
  // be "ConnectTimeout 5".
  EXPECT_NE(fs::read_file(ssh_config())->find("ConnectTimeout 5\n    RemoteForward 5775 127.0.0.1:5775\n"),
            std::string::npos);
  ASSERT_GE(r.lines.size(), 3u);
  // The "Added" line is third from the end, followed by "Sending test notification..." and
  // "Done!".
  EXPECT_EQ(r.lines[r.lines.size() - 3], "  Added: RemoteForward 5775 127.0.0.1:5775");
  ASSERT_TRUE(server.wait_count("Hooks installed on " + host_.user() + "@ztu", 1)) << server.log();
  expect_nothing_left(host_, tmp_);
}

TEST_F(SshDeployEndToEnd, FailuresEndCleanlyOnBothSides) {
  TempDir other_key_dir;
  const std::string other_key = other_key_dir.file("key");
  ASSERT_TRUE(run_cmd(Command{"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", other_key}}));
  std::string cfg = host_.host_block("ztgood", known_hosts());
  // A host address in the namespace's subnet that nobody answers.
  std::string dead_ip = host_.ip().substr(0, host_.ip().rfind('.')) + ".3";
  cfg += fmt::format("Host ztdead\n    HostName {}\n    Port 2222\n    ConnectTimeout 2\n", dead_ip);
  cfg += fmt::format(
      "Host ztwrongkey\n    HostName {}\n    Port 2222\n    User {}\n    IdentityFile {}\n    IdentitiesOnly yes\n"
      "    UserKnownHostsFile {}\n",
      host_.ip(), host_.user(), other_key, known_hosts());
  ASSERT_TRUE(fs::write_file(ssh_config(), cfg, 0600));
  // The marker is created only if shell syntax in a host name gets run.
  const std::string marker = tmp_.path() + "-ran";

  struct Case {
    std::string name, host;
    std::string want_prefix;  // of the error
    std::string want_inside;
  };
  std::vector<Case> cases = {
      {"unreachable", "ztdead", "SSH connection failed: exit status 255: ", "connect to host"},
      {"refused key", "ztwrongkey", "SSH connection failed: exit status 255: ", "Permission denied"},
      {"quotes, $ and backquotes in the host", "zt'$(touch " + marker + ")`touch " + marker + "`\"",
       "SSH connection failed: exit status 255: ", "hostname contains invalid characters"},
  };
  Deployer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deploy(d, c.host, 5775, "");
    ASSERT_FALSE(r.status);
    std::string msg = r.status.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want_inside), std::string::npos) << msg;
    // Each of these failures ends the progress at the connection step.
    EXPECT_EQ(r.lines.back(), "Connecting to " + c.host + "...");
    EXPECT_FALSE(fs::exists(marker));
    expect_nothing_left(host_, tmp_);
  }
  // None of the failed deployments may have changed the local configuration.
  EXPECT_EQ(*fs::read_file(ssh_config()), cfg) << "a failed deployment changed the SSH configuration";

  // An installer that fails: its output is in the error, and the remote staging folder goes too.
  HookFolder failing("console.log('cannot install here'); process.exit(3);\n");
  // A Deployer built from a folder on disk instead of the embedded files, so the failing installer
  // gets deployed.
  Deployer bad(disk_files(failing.path()));
  auto r = deploy(bad, "ztgood", 5775, "");
  ASSERT_FALSE(r.status);
  // The error holds the installer's exit status and its output.
  EXPECT_EQ(r.status.error().message(), "installer failed: exit status 3: cannot install here");
  EXPECT_EQ(r.lines.back(), "Running installer...");
  expect_nothing_left(host_, tmp_);
}

TEST_F(SshDeployEndToEnd, FromTheCommandLine) {
  ASSERT_TRUE(fs::write_file(ssh_config(), host_.host_block("ztcli", known_hosts()), 0600));
  // A client configuration there already, readable by everybody: the new one is the owner's only.
  ASSERT_TRUE(host_.remote("umask 022 && echo TOKEN=old > ~/.zentrill.config"));
  const int port = testing::free_port();
  const std::string config = home_.path() + "/config.json";
  testing::ZentrillServer server(config, port, "cli-token", home_.path());
  ASSERT_TRUE(server.ready()) << server.log();
  testing::Child c(testing::kZentrill, {"deploy", "ssh", "ztcli", "-config", config},
                   {"HOME=" + home_.path(), "TMPDIR=" + tmp_.path()}, tmp_.path() + "/zentrill-test-output");
  // The program must exit with 0 within 120 s.
  ASSERT_EQ(c.wait_for(std::chrono::seconds(120)), 0) << c.output();
  std::string out = c.output();
  EXPECT_TRUE(out.starts_with("Extracting hook files...\nConnecting to ztcli...\n")) << out;
  // The command line prints each progress text on its own line, then "Deployment succeeded".
  EXPECT_TRUE(out.ends_with(fmt::format("Configuring SSH tunnel...\n  Added: RemoteForward {0} 127.0.0.1:{0}\n"
                                        "Sending test notification...\nDone!\nDeployment succeeded\n",
                                        port)))
      << out;
  EXPECT_EQ(*fs::read_file(host_.home() + "/.zentrill.config"), fmt::format("PORT={}\nTOKEN=cli-token\n", port));
  auto owner = run_cmd(Command{"stat", {"-c", "%U %a", host_.home() + "/.zentrill.config"}});
  EXPECT_EQ(owner.value_or(""), host_.user() + " 600");
  ASSERT_TRUE(server.wait_count("Hooks installed on ztcli", 1)) << server.log();
  expect_nothing_left(host_, tmp_);
}

TEST_F(SshDeployEndToEnd, CommandLineAsksForThePasswordOnTheTerminal) {
  // The port number makes the password unique for each run.
  const std::string password = "pw-" + std::to_string(testing::free_port());
  Command set{"chpasswd"};
  set.input = host_.user() + ":" + password + "\n";
  ASSERT_TRUE(run_cmd(set));
  ASSERT_TRUE(fs::write_file(ssh_config(),
                             fmt::format("Host ztpw\n    HostName {}\n    Port 2222\n    User {}\n"
                                         "    PubkeyAuthentication no\n    NumberOfPasswordPrompts 1\n"
                                         "    UserKnownHostsFile {}\n",
                                         host_.ip(), host_.user(), known_hosts()),
                             0600));
  testing::ZentrillServer server(home_.path() + "/config.json", testing::free_port(), "pw-token", home_.path());
  ASSERT_TRUE(server.ready()) << server.log();
  // The helper script runs the program on a pseudo-terminal and answers "password:" prompts with
  // the password; its output is counted for "<answered>" marks.
  Command deploy{"python3",
                 {std::string(ZT_SOURCE_DIR) + "/tests/deploy/harness/pty_answer.py", "password:", password,
                  testing::kZentrill, "deploy", "ssh", "ztpw", "-config", home_.path() + "/config.json"}};
  deploy.extra_env = {"HOME=" + home_.path(), "TMPDIR=" + tmp_.path()};
  auto out = run_cmd(deploy);
  ASSERT_TRUE(out) << out.error().message();
  // One prompt, for the control connection; every later command goes over it.
  EXPECT_EQ(testing::count_of(*out, "<answered>"), 1u) << *out;
  EXPECT_NE(out->find(host_.user() + "@" + host_.ip() + "'s password:"), std::string::npos) << *out;
  EXPECT_NE(out->find("Deployment succeeded"), std::string::npos) << *out;
  EXPECT_TRUE(fs::exists(host_.home() + "/.claude/hooks/notify-remote.js"));
  expect_nothing_left(host_, tmp_);
}

TEST_F(SshDeployEndToEnd, RemotePortHeldByAnotherProgramFailsAndChangesNothing) {
  const std::string cfg = host_.host_block("ztheld", known_hosts());
  ASSERT_TRUE(fs::write_file(ssh_config(), cfg, 0600));
  const int port = testing::free_port();
  const std::string config = home_.path() + "/config.json";
  testing::ZentrillServer server(config, port, "held-token", home_.path());
  ASSERT_TRUE(server.ready()) << server.log();
  // Another user of the SSH host listens on the loopback port the hooks would post to.
  testing::Child holder("/usr/sbin/ip",
                        {"netns", "exec", host_.netns(), "python3", "-c",
                         fmt::format("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',{}))\ns.listen()\n"
                                     "print('listening',flush=True)\ntime.sleep(300)",
                                     port)},
                        {}, tmp_.path() + "/zentrill-test-holder");
  // The deployment must not start before the port is held.
  ASSERT_TRUE(holder.wait_output("listening", std::chrono::seconds(10))) << holder.output();

  testing::Child c(testing::kZentrill, {"deploy", "ssh", "ztheld", "-config", config},
                   {"HOME=" + home_.path(), "TMPDIR=" + tmp_.path()}, tmp_.path() + "/zentrill-test-output");
  // A failed deployment exits with 1.
  EXPECT_EQ(c.wait_for(std::chrono::seconds(120)), 1) << c.output();
  std::string out = c.output();
  // The error explains the held port in plain words and also keeps ssh's own text, checked next.
  EXPECT_TRUE(out.starts_with("Extracting hook files...\nConnecting to ztheld...\nERROR: SSH connection failed: "
                              "port " + std::to_string(port) + " on ztheld is already in use by another program or "
                              "user, so the reverse tunnel cannot be opened"))
      << out;
  EXPECT_NE(out.find("remote port forwarding failed for listen port " + std::to_string(port)), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nDeployment failed\n")) << out;
  EXPECT_EQ(*fs::read_file(ssh_config()), cfg);
  EXPECT_FALSE(fs::exists(host_.home() + "/.claude/hooks/notify-remote.js"));
  EXPECT_FALSE(fs::exists(host_.home() + "/.zentrill.config"));
  // The holder is killed before the leftovers check, since its process would otherwise still be
  // running.
  holder.signal(SIGKILL);
  (void)holder.wait_for(std::chrono::seconds(5));
  expect_nothing_left(host_, tmp_);
}

// Listings and deployments answer ssh's host-key question the same way, without asking: a new host
// is accepted, a changed key is refused with a clear text. The askpass dialog only ever shows a
// password prompt.
TEST_F(SshDeployEndToEnd, OneHostKeyPolicyAndThePasswordDialogStillAsks) {
  TempDir bin;
  const std::string asked = bin.file("asked");
  const std::string password = "pw-" + std::to_string(testing::free_port());
  // The dialog program the askpass script finds first: records each prompt, answers password ones.
  ASSERT_TRUE(fs::write_file(bin.file("zenity"),
                             fmt::format("#!/bin/sh\nfor a; do case \"$a\" in --text=*) printf '%s\\n' \"${{a#--text=}}\" >> {};; "
                                         "esac; done\ncase \"$*\" in *assword*) echo {};; *) exit 1;; esac\n",
                                         asked, password),
                             0755));
  ScopedEnv path("PATH", testing::path_with(bin.path()).c_str());
  testing::DockerStandin docker(host_.home() + "/bin");
  docker.containers({"web"});
  ASSERT_TRUE(run_cmd(Command{"chown", {"-R", host_.user() + ":", host_.home() + "/bin"}}));
  Command set{"chpasswd"};
  set.input = host_.user() + ":" + password + "\n";
  ASSERT_TRUE(run_cmd(set));
  // fresh does not exist yet, so the host is unknown there; changed lists another key for
  // [ip]:2222, so the host's real key no longer matches.
  const std::string fresh = home_.path() + "/.ssh/fresh_known_hosts";
  const std::string changed = home_.path() + "/.ssh/changed_known_hosts";
  TempDir other;
  ASSERT_TRUE(run_cmd(Command{"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", other.file("hostkey")}}));
  ASSERT_TRUE(fs::write_file(changed, fmt::format("[{}]:2222 {}", host_.ip(), *fs::read_file(other.file("hostkey.pub"))),
                             0600));
  ASSERT_TRUE(fs::write_file(
      ssh_config(),
      host_.host_block("ztnew", fresh) + host_.host_block("ztchanged", changed) +
          fmt::format("Host ztpass\n    HostName {}\n    Port 2222\n    User {}\n    PubkeyAuthentication no\n"
                      "    NumberOfPasswordPrompts 1\n    UserKnownHostsFile {}\n",
                      host_.ip(), host_.user(), fresh),
      0600));
  auto prompts = [&] { return fs::read_file(asked).value_or(""); };

  Deployer d;
  {
    SCOPED_TRACE("a host never seen: accepted and remembered, nothing asked");
    auto names = d.ListContainers("ztnew");
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, std::vector<std::string>{"web"});
    EXPECT_EQ(prompts(), "");
    // ssh-keygen -F succeeds only if fresh now has an entry for the host.
    EXPECT_TRUE(run_cmd(Command{"ssh-keygen", {"-F", fmt::format("[{}]:2222", host_.ip()), "-f", fresh}}))
        << "the new host's key was not remembered";
  }
  {
    SCOPED_TRACE("a changed host key: a clear error, nothing asked, for listings and deployments");
    const std::string clear = "the host key of ztchanged does not match the one this machine knows";
    auto names = d.ListContainers("ztchanged");
    ASSERT_FALSE(names);
    EXPECT_TRUE(names.error().message().starts_with(clear)) << names.error().message();
    // ListUsers still returns {"root"} when the connection is refused, like it does for a missing
    // container.
    EXPECT_EQ(d.ListUsers("ztchanged", "web"), std::vector<std::string>{"root"});
    auto r = deploy(d, "ztchanged", 5775, "");
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().message().starts_with("SSH connection failed: " + clear)) << r.status.error().message();
    EXPECT_EQ(prompts(), "");
    expect_nothing_left(host_, tmp_);
  }
  {
    SCOPED_TRACE("a password login: the dialog asks for the password, and only for it");
    auto names = d.ListContainers("ztpass");
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, std::vector<std::string>{"web"});
    std::string p = prompts();
    // Exactly one prompt was recorded, and it was for the password.
    EXPECT_EQ(testing::count_of(p, "\n"), 1u) << p;
    EXPECT_NE(p.find("password"), std::string::npos) << p;
  }
}

TEST_F(SshDeployEndToEnd, DockerOnTheRemoteHost) {
  // The recording docker stand-in is the remote user's own "docker"; its container is that user's
  // account, and the container's gateway is the host's own address, where the extra forward listens.
  const std::string marker = host_.home() + "/ran";
  // The container name holds a blank, quotes, $() and backquotes; the marker in the remote home
  // would show that part of it was run by a shell.
  const std::string name = "b'o x$(touch " + marker + ")`touch " + marker + "`\"";
  testing::DockerStandin docker(host_.home() + "/bin");
  // The container's gateway and network are the host's own address, so the extra forward bound to
  // that address is reachable from the "container".
  docker.containers({name}, host_.ip(), host_.ip() + "/24");
  ASSERT_TRUE(run_cmd(Command{"chown", {"-R", host_.user() + ":", host_.home() + "/bin"}}));
  ASSERT_TRUE(fs::write_file(ssh_config(), host_.host_block("zthost", known_hosts()), 0600));
  const int port = testing::free_port();
  testing::ZentrillServer server(home_.path() + "/config.json", port, "", home_.path());
  ASSERT_TRUE(server.ready()) << server.log();

  Deployer d;
  std::vector<std::vector<std::string>> whitelisted;
  d.on_whitelist_i_ps = [&](const std::vector<std::string>& ips) { whitelisted.push_back(ips); };
  deploy::Run r;
  r.status = d.Deploy({.type = "docker-remote", .host = "zthost", .containerName = name, .port = static_cast<uint16_t>(port)},
                      [&](const std::string& l) { r.lines.push_back(l); });
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.joined();

  using Args = std::vector<std::string>;
  auto calls = docker.calls();
  // The deployment makes exactly 11 docker calls; the listing checks further down add more.
  ASSERT_EQ(calls.size(), 11u);
  ASSERT_EQ(calls[0].args, (Args{"exec", "-u", "root", name, "mktemp", "-d", "/tmp/zentrill-deploy-XXXXXXXX"}));
  // The last argument of call 1 is the container's temporary folder plus "/hooks"; dropping those
  // 6 characters gives the folder itself.
  std::string in = calls[1].args.back().substr(0, calls[1].args.back().size() - 6);
  // Call 2 copies from the staging folder on the host, which must differ from the one inside the
  // container.
  std::string on_host = fs::dir_name(calls[2].args[1]);
  ASSERT_TRUE(on_host.starts_with("/tmp/zentrill-deploy-")) << on_host;
  ASSERT_NE(on_host, in);
  const std::string chome = docker.home("root");
  std::vector<Args> want = {
      {"exec", "-u", "root", name, "mktemp", "-d", "/tmp/zentrill-deploy-XXXXXXXX"},
      {"exec", "-u", "root", name, "mkdir", "-p", in + "/hooks"},
      {"cp", on_host + "/install.js", name + ":" + in + "/install.js"},
      {"cp", on_host + "/hooks/notify-remote.js", name + ":" + in + "/hooks/notify-remote.js"},
      {"cp", on_host + "/hooks/fetch-files.js", name + ":" + in + "/hooks/fetch-files.js"},
      {"exec", "-u", "root", "-e", fmt::format("ZENTRILL_PORT={}", port), name, "node", in + "/install.js"},
      {"exec", "-u", "root", name, "rm", "-rf", in},
      {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.Gateway}}{{end}}", name},
      {"exec", "-u", "root", name, "sh", "-c", "echo $HOME"},
      {"exec", "-i", "-u", "root", name, "sh", "-c", write_config_script("\"$1\""), "sh", chome + "/.zentrill.config"},
      {"exec", "-u", "root", name, "bash", "-c", test_notify_cmd(host_.ip(), static_cast<uint16_t>(port), "zthost [" + name + "]")},
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(calls[i].args, want[i]) << "call " << i;
  // The client configuration goes in on standard input of call 9 and is written through the
  // container to its root's home.
  EXPECT_EQ(calls[9].input, fmt::format("PORT={}\nADDRESS={}\n", port, host_.ip()));
  EXPECT_EQ(*fs::read_file(chome + "/.zentrill.config"), fmt::format("PORT={}\nADDRESS={}\n", port, host_.ip()));
  EXPECT_FALSE(fs::exists(marker));

  // The container's requests arrive here through the tunnel, from 127.0.0.1: this machine's
  // whitelist gets nothing of the remote host's networks.
  EXPECT_TRUE(whitelisted.empty());
  std::string cfg = *fs::read_file(ssh_config());
  // Two forwards: loopback for the host and one bound to the host address that the container
  // reaches as its gateway.
  EXPECT_NE(cfg.find(fmt::format("    RemoteForward {} 127.0.0.1:{}\n    RemoteForward {}:{} 127.0.0.1:{}\n", port, port,
                                 host_.ip(), port, port)),
            std::string::npos)
      << cfg;
  std::vector<std::string> lines = r.lines;
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  EXPECT_EQ(lines[0], "Deploying to container " + name + " on zthost as root...");
  EXPECT_NE(at("Host IP from container: " + host_.ip()), lines.end());
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("Auto-whitelisting"); }));
  // The advice about GatewayPorts follows the host's /etc/ssh/sshd_config (this machine's file).
  auto sshd = run_cmd(Command{"grep", {"-i", "^GatewayPorts", "/etc/ssh/sshd_config"}});
  std::string value = sshd ? *sshd : "";
  bool advice = value.empty() || value.ends_with(" no") || value.ends_with(" No") || value.ends_with(" NO");
  EXPECT_EQ(at("    GatewayPorts clientspecified") != lines.end(), advice);

  // The test notification went from the "container" to the gateway address and through the
  // extra forward back here.
  ASSERT_TRUE(server.wait_count("Hooks installed on zthost [", 1)) << server.log() << "\n" << r.joined();
  expect_nothing_left(host_, tmp_);

  // The listings over ssh.
  auto names = d.ListContainers("zthost");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{name});
  auto users = d.ListUsers("zthost", name);
  // ListUsers gives root first, then the folders under /home.
  ASSERT_GE(users.size(), 2u);
  EXPECT_EQ(users[0], "root");
  EXPECT_NE(std::find(users.begin(), users.end(), host_.user()), users.end());
  // The listing runs a fixed command in the container; the name with its shell syntax is only ever
  // a separate argument.
  EXPECT_EQ(docker.calls().back().args,
            (Args{"exec", name, "bash", "-c", "echo root; ls /home/ 2>/dev/null"}));
  // An unknown container yields just {"root"}.
  EXPECT_EQ(d.ListUsers("zthost", "nosuch"), std::vector<std::string>{"root"});
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zt::deploy
