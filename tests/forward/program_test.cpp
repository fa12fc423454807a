// The real program, headless, forwarding to a recording server on loopback: the away rule through
// a logind of the test's own (harness/logind.py), a target that never answers beside the hook's
// answer, and `zentrill forward test`.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "alerts/program.h"
#include "common/run.h"
#include "desktop/session.h"
#include "forward/recorder.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// Drives the built program end to end against Recorder servers on loopback. hook_to builds a
// webhook target that points at one recorder path and carries a fixed key header. post_event sends
// a hook event as JSON through Program::post and returns the program's reply. The headless test
// starts the program with both buses unreachable and runs each forwarding rule. The lock test
// starts a python logind on a PrivateBus and flips its LockedHint with gdbus; another test uses a
// target that never answers; the last runs the executable's forward test subcommand against a
// config file written by the test.
config::ForwardTarget hook_to(const Recorder& r, const std::string& path, std::vector<std::string> events = {"stop", "question"}) {
  config::ForwardTarget t;
  t.id = "t-" + path;
  t.name = "hook" + path;
  t.kind = "webhook";
  t.url = r.url(path);
  t.headers = {"X-Key: k_777"};
  t.events = std::move(events);
  return t;
}

std::string post_event(Program& p, const std::string& event, const std::string& project, const std::string& message) {
  nlohmann::json body = {{"event_name", event}, {"project", project}, {"message", message}};
  return p.post(body.dump());
}

// The replies expected from the hook endpoint echo the posted event's name beside status ok, so a
// question event needs its own constant.
const std::string kOk = "{\"event_name\":\"stop\",\"status\":\"ok\"}";
const std::string kOkQuestion = "{\"event_name\":\"question\",\"status\":\"ok\"}";

// Neither bus can be reached: no logind, no screensaver.
const std::vector<std::string> kNoBuses = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system",
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session"};

// Both "away" and "always" expect a forward here, so with no reachable session the away rule is
// treated as away.
TEST(ForwardProgram, HeadlessWithoutSessionFollowsTheRule) {
  struct Case {
    std::string when;
    bool forwarded;
  };
  const Case cases[] = {{"away", true}, {"always", true}, {"never", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Recorder server;
    server.Set("/in", {});
    server.Set("/check", {});
    Program p;
    // The callback edits the configuration before the program starts, so both targets exist from
    // its first event.
    p.start(kNoBuses, [&](config::AppConfig& cfg) {
      cfg.forwarding.when = c.when;
      cfg.forwarding.targets = {hook_to(server, "/in")};
      // A second target on "always" marks when the program has handled the event.
      auto check = hook_to(server, "/check");
      cfg.forwarding.targets.push_back(check);
    });
    ASSERT_EQ(post_event(p, "stop", "api", "all green"), kOk);
    if (c.when == "never") {
      // Nothing at all leaves; the record shows the event arrived.
      ASSERT_TRUE(p.child->wait_output("Notification: event=stop", 10s));
      EXPECT_EQ(p.stop(), 0);
      EXPECT_TRUE(server.Requests().empty());
      continue;
    }
    // Two requests are awaited, one per target, so the /in record is complete before it is
    // inspected.
    ASSERT_TRUE(server.WaitRequests(2));
    auto got = server.RequestsTo("/in");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].header("x-key"), "k_777");
    auto body = nlohmann::json::parse(got[0].body);
    EXPECT_EQ(body["event_name"], "stop");
    EXPECT_EQ(body["project"], "api");
    EXPECT_EQ(body["message"], "all green");
    // The time must be UTC with a four-digit year, two-digit month, day, hour, minute and second,
    // and a trailing Z, with no fractions or offset.
    EXPECT_TRUE(std::regex_match(body["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << body["time"];
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(body["host"], host);
    // The output is checked only after stop, so everything the program logged is in it.
    EXPECT_EQ(p.stop(), 0);
    // The log names the target by its host alone.
    EXPECT_EQ(p.child->output().find("k_777"), std::string::npos);
  }
}

TEST(ForwardProgram, AwayRuleFollowsTheSessionLock) {
  PrivateBus bus;
  TempDir dir;
  // The fake logind listens on the private bus, which the program then uses as both its system and
  // its session bus.
  Child fake("/usr/bin/python3", {std::string(ZT_SOURCE_DIR) + "/tests/forward/harness/logind.py"},
             {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, dir.file("logind.out"));
  // The program starts only after the fake reports ready, so its first session lookup finds it.
  ASSERT_TRUE(fake.wait_output("ready", 15s)) << fake.output();
  Recorder server;
  server.Set("/in", {});
  Program p;
  p.start({"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
          [&](config::AppConfig& cfg) { cfg.forwarding.targets = {hook_to(server, "/in", {"stop", "question"})}; });
  // This line appears once the program has found the fake's graphical session, so the away rule
  // now depends on the lock state.
  ASSERT_TRUE(p.child->wait_output("[away] graphical session: true", 15s)) << p.child->output();
  // At the desk: a stop stays here.
  ASSERT_EQ(post_event(p, "stop", "api", "at the desk"), kOk);
  // Calls the fake's own Set method to change LockedHint; the ASSERT inside the lambda only leaves
  // the lambda, not the test.
  auto set_locked = [&](bool locked) {
    auto r = run_cmd(Command{"gdbus",
                             {"call", "--address", bus.address(), "--dest", "org.zentrill.Test", "--object-path", "/test",
                              "--method", "org.zentrill.Test.Set", "LockedHint", locked ? "<true>" : "<false>"}});
    ASSERT_TRUE(r) << r.error().message();
  };
  set_locked(true);
  // Waiting for the program to log the change keeps the next event from being judged by the old
  // lock state.
  ASSERT_TRUE(p.child->wait_output("locked: true", 10s)) << p.child->output();
  ASSERT_EQ(post_event(p, "question", "api", "while locked"), kOkQuestion);
  ASSERT_TRUE(server.WaitRequests(1));
  set_locked(false);
  ASSERT_TRUE(p.child->wait_output("locked: false", 10s)) << p.child->output();
  ASSERT_EQ(post_event(p, "stop", "api", "back again"), kOk);
  set_locked(true);
  // "locked: true" is already in the output once, and find and rfind differ only when it appears
  // at least twice, so this waits for the second lock to be seen.
  ASSERT_TRUE(wait_until([&] {
    std::string out = p.child->output();
    return out.find("locked: true") != out.rfind("locked: true");
  }));
  ASSERT_EQ(post_event(p, "stop", "api", "locked again"), kOk);
  ASSERT_TRUE(server.WaitRequests(2));
  std::vector<std::string> messages;
  for (const auto& r : server.Requests()) messages.push_back(nlohmann::json::parse(r.body)["message"]);
  // Only the two events posted while locked reached the server, in the order they were posted.
  EXPECT_EQ(messages, (std::vector<std::string>{"while locked", "locked again"}));
  EXPECT_EQ(p.stop(), 0);
  // The fake logind is ended with SIGTERM and given five seconds to exit.
  fake.signal(SIGTERM);
  fake.wait_for(5s);
}

TEST(ForwardProgram, SilentTargetLeavesTheHookAnswered) {
  Recorder silent;
  // never makes the recorder read and record the request but send no answer until it is destroyed.
  silent.Set("/in", {.never = true});
  Program p;
  p.start(kNoBuses, [&](config::AppConfig& cfg) {
    cfg.forwarding.when = "always";
    cfg.forwarding.targets = {hook_to(silent, "/in", {"stop"})};
  });
  // The first event's request is held by the target; every event is still answered, recorded and
  // its notification path run.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post_event(p, "stop", "api", std::to_string(i)), kOk);
  ASSERT_TRUE(silent.WaitRequests(1));
  // While the first request is held, the test expects no further request to reach this target.
  EXPECT_EQ(silent.Requests().size(), 1u);
  // The program ends promptly although a request is in flight.
  EXPECT_EQ(p.stop(), 0);
  // The program's log must report the events it could not send before it ended.
  EXPECT_NE(p.child->output().find("events not sent at the end"), std::string::npos) << p.child->output();
}

TEST(ForwardProgram, ForwardTestCommand) {
  Recorder server;
  server.Set("/ok", {.body = "{\"id\":\"abc\"}"});
  server.Set("/refuses", {.statuses = {401}, .body = "unauthorized"});
  TempDir home;
  std::string cfg_path = home.file("config.json");
  auto cfg = config::default_config();
  cfg.forwarding.targets = {hook_to(server, "/ok"), hook_to(server, "/refuses")};
  cfg.forwarding.targets[0].name = "phone";
  cfg.forwarding.targets[1].name = "chat";
  // The disabled target is still tested when no name is given; its line is marked "(switched
  // off)", and its 401 makes the run fail.
  cfg.forwarding.targets[1].enabled = false;
  ASSERT_TRUE(config::write_config_file(cfg_path, cfg));
  std::string host = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // A named target tests only that one. No name tests all of them. An unknown name or a missing
  // file exits 1 with some message, and an unknown subcommand or flag exits 2.
  const Case cases[] = {
      {{"forward", "test", "-config", cfg_path, "phone"}, 0, "\"phone\" (" + host + "): HTTP 200: {\"id\":\"abc\"}\n"},
      {{"forward", "test", "-config", cfg_path},
       1,
       "\"phone\" (" + host + "): HTTP 200: {\"id\":\"abc\"}\n\"chat\" (" + host +
           ") (switched off): failed: HTTP 401: unauthorized\n"},
      {{"forward", "test", "-config", cfg_path, "nobody"}, 1, ""},
      {{"forward", "test", "-config", home.file("missing.json")}, 1, ""},
      {{"forward", "send"}, 2, ""},
      {{"forward", "test", "-bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Child run(kExe, c.args, {}, home.file("run.out"));
    EXPECT_EQ(run.wait_for(30s), c.status) << run.output();
    // When no exact text is expected, the run must still explain itself with some output.
    if (!c.out.empty()) EXPECT_EQ(run.output(), c.out);
    else EXPECT_FALSE(run.output().empty());
    // The output names each target by its scheme, host and port, never by its path.
    EXPECT_EQ(run.output().find("/ok"), std::string::npos);
  }
  // Every test that went out was a test.
  for (const auto& r : server.Requests()) EXPECT_EQ(nlohmann::json::parse(r.body)["event_name"], "test");
  // Three requests in all: phone in the first case and phone and chat in the second; the failing
  // cases send nothing.
  EXPECT_EQ(server.Requests().size(), 3u);
}

}  // namespace
}  // namespace zt::testing
