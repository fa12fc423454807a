// The local container target and the Docker listings against a recording stand-in for docker on
// PATH: every command and its order, the host address fallbacks, the subnet offered to the
// whitelist, the client configuration, failures and what is left behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "deploy/deployer.h"
#include "deploy/docker_fixture.h"
#include "deploy/fixtures.h"

namespace zt::deploy {
namespace {

using testing::DockerCall;
using testing::DockerRule;
using testing::DockerStandin;
using testing::HookFolder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::entries;
using testing::path_with;

using Args = std::vector<std::string>;

const std::string kGetent = "getent hosts host.docker.internal 2>/dev/null | awk '{print $1}'";
const std::string kRoute = "ip route 2>/dev/null | awk '/^default/{print $3; exit}'";
// The first call of every deployment; when it fails, the deployment ends with this as the only
// call.
const Args kVersion = {"version", "--format", "{{.Server.Version}}"};
// Second check; the subnet test also uses it to show that, without a whitelist callback, this is
// the only inspect call made.
const Args kRunning = {"inspect", "--type", "container", "-f", "{{.State.Running}}", "box"};
// Third probe, the gateway of each network the container is on; the template puts nothing between
// networks, so two networks print their gateways run together.
const std::string kGatewayT = "{{range .NetworkSettings.Networks}}{{.Gateway}}{{end}}";
const std::string kNetworkT = "{{range .NetworkSettings.Networks}}{{.Gateway}}/{{.IPPrefixLen}}{{end}}";
const std::string kNetNameT = "{{range $name, $net := .NetworkSettings.Networks}}{{$name}}{{end}}";
// Asked because the network name printed in EveryCommandInOrder is bridge; the subnet test shows
// that the macvlan and ipvlan drivers are refused even at a /24.
const Args kDriverOfBridge = {"network", "inspect", "-f", "{{.Driver}}", "bridge"};
const std::string kPing =
    "ping -c 1 -W 1 host.docker.internal 2>/dev/null | head -1 | grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+'";

// What a deployment left in the temporary folder, the test's own scratch folders aside.
std::vector<std::string> leftovers(const TempDir& tmp) {
  std::vector<std::string> out;
  // Any other name counts, so a local zentrill-deploy- staging folder that the Deployer made under
  // TMPDIR and did not remove makes the result non-empty.
  for (const auto& e : entries(tmp.path()))
    if (!e.starts_with("zentrill-test-")) out.push_back(e);
  return out;
}

// Members are built in declaration order and destroyed in reverse, so tmp_ and bin_ exist before
// docker_ and the two ScopedEnv members use their paths, and the environment is restored before
// those folders go away.
class DockerLocal : public ::testing::Test {
 protected:
  TempDir tmp_, bin_;
  // The recorder writes its docker program into bin_, which path_env_ puts first on PATH, so every
  // docker call the Deployer makes is recorded.
  DockerStandin docker_{bin_.path()};
  // The Deployer's local staging folder therefore lands in tmp_, where leftovers() can see it.
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().c_str()};
  ScopedEnv path_env_{"PATH", path_with(bin_.path()).c_str()};
  HookFolder hooks_{testing::kRecordingInstaller};
  // Each call of the whitelist callback appends its whole list, so one whitelisting shows up as a
  // single inner vector.
  std::vector<std::vector<std::string>> whitelisted_;

  DockerLocal() {
    // A plain container: Docker's name for this machine resolves there, so nothing else is asked;
    // no program of this machine stands in for the container's own.
    docker_.tool("getent", "172.17.0.1      host.docker.internal\n");
    // ip and ping exit non-zero with no output, so a test that silences getent has to give the
    // route or network probe an answer itself.
    docker_.tool("ip", "", 1);
    docker_.tool("ping", "", 2);
  }

  // Only a Deployer with this callback asks for the container's network; the one built at the end
  // of the subnet test has none.
  Deployer deployer() {
    Deployer d(disk_files(hooks_.path()));
    d.on_whitelist_i_ps = [this](const std::vector<std::string>& ips) { whitelisted_.push_back(ips); };
    return d;
  }
  struct Run {
    Status status;
    std::vector<std::string> lines;
  };
  // An empty user shows up as "as root" in the first line and as "-u root" in every exec.
  Run deploy(const Deployer& d, const std::string& container, const std::string& user, uint16_t port,
             const std::string& token) {
    Run r;
    r.status = d.Deploy({.type = "docker-local", .containerName = container, .containerUser = user, .port = port,
                         .authToken = token},
                        [&](const std::string& l) { r.lines.push_back(l); });
    return r;
  }
};

TEST_F(DockerLocal, EveryCommandInOrder) {
  // No host-gateway name in this container: the default route answers.
  docker_.tool("getent", "", 2);
  docker_.tool("ip", "default via 172.17.0.1 dev eth0 \n172.17.0.0/16 dev eth0 proto kernel scope link src 172.17.0.2 \n");
  std::string home = docker_.home("root");
  Deployer d = deployer();
  auto r = deploy(d, "box", "", 6000, "s3cret");
  ASSERT_TRUE(r.status) << r.status.error().message();

  auto calls = docker_.calls();
  // 17 = 2 checks + 2 probes + 3 network questions + mktemp + mkdir + 3 copies + installer + rm +
  // home query + config write + test notification.
  ASSERT_EQ(calls.size(), 17u);
  // The private staging folder made in the container is used by every later step.
  ASSERT_EQ(calls[7].args, (Args{"exec", "-u", "root", "box", "mktemp", "-d", "/tmp/zentrill-deploy-XXXXXXXX"}));
  // calls[8] is the mkdir of dir + "/hooks"; dropping those six characters leaves the folder that
  // mktemp returned.
  std::string staged = calls[8].args.back();
  ASSERT_TRUE(staged.starts_with("/tmp/zentrill-deploy-") && staged.ends_with("/hooks")) << staged;
  std::string dir = staged.substr(0, staged.size() - 6);
  // calls[9] copies install.js, and args[1] is its local path, so its folder is the local staging
  // folder under TMPDIR.
  std::string local = fs::dir_name(calls[9].args[1]);
  ASSERT_TRUE(local.starts_with(tmp_.path() + "/zentrill-deploy-")) << local;
  const std::string test = test_notify_cmd("172.17.0.1", 6000, "local [box]");
  std::vector<Args> want = {
      // First what the deployment needs: the daemon, and the container, running.
      kVersion,
      kRunning,
      {"exec", "box", "bash", "-c", kGetent},
      {"exec", "box", "bash", "-c", kRoute},
      {"inspect", "-f", kNetworkT, "box"},
      {"inspect", "-f", kNetNameT, "box"},
      kDriverOfBridge,
      {"exec", "-u", "root", "box", "mktemp", "-d", "/tmp/zentrill-deploy-XXXXXXXX"},
      {"exec", "-u", "root", "box", "mkdir", "-p", dir + "/hooks"},
      {"cp", local + "/install.js", "box:" + dir + "/install.js"},
      {"cp", local + "/hooks/notify-remote.js", "box:" + dir + "/hooks/notify-remote.js"},
      {"cp", local + "/hooks/fetch-files.js", "box:" + dir + "/hooks/fetch-files.js"},
      {"exec", "-u", "root", "-e", "ZENTRILL_PORT=6000", "-e", "ZENTRILL_NO_TUNNEL_HINT=1", "box", "node",
       dir + "/install.js"},
      {"exec", "-u", "root", "box", "rm", "-rf", dir},
      {"exec", "-u", "root", "box", "sh", "-c", "echo $HOME"},
      {"exec", "-i", "-u", "root", "box", "sh", "-c", write_config_script("\"$1\""), "sh", home + "/.zentrill.config"},
      {"exec", "-u", "root", "box", "bash", "-c", test},
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(calls[i].args, want[i]) << "call " << i;
  // calls[15] is the config write: the configuration arrives on stdin and goes to the path passed
  // as $1, built from the home that echo $HOME printed.
  EXPECT_EQ(calls[15].input, "PORT=6000\nADDRESS=172.17.0.1\nTOKEN=s3cret\n");

  // 12 fixed progress lines plus the installer's own output at index 8; that line holds the home
  // path, so it is compared on its own before being erased.
  ASSERT_EQ(r.lines.size(), 13u);
  std::vector<std::string> lines = r.lines;
  EXPECT_EQ(lines[8], "copied hook\n  to " + home + "/.claude/hooks/notify-remote.js");
  lines.erase(lines.begin() + 8);
  EXPECT_EQ(lines, (std::vector<std::string>{"Deploying to container box as root...", "Extracting hook files...",
                                             "Detecting host IP...", "Host IP from container: 172.17.0.1",
                                             "Auto-whitelisting Docker subnet: 172.17.0.0/16",
                                             "Creating directory in container...", "Copying files...",
                                             "Running installer...", "Cleaning up...", "Writing config...",
                                             "Sending test notification...", "Done!"}));
  EXPECT_EQ(whitelisted_, (std::vector<std::vector<std::string>>{{"172.17.0.0/16"}}));

  // What the container got: the configuration for its user only, the test notification sent to
  // the address found, and no staging folder anywhere.
  EXPECT_EQ(*fs::read_file(home + "/.zentrill.config"), "PORT=6000\nADDRESS=172.17.0.1\nTOKEN=s3cret\n");
  // 0600 here on a fresh file; ExistingClientConfigBecomesPrivate covers a file that was 0644
  // before.
  EXPECT_EQ(testing::file_mode(home + "/.zentrill.config"), 0600);
  auto notes = testing::notify_records(home);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["address"], "172.17.0.1");
  EXPECT_EQ(notes[0]["port"], "6000");
  EXPECT_EQ(notes[0]["input"], "{\"message\":\"Hooks installed on local [box]\"}\n");
  // The container's staging path is checked here and the local one through leftovers().
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(leftovers(tmp_).empty());
}

TEST_F(DockerLocal, ExistingClientConfigBecomesPrivate) {
  // A configuration there already, readable by everybody: the new one must not keep that mode.
  const std::string home = docker_.home("alice");
  // A world-readable file already in place.
  ASSERT_TRUE(fs::make_dirs(home, 0755));
  ASSERT_TRUE(fs::write_file(home + "/.zentrill.config", "TOKEN=old\n", 0644));
  Deployer d = deployer();
  auto r = deploy(d, "box", "alice", 5775, "new");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(*fs::read_file(home + "/.zentrill.config"), "PORT=5775\nADDRESS=172.17.0.1\nTOKEN=new\n");
  EXPECT_EQ(testing::file_mode(home + "/.zentrill.config"), 0600);
  // Exactly these four names, so writing the configuration leaves no other file in the home
  // folder.
  EXPECT_EQ(entries(home), (std::vector<std::string>{".claude", ".zentrill.config", "installer-record.json",
                                                     "notify-record.jsonl"}))
      << "temporary file left";
}

// The probes run in the order getent, ip route, gateway inspect, ping, and each one runs only if
// the previous one gave nothing; a case's call count is the number of probes that ran.
TEST_F(DockerLocal, HostAddressFallbacks) {
  // What the container's own programs print, as they print it: each probe's pipeline has to
  // pick the address out. `gateway` is what docker inspect prints for the container's networks.
  struct Tool {
    std::string out;
    int status = 0;
  };
  struct Case {
    const char* name;
    Tool getent, ip, ping;
    std::string gateway;
    std::vector<DockerRule> rules;  // answers of docker itself
    std::optional<std::string> want;  // nullopt: the error
    size_t calls;
  };
  // Empty output with exit status 2, as used for a probe that finds nothing.
  const Tool unknown{"", 2};
  const std::string link = "172.18.0.0/16 dev eth0 proto kernel scope link src 172.18.0.2 \n";
  // A link route with no default line, so the route probe prints nothing.
  const Tool no_default{link};
  const std::string ping_out =
      "PING host.docker.internal (172.20.0.1) 56(84) bytes of data.\n"
      "64 bytes from 172.20.0.1 (172.20.0.1): icmp_seq=1 ttl=64 time=0.061 ms\n\n"
      "--- host.docker.internal ping statistics ---\n"
      "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";
  const std::vector<Case> cases = {
      {"host-gateway name", {"192.168.65.254  host.docker.internal\n"}, no_default, unknown, "", {}, "192.168.65.254", 1},
      {"default route", unknown, {"default via 172.18.0.1 dev eth0 \n" + link}, unknown, "", {}, "172.18.0.1", 2},
      {"default route after the others", unknown, {link + "default via 172.18.0.1 dev eth0 proto dhcp metric 100 \n"},
       unknown, "", {}, "172.18.0.1", 2},
      // Two default routes: the first one's gateway alone, not both run together.
      {"two default routes", unknown,
       {"default via 172.18.0.1 dev eth0 \ndefault via 10.9.0.1 dev eth1 metric 200 \n" + link}, unknown, "", {},
       "172.18.0.1", 2},
      // "default" inside another route's line is not a default route.
      {"a route named default", unknown, {"10.1.0.0/16 dev default-br scope link \n"}, unknown, "172.19.0.1", {},
       "172.19.0.1", 3},
      {"gateway of the network, no bash in the container", unknown, no_default, unknown, "172.19.0.1",
       {{"getent", "OCI runtime exec failed: bash: not found", 126}, {"ip route", "", 126}}, "172.19.0.1", 3},
      {"ping with sh", unknown, no_default, {ping_out}, "", {}, "172.20.0.1", 4},
      {"nothing answers", unknown, no_default, unknown, "", {}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so calls() holds only this case's calls.
    docker_.clear();
    docker_.containers({"box"}, c.gateway);
    docker_.tool("getent", c.getent.out, c.getent.status);
    docker_.tool("ip", c.ip.out, c.ip.status);
    docker_.tool("ping", c.ping.out, c.ping.status);
    docker_.rules(c.rules);
    // Called directly, without the daemon and container checks, so the recorded calls begin at the
    // getent probe.
    auto ip = detect_local_host_ip("box");
    if (c.want) {
      ASSERT_TRUE(ip) << ip.error().message();
      EXPECT_EQ(*ip, *c.want);
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().message(), "could not determine host IP reachable from container");
    }
    auto calls = docker_.calls();
    ASSERT_EQ(calls.size(), c.calls);
    std::vector<Args> all = {{"exec", "box", "bash", "-c", kGetent},
                             {"exec", "box", "bash", "-c", kRoute},
                             {"inspect", "-f", kGatewayT, "box"},
                             {"exec", "box", "sh", "-c", kPing}};
    // The calls made must be the first ones of the fixed order in all.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, all[i]);
  }
}

TEST(NormalizeCIDR, NetworkAddressOrNothing) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"172.17.0.1/16", "172.17.0.0/16"},  {"10.1.2.3/24", "10.1.2.0/24"},    {"192.168.5.77/32", "192.168.5.77/32"},
      {"10.200.3.1/0", "0.0.0.0/0"},       {"fd00:1::1/64", "fd00:1::/64"},   {"172.17.0.1/33", std::nullopt},
      {"172.17.0.1", std::nullopt},        {"/16", std::nullopt},             {"172.17.0.1/", std::nullopt},
      {"172.17.0.1/16172.18.0.1/16", std::nullopt},  // two networks run together
      {"", std::nullopt},                  {"172.17.0.1/-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cidr(c.in), c.want) << c.in;
}

// Normalized the same way, then refused when too wide: IPv4 /15, /8 and /0 are refused while /16
// passes, and IPv6 /48 and /0 are refused while /64 passes.
TEST(WhitelistableNetwork, NeverWiderThanASixteen) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"172.17.0.1/16", "172.17.0.0/16"}, {"172.30.5.1/24", "172.30.5.0/24"}, {"10.0.0.1/32", "10.0.0.1/32"},
      {"10.200.3.1/0", std::nullopt},     {"10.1.0.1/8", std::nullopt},      {"172.16.0.1/15", std::nullopt},
      {"fd00:1::1/64", "fd00:1::/64"},    {"fd00::1/48", std::nullopt},      {"::/0", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whitelistable_network(c.in), c.want) << c.in;
}

// Each case sets the network text, its name and its driver; want lists the callback calls
// expected, which is one or none.
TEST_F(DockerLocal, SubnetWhitelistedOnceOrNotAtAll) {
  struct Case {
    std::string network, name, driver;
    std::vector<std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {"172.17.0.1/16", "bridge", "bridge", {{"172.17.0.0/16"}}},
      {"172.20.0.1/24", "my-net", "bridge", {{"172.20.0.0/24"}}},  // a user-defined bridge
      {"172.17.0.1/16172.18.0.1/24", "bridge", "bridge", {}},
      {"", "bridge", "bridge", {}},
      // The LAN itself: every machine on it would be let in.
      {"192.168.1.1/24", "lan", "macvlan", {}},
      {"192.168.1.1/24", "lan", "ipvlan", {}},
      {"10.0.0.1/0", "bridge", "bridge", {}},
      {"10.0.0.1/8", "bridge", "bridge", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.driver);
    whitelisted_.clear();
    // The arguments are the container list, the gateway, the gateway/prefix text, the network name
    // and the driver.
    docker_.containers({"box"}, "172.17.0.1", c.network, c.name, c.driver);
    docker_.rules({});
    Deployer d = deployer();
    auto r = deploy(d, "box", "", 5775, "");
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(whitelisted_, c.want);
    // The progress line appears exactly when the callback was called, and it names the same
    // subnet.
    bool said = std::any_of(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.starts_with("Auto-whitelisting Docker subnet: "); });
    EXPECT_EQ(said, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "Auto-whitelisting Docker subnet: " + c.want[0][0]),
                r.lines.end());
    }
  }
  // Without a whitelist callback the network is not even asked for.
  docker_.clear();
  // Built without on_whitelist_i_ps.
  Deployer plain(disk_files(hooks_.path()));
  ASSERT_TRUE(deploy(plain, "box", "", 5775, "").status);
  for (const auto& call : docker_.calls())
    if (call.args[0] == "inspect") EXPECT_EQ(call.args, kRunning);
}

TEST_F(DockerLocal, NamedUserAndHostileContainerName) {
  // Docker refuses such names; the stand-in takes them, so the label shows it arrives as data.
  const std::string marker = tmp_.path() + "/ran";
  // Quotes, $(...) and backticks that would each create marker if a shell evaluated the name;
  // marker must still be missing at the end.
  const std::string name = "b'x$(touch " + marker + ")`touch " + marker + "`\"";
  docker_.containers({name});
  // The home query prints nothing, and the config write answers with success and no output.
  docker_.rules({{"echo $HOME", ""}, {"umask 077", ""}});
  Deployer d = deployer();
  auto r = deploy(d, name, "alice", 5775, "");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.lines[0], "Deploying to container " + name + " as alice...");
  auto calls = docker_.calls();
  // The home query printed nothing: the configuration goes to /root.
  auto write = std::find_if(calls.begin(), calls.end(), [](const DockerCall& c) { return c.input.has_value(); });
  ASSERT_NE(write, calls.end());
  EXPECT_EQ(write->args.back(), "/root/.zentrill.config");
  // An empty token writes no TOKEN line; compare the token line written in EveryCommandInOrder.
  EXPECT_EQ(write->input, "PORT=5775\nADDRESS=172.17.0.1\n");
  auto notes = testing::notify_records(docker_.home("alice"));
  ASSERT_EQ(notes.size(), 1u);
  // The message is parsed as JSON, so the name has to arrive whole inside a JSON string despite
  // its quotes.
  auto msg = json::parse(notes[0]["input"].get<std::string>());
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["message"], "Hooks installed on local [" + name + "]");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DockerLocal, Failures) {
  struct Case {
    const char* name;
    std::vector<DockerRule> rules;
    std::string want;
    std::string last_line;
  };
  // Each case makes one step fail through a docker rule; want shows the prefix that step adds
  // ("docker cp: ", "installer failed: ", ...) and last_line is the progress line the failure came
  // after.
  std::vector<Case> cases = {
      {"no address", {{"getent", ""}, {"ip route", ""}, {kGatewayT, ""}, {"ping -c", ""}},
       "could not determine host IP reachable from container", "Detecting host IP..."},
      {"folder in the container", {{"mktemp -d", "mktemp: Read-only file system", 1}},
       "exit status 1: mktemp: Read-only file system", "Creating directory in container..."},
      {"copy", {{"cp /", "no space left on device", 1}},
       "docker cp: exit status 1: no space left on device", "Copying files..."},
      {"installer", {{"node /tmp/zentrill-deploy", "node: not found", 127}},
       "installer failed: exit status 127: node: not found", "Running installer..."},
      {"client configuration", {{"umask 077", "mktemp: Read-only file system", 1}},
       "writing client config: exit status 1: mktemp: Read-only file system", "Writing config..."},
      {"test notification refused",
       {{"notify-remote.js installed", "server answered 401 (the access token does not match)\n", 1}},
       "test notification failed: server answered 401 (the access token does not match)",
       "Sending test notification..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker_.clear();
    docker_.rules(c.rules);
    Deployer d = deployer();
    auto r = deploy(d, "box", "", 5775, "");
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.want);
    EXPECT_EQ(r.lines.back(), c.last_line);
    // The local staging folder is gone in every case.
    EXPECT_TRUE(leftovers(tmp_).empty());
    // A staging folder that was made is removed, also after a failure.
    auto calls = docker_.calls();
    for (const auto& call : calls) {
      // The staging mkdir has the form exec -u root box mkdir -p <dir>/hooks, so args[4] picks it
      // out.
      if (call.args.size() >= 6 && call.args[4] == "mkdir") {
        std::string dir = call.args.back().substr(0, call.args.back().size() - 6);
        EXPECT_FALSE(fs::exists(dir)) << dir;
        // Removed on the way out, or by the cleaning step when the failure came after it.
        const Args rm = {"exec", "-u", "root", "box", "rm", "-rf", dir};
        // Config and notification failures come after "Cleaning up..." and must not remove the
        // folder a second time; earlier failures remove it as the very last call.
        bool cleaned = std::find(r.lines.begin(), r.lines.end(), "Cleaning up...") != r.lines.end();
        if (cleaned) {
          EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const DockerCall& k) { return k.args == rm; }), 1);
        } else {
          EXPECT_EQ(calls.back().args, rm);
        }
      }
    }
  }
}

// What a container deployment needs is checked first, and what is missing is named: the docker
// command, its daemon, the container, a running one. Nothing else happens then.
TEST_F(DockerLocal, ChecksComeFirstAndSayWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::vector<Args> calls;
  };
  TempDir empty;
  // Set only by the first case and reset after each deployment, so PATH has the recorder again for
  // the next case.
  std::optional<ScopedEnv> no_docker;
  const std::vector<Case> cases = {
      {"no docker command", [&] { no_docker.emplace("PATH", empty.path().c_str()); },
       "docker is not installed (no docker command on PATH)", {}},
      {"no daemon",
       [&] {
         // The error keeps only the daemon line, not the client lines printed before it.
         docker_.rules({{"version", "Client: Docker Engine\n Version: 24.0.5\n\n"
                                    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
                                    "daemon running?\n",
                         1}});
       },
       "cannot reach the Docker daemon: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
       "docker daemon running?",
       {kVersion}},
      {"no such container", [&] { docker_.containers({"other"}); }, "no container named box", {kVersion, kRunning}},
      {"container stopped",
       [&] { docker_.containers({"box"}, "172.17.0.1", "172.17.0.1/16", "bridge", "bridge", {"box"}); },
       "the container box is not running (docker start box)", {kVersion, kRunning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker_.clear();
    // Each case starts with box present; arrange then changes that.
    docker_.containers({"box"});
    docker_.rules({});
    c.arrange();
    Deployer d = deployer();
    auto r = deploy(d, "box", "", 5775, "");
    no_docker.reset();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.want);
    // Only the first progress line appears: the checks run before "Extracting hook files...".
    EXPECT_EQ(r.lines, std::vector<std::string>{"Deploying to container box as root..."});
    std::vector<Args> calls;
    for (const auto& call : docker_.calls()) calls.push_back(call.args);
    // The calls stop at the failing check: none without docker, only the version call without a
    // daemon, otherwise that call and the running check.
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(leftovers(tmp_).empty());
    EXPECT_TRUE(whitelisted_.empty());
  }
}

TEST_F(DockerLocal, Listings) {
  Deployer d;
  // Names are trimmed and the blank and WARNING lines dropped, leaving web and db.
  docker_.rules({{"ps --format", "web\n\nWARNING: Some warning\n  db  \n"}});
  auto names = d.ListContainers("");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(docker_.calls().back().args, (Args{"ps", "--format", "{{.Names}}"}));

  // A failing ps is reported as "exit status 1: " plus its output.
  docker_.rules({{"ps --format", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.", 1}});
  names = d.ListContainers("");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "exit status 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");

  docker_.rules({{"ls /home/", "root\nalice\n\nbob\n"}});
  // The blank line is dropped; root comes from the echo in the command.
  EXPECT_EQ(d.ListUsers("", "box"), (std::vector<std::string>{"root", "alice", "bob"}));
  EXPECT_EQ(docker_.calls().back().args, (Args{"exec", "box", "bash", "-c", "echo root; ls /home/ 2>/dev/null"}));
  docker_.rules({});
  // With no answer for the container the list still holds root, and the same is true for output of
  // blank lines only or with no docker at all.
  EXPECT_EQ(d.ListUsers("", "nosuch"), std::vector<std::string>{"root"});
  docker_.rules({{"ls /home/", "\n\n"}});
  EXPECT_EQ(d.ListUsers("", "box"), std::vector<std::string>{"root"});

  TempDir empty;
  // An empty PATH: ListContainers names the missing command, while ListUsers still returns root.
  ScopedEnv no_docker("PATH", empty.path().c_str());
  names = d.ListContainers("");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "docker is not installed (no docker command on PATH)");
  EXPECT_EQ(d.ListUsers("", "box"), std::vector<std::string>{"root"});
}

}  // namespace
}  // namespace zt::deploy
