// The real executable, run headless with a scratch HOME and configuration.
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "config/manager.h"
#include "server/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

// A limit against a hang, not a measurement: a sanitizer build on a loaded machine starts slowly.
constexpr auto kShortRunLimit = 30s;

namespace zt::app {
namespace {

const std::string kExe = std::string(ZT_BINARY_DIR) + "/zentrill";

struct Scratch {
  zt::testing::TempDir home;
  // No session bus, no display, and an ALSA configuration without a "default" device: neither
  // sounds nor notifications can work, whatever the machine offers.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("xdg"), "XDG_STATE_HOME=" + home.file("state"),
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=", "WAYLAND_DISPLAY=", "ALSA_CONFIG_PATH=/dev/null"};
  }
  std::string config() const { return home.file("xdg") + "/zentrill/config.json"; }
};

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

// The command line as a table: exit status, and what goes to standard output and standard error.
// Nothing of it starts the program or writes a configuration.
TEST(Headless, CommandLineStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output starts with this ("" for nothing at all)
    std::string err;  // standard error starts with this ("" for nothing at all)
  };
  const std::string usage = "Usage: zentrill [flags]\n";
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"help", "deploy"}, 0, "Usage:\n  zentrill deploy local [flags]\n", ""},
      {{"help", "status"}, 0, "Usage: zentrill status [flags]\n", ""},
      {{"help", "history"}, 0, "Usage: zentrill history [flags]\n", ""},
      {{"-version"}, 0, "Zentrill v26.01\n", ""},
      {{"-version", "-config", "/nonexistent/dir/c.json"}, 0, "Zentrill v26.01\n", ""},
      {{"deploy", "-h"}, 0, "Usage:\n  zentrill deploy local [flags]\n", ""},
      {{"status", "-h"}, 0, "Usage: zentrill status [flags]\n", ""},
      {{"history", "--help"}, 0, "Usage: zentrill history [flags]\n", ""},
      {{"help", "forward"}, 0, "Usage: zentrill forward test", ""},
      {{"forward", "-h"}, 0, "Usage: zentrill forward test", ""},
      {{"foo"}, 2, "", "unknown command: foo\n" + usage},
      {{"help", "foo"}, 2, "", "help: unknown command: foo\n" + usage},
      {{"help", "-no-tray"}, 2, "", "help: unknown command: -no-tray\n" + usage},
      {{"-no-tray", "foo"}, 2, "", "unexpected argument: foo\n" + usage},
      {{"-no-tray", "status"}, 2, "", "unexpected argument: status (a command comes first: zentrill status ...)\n"},
      {{"-port", "70000"}, 2, "", "invalid value \"70000\" for flag -port: value out of range\n" + usage},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"status", "x"}, 2, "", "unexpected argument: x\nUsage: zentrill status [flags]\n"},
      {{"deploy", "nowhere"}, 2, "", "unknown target: nowhere\nUsage:\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Scratch r;
    zt::testing::Child child(kExe, c.args, r.env(), r.home.file("out.txt"), r.home.file("err.txt"));
    EXPECT_EQ(child.wait_for(kShortRunLimit), c.status) << joined;
    std::string out = child.output(), err = child.error_output();
    if (c.out.empty()) EXPECT_EQ(out, "") << joined;
    else EXPECT_TRUE(out.starts_with(c.out)) << joined << "\n" << out;
    if (c.err.empty()) EXPECT_EQ(err, "") << joined;
    else EXPECT_TRUE(err.starts_with(c.err)) << joined << "\n" << err;
    EXPECT_FALSE(fs::exists(r.config())) << joined;
  }
}

// Over ssh or in a container there is often no session bus either: the failure says what to do.
TEST(Headless, WithoutASessionBusTheWindowedRunSaysToUseNoTray) {
  Scratch r;
  zt::testing::Child child(kExe, {}, r.env(), r.home.file("out.txt"), r.home.file("err.txt"));
  EXPECT_EQ(child.wait_for(kShortRunLimit), 1);
  EXPECT_NE(child.error_output().find("Failed to start the settings window: no session bus: use -no-tray to run "
                                      "without a window ("),
            std::string::npos)
      << child.error_output();
}

TEST(Headless, UnreadableConfigExitsOne) {
  Scratch r;
  ASSERT_TRUE(fs::make_dirs(r.home.file("cfg-is-a-dir"), 0755));
  zt::testing::Child child(kExe, {"-no-tray", "-config", r.home.file("cfg-is-a-dir")}, r.env(), r.home.file("out.txt"));
  EXPECT_EQ(child.wait_for(kShortRunLimit), 1);
  EXPECT_EQ(child.output(), "Failed to load config: reading config: read " + r.home.file("cfg-is-a-dir") +
                                ": is a directory\n");
}

TEST(Headless, RunsUntilSignalledAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Scratch r;
    int port = zt::testing::free_port();
    zt::testing::Child child(kExe, {"-no-tray", "-debug", "-port", std::to_string(port)}, r.env(),
                             r.home.file("out.txt"));
    ASSERT_TRUE(child.wait_output("Running in headless mode (no tray)", 10s)) << child.output();
    std::string out = child.output();
    EXPECT_NE(out.find("Zentrill v26.01 (debug mode)"), std::string::npos) << out;
    // A first start: no file was there to load.
    EXPECT_NE(out.find("no configuration at " + r.config() + ": using defaults"), std::string::npos) << out;
    EXPECT_EQ(out.find("Config loaded from"), std::string::npos) << out;
    EXPECT_EQ(child.wait_for(200ms), -1) << "ended before it was told to";
    // A kept-alive connection idles meanwhile: the stop closes it rather than waiting out its
    // limit, which the log would report as "Server stop: ...".
    zt::testing::Conn idle("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_TRUE(idle.send(zt::testing::make_request("GET", "/health")));
    ASSERT_TRUE(idle.read_reply());
    child.signal(sig);
    EXPECT_EQ(child.wait_for(20s), 0) << child.output();
    out = child.output();
    EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
    EXPECT_EQ(out.find("Server stop:"), std::string::npos) << out;
  }
}

// True once something accepts connections on the loopback port.
bool listening(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Without -debug: the start line, then one warning for each part that cannot work here, and
// nothing else.
TEST(Headless, WithoutDebugTheStartLineAndAWarningForWhatCannotWork) {
  Scratch r;
  int port = zt::testing::free_port();
  zt::testing::Child child(kExe, {"--no-tray", "--port=" + std::to_string(port)}, r.env(), r.home.file("out.txt"));
  // Signalled once it listens (it holds the stop signals by then): loading the program's libraries
  // alone can take longer than any fixed pause on a busy machine.
  ASSERT_TRUE(listening(port, 10s));
  ASSERT_TRUE(child.wait_output("notifications are off", 10s)) << child.output();
  ASSERT_TRUE(child.wait_output("sounds are off", 10s)) << child.output();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
  const std::string out = child.output();
  const std::string start = "Zentrill 26.01 listening on 0.0.0.0:" + std::to_string(port) + "\n";
  EXPECT_TRUE(out.starts_with(start)) << out;
  EXPECT_EQ(occurrences(out, "Warning: no audio output device: sounds are off (ALSA device \"default\": "), 1) << out;
  EXPECT_EQ(occurrences(out, "Warning: no notification service: notifications are off (session bus: "), 1) << out;
  EXPECT_EQ(occurrences(out, "\n"), 3) << out;
}

// Sounds and notifications switched off: nothing to warn of.
TEST(Headless, NoWarningForWhatIsSwitchedOff) {
  Scratch r;
  auto c = config::default_config();
  c.soundsEnabled = c.notificationsEnabled = false;
  ASSERT_TRUE(fs::make_dirs(fs::dir_name(r.config()), 0700));
  ASSERT_TRUE(config::write_config_file(r.config(), c));
  int port = zt::testing::free_port();
  zt::testing::Child child(kExe, {"-no-tray", "-port", std::to_string(port)}, r.env(), r.home.file("out.txt"));
  ASSERT_TRUE(listening(port, 10s));
  std::this_thread::sleep_for(500ms);  // time for the checks, which have nothing to say
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
  EXPECT_EQ(child.output(), "Zentrill 26.01 listening on 0.0.0.0:" + std::to_string(port) + "\n");
}

// With -debug the log says whether a file was loaded; an unusable one is kept aside and said
// without -debug too, naming where it went.
TEST(Headless, WhereTheConfigurationCameFrom) {
  {
    Scratch r;
    ASSERT_TRUE(fs::make_dirs(fs::dir_name(r.config()), 0700));
    ASSERT_TRUE(config::write_config_file(r.config(), config::default_config()));
    int port = zt::testing::free_port();
    zt::testing::Child child(kExe, {"-no-tray", "-debug", "-port", std::to_string(port)}, r.env(),
                             r.home.file("out.txt"));
    ASSERT_TRUE(child.wait_output("Running in headless mode", 10s)) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
    EXPECT_NE(child.output().find("Config loaded from " + r.config() + "\n"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("no configuration at"), std::string::npos) << child.output();
  }
  Scratch r;
  ASSERT_TRUE(fs::make_dirs(fs::dir_name(r.config()), 0700));
  ASSERT_TRUE(fs::write_file(r.config(), "{port", 0600));
  int port = zt::testing::free_port();
  zt::testing::Child child(kExe, {"-no-tray", "-port", std::to_string(port)}, r.env(), r.home.file("out.txt"));
  ASSERT_TRUE(listening(port, 10s));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
  const std::string out = child.output();
  const std::string head = "Warning: the configuration file " + r.config() + " is unusable (not JSON: ";
  ASSERT_EQ(occurrences(out, head), 1) << out;
  const std::string kept_at = "): kept aside as ";
  size_t at = out.find(kept_at);
  ASSERT_NE(at, std::string::npos) << out;
  at += kept_at.size();
  std::string kept = out.substr(at, out.find("; running on defaults", at) - at);
  EXPECT_TRUE(kept.starts_with(r.config() + ".invalid-")) << kept;
  EXPECT_EQ(fs::read_file(kept).value_or(""), "{port");
  EXPECT_EQ(occurrences(out, "Unusable config kept"), 0) << "that line is -debug's" << out;
}

// A port given on the command line is this run's only: an event that records a project (and so
// writes the file) leaves the file's port alone, on a first start as well.
TEST(Headless, ACommandLinePortNeverReachesTheFile) {
  Scratch r;
  int port = zt::testing::free_port();
  {
    zt::testing::Child child(kExe, {"-no-tray", "-port", std::to_string(port)}, r.env(), r.home.file("out.txt"));
    ASSERT_TRUE(listening(port, 10s));
    auto made = config::read_app_config(*json::parse(fs::read_file(r.config()).value_or("null")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->port, config::kDefaultPort);
    auto reply = zt::testing::http_request(
        static_cast<uint16_t>(port),
        zt::testing::make_request("POST", "/notify", "ZENTRILL_TOKEN: " + made->authToken + "\r\n",
                                  R"({"event_name":"stop","project":"api"})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
  }
  auto saved = config::read_app_config(*json::parse(fs::read_file(r.config()).value_or("null")));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->projectSettings.size(), 1u) << "the event was recorded, so the file was written";
  EXPECT_EQ(saved->projectSettings[0].projectName, "api");
  EXPECT_EQ(saved->port, config::kDefaultPort);
}

}  // namespace zt::app
