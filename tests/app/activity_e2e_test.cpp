// The real program, headless, with scratch HOME and XDG folders: events posted as the hooks post
// them, then `zentrill status` and `zentrill history` run as a person runs them.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "server/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::app {
namespace {

const std::string kProgram = std::string(ZT_BINARY_DIR) + "/zentrill";

class ActivityE2e : public ::testing::Test {
 protected:
  // A configuration file on a free port, with the access token given (empty: none).
  void configure(const std::string& token, int64_t max_events = 10000) {
    port_ = zt::testing::free_port();
    token_ = token;
    std::string cfg = fmt::format(R"({{"port": {}, "soundsEnabled": false, "notificationsEnabled": false,)"
                                  R"( "whitelistEnabled": true, "whitelistIPs": ["127.0.0.1", "::1"], "authToken": "{}",)"
                                  R"( "activePackId": "p", "soundPacks": [{{"id": "p", "name": "Default", "mappings": []}}],)"
                                  R"( "historyMaxEvents": {}}})",
                                  port_, token, max_events);
    ASSERT_TRUE(fs::make_dirs(home_.file("xdg/zentrill"), 0700));
    ASSERT_TRUE(fs::write_file(config(), cfg, 0600));
  }
  std::string config() const { return home_.file("xdg/zentrill/config.json"); }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.file("xdg"), "XDG_STATE_HOME=" + state_,
            "XDG_RUNTIME_DIR=" + home_.file("run"), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  void start() {
    ASSERT_TRUE(fs::make_dirs(home_.file("run"), 0700));
    program_ = std::make_unique<zt::testing::Child>(kProgram, std::vector<std::string>{"-no-tray"}, env(),
                                                    home_.file("program.txt"));
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = zt::testing::http_request(port_, zt::testing::make_request("GET", "/health"));
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the program did not answer: " << program_->output();
  }
  void stop() {
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_for(20s), 0) << program_->output();
  }
  int post(const std::string& project, const std::string& event, const std::string& message) {
    std::string body = fmt::format(R"({{"event_name":"{}","project":"{}","message":"{}"}})", event, project, message);
    std::string headers = "Content-Type: application/json\r\n";
    if (!token_.empty()) headers += "ZENTRILL_TOKEN: " + token_ + "\r\n";
    auto r = zt::testing::http_request(port_, zt::testing::make_request("POST", "/notify", headers, body));
    return r ? r->status : 0;
  }
  // The command's exit status and its output (standard output and error together).
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::string out = home_.file("cli-" + std::to_string(++runs_) + ".txt");
    zt::testing::Child c(kProgram, args, env(), out);
    int status = c.wait_for(20s);
    return {status, c.output()};
  }
  // Waits until `status` lists `lines` lines (the record is written beside the answers).
  std::string status_when(size_t lines) {
    std::string out;
    for (int i = 0; i < 200; ++i) {
      auto [status, text] = run({"status"});
      out = text;
      if (status == 0 && static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) == lines) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  zt::testing::TempDir home_;
  std::string state_ = home_.file("state");
  uint16_t port_ = 0;
  std::string token_;
  int runs_ = 0;
  std::unique_ptr<zt::testing::Child> program_;
};

TEST_F(ActivityE2e, StatusAndHistoryAgainstTheRunningProgram) {
  for (const std::string token : {"", "t0ken-for-hooks"}) {
    SCOPED_TRACE(token.empty() ? "no access token: the run's own secret" : "with an access token");
    configure(token);
    start();
    // Nothing yet: status prints nothing and succeeds.
    auto [st0, out0] = run({"status"});
    EXPECT_EQ(st0, 0);
    EXPECT_EQ(out0, "");

    ASSERT_EQ(post("api", "start", "go"), 200);
    ASSERT_EQ(post("api", "stop", "first pass done"), 200);
    ASSERT_EQ(post("api", "question", "Which database?"), 200);
    ASSERT_EQ(post("web", "stop", "all green"), 200);
    ASSERT_EQ(post("docs", "stop", "x"), 200);
    ASSERT_EQ(post("docs", "start", "again"), 200);

    EXPECT_EQ(status_when(2), "web \u2014 finished \u00b7 just now\napi \u2014 asks a question \u00b7 just now\n");

    auto [st1, out1] = run({"status", "-json"});
    EXPECT_EQ(st1, 0);
    auto bar = json::parse(out1);
    ASSERT_TRUE(bar) << out1;
    EXPECT_EQ((*bar)["text"], "2");
    EXPECT_EQ((*bar)["class"], "waiting");
    EXPECT_EQ((*bar)["tooltip"], "web \u2014 finished \u00b7 just now\napi \u2014 asks a question \u00b7 just now");
    ASSERT_EQ((*bar)["waiting"].size(), 2u);
    EXPECT_EQ((*bar)["waiting"][1]["message"], "Which database?");

    auto [st2, out2] = run({"history", "-n", "2", "-project", "api", "-json"});
    EXPECT_EQ(st2, 0);
    auto list = json::parse(out2);
    ASSERT_TRUE(list && list->is_array()) << out2;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["event"], "question");
    EXPECT_EQ((*list)[1]["event"], "stop");
    EXPECT_EQ((*list)[1]["message"], "first pass done");
    for (const auto& e : *list) {
      EXPECT_EQ(e["project"], "api");
      EXPECT_EQ(e["client"], "127.0.0.1");
      EXPECT_EQ(e["muted"], true);  // sounds and notifications are off in this configuration
      EXPECT_GT(e["time"].get<int64_t>(), 0);
      EXPECT_GT(e["id"].get<int64_t>(), 0);
    }
    EXPECT_GT((*list)[0]["id"].get<int64_t>(), (*list)[1]["id"].get<int64_t>());

    auto [st3, out3] = run({"history", "-n", "3"});
    EXPECT_EQ(st3, 0);
    EXPECT_EQ(std::count(out3.begin(), out3.end(), '\n'), 3) << out3;
    EXPECT_NE(out3.find("  docs  start  again (muted)\n"), std::string::npos) << out3;

    // Without the secret, or with another, the record is not given out.
    for (const std::string sent : {"", "not-the-secret"}) {
      std::string headers = sent.empty() ? "" : "ZENTRILL_TOKEN: " + sent + "\r\n";
      for (const char* path : {"/activity/status", "/activity/history?n=5"}) {
        auto r = zt::testing::http_request(port_, zt::testing::make_request("GET", path, headers));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << path << " " << sent;
        EXPECT_EQ(r->body.find("api"), std::string::npos);
      }
    }
    // The per-run secret is the user's alone and goes with the run.
    std::string secret_dir = home_.file("run/zentrill");
    EXPECT_EQ(fs::is_dir(secret_dir), true);
    stop();
    auto [st4, out4] = run({"status"});
    EXPECT_EQ(st4, 1);
    EXPECT_EQ(out4, "Zentrill is not running (nothing answers on 127.0.0.1:" + std::to_string(port_) + ")\n");
    auto [st5, out5] = run({"history", "-json"});
    EXPECT_EQ(st5, 1);
    EXPECT_EQ(out5, out4);
    (void)fs::remove_all(state_);
  }
}

// The record kept through a restart: the waiting set too.
TEST_F(ActivityE2e, SeenStateAndHistorySurviveARestart) {
  configure("");
  start();
  ASSERT_EQ(post("api", "stop", "done"), 200);
  EXPECT_EQ(status_when(1), "api \u2014 finished \u00b7 just now\n");
  stop();
  start();
  EXPECT_EQ(status_when(1), "api \u2014 finished \u00b7 just now\n");
  auto [st, out] = run({"history", "-json"});
  EXPECT_EQ(st, 0);
  EXPECT_EQ(json::parse(out)->size(), 1u);
  stop();
}

// A record that is garbage is kept aside and replaced; one that cannot be had at all leaves the
// record off, and the hooks are answered all the same.
TEST_F(ActivityE2e, UnusableRecordNeverStopsTheServer) {
  configure("");
  // Garbage where the record belongs.
  ASSERT_TRUE(fs::make_dirs(state_ + "/zentrill", 0700));
  ASSERT_TRUE(fs::write_file(state_ + "/zentrill/activity.db", std::string(3000, '\x7f'), 0600));
  start();
  ASSERT_EQ(post("api", "stop", "done"), 200);
  EXPECT_EQ(status_when(1), "api \u2014 finished \u00b7 just now\n");
  EXPECT_EQ(run({"history"}).first, 0);
  int aside = 0;
  DIR* d = ::opendir((state_ + "/zentrill").c_str());
  ASSERT_TRUE(d);
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name).starts_with("activity.db.invalid-")) ++aside;
  ::closedir(d);
  EXPECT_EQ(aside, 1);
  stop();

  // No folder can be made for it: a file where the state folder belongs.
  (void)fs::remove_all(state_);
  ASSERT_TRUE(fs::write_file(state_, "a file", 0600));
  start();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(post("api", "stop", "done"), 200);
  auto [st, out] = run({"status"});
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("answered 503: the activity record is off: making the record's folder"), std::string::npos) << out;
  stop();
  EXPECT_NE(program_->output().find("Warning: the activity record is off"), std::string::npos) << program_->output();
  EXPECT_EQ(fs::read_file(state_).value(), "a file");
}

// Events in the record's file, read as SQLite sees it; -1 when it cannot be read.
int64_t events_in(const std::string& db) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM events", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(h);
  return n;
}

// A burst of 10 000 hook events from eight callers at once: every one answered, every one kept.
TEST_F(ActivityE2e, BurstOfTenThousandEventsLosesNone) {
  configure("", 20000);
  start();
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 1250; ++i)
        if (post("p" + std::to_string(t), i % 2 ? "stop" : "start", std::to_string(i)) == 200) ++ok;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 10000);
  std::string db = state_ + "/zentrill/activity.db";
  int64_t n = -1;
  for (int i = 0; i < 500 && n != 10000; ++i) {
    n = events_in(db);
    if (n != 10000) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(n, 10000);
  stop();
  EXPECT_EQ(events_in(db), 10000);
}

}  // namespace
}  // namespace zt::app
