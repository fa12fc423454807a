// The forwarding core against a recording HTTP server on loopback: the exact requests for each
// event kind, the target checks, retries with growing pauses, giving up, a target that never
// answers, and the bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "forward/forwarder.h"
#include "forward/recorder.h"

namespace zt::forward {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::Script;

config::ForwardTarget ntfy_target(const Recorder& r, std::string token = "") {
  config::ForwardTarget t;
  t.id = "n1";
  t.name = "phone";
  t.kind = "ntfy";
  t.url = r.url("/agent-topic");
  t.token = std::move(token);
  t.events = {"start", "stop", "question", "permission_prompt", "idle_prompt", "pre_compact"};
  return t;
}

config::ForwardTarget webhook_target(const Recorder& r, std::vector<std::string> headers = {}) {
  config::ForwardTarget t;
  t.id = "w1";
  t.name = "chat";
  t.kind = "webhook";
  t.url = r.url("/hooks/abc?key=s3cret");
  t.headers = std::move(headers);
  t.events = {"start", "stop", "question", "permission_prompt", "idle_prompt", "pre_compact"};
  return t;
}

config::ForwardSettings settings_of(std::vector<config::ForwardTarget> targets) {
  config::ForwardSettings s;
  s.when = "always";
  s.targets = std::move(targets);
  return s;
}

Message event(std::string name, std::string project = "api", std::string message = "Done: tests pass") {
  return {std::move(name), std::move(project), std::move(message), "devbox", 1797508800};
}

// Log lines while a test runs, to look for secrets and for the lines that must be there.
class LogCapture {
 public:
  LogCapture() {
    log::set_debug(true);
    log::set_writer([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() {
    log::set_writer(nullptr);
    log::set_debug(false);
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(ForwardRequests, NtfyRequestPerEventKind) {
  struct Case {
    std::string event, title, priority, tags;
  };
  const Case cases[] = {
      {"start", "Start", "default", "arrow_forward"},
      {"stop", "Stop", "default", "white_check_mark"},
      {"question", "Question", "high", "question"},
      {"permission_prompt", "Permission Prompt", "high", "lock"},
      {"idle_prompt", "Idle Prompt", "default", "hourglass"},
      {"pre_compact", "Pre-Compact", "low", "package"},
  };
  Recorder server;
  server.Set("/agent-topic", {});
  Forwarder fwd;
  auto settings = settings_of({ntfy_target(server, "tk_abc123")});
  for (const auto& c : cases) fwd.forward(settings, event(c.event));
  ASSERT_TRUE(fwd.wait_idle(20s));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].event);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/agent-topic");
    EXPECT_EQ(got[i].header("title"), cases[i].title);
    EXPECT_EQ(got[i].header("priority"), cases[i].priority);
    EXPECT_EQ(got[i].header("tags"), cases[i].tags);
    EXPECT_EQ(got[i].header("authorization"), "Bearer tk_abc123");
    EXPECT_EQ(got[i].header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got[i].header("expect"), "(absent)");
    EXPECT_EQ(got[i].body, "api\nDone: tests pass");
  }
  EXPECT_EQ(fwd.counts().delivered, std::size(cases));
}

TEST(ForwardRequests, NtfyBodyAndTokenEdges) {
  struct Case {
    std::string token, project, message, auth, body;
  };
  const Case cases[] = {
      {"", "api", "m", "(absent)", "api\nm"},
      {"t", "", "only the message", "Bearer t", "only the message"},
      {"t", "web", "", "Bearer t", "web"},
      {"t", "", "", "Bearer t", "Stop"},
      {"t", "caf\xc3\xa9", "\xe2\x9c\x93 done", "Bearer t", "caf\xc3\xa9\n\xe2\x9c\x93 done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder server;
    server.Set("/agent-topic", {});
    Forwarder fwd;
    fwd.forward(settings_of({ntfy_target(server, c.token)}), event("stop", c.project, c.message));
    ASSERT_TRUE(fwd.wait_idle(20s));
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("authorization"), c.auth);
    EXPECT_EQ(got[0].body, c.body);
  }
}

TEST(ForwardRequests, WebhookJsonWithExtraHeaders) {
  Recorder server;
  server.Set("/hooks/abc?key=s3cret", {});
  Forwarder fwd;
  auto settings = settings_of({webhook_target(server, {"X-Room: builds", "Authorization:  Bot q1w2 "})});
  for (const char* e : {"stop", "question", "permission_prompt"}) fwd.forward(settings, event(e, "api", "say \"hi\"\n<b>"));
  ASSERT_TRUE(fwd.wait_idle(20s));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  const char* events[] = {"stop", "question", "permission_prompt"};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(events[i]);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/hooks/abc?key=s3cret");
    EXPECT_EQ(got[i].header("content-type"), "application/json");
    EXPECT_EQ(got[i].header("x-room"), "builds");
    EXPECT_EQ(got[i].header("authorization"), "Bot q1w2");
    auto body = nlohmann::json::parse(got[i].body);
    EXPECT_EQ(body, nlohmann::json({{"event_name", events[i]},
                                    {"project", "api"},
                                    {"message", "say \"hi\"\n<b>"},
                                    {"time", "2026-12-17T12:00:00Z"},
                                    {"host", "devbox"}}));
    // Keys in the order the format gives them.
    EXPECT_LT(got[i].body.find("\"event_name\""), got[i].body.find("\"project\""));
    EXPECT_LT(got[i].body.find("\"time\""), got[i].body.find("\"host\""));
  }
}

TEST(ForwardRequests, WebhookContentTypeIsSentOnce) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "application/json"},
      {{"content-type: application/vnd.chat+json"}, "application/vnd.chat+json"},
      {{"X-A: 1", "Content-Type:text/plain"}, "text/plain"},
      {{"Content-Types: x"}, "application/json"},
  };
  for (const auto& [headers, want] : cases) {
    SCOPED_TRACE(want);
    Recorder server;
    server.Set("/hooks/abc?key=s3cret", {});
    Forwarder fwd;
    fwd.forward(settings_of({webhook_target(server, headers)}), event("stop"));
    ASSERT_TRUE(fwd.wait_idle(20s));
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("content-type"), want);
  }
}

TEST(ForwardRequests, OnlyTargetsThatTakeTheEvent) {
  Recorder server;
  server.Set("/agent-topic", {});
  server.Set("/hooks/abc?key=s3cret", {});
  auto phone = ntfy_target(server);
  phone.events = {"permission_prompt"};
  auto chat = webhook_target(server);
  chat.events = {"stop", "permission_prompt"};
  auto off = webhook_target(server);
  off.id = "w2";
  off.enabled = false;
  Forwarder fwd;
  auto settings = settings_of({phone, chat, off});
  for (const char* e : {"start", "stop", "question", "permission_prompt"}) fwd.forward(settings, event(e));
  ASSERT_TRUE(fwd.wait_idle(20s));
  auto to_phone = server.RequestsTo("/agent-topic");
  auto to_chat = server.RequestsTo("/hooks/abc?key=s3cret");
  ASSERT_EQ(to_phone.size(), 1u);
  EXPECT_EQ(to_phone[0].header("title"), "Permission Prompt");
  ASSERT_EQ(to_chat.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(to_chat[0].body)["event_name"], "stop");
  EXPECT_EQ(nlohmann::json::parse(to_chat[1].body)["event_name"], "permission_prompt");
}

TEST(ForwardRequests, TargetChecksNeverQuoteSecrets) {
  struct Case {
    std::string kind, url, token;
    std::vector<std::string> headers;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ntfy", "https://ntfy.example/topic", "tk_1", {}, ""},
      {"webhook", "HTTP://chat.example/h?key=k", "", {"X-A: b", "Y:"}, ""},
      {"pager", "https://x.example/", "", {}, "unknown kind \"pager\" (ntfy or webhook)"},
      {"ntfy", "", "", {}, "no address"},
      {"ntfy", "ftp://x.example/t", "", {}, "the address must start with http:// or https://"},
      {"ntfy", "https:///topic", "", {}, "the address names no host"},
      {"ntfy", "https://user:pw@/topic", "", {}, "the address names no host"},
      {"ntfy", "https://x.example/a b", "", {}, "the address holds spaces or control characters"},
      {"ntfy", "https://x.example/t", "tk\r\nX-Evil: 1", {}, "the token holds spaces or control characters"},
      {"webhook", "https://x.example/t", "", {"X-Key: k\r\nX-Evil: 1"}, "header 1: the value holds control characters"},
      {"webhook", "https://x.example/t", "", {"X-A: b", "no colon here"}, "header 2: not a \"Name: value\" line"},
      {"webhook", "https://x.example/t", "", {"Bad Name: v"}, "header 1: not a \"Name: value\" line"},
      {"webhook", "https://x.example/t", "", {": v"}, "header 1: not a \"Name: value\" line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.kind);
    config::ForwardTarget t;
    t.kind = c.kind;
    t.url = c.url;
    t.token = c.token;
    t.headers = c.headers;
    auto st = check_target(t);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(build_request(t, event("stop")));
    }
  }
}

TEST(ForwardRequests, SafeAddressKeepsSchemeHostAndPortAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ntfy.sh/my-secret-topic", "https://ntfy.sh"},
      {"http://127.0.0.1:8080/hooks/abc?key=s3cret", "http://127.0.0.1:8080"},
      {"https://user:pass@chat.example/x", "https://chat.example"},
      {"https://chat.example?token=t", "https://chat.example"},
      {"https://[::1]:9/t#frag", "https://[::1]:9"},
      {"not an address", "(no address)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(safe_address(url), shown) << url;
}

TEST(ForwardRequests, RuleOfWhen) {
  const std::tuple<std::string, bool, bool> cases[] = {
      {"away", true, true},    {"away", false, false}, {"always", false, true}, {"always", true, true},
      {"never", true, false},  {"never", false, false}, {"", true, true},        {"", false, false},
  };
  for (const auto& [when, away, out] : cases) EXPECT_EQ(should_forward(when, away), out) << when << " " << away;
}

TEST(ForwardRetries, FailingTargetRecoversWithGrowingPauses) {
  Recorder server;
  server.Set("/agent-topic", {.statuses = {503, 500, 429, 200}});
  LogCapture logs;
  Forwarder fwd({.first_pause = 200ms, .max_pause = 2s, .give_up = 60s});
  fwd.forward(settings_of({ntfy_target(server, "tk_secret_77")}), event("stop"));
  ASSERT_TRUE(fwd.wait_idle(30s));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.body, "api\nDone: tests pass");
  // The pauses double: at least 200, 400, 800 ms between the tries.
  EXPECT_GE(got[1].at - got[0].at, 200ms);
  EXPECT_GE(got[2].at - got[1].at, 400ms);
  EXPECT_GE(got[3].at - got[2].at, 800ms);
  auto n = fwd.counts();
  EXPECT_EQ(n.delivered, 1u);
  EXPECT_EQ(n.attempts, 4u);
  EXPECT_EQ(n.failed_attempts, 3u);
  EXPECT_EQ(n.dropped, 0u);
  EXPECT_NE(logs.text().find("HTTP 503"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("tk_secret_77"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("agent-topic"), std::string::npos) << logs.text();
}

TEST(ForwardRetries, EventsWaitInOrderBehindATargetThatIsDown) {
  Recorder server;
  server.Set("/agent-topic", {.statuses = {502, 502, 200}});
  Forwarder fwd({.first_pause = 100ms, .max_pause = 1s, .give_up = 60s});
  auto settings = settings_of({ntfy_target(server)});
  fwd.forward(settings, event("start", "a"));
  fwd.forward(settings, event("stop", "b"));
  fwd.forward(settings, event("question", "c"));
  ASSERT_TRUE(fwd.wait_idle(30s));
  std::vector<std::string> bodies;
  for (const auto& r : server.Requests()) bodies.push_back(r.body.substr(0, 1));
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "a", "a", "b", "c"}));
  EXPECT_EQ(fwd.counts().delivered, 3u);
}

TEST(ForwardRetries, GivesUpAfterTheLimitAndSaysSo) {
  Recorder server;
  server.Set("/hooks/abc?key=s3cret", {.statuses = {503}});
  LogCapture logs;
  Forwarder fwd({.first_pause = 100ms, .max_pause = 200ms, .give_up = 1s});
  fwd.forward(settings_of({webhook_target(server, {"Authorization: Bearer hdr_secret_9"})}), event("stop"));
  ASSERT_TRUE(fwd.wait_idle(30s));
  auto n = fwd.counts();
  EXPECT_EQ(n.delivered, 0u);
  EXPECT_EQ(n.dropped, 1u);
  EXPECT_GE(n.attempts, 3u);
  std::string text = logs.text();
  EXPECT_NE(text.find("[forward] \"chat\" (http://127.0.0.1:" + std::to_string(server.port()) +
                      "): dropped a stop event not delivered within 1 s (last: HTTP 503)"),
            std::string::npos)
      << text;
  for (const char* secret : {"s3cret", "hdr_secret_9", "/hooks/abc"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ForwardRetries, RefusedIsNotTriedAgain) {
  Recorder server;
  server.Set("/agent-topic", {.statuses = {401, 200}});
  Forwarder fwd({.first_pause = 50ms});
  fwd.forward(settings_of({ntfy_target(server, "wrong")}), event("stop"));
  ASSERT_TRUE(fwd.wait_idle(20s));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(fwd.counts().dropped, 1u);
}

TEST(ForwardRetries, UnreachableTargetIsRetriedAndDropped) {
  int closed_port;
  {
    Recorder gone;
    closed_port = gone.port();
  }
  config::ForwardTarget t;
  t.id = "x";
  t.name = "down";
  t.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/t";
  LogCapture logs;
  Forwarder fwd({.first_pause = 50ms, .max_pause = 100ms, .give_up = 500ms});
  fwd.forward(settings_of({t}), event("stop"));
  ASSERT_TRUE(fwd.wait_idle(20s));
  auto n = fwd.counts();
  EXPECT_GE(n.attempts, 2u);
  EXPECT_EQ(n.dropped, 1u);
  EXPECT_NE(logs.text().find("within 0.5 s (last: Failed to connect to 127.0.0.1 port " + std::to_string(closed_port)),
            std::string::npos)
      << logs.text();
}

TEST(ForwardSlowTargets, NeverAnsweringTargetHoldsOnlyItsOwnLane) {
  Recorder silent;
  silent.Set("/agent-topic", {.never = true});
  Recorder fine;
  fine.Set("/hooks/abc?key=s3cret", {});
  LogCapture logs;
  Forwarder fwd({.time_limit = 300ms, .first_pause = 100ms, .max_pause = 100ms, .give_up = 1s});
  auto settings = settings_of({ntfy_target(silent), webhook_target(fine)});
  for (int i = 0; i < 3; ++i) fwd.forward(settings, event("stop", "p" + std::to_string(i)));
  // The webhook gets all three while the silent target still holds its first.
  ASSERT_TRUE(fine.WaitRequests(3));
  ASSERT_TRUE(fwd.wait_idle(30s));
  auto n = fwd.counts();
  EXPECT_EQ(n.delivered, 3u);
  EXPECT_EQ(n.dropped, 3u);
  EXPECT_NE(logs.text().find("no answer from http://127.0.0.1:" + std::to_string(silent.port()) + " within 300 ms"),
            std::string::npos)
      << logs.text();
}

TEST(ForwardSlowTargets, QueueIsBoundedPerTarget) {
  Recorder silent;
  silent.Set("/agent-topic", {.never = true});
  LogCapture logs;
  Forwarder fwd({.max_queued = 3, .time_limit = 30s});
  auto settings = settings_of({ntfy_target(silent)});
  for (int i = 0; i < 10; ++i) fwd.forward(settings, event("stop"));
  ASSERT_TRUE(silent.WaitRequests(1));
  auto n = fwd.counts();
  EXPECT_EQ(n.queued, 3u);
  EXPECT_EQ(n.dropped, 7u);
  // One warning for the whole run of drops.
  std::string text = logs.text();
  size_t first = text.find("dropping new ones");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("dropping new ones", first + 1), std::string::npos) << text;
  // Closing cuts the request in flight off rather than waiting out its 30 s.
  auto before = std::chrono::steady_clock::now();
  fwd.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(fwd.counts().dropped, 10u);
  fwd.forward(settings, event("stop"));
  EXPECT_EQ(fwd.counts().queued, 0u);
}

// Many request threads at once, and a close while they still call: every event is either delivered
// or counted as dropped, none twice, and nothing is sent after the close.
TEST(ForwardConcurrent, ManyCallersAndACloseMidway) {
  Recorder server;
  server.Set("/agent-topic", {});
  server.Set("/hooks/abc?key=s3cret", {.statuses = {500, 200}});
  Forwarder fwd({.max_queued = 64, .first_pause = 10ms, .max_pause = 20ms});
  auto settings = settings_of({ntfy_target(server), webhook_target(server)});
  constexpr int kThreads = 6, kEach = 150;
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) fwd.forward(settings, event("stop", "p" + std::to_string(t), std::to_string(i)));
    });
  }
  while (started < kThreads) std::this_thread::yield();
  ASSERT_TRUE(server.WaitRequests(20));
  fwd.close();
  for (auto& c : callers) c.join();
  auto n = fwd.counts();
  size_t received = server.Requests().size();
  // Each target's events: delivered, dropped, or never taken after the close; none counted twice.
  EXPECT_GT(n.delivered, 0u);
  EXPECT_LE(n.delivered + n.dropped, 2u * kThreads * kEach);
  EXPECT_EQ(n.queued, 0u);
  // What the server saw: every delivery, and no more than the tries made (one cut off at the close
  // may not have arrived).
  EXPECT_LE(n.delivered, received);
  EXPECT_LE(received, n.attempts);
  size_t after_close = server.Requests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests().size(), after_close);
}

TEST(ForwardTests, SendTestShowsTheAnswerOrTheError) {
  Recorder server;
  server.Set("/agent-topic", {.body = "{\"id\":\"m1\"}\n"});
  server.Set("/hooks/abc?key=s3cret", {.statuses = {403}, .body = "bad key"});
  auto ok = send_test(ntfy_target(server), 5s);
  EXPECT_EQ(outcome_text(ok), "HTTP 200: {\"id\":\"m1\"}");
  auto refused = send_test(webhook_target(server), 5s);
  EXPECT_EQ(outcome_text(refused), "failed: HTTP 403: bad key");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("title"), "Zentrill test");
  EXPECT_EQ(got[0].header("tags"), "test_tube");
  EXPECT_EQ(nlohmann::json::parse(got[1].body)["event_name"], "test");
  config::ForwardTarget bad = ntfy_target(server);
  bad.url = "gopher://x";
  EXPECT_EQ(outcome_text(send_test(bad, 5s)), "failed: the address must start with http:// or https://");
}

}  // namespace
}  // namespace zt::forward
