// The real executable, headless, on a free loopback port with a scratch HOME and configuration.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "common/run.h"
#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;
// The program under test is the binary built into ZT_BINARY_DIR; both the forked servers and the
// port-in-use run launch this path.
const std::string kExe = std::string(ZT_BINARY_DIR) + "/zentrill";

// A zentrill -no-tray process, ended by its id when the test is over.
class Headless {
 public:
  // Writes a config with sounds and notifications off into the scratch home, then forks and runs
  // the server with -no-tray, the port, that config and any extra flags. The constructor returns
  // right after the fork, so callers poll wait_healthy before talking to it.
  Headless(const TempDir& home, uint16_t port, const std::vector<std::string>& extra_args = {}) : port_(port) {
    config::AppConfig c = config::default_config();
    c.soundsEnabled = c.notificationsEnabled = false;
    config_ = home.file("config.json");
    EXPECT_TRUE(config::write_config_file(config_, c));
    log_ = home.file("stderr.log");
    std::string port_text = std::to_string(port);
    // Built before the fork: the child only redirects and executes.
    std::vector<std::string> env = {"HOME=" + home.path(),
                                    // Freed memory is reused at once, so the resident size tells about leaks.
                                    "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1"};
    // The parent's environment is copied except HOME and ASAN_OPTIONS, which were set above;
    // keeping them would hand the child two values for each name.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("ASAN_OPTIONS="))
        env.emplace_back(*e);
    // These char* arrays point into env and args, so neither vector may change after this; the
    // child gets its copy of them through the fork.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {kExe, "-no-tray", "-port", port_text, "-config", config_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, a failed execve ends it with status 127 through _exit, which skips the
    // destructors and test teardown copied from the parent.
    if (pid_ == 0) {
      // stderr goes to stderr.log in the home, truncated on each run, so error_output shows only
      // this process's messages.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::execve(kExe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // SIGKILL and then waitpid, so no zombie remains; skipped when wait_exit has already reaped the
  // child and set pid_ to -1, or when the fork failed.
  ~Headless() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls GET /health every 50 ms for up to 20 s, each time on a fresh connection, so refused
  // connects while the server is still starting only count as misses.
  bool wait_healthy() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = http_request(port_, make_request("GET", "/health")); r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Exit status once the process ends within `limit`; nullopt when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // WNOHANG returns 0 while the child runs, so this polls every 5 ms. A death by signal maps
      // to 128 plus its number, so SIGKILL (9) gives 137. Clearing pid_ stops the destructor from
      // signalling an id that has been reaped.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // The VmRSS value is in kB; stol skips the spaces after the prefix and stops at " kB". -1 means
  // the line or the file was missing, for example after the process ended.
  long rss_ki_b() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }
  pid_t pid() const { return pid_; }
  const std::string& config_path() const { return config_; }
  std::string error_output() const { return fs::read_file(log_).value_or(""); }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  std::string config_, log_;
};

// The port stays held until run_raw returns, so the server's bind is sure to fail; the test
// expects exit status 1 and exactly the listen error text.
TEST(HeadlessServer, PortInUseExitsWithTheListenError) {
  TempDir home;
  BusyPort busy;
  ASSERT_TRUE(busy.ok());
  uint16_t port = busy.port();
  ASSERT_TRUE(config::write_config_file(home.file("config.json"), config::default_config()));
  auto out = run_raw({.program = kExe,
                      .args = {"-no-tray", "-port", std::to_string(port), "-config", home.file("config.json")},
                      .extra_env = {"HOME=" + home.path()},
                      .timeout = 30s});
  busy.release();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 1);
  EXPECT_EQ(out->output, fmt::format("Failed to start server: listen on 0.0.0.0:{}: bind: address already in use\n", port));
}

// "At once" as the program sees it: a kept-alive connection idles meanwhile, and the stop must
// close it rather than wait its limit out (which the debug log would report).
TEST(HeadlessServer, SigtermEndsTheProgramAtOnce) {
  TempDir home;
  uint16_t port = free_port();
  Headless z(home, port, {"-debug"});
  ASSERT_TRUE(z.wait_healthy()) << z.error_output();
  // One request is answered, which leaves a kept-alive connection idling for the SIGTERM to deal
  // with.
  Conn idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(make_request("GET", "/health")));
  ASSERT_TRUE(idle.read_reply());
  ASSERT_EQ(::kill(z.pid(), SIGTERM), 0);
  EXPECT_EQ(z.wait_exit(20s), 0) << z.error_output();
  std::string log = z.error_output();
  EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_EQ(log.find("Server stop:"), std::string::npos) << log;
  EXPECT_TRUE(idle.closed_within(1s));
}

// Four events: two name "api", one has an empty project and one has none. After all of them are
// answered, the saved config must list only "api", once.
TEST(HeadlessServer, EventsRecordTheirProjectOnce) {
  TempDir home;
  uint16_t port = free_port();
  Headless z(home, port);
  ASSERT_TRUE(z.wait_healthy()) << z.error_output();
  for (std::string body : {R"({"event_name":"stop","project":"api"})", R"({"event_name":"start","project":"api"})",
                           R"({"event_name":"stop","project":""})", R"({"event_name":"stop"})"}) {
    auto r = http_request(port, make_request("POST", "/notify", "", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body;
  }
  // A new manager loads the file from disk, so the check sees what the server wrote out.
  auto store = config::ConfigManager::new_config_manager(z.config_path());
  ASSERT_TRUE(store);
  auto projects = (*store)->config().projectSettings;
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].projectName, "api");
}

TEST(HeadlessServer, ThousandIdleConnectionsDoNotStopHealth) {
  // The soft limit is raised to the hard one before Headless forks, so the server inherits it as
  // well; 2200 leaves room for 1000 sockets here and 1000 accepted ones in the server.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 2200) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  TempDir home;
  uint16_t port = free_port();
  Headless z(home, port);
  ASSERT_TRUE(z.wait_healthy()) << z.error_output();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    // Odd i connect over IPv6 loopback and even i over IPv4. Because i % 4 < 2 picks 0, 1, 4, 5…,
    // each family gets both served connections and untouched ones.
    auto c = std::make_unique<Conn>(i % 2 ? "::1" : "127.0.0.1", port);
    ASSERT_TRUE(c->connected()) << "connection " << i;
    // Half of them have been served once and now idle between requests.
    if (i % 4 < 2) {
      ASSERT_TRUE(c->send(make_request("GET", "/health")));
      ASSERT_TRUE(c->read_reply(10s)) << "connection " << i;
    }
    idle.push_back(std::move(c));
  }
  // While all 1000 connections stay open, ten new health requests must each still get 200.
  for (int i = 0; i < 10; ++i) {
    auto r = http_request(port, make_request("GET", "/health"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The idle ones are still open and usable.
  ASSERT_TRUE(idle[0]->send(make_request("GET", "/health")));
  // idle[0] was served once (i = 0), so this checks that a kept-alive connection answers a second
  // request.
  EXPECT_EQ(idle[0]->read_reply(10s)->status, 200);
  ASSERT_EQ(::kill(z.pid(), SIGTERM), 0);
  EXPECT_EQ(z.wait_exit(10s), 0) << z.error_output();
}

// Warm-up of 1000 events, then VmRSS is read before and after 10000 more on one kept-alive
// connection; the growth must stay under 4 * 1024 KiB, i.e. 4 MiB. Only the project names p0, p1
// and p2 are used.
TEST(HeadlessServer, MemoryStaysFlatOverTenThousandEvents) {
  TempDir home;
  uint16_t port = free_port();
  Headless z(home, port);
  ASSERT_TRUE(z.wait_healthy()) << z.error_output();
  Conn c("127.0.0.1", port);
  auto send_events = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // In fmt, doubled braces are literal braces; i = 4 gives project "p1" and message "event 4".
      std::string body = fmt::format(R"({{"event_name":"stop","project":"p{}","message":"event {}"}})", i % 3, i);
      if (!c.send(make_request("POST", "/notify", "", body))) return false;
      auto r = c.read_reply(10s);
      if (!r || r->status != 200) return false;
    }
    return true;
  };
  ASSERT_TRUE(send_events(1000));
  long before = z.rss_ki_b();
  ASSERT_TRUE(send_events(10000));
  long after = z.rss_ki_b();
  // Checked after both readings, so a -1 from a missing /proc entry fails here.
  ASSERT_GT(before, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 4 * 1024) << "resident KiB went from " << before << " to " << after;
#else
  // The sanitizer's allocator keeps what it once held, so here the leak check at exit decides.
  (void)after;
#endif
  ASSERT_EQ(::kill(z.pid(), SIGTERM), 0);
  EXPECT_EQ(z.wait_exit(20s), 0) << z.error_output();
}

}  // namespace
}  // namespace zt::testing
