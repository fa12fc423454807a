// The real executable, run headless with a scratch HOME and configuration.
#include <gtest/gtest.h>

#include "common/fs.h"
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
  std::vector<std::string> env() const {
    return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("xdg"), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
};

}  // namespace

TEST(Headless, ShortRuns) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in the combined output
  };
  std::vector<Case> cases = {
      {{"-version"}, 0, "Zentrill v26.01\n"},
      {{"-version", "-config", "/nonexistent/dir/c.json"}, 0, "Zentrill v26.01\n"},
      {{"-h"}, 0, "Usage of zentrill:"},
      {{"-port", "70000"}, 2, "Usage of zentrill:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Scratch r;
    zt::testing::Child child(kExe, c.args, r.env(), r.home.file("out.txt"));
    int status = child.wait_for(kShortRunLimit);
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_NE(child.output().find(c.out), std::string::npos) << child.output();
    EXPECT_FALSE(fs::exists(r.home.file("xdg/zentrill/config.json")));
  }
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
    EXPECT_NE(out.find("Config loaded from " + r.home.file("xdg") + "/zentrill/config.json"), std::string::npos) << out;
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

TEST(Headless, QuietWithoutDebug) {
  Scratch r;
  int port = zt::testing::free_port();
  zt::testing::Child child(kExe, {"--no-tray", "--port=" + std::to_string(port)}, r.env(), r.home.file("out.txt"));
  // Signalled once it listens (it holds the stop signals by then): loading the program's libraries
  // alone can take longer than any fixed pause on a busy machine.
  ASSERT_TRUE(listening(port, 10s));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_for(kShortRunLimit), 0);
  EXPECT_EQ(child.output(), "");
}

}  // namespace zt::app
