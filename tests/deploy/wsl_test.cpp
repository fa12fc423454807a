// The WSL target against recording stand-ins for wsl and netsh on PATH: the reachability ladder,
// the repair with netsh and the admin command list, the listings (UTF-16 as Windows writes it),
// and the parsers the target uses.
#include <gtest/gtest.h>

#include "common/json.h"
#include "deploy/deployer.h"
#include "deploy/fixtures.h"
#include "deploy/wsl.h"

namespace zt::deploy {
namespace {

using namespace std::chrono_literals;
using testing::HookFolder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::path_with;

struct Call {
  std::string prog;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// gtest uses this to print a Call in failure messages, with its arguments joined by "|".
void PrintTo(const Call& c, std::ostream* os) { *os << c.prog << " [" << fmt::format("{}", fmt::join(c.args, "|")) << "]"; }

// In the tests' use, an answer for calls to prog whose command contains the text contains: out is
// printed and status is the exit status, 0 unless given.
struct Rule {
  std::string prog, contains, out;
  int status = 0;
};

// The two stand-ins in a folder of their own, first on PATH.
class Windows {
 public:
  Windows() {
    // One recorder script is installed under both names with mode 0755. If it cannot be read,
    // empty files are written instead.
    auto text = fs::read_file(std::string(ZT_SOURCE_DIR) + "/tests/deploy/standins/recorder");
    for (const char* name : {"wsl", "netsh"}) (void)fs::write_file(bin_.file(name), text ? *text : "", 0755);
    // Start with an empty distribution listing.
    distros(std::string());
  }
  void rules(const std::vector<Rule>& rs) {
    // The whole rules file is rewritten on each call, so a later rules() drops every earlier rule;
    // the loops below rely on this.
    json::Ordered list = json::Ordered::array();
    for (const auto& r : rs) {
      json::Ordered o = json::Ordered::object();
      o["prog"] = r.prog;
      o["contains"] = r.contains;
      o["out"] = r.out;
      o["status"] = r.status;
      list.push_back(o);
    }
    (void)fs::write_file(bin_.file("rules.json"), json::write(list), 0644);
  }
  // The raw bytes list_wsl_distros gets back, so a test can supply UTF-16 with a BOM or plain
  // text, as WSLListings does.
  void distros(const std::string& bytes) { (void)fs::write_file(bin_.file("distros.bin"), bytes, 0644); }
  std::vector<Call> calls() const {
    std::vector<Call> out;
    // A missing record file means no calls.
    auto text = fs::read_file(bin_.file("record.jsonl"));
    if (!text) return out;
    size_t i = 0;
    // One JSON object per line. A final line without a newline is still read because j falls back
    // to the text's size. Lines that fail to parse, such as an empty one, are skipped.
    while (i < text->size()) {
      size_t j = text->find('\n', i);
      if (j == std::string::npos) j = text->size();
      if (auto v = json::parse(std::string_view(*text).substr(i, j - i)); v) {
        Call c{(*v)["prog"].get<std::string>(), {}};
        for (const auto& a : (*v)["args"]) c.args.push_back(a.get<std::string>());
        out.push_back(std::move(c));
      }
      i = j + 1;
    }
    return out;
  }
  std::vector<Call> calls_of(const std::string& prog) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.prog == prog) out.push_back(c);
    return out;
  }
  // Forgets the recorded calls but keeps the rules, so calls() afterwards shows only what ran
  // since.
  void clear() { ::unlink(bin_.file("record.jsonl").c_str()); }
  std::string home(const std::string& user) const { return bin_.file("home/" + user); }

 private:
  // bin_ is declared before path_, so the folder exists before PATH is pointed at it.
  TempDir bin_;
  ScopedEnv path_{"PATH", path_with(bin_.path()).c_str()};
};

// Writes each UTF-16 code unit low byte first, after an optional FF FE byte order mark. For
// example u"A" becomes "A\0". Surrogate pairs in s go out as their two units.
std::string utf16le(std::u16string_view s, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(DecodeWSLOutput, UTF16OrPlainBytes) {
  // Decoding works with a byte order mark and without one, keeps CRLF as it is, and joins a
  // surrogate pair into one UTF-8 character.
  EXPECT_EQ(decode_wsl_output(utf16le(u"Ubuntu\r\nDebian\r\n", true)), "Ubuntu\r\nDebian\r\n");
  EXPECT_EQ(decode_wsl_output(utf16le(u"Ubuntu", false)), "Ubuntu");
  EXPECT_EQ(decode_wsl_output(utf16le(u"Ümlaut-😀", true)), "Ümlaut-😀");
  EXPECT_EQ(decode_wsl_output(utf16le(u"a", true) + "\xD8"), "a") << "an odd last byte is dropped";
  // A lone high surrogate becomes U+FFFD, written in UTF-8 as EF BF BD.
  EXPECT_EQ(decode_wsl_output(utf16le(std::u16string(u"x") + char16_t(0xD800) + u"y", false)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(decode_wsl_output("Ubuntu\nDebian\n"), "Ubuntu\nDebian\n");
  // A byte order mark followed by bytes that are not UTF-16 gives those bytes back without the
  // mark.
  EXPECT_EQ(decode_wsl_output("\xFF\xFEplain"), "plain");
  EXPECT_EQ(decode_wsl_output(""), "");
}

TEST(WindowsToWSLPath, DriveLettersAndBackslashes) {
  // The drive letter is lowercased under /mnt and backslashes become slashes. A UNC path keeps its
  // leading double slash, a POSIX path is unchanged, and a bare "C:" gives "/mnt/c".
  EXPECT_EQ(windows_to_wsl_path("C:\\Users\\me\\AppData\\Local\\Temp\\zentrill-deploy-1"),
            "/mnt/c/Users/me/AppData/Local/Temp/zentrill-deploy-1");
  EXPECT_EQ(windows_to_wsl_path("D:/x"), "/mnt/d/x");
  EXPECT_EQ(windows_to_wsl_path("\\\\server\\share\\f"), "//server/share/f");
  EXPECT_EQ(windows_to_wsl_path("/tmp/zentrill-deploy-1"), "/tmp/zentrill-deploy-1");
  EXPECT_EQ(windows_to_wsl_path("C:"), "/mnt/c");
}

TEST(ParseNetworkText, NameserverAndDefaultRoute) {
  EXPECT_EQ(parse_nameserver("# generated\nnameserver 172.29.32.1\nsearch lan\n"), "172.29.32.1");
  EXPECT_EQ(parse_nameserver("nameserver 10.0.0.1\nnameserver\t10.0.0.2 \n"), "10.0.0.2") << "the last one counts";
  // A nameserver line without an address, or with a capitalised keyword, counts for nothing.
  EXPECT_EQ(parse_nameserver("nameserver\nNameserver 1.2.3.4\n"), "");
  EXPECT_EQ(parse_default_route("default via 172.29.32.1 dev eth0 proto kernel\n"), "172.29.32.1");
  EXPECT_EQ(parse_default_route("172.29.32.0/20 dev eth0\ndefault dev eth0\n"), "");
  // The address after "via" is taken from any line that has one, so the first line, which has
  // none, is passed over.
  EXPECT_EQ(parse_default_route("x via\ny via 10.1.1.1\n"), "10.1.1.1");
}

TEST(DurationText, AsTheErrorsShowIt) {
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(300ms), "300ms");
  // Whole seconds print as seconds and shorter spans as milliseconds; 1500ms prints as a decimal
  // "1.5s".
  EXPECT_EQ(duration_text(1500ms), "1.5s");
}

TEST(WSLNetsh, QueriesReadTheirListings) {
  Windows w;
  struct Case {
    std::string out;
    int status;
    bool block;
  };
  // Only a successful query with an Action line reading exactly "Block" counts as a block rule. A
  // lowercase "block", a translated listing, and a nonzero exit status with "Block" in its output
  // all count as none.
  std::vector<Case> cases = {
      {"Rule Name:  Zentrill\nEnabled:  Yes\nAction:                               Block\n", 0, true},
      {"Rule Name: Zentrill\r\nAction: Allow\r\n", 0, false},
      {"Action: block\n", 0, false},
      {"Aktion:  Blockieren\n", 0, false},
      {"Action: Block\n", 1, false},
      {"No rules match the specified criteria.", 1, false},
  };
  for (const auto& c : cases) {
    w.rules({{"netsh", "name=Zentrill dir=in", c.out, c.status}});
    EXPECT_EQ(has_firewall_block_rules(), c.block) << c.out;
  }
  w.rules({{"netsh", "portproxy show", "Listen on ipv4:             Connect to ipv4:\n\nAddress         Port        "
                                       "Address         Port\n--------------- ----------  --------------- ----------\n"
                                       "172.29.32.1     5775        127.0.0.1       5775\n"}});
  // A proxy is found only when both the listen address and the listen port match a row of the
  // listing.
  EXPECT_TRUE(check_wsl_port_proxy("172.29.32.1", 5775));
  EXPECT_FALSE(check_wsl_port_proxy("172.29.32.1", 5776));
  EXPECT_FALSE(check_wsl_port_proxy("172.29.32.2", 5775));
  w.rules({{"netsh", "name=Zentrill-6000", "No rules match the specified criteria.", 1}});
  // The query for port 6000 fails, so its allow rule counts as missing. The 6001 query matches no
  // rule and is expected to count as present.
  EXPECT_FALSE(check_wsl_firewall(6000));
  EXPECT_TRUE(check_wsl_firewall(6001));
  w.clear();
  // With no rules, both adds succeed, and the record holds just their two netsh argument lists.
  w.rules({});
  ASSERT_TRUE(add_wsl_firewall_rule(6000));
  ASSERT_TRUE(add_wsl_port_proxy("172.29.32.1", 6000));
  EXPECT_EQ(w.calls(), (std::vector<Call>{
                           {"netsh", {"advfirewall", "firewall", "add", "rule", "name=Zentrill-6000", "dir=in",
                                      "action=allow", "protocol=tcp", "localport=6000"}},
                           {"netsh", {"interface", "portproxy", "add", "v4tov4", "listenaddress=172.29.32.1",
                                      "listenport=6000", "connectaddress=127.0.0.1", "connectport=6000"}},
                       }));
}

TEST(WSLRun, ArgumentsAndTimeLimit) {
  Windows w;
  w.rules({{"wsl", "echo hi", "hi\n"}});
  // A named distribution and user become "-d" and "-u" ahead of "--"; with both empty they are
  // left out. The command always goes through "sh -c", and the trailing newline of "hi\n" is gone
  // from the result.
  EXPECT_EQ(wsl_run("Ubuntu", "bob", "echo hi").value_or("?"), "hi");
  EXPECT_EQ(wsl_run("", "", "echo hi").value_or("?"), "hi");
  EXPECT_EQ(w.calls(), (std::vector<Call>{{"wsl", {"-d", "Ubuntu", "-u", "bob", "--", "sh", "-c", "echo hi"}},
                                          {"wsl", {"--", "sh", "-c", "echo hi"}}}));
  auto slow = wsl_run_timeout("", "", "sleep 5; echo late", 300ms);
  ASSERT_FALSE(slow);
  // The time limit's text comes from duration_text, so 300ms shows as "300ms".
  EXPECT_EQ(slow.error().message(), "timed out after 300ms");
  auto quick = wsl_run_timeout("", "", "echo fine", 5s);
  EXPECT_EQ(quick.value_or("?"), "fine");
  auto failed = wsl_run_timeout("", "", "echo no; exit 4", 5s);
  ASSERT_FALSE(failed);
  // A nonzero exit gives "exit status <n>: " followed by the trimmed output.
  EXPECT_EQ(failed.error().message(), "exit status 4: no");
}

TEST(WSLListings, DistrosAndUsers) {
  Windows w;
  // UTF-16 with a mark and CRLF: blank lines are dropped and the spaces around "Debian" are
  // trimmed.
  w.distros(utf16le(u"Ubuntu-22.04\r\n\r\n  Debian \r\n", true));
  auto names = list_wsl_distros();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Ubuntu-22.04", "Debian"}));
  w.distros("Alpine\nkali-linux\n");
  EXPECT_EQ(list_wsl_distros().value_or(std::vector<std::string>{}), (std::vector<std::string>{"Alpine", "kali-linux"}));
  w.rules({{"wsl", "-l -q", "Windows Subsystem for Linux has no installed distributions.", 1}});
  names = list_wsl_distros();
  ASSERT_FALSE(names);
  // A failed listing is an error, not an empty list.
  EXPECT_EQ(names.error().message(), "exit status 1: Windows Subsystem for Linux has no installed distributions.");

  w.rules({{"wsl", "ls /home/", "root\nalice\n"}});
  EXPECT_EQ(list_wsl_users("Ubuntu"), (std::vector<std::string>{"root", "alice"}));
  // The users are listed as root, with "echo root" first, so root always leads the list.
  EXPECT_EQ(w.calls().back(),
            (Call{"wsl", {"-d", "Ubuntu", "-u", "root", "--", "sh", "-c", "echo root; ls /home/ 2>/dev/null"}}));
  w.rules({{"wsl", "ls /home/", "There is no distribution with the supplied name.", 1}});
  EXPECT_EQ(list_wsl_users("Nope"), std::vector<std::string>{"root"});

  TempDir empty;
  ScopedEnv no_wsl("PATH", empty.path().c_str());
  names = list_wsl_distros();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "exec: \"wsl\": executable file not found in $PATH");
  EXPECT_EQ(list_wsl_users(""), std::vector<std::string>{"root"});
}

class WSLDeploy : public ::testing::Test {
 protected:
  TempDir tmp_;
  Windows w_;
  // tmp_ is declared first, so the folder exists before TMPDIR names it.
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().c_str()};
  HookFolder hooks_{testing::kRecordingInstaller};
  struct Run {
    Status status;
    std::vector<std::string> lines;
  };
  Run deploy(uint16_t port, const std::string& token, const std::string& distro = "Ubuntu") {
    Run r;
    // The deployer reads its hook files from disk_files over the hook folder. Every progress line
    // goes into the returned Run.
    Deployer d(disk_files(hooks_.path()));
    r.status = d.Deploy({.type = "wsl", .distroName = distro, .port = port, .authToken = token},
                        [&](const std::string& l) { r.lines.push_back(l); });
    return r;
  }
  // The progress texts from "Testing connectivity from WSL..." on.
  static std::vector<std::string> from_test(const std::vector<std::string>& lines) {
    // When the line never appears, find returns end and the result is empty.
    auto at = std::find(lines.begin(), lines.end(), "Testing connectivity from WSL...");
    return {at, lines.end()};
  }
};

// No distribution named: the default one, said so (not an empty name), and no "-d".
TEST_F(WSLDeploy, TheDefaultDistributionIsNamedSo) {
  // Only the localhost health check needs a rule; the other steps succeed as recorded.
  w_.rules({{"wsl", "curl -sf -m 3 http://127.0.0.1:5775/health", "{\"status\":\"ok\"}"}});
  auto r = deploy(5775, "", "");
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], "Deploying to the default WSL distro as root...");
  // Every wsl call leaves out "-d", so the default distribution is used.
  for (const auto& c : w_.calls_of("wsl")) EXPECT_NE(c.args[0], "-d");
}

TEST_F(WSLDeploy, LocalhostWorksEveryCommand) {
  w_.rules({{"wsl", "curl -sf -m 3 http://127.0.0.1:5775/health", "{\"status\":\"ok\"}"}});
  auto r = deploy(5775, "");
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto calls = w_.calls();
  // Eight calls: staging folder, three copies, installer, removal, health check and test
  // notification.
  ASSERT_EQ(calls.size(), 8u);
  auto sh = [](const std::string& cmd) {
    return Call{"wsl", {"-d", "Ubuntu", "-u", "root", "--", "sh", "-c", cmd}};
  };
  std::string made = calls[0].args.back();
  EXPECT_EQ(made, "d=$(mktemp -d /tmp/zentrill-deploy-XXXXXXXX) && mkdir -p \"$d/hooks\" && echo \"$d\"");
  // The staging folder the first command printed is used by every later step.
  std::string copy0 = calls[1].args.back();
  // The remote staging folder is the last word of the first copy command, without its
  // "/install.js".
  auto dir = copy0.substr(copy0.rfind(' ') + 1);
  dir = dir.substr(0, dir.size() - std::string("/install.js").size());
  ASSERT_TRUE(dir.starts_with("/tmp/zentrill-deploy-")) << copy0;
  // Skips "cp " and takes the local install.js path up to the next space; its folder is the local
  // staging folder.
  std::string local = fs::dir_name(copy0.substr(3, copy0.find(' ', 3) - 3));
  ASSERT_TRUE(local.starts_with(tmp_.path() + "/zentrill-deploy-")) << local;
  std::vector<Call> want = {
      sh(made),
      sh("cp " + local + "/install.js " + dir + "/install.js"),
      sh("cp " + local + "/hooks/notify-remote.js " + dir + "/hooks/notify-remote.js"),
      sh("cp " + local + "/hooks/fetch-files.js " + dir + "/hooks/fetch-files.js"),
      sh("ZENTRILL_PORT=5775 ZENTRILL_NO_TUNNEL_HINT=1 node " + dir + "/install.js"),
      sh("rm -rf " + dir),
      {"wsl", {"-d", "Ubuntu", "--", "sh", "-c", "curl -sf -m 3 http://127.0.0.1:5775/health"}},
      sh(test_notify_cmd("", 5775, "WSL [Ubuntu]")),
  };
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(fs::exists(dir));
  std::vector<std::string> lines = r.lines;
  ASSERT_EQ(lines.size(), 11u);
  // Index 5 follows "Running installer..." and holds whatever the installer printed.
  lines.erase(lines.begin() + 5);  // the installer's output
  EXPECT_EQ(lines, (std::vector<std::string>{"Deploying to WSL distro Ubuntu as root...", "Extracting hook files...",
                                             "Creating directory in WSL...", "Copying files...", "Running installer...",
                                             "Cleaning up...", "Testing connectivity from WSL...",
                                             "App reachable via localhost (WSL2 forwarding)",
                                             "Sending test notification...", "Done!"}));
  auto notes = testing::notify_records(w_.home("root"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["input"], "{\"message\":\"Hooks installed on WSL [Ubuntu]\"}\n");
  // With localhost reached and an empty token, no client configuration is written.
  EXPECT_FALSE(fs::exists(w_.home("root") + "/.zentrill.config"));
}

// The order under test: curl, then wget, against localhost; then the last nameserver, or failing
// that the default route; then the host address; then the netsh repair and a re-test; then the
// admin commands.
TEST_F(WSLDeploy, ReachabilityLadder) {
  const std::string host = "172.29.32.1";
  const std::string resolv = "nameserver 10.255.255.254\nnameserver " + host + "\n";
  // Nonzero statuses make both localhost probes fail.
  const Rule local_down_curl{"wsl", "curl -sf -m 3 http://127.0.0.1:", "", 7};
  const Rule local_down_wget{"wsl", "wget -q -O /dev/null -T 3 http://127.0.0.1:", "", 4};
  const Rule host_up{"wsl", "http://" + host + ":5775/health", "ok"};
  const std::string admin_delete = "  netsh advfirewall firewall delete rule name=Zentrill dir=in";
  const std::string admin_allow =
      "  netsh advfirewall firewall add rule name=Zentrill-5775 dir=in action=allow protocol=tcp localport=5775";
  const std::string admin_proxy = "  netsh interface portproxy add v4tov4 listenaddress=" + host +
                                  " listenport=5775 connectaddress=127.0.0.1 connectport=5775";
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    uint16_t port;
    std::vector<std::string> want;  // from "Testing connectivity from WSL..." on
    std::optional<std::string> error;
    std::optional<std::string> config;  // the client configuration written
  };
  std::vector<Case> cases = {
      {"localhost through wget",
       {{"wsl", "curl -sf", "", 127}, {"wsl", "wget -q -O /dev/null -T 3 http://127.0.0.1:5775/health", ""}},
       5775,
       {"Testing connectivity from WSL...", "App reachable via localhost (WSL2 forwarding)",
        "Sending test notification...", "Done!"},
       std::nullopt,
       std::nullopt},
      {"host address from the last name server",
       {local_down_curl, local_down_wget, {"wsl", "cat /etc/resolv.conf", resolv}, host_up},
       0,
       {"Testing connectivity from WSL...", "Localhost not reachable, detecting Windows host IP...",
        "Host IP from WSL: " + host, "App reachable via " + host, "Writing config...", "Sending test notification...",
        "Done!"},
       std::nullopt,
       "ADDRESS=" + host + "\n"},
      {"name server 127.0.0.1: the default route; repaired",
       {local_down_curl, local_down_wget, {"wsl", "cat /etc/resolv.conf", "nameserver 127.0.0.1\n"},
        {"wsl", "ip route show default", "default via " + host + " dev eth0 proto kernel\n"},
        {"wsl", "curl -sf -m 3 http://" + host, "", 7}, {"wsl", "wget -q -O /dev/null -T 3 http://" + host, "", 4},
        {"netsh", "show rule name=Zentrill dir=in", "Rule Name: Zentrill\nAction:   Block\n"},
        {"netsh", "show rule name=Zentrill-6000", "No rules match the specified criteria.", 1}},
       6000,
       {},  // filled below: the re-test reads the same rules and fails
       "app not reachable from WSL — see log for admin commands to run",
       std::nullopt},
      {"netsh refused: the admin command list",
       {local_down_curl, local_down_wget, {"wsl", "cat /etc/resolv.conf", resolv},
        {"wsl", "http://" + host, "", 7},
        {"netsh", "show rule name=Zentrill dir=in", "Action: Block\n"},
        {"netsh", "delete rule", "The requested operation requires elevation (Run as administrator).", 1},
        {"netsh", "show rule name=Zentrill-5775", "", 1},
        {"netsh", "add rule", "The requested operation requires elevation (Run as administrator).", 1},
        {"netsh", "portproxy show", ""},
        {"netsh", "portproxy add", "The requested operation requires elevation.", 1}},
       5775,
       {"Testing connectivity from WSL...", "Localhost not reachable, detecting Windows host IP...",
        "Host IP from WSL: " + host, "App not reachable from WSL, configuring network access...",
        "Found firewall block rules for Zentrill, removing...", "Adding firewall allow rule for port 5775...",
        "Adding port proxy " + host + ":5775 -> 127.0.0.1:5775...", "Could not configure network (requires admin).",
        "  Run in an admin terminal, then re-deploy:", admin_delete, admin_allow, admin_proxy},
       "app not reachable from WSL — admin setup required (see log above)",
       std::nullopt},
      {"host address not found",
       {local_down_curl, local_down_wget, {"wsl", "cat /etc/resolv.conf", "nameserver 127.0.0.1\n"},
        {"wsl", "ip route show default", "default dev eth0\n"}},
       0,
       {"Testing connectivity from WSL...", "Localhost not reachable, detecting Windows host IP...",
        "WARNING: could not determine Windows host IP from WSL", "ERROR: App not reachable from WSL on port 5775."},
       "app not reachable from WSL — see log for admin commands to run",
       std::nullopt},
  };
  // The repaired case: block rule removed, allow rule and proxy added, the re-test still fails.
  cases[2].want = {"Testing connectivity from WSL...",
                   "Localhost not reachable, detecting Windows host IP...",
                   "Host IP from WSL: " + host,
                   "App not reachable from WSL, configuring network access...",
                   "Found firewall block rules for Zentrill, removing...",
                   "Block rules removed.",
                   "Adding firewall allow rule for port 6000...",
                   "Firewall rule added.",
                   "Adding port proxy " + host + ":6000 -> 127.0.0.1:6000...",
                   "Port proxy added.",
                   "Re-testing connectivity...",
                   "ERROR: App not reachable from WSL on port 6000.",
                   "  Run in an admin terminal, then re-deploy:",
                   "  netsh advfirewall firewall delete rule name=Zentrill dir=in",
                   "  netsh advfirewall firewall add rule name=Zentrill-6000 dir=in action=allow protocol=tcp "
                   "localport=6000",
                   "  netsh interface portproxy add v4tov4 listenaddress=" + host +
                       " listenport=6000 connectaddress=127.0.0.1 connectport=6000"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.clear();
    w_.rules(c.rules);
    (void)fs::remove_all(w_.home("root"));
    auto r = deploy(c.port, "");
    EXPECT_EQ(from_test(r.lines), c.want);
    if (c.error) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.status) << r.status.error().message();
    }
    auto cfg = fs::read_file(w_.home("root") + "/.zentrill.config");
    EXPECT_EQ(cfg ? std::optional<std::string>(*cfg) : std::nullopt, c.config);
    // Every health check used the check port.
    for (const auto& call : w_.calls_of("wsl")) {
      const std::string& cmd = call.args.back();
      if (cmd.find("/health") != std::string::npos) {
        // A port of 0 is checked as 5775.
        EXPECT_NE(cmd.find(fmt::format(":{}/health", c.port ? c.port : 5775)), std::string::npos) << cmd;
      }
    }
  }
}

TEST_F(WSLDeploy, RepairCommandsInOrderWithTheTargetsPort) {
  const std::string host = "172.29.32.1";
  // The host address never answers (no rule lets curl or wget reach it): the rule and the proxy
  // are missing, get added, and the re-test fails.
  w_.rules({{"wsl", "http://127.0.0.1:", "", 7},
           {"wsl", "http://" + host, "", 7},
           {"wsl", "cat /etc/resolv.conf", "nameserver " + host + "\n"},
           {"netsh", "show rule name=Zentrill-", "", 1},
           {"netsh", "portproxy show", "\n"}});
  auto r = deploy(5776, "tok");
  ASSERT_FALSE(r.status);
  auto netsh = w_.calls_of("netsh");
  ASSERT_EQ(netsh.size(), 5u);
  // Five netsh calls, in order: block query, allow query, rule add, proxy listing, proxy add.
  EXPECT_EQ(netsh[0].args, (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Zentrill", "dir=in"}));
  EXPECT_EQ(netsh[1].args,
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Zentrill-5776", "dir=in"}));
  EXPECT_EQ(netsh[2].args[2], "add");
  EXPECT_EQ(netsh[3].args, (std::vector<std::string>{"interface", "portproxy", "show", "v4tov4"}));
  EXPECT_EQ(netsh[4].args[2], "add");
  // Installer got the target's port; nothing was written, since the server was never reached.
  auto rec = fs::read_file(w_.home("root") + "/installer-record.json");
  ASSERT_TRUE(rec);
  // The installer recorded the port as the string "5776".
  EXPECT_EQ((*json::parse(*rec))["port"], "5776");
  EXPECT_FALSE(fs::exists(w_.home("root") + "/.zentrill.config"));
}

// The address goes into netsh arguments and into commands shown for an administrator's terminal:
// whatever else the distribution prints there is refused.
TEST_F(WSLDeploy, HostAddressOnlyAsIPv4) {
  struct Case {
    std::string resolv, route;
    std::optional<std::string> want;  // nullopt: not found
  };
  std::vector<Case> cases = {
      {"nameserver 172.29.32.1\n", "", "172.29.32.1"},
      {"nameserver fe80::1%eth0\n", "default via 172.29.32.1 dev eth0\n", "172.29.32.1"},
      {"nameserver 172.29.32.1&calc\n", "default via 10.0.0.1;whoami dev eth0\n", std::nullopt},
      {"nameserver 1.2.3.4.5\n", "default via 1.2.3 dev eth0\n", std::nullopt},
      {"nameserver 127.0.0.1\n", "default via 0x7f.1 dev eth0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv + c.route);
    w_.rules({{"wsl", "cat /etc/resolv.conf", c.resolv}, {"wsl", "ip route show default", c.route}});
    auto ip = detect_wsl_host_ip("Ubuntu");
    EXPECT_EQ(ip ? std::optional<std::string>(*ip) : std::nullopt, c.want);
  }

  // A deployment with such a name server runs no netsh and shows no admin command.
  w_.clear();
  w_.rules({{"wsl", "http://127.0.0.1:", "", 7},
           {"wsl", "cat /etc/resolv.conf", "nameserver 172.29.32.1&net user x y /add\n"},
           {"wsl", "ip route show default", ""}});
  // The health probe fails on localhost, and the nameserver carries text after the address while
  // the route is empty, so no host address is found.
  auto r = deploy(5775, "");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(from_test(r.lines), (std::vector<std::string>{"Testing connectivity from WSL...",
                                                           "Localhost not reachable, detecting Windows host IP...",
                                                           "WARNING: could not determine Windows host IP from WSL",
                                                           "ERROR: App not reachable from WSL on port 5775."}));
  // Without an address, no netsh query or change runs.
  EXPECT_TRUE(w_.calls_of("netsh").empty());
}

// Once the server answered the health check, the test notification and the client configuration
// still decide: either failing ends the deployment.
TEST_F(WSLDeploy, TestNotificationAndClientConfigFailures) {
  // The localhost health check passes, so each failure below comes after reachability.
  const Rule local_up{"wsl", "curl -sf -m 3 http://127.0.0.1:5775/health", "ok"};
  struct Case {
    const char* name;
    Rule rule;
    std::string error;
    std::string last;
  };
  std::vector<Case> cases = {
      {"connection refused: a matter of networking",
       {"wsl", "notify-remote.js installed", "connection refused by 127.0.0.1:5775\n", 1},
       "test notification failed: connection refused by 127.0.0.1:5775 — see the WSL networking guide",
       "Sending test notification..."},
      {"token refused: not a matter of networking",
       {"wsl", "notify-remote.js installed", "server answered 401 (the access token does not match)\n", 1},
       "test notification failed: server answered 401 (the access token does not match)",
       "Sending test notification..."},
      {"client configuration", {"wsl", "umask 077", "mktemp: Read-only file system", 1},
       "writing client config: exit status 1: mktemp: Read-only file system", "Writing config..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.clear();
    w_.rules({local_up, c.rule});
    auto r = deploy(5775, "tok");
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(r.lines.back(), c.last);
  }
}

TEST_F(WSLDeploy, ExistingClientConfigBecomesPrivate) {
  // An existing client configuration readable by everybody is replaced by one for its owner only.
  w_.rules({{"wsl", "curl -sf -m 3 http://127.0.0.1:5775/health", "ok"}});
  const std::string cfg = w_.home("root") + "/.zentrill.config";
  ASSERT_TRUE(fs::make_dirs(w_.home("root"), 0755));
  ASSERT_TRUE(fs::write_file(cfg, "TOKEN=old\n", 0644));
  // A non-empty token makes the deployment write the configuration even over localhost.
  auto r = deploy(5775, "new");
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The old contents are gone entirely, and the file ends up with mode 0600.
  EXPECT_EQ(*fs::read_file(cfg), "PORT=5775\nTOKEN=new\n");
  EXPECT_EQ(testing::file_mode(cfg), 0600);
}

TEST_F(WSLDeploy, FailuresOfTheEarlySteps) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string want;
    std::string last;
  };
  std::vector<Case> cases = {
      {"no such distribution", {{"wsl", "mktemp", "There is no distribution with the supplied name.", 1}},
       "exit status 1: There is no distribution with the supplied name.", "Creating directory in WSL..."},
      {"copy", {{"wsl", "hooks/fetch-files.js", "cp: cannot stat", 1}},
       "copy hooks/fetch-files.js: exit status 1: cp: cannot stat", "Copying files..."},
      {"installer", {{"wsl", "node /tmp/zentrill-deploy", "sh: 1: node: not found", 127}},
       "installer failed: exit status 127: sh: 1: node: not found", "Running installer..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.clear();
    w_.rules(c.rules);
    auto r = deploy(5775, "");
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.want);
    EXPECT_EQ(r.lines.back(), c.last);
    // A staging folder that was made is gone again.
    auto calls = w_.calls_of("wsl");
    // Whenever more than the staging call ran, the last wsl call removes the staging folder.
    if (calls.size() > 1) {
      EXPECT_EQ(calls.back().args.back().rfind("rm -rf /tmp/zentrill-deploy-", 0), 0u);
    }
  }
  // Without a wsl command (Linux): said before any step, nothing run.
  TempDir empty;
  ScopedEnv no_wsl("PATH", (empty.path() + ":/usr/bin:/bin").c_str());
  w_.clear();
  auto r = deploy(5775, "");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "WSL targets need Zentrill running on Windows (there is no wsl command here)");
  // The error comes before any progress line.
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(w_.calls_of("wsl").empty());
}

}  // namespace
}  // namespace zt::deploy
