// The endpoints and the access chain, through real sockets against a running server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKnown = "Known events: start, stop, question, permission_prompt, idle_prompt, pre_compact, installed";

std::string post_notify(const std::string& body, const std::string& headers = "") {
  return make_request("POST", "/notify", "Content-Type: application/json\r\n" + headers, body);
}

struct Case {
  const char* name;
  std::string request;
  int status;
  std::string body;  // whole body, newline included
  size_t notifies;
};

class Endpoints : public ServerFixture {};

TEST_F(Endpoints, AnswersTable) {
  std::string big = R"({"event_name":"stop","message":")" + std::string(2 << 20, 'a') + R"("})";
  std::string exact = R"({"event_name":"stop","message":")";
  exact += std::string(server::kMaxNotifyBody - exact.size() - 2, 'b') + "\"}";
  ASSERT_EQ(exact.size(), server::kMaxNotifyBody);
  const Case cases[] = {
      {"accepted", post_notify(R"({"event_name":"stop","project":"api","message":"Done"})"), 200,
       "{\"event_name\":\"stop\",\"status\":\"ok\"}\n", 1},
      {"installed", post_notify(R"({"event_name":"installed"})"), 200,
       "{\"event_name\":\"installed\",\"status\":\"ok\"}\n", 1},
      {"upper-case key", post_notify(R"({"EVENT_NAME":"question"})"), 200,
       "{\"event_name\":\"question\",\"status\":\"ok\"}\n", 1},
      {"unknown keys", post_notify(R"({"event_name":"pre_compact","x":[1,{"y":null}],"project":null})"), 200,
       "{\"event_name\":\"pre_compact\",\"status\":\"ok\"}\n", 1},
      {"body of exactly 1 MiB", post_notify(exact), 200, "{\"event_name\":\"stop\",\"status\":\"ok\"}\n", 1},
      {"capital Stop", post_notify(R"({"event_name":"Stop"})"), 400,
       "{\"error\":\"Unknown event_name 'Stop'. " + kKnown + "\"}\n", 0},
      {"empty name", post_notify(R"({"event_name":""})"), 400, "{\"error\":\"Unknown event_name ''. " + kKnown + "\"}\n", 0},
      {"null body", post_notify("null"), 400, "{\"error\":\"event_name is missing\"}\n", 0},
      {"no event_name", post_notify(R"({"project":"api"})"), 400, "{\"error\":\"event_name is missing\"}\n", 0},
      {"null event_name", post_notify(R"({"event_name":null})"), 400, "{\"error\":\"event_name is missing\"}\n", 0},
      {"escaped name", post_notify(R"({"event_name":"<b>&\u2028\u2029"})"), 400,
       "{\"error\":\"Unknown event_name '\\u003cb\\u003e\\u0026\\u2028\\u2029'. " + kKnown + "\"}\n", 0},
      {"array", post_notify("[]"), 400, "{\"error\":\"Invalid JSON payload\"}\n", 0},
      {"empty body", post_notify(""), 400, "{\"error\":\"Invalid JSON payload\"}\n", 0},
      {"trailing text", post_notify(R"({"event_name":"stop"} x)"), 400, "{\"error\":\"Invalid JSON payload\"}\n", 0},
      {"number name", post_notify(R"({"event_name":5})"), 400, "{\"error\":\"event_name must be a string\"}\n", 0},
      {"object name", post_notify(R"({"event_name":{"a":1}})"), 400, "{\"error\":\"event_name must be a string\"}\n",
       0},
      {"list message", post_notify(R"({"event_name":"stop","message":["a"]})"), 400,
       "{\"error\":\"message must be a string\"}\n", 0},
      {"number project", post_notify(R"({"event_name":"stop","project":7})"), 400,
       "{\"error\":\"project must be a string\"}\n", 0},
      {"2 MiB body", post_notify(big), 413, "{\"error\":\"body larger than 1 MiB\"}\n", 0},
      {"one byte over 1 MiB", post_notify(exact + " "), 413, "{\"error\":\"body larger than 1 MiB\"}\n", 0},
      {"chunked body",
       "POST /notify HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "d\r\n{\"event_name\"\r\n9\r\n:\"start\"}\r\n0\r\n\r\n",
       200, "{\"event_name\":\"start\",\"status\":\"ok\"}\n", 1},
      {"bad chunking", "POST /notify HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400,
       "{\"error\":\"Failed to read body\"}\n", 0},
      {"health", make_request("GET", "/health"), 200, "{\"status\":\"ok\"}\n", 0},
      {"health with query", make_request("GET", "/health?x=1"), 200, "{\"status\":\"ok\"}\n", 0},
      {"health percent-encoded", make_request("GET", "/h%65alth"), 200, "{\"status\":\"ok\"}\n", 0},
      {"absolute-form target", make_request("GET", "http://localhost/health"), 200, "{\"status\":\"ok\"}\n", 0},
      {"GET /notify", make_request("GET", "/notify"), 404, "{\"error\":\"Not found\"}\n", 0},
      {"trailing slash", post_notify(R"({"event_name":"stop"})").replace(0, 12, "POST /notify/"), 404,
       "{\"error\":\"Not found\"}\n", 0},
      {"POST /file", make_request("POST", "/file?path=x", "", ""), 404, "{\"error\":\"Not found\"}\n", 0},
      {"path case", make_request("GET", "/Health"), 404, "{\"error\":\"Not found\"}\n", 0},
      {"method case", make_request("get", "/health"), 404, "{\"error\":\"Not found\"}\n", 0},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port_, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers["content-type"], "application/json");
    total += c.notifies;
    EXPECT_EQ(Notified().size(), total);
  }
  auto got = Notified();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].event_name, "stop");
  EXPECT_EQ(got[0].project, "api");
  EXPECT_EQ(got[0].message, "Done");
  EXPECT_FALSE(got[3].project.has_value());
}

TEST_F(Endpoints, TheTerminalObjectKeepsItsGoodValuesAndNeverCostsTheEvent) {
  struct TermCase {
    const char* name;
    std::string body;
    std::optional<std::string> pane;
    std::optional<uint32_t> window;
    size_t refused;
  };
  const TermCase cases[] = {
      {"none", R"({"event_name":"stop"})", std::nullopt, std::nullopt, 0},
      {"valid", R"({"event_name":"stop","terminal":{"tmuxPane":"%2","windowId":"77","host":"h"}})", "%2", 77, 0},
      {"a bad value among good ones", R"({"event_name":"stop","terminal":{"tmuxPane":"%2","windowId":"7;x"}})", "%2",
       std::nullopt, 1},
      {"not an object", R"({"event_name":"stop","terminal":"tmux"})", std::nullopt, std::nullopt, 1},
      {"null", R"({"event_name":"stop","terminal":null})", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Notified().size();
    auto r = http_request(port_, post_notify(c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto got = Notified();
    ASSERT_EQ(got.size(), before + 1);
    const auto& p = got.back();
    EXPECT_EQ(p.terminal ? p.terminal->tmux_pane : std::nullopt, c.pane);
    EXPECT_EQ(p.terminal ? p.terminal->window_id : std::nullopt, c.window);
    EXPECT_EQ(p.refused.size(), c.refused);
    // The caller's address rides along, not from the body.
    EXPECT_EQ(p.client, "127.0.0.1");
    EXPECT_TRUE(p.local);
  }
}

TEST(LoopbackTest, WhichCallersAreThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::2", false},
      {"fe80::1", false}, {"localhost", false}, {"", false}, {"127.0.0.1:80", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(server::is_loopback_address(address), want) << address;
}

TEST_F(Endpoints, HeadHealthIsNotFoundWithoutBody) {
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(make_request("HEAD", "/health") + make_request("GET", "/health")));
  auto head = c.read_reply(std::chrono::seconds(5), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->headers["content-length"], "22");
  // The next answer on the same connection starts right after the header: no body was sent.
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
}

TEST_F(Endpoints, AnswerBytesFollowTheRequestsVersionAndConnection) {
  // Exactly what goes on the wire: the status line in the request's version, the length, and a
  // Connection field only where the version's default does not hold.
  const std::string health = "Content-Type: application/json\r\nContent-Length: 16\r\n";
  const std::string ok = "{\"status\":\"ok\"}\n";
  struct {
    const char* name;
    std::string request, answer;
    bool kept_alive;
  } cases[] = {
      {"1.1", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n" + health + "\r\n" + ok, true},
      {"1.1 close", "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + health + "Connection: close\r\n\r\n" + ok, false},
      {"1.0", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + health + "\r\n" + ok, false},
      {"1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + health + "Connection: keep-alive\r\n\r\n" + ok, true},
      {"not found on a worker", "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
       "{\"error\":\"Not found\"}\n",
       true},
      {"empty body", "DELETE /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
       "{\"error\":\"Not found\"}\n",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c("127.0.0.1", port_);
    ASSERT_TRUE(c.send(k.request));
    EXPECT_EQ(c.read_bytes(k.answer.size()), k.answer);
    if (!k.kept_alive) {
      EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
      continue;
    }
    // Still open: the same request is answered the same way.
    ASSERT_TRUE(c.send(k.request));
    EXPECT_EQ(c.read_bytes(k.answer.size()), k.answer);
  }
}

TEST_F(Endpoints, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn c("127.0.0.1", port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(post_notify(R"({"event_name":"idle_prompt"})")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.count("connection"), 0u);
  }
  EXPECT_EQ(Notified().size(), 3u);
}

TEST_F(Endpoints, ManyPipelinedRequestsAreAnsweredInOrder) {
  // All sent at once while the answers are read: many requests share each read, and each is
  // parsed from where the one before it ended, whether answered at once or on a worker.
  constexpr int kCount = 20000;
  std::string all;
  for (int i = 0; i < kCount; ++i) all += make_request("GET", i % 2 ? "/health" : "/nothing");
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  std::thread sender([&] { c.send(all); });
  int in_order = 0;
  for (int i = 0; i < kCount; ++i) {
    auto r = c.read_reply();
    if (!r) break;
    if (r->status == (i % 2 ? 200 : 404)) ++in_order;
  }
  sender.join();
  EXPECT_EQ(in_order, kCount);
}

TEST_F(Endpoints, RequestsArrivingInPiecesAreAnsweredWhole) {
  // Header and body split at every size, so that each part of the request can end a read.
  const std::string body = R"({"event_name":"stop","project":"pieces","message":"one at a time"})";
  const std::string req = post_notify(body);
  for (size_t piece : {1, 5, 64, 200}) {
    SCOPED_TRACE(piece);
    Conn c("127.0.0.1", port_);
    int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t off = 0; off < req.size(); off += piece) {
      ASSERT_TRUE(c.send(req.substr(off, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto got = Notified();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& n : got) EXPECT_EQ(n.message, "one at a time");
}

// A body longer than what is read of it (1 MiB): refused as too large, and the connection closes
// after the answer. The rest of the body, a request in itself here, is never taken for the next one.
TEST_F(Endpoints, ABodyOverTheLimitEndsTheConnection) {
  std::string read = R"({"event_name":"stop","message":")";
  read += std::string(server::kMaxNotifyBody - read.size() - 2, 'b') + "\"}";
  const std::string rest = post_notify(R"({"event_name":"question"})") + make_request("GET", "/health");
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(post_notify(read + rest)));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"body larger than 1 MiB\"}\n");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_EQ(c.read_bytes(1), "") << "a second answer on the connection";
  EXPECT_TRUE(c.closed_within(5s));
  EXPECT_TRUE(Notified().empty());
}

// A client that asks before sending its body is told to go on, and only then sends it.
TEST_F(Endpoints, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string body = R"({"event_name":"stop","message":"after the go-ahead"})";
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send("POST /notify HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(c.read_bytes(go_on.size()), go_on);
  ASSERT_TRUE(c.send(body));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"event_name\":\"stop\",\"status\":\"ok\"}\n");
  auto got = Notified();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "after the go-ahead");
  // The connection goes on as usual.
  ASSERT_TRUE(c.send(make_request("GET", "/health")));
  r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

class TokenCheck : public ServerFixture {
  void Configure(config::AppConfig& c) override { c.authToken = "s3cret"; }
};

TEST_F(TokenCheck, Table) {
  struct T {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string ok = "{\"event_name\":\"stop\",\"status\":\"ok\"}\n";
  const std::string missing = "{\"error\":\"missing ZENTRILL_TOKEN header\"}\n";
  const std::string wrong = "{\"error\":\"ZENTRILL_TOKEN does not match\"}\n";
  const T cases[] = {
      {"health needs none", make_request("GET", "/health"), 200, "{\"status\":\"ok\"}\n"},
      {"POST /health reaches routing", make_request("POST", "/health", "", ""), 404, "{\"error\":\"Not found\"}\n"},
      {"file without token", make_request("GET", "/file?path=x"), 401, missing},
      {"unknown path without token", make_request("GET", "/nothing"), 401, missing},
      {"notify without token", post_notify(R"({"event_name":"stop"})"), 401, missing},
      {"right token", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: s3cret\r\n"), 200, ok},
      {"header name case", post_notify(R"({"event_name":"stop"})", "zentrill_token: s3cret\r\n"), 200, ok},
      {"value case", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: S3CRET\r\n"), 401, wrong},
      {"longer value", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: s3cret2\r\n"), 401, wrong},
      {"empty value", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: \r\n"), 401, missing},
      {"first of two counts", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: s3cret\r\nZENTRILL_TOKEN: x\r\n"),
       200, ok},
      {"second of two ignored", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: x\r\nZENTRILL_TOKEN: s3cret\r\n"),
       401, wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port_, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// `zentrill deploy` stores the token it deploys while the program runs: the hook's test event
// carries the new token before anything else made the store read the file again.
TEST_F(TokenCheck, ATokenStoredByAnotherProcessCountsAtOnce) {
  auto read = config::read_app_config(*json::parse(*fs::read_file(path_)));
  ASSERT_TRUE(read);
  read->authToken = "rotated";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
  ASSERT_TRUE(config::write_config_file(path_, *read));
  EXPECT_EQ(http_request(port_, post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: rotated\r\n"))->status, 200);
  EXPECT_EQ(http_request(port_, post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: s3cret\r\n"))->status, 401);
  EXPECT_EQ(Notified().size(), 1u);
}

// Requests that a web page makes carry Origin or Sec-Fetch-* headers; all are refused before the
// token check and the endpoints, even with the right token. Without those headers the same
// requests are answered as always.
class BrowserHeaders : public ServerFixture {
  void Configure(config::AppConfig& c) override { c.authToken = "s3cret"; }
};

TEST_F(BrowserHeaders, RefusedOnEveryPathEvenWithTheToken) {
  ASSERT_TRUE(fs::make_dirs(home_.file("Documents"), 0755));
  ASSERT_TRUE(fs::write_file(home_.file("Documents/notes.md"), "private notes", 0644));
  const std::string token = "ZENTRILL_TOKEN: s3cret\r\n";
  const std::string ok_event = "{\"event_name\":\"stop\",\"status\":\"ok\"}\n";
  const struct {
    const char* name;
    std::string method, target;
    std::optional<std::string> body;
    int status;  // without the browser's headers
    std::string answer;
  } requests[] = {
      {"health", "GET", "/health", std::nullopt, 200, "{\"status\":\"ok\"}\n"},
      {"notify", "POST", "/notify", R"({"event_name":"stop"})", 200, ok_event},
      {"file", "GET", "/file?path=~/Documents/notes.md", std::nullopt, 200, "private notes"},
      {"unknown path", "GET", "/nothing", std::nullopt, 404, "{\"error\":\"Not found\"}\n"},
      {"preflight", "OPTIONS", "/notify", std::nullopt, 404, "{\"error\":\"Not found\"}\n"},
  };
  const char* browser_headers[] = {
      "Origin: http://evil.example\r\n",
      "Sec-Fetch-Site: same-origin\r\n",  // a page that reached us by DNS rebinding
      "Sec-Fetch-Mode: cors\r\n",
      "origin: null\r\n",
      "sec-fetch-dest: empty\r\n",
  };
  for (const auto& rq : requests) {
    SCOPED_TRACE(rq.name);
    for (const char* h : browser_headers) {
      SCOPED_TRACE(h);
      auto r = http_request(port_, make_request(rq.method, rq.target, token + h, rq.body));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->headers["content-type"], "application/json");
      EXPECT_EQ(r->body, "{\"error\":\"Forbidden\"}\n");
    }
    // Without them (and with look-alike names), as always.
    for (const std::string extra : {"", "X-Origin: http://evil.example\r\nSec-Fetch: x\r\n"}) {
      auto r = http_request(port_, make_request(rq.method, rq.target, token + extra, rq.body));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, rq.status);
      EXPECT_EQ(r->body, rq.answer);
    }
  }
  EXPECT_EQ(Notified().size(), 2u);  // the two without the browser's headers
}

TEST_F(BrowserHeaders, AnswerIsTheSameBytesAsTheWhitelistRefusal) {
  Update([](config::AppConfig& a) { a.whitelistIPs = {"127.0.0.2"}; });
  Conn a("127.0.0.1", port_);
  ASSERT_TRUE(a.send(make_request("GET", "/health")));
  auto by_whitelist = a.read_reply();
  Update([](config::AppConfig& a) { a.whitelistIPs = {"127.0.0.1", "::1"}; });
  Conn b("127.0.0.1", port_);
  ASSERT_TRUE(b.send(make_request("GET", "/health", "Origin: http://evil.example\r\n")));
  auto by_origin = b.read_reply();
  ASSERT_TRUE(by_whitelist);
  ASSERT_TRUE(by_origin);
  EXPECT_EQ(by_origin->status, by_whitelist->status);
  EXPECT_EQ(by_origin->headers, by_whitelist->headers);
  EXPECT_EQ(by_origin->body, by_whitelist->body);
}

// The log's lines while it lives, debug logging on or off as asked; the log as it was afterwards.
class LogCapture {
 public:
  explicit LogCapture(bool debug) : was_debug_(log::debug_enabled()) {
    log::set_debug(debug);
    log::set_writer([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_writer(nullptr);
    log::set_debug(was_debug_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The lines that hold `text`.
  std::vector<std::string> with(const std::string& text) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  bool was_debug_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every refusal is answered with what is wrong (where a web page learns nothing from it, only
// "Forbidden") and logged with the caller's address and the reason.
class Refusals : public ServerFixture {
  void Configure(config::AppConfig& c) override { c.authToken = "s3cret"; }
};

TEST_F(Refusals, EachIsAnsweredAndLoggedWithTheCallerAndTheReason) {
  LogCapture log(true);
  const std::string token = "ZENTRILL_TOKEN: s3cret\r\n";
  std::string big = R"({"event_name":"stop","message":")" + std::string(server::kMaxNotifyBody, 'a') + R"("})";
  struct Case {
    const char* name;
    std::string request;
    std::string source;  // the caller's address; empty: 127.0.0.1
    int status;
    std::string answer;  // the whole body
    std::string logged;  // the log line, from "Refused" on
  };
  const std::string from = " from 127.0.0.1: ";
  const Case cases[] = {
      {"whitelist", make_request("GET", "/health"), "127.0.0.2", 403, "{\"error\":\"Forbidden\"}\n",
       "Refused GET /health from 127.0.0.2: the address is not in the IP whitelist"},
      {"token missing", post_notify(R"({"event_name":"stop"})"), "", 401,
       "{\"error\":\"missing ZENTRILL_TOKEN header\"}\n", "Refused POST /notify" + from + "missing ZENTRILL_TOKEN header"},
      {"token wrong", post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: old\r\n"), "", 401,
       "{\"error\":\"ZENTRILL_TOKEN does not match\"}\n", "Refused POST /notify" + from + "ZENTRILL_TOKEN does not match"},
      {"browser", post_notify(R"({"event_name":"stop"})", token + "Origin: http://evil.example\r\n"), "", 403,
       "{\"error\":\"Forbidden\"}\n",
       "Refused POST /notify" + from + "sent by a web browser (Origin or Sec-Fetch-* header)"},
      {"host", "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n", "", 403,
       "{\"error\":\"Forbidden: the Host header must name this machine\"}\n",
       "Refused GET /health" + from + "the Host header \"evil.example\" does not name this machine"},
      {"not JSON", post_notify("{", token), "", 400, "{\"error\":\"Invalid JSON payload\"}\n",
       "Refused POST /notify" + from + "invalid JSON payload: "},
      {"wrong type", post_notify(R"({"event_name":true})", token), "", 400,
       "{\"error\":\"event_name must be a string\"}\n", "Refused POST /notify" + from + "event_name must be a string"},
      {"no event", post_notify(R"({})", token), "", 400, "{\"error\":\"event_name is missing\"}\n",
       "Refused POST /notify" + from + "event_name is missing"},
      {"unknown event", post_notify(R"({"event_name":"nope"})", token), "", 400,
       "{\"error\":\"Unknown event_name 'nope'. " + kKnown + "\"}\n",
       "Refused POST /notify" + from + "Unknown event_name 'nope'. " + kKnown},
      {"too large", post_notify(big, token), "", 413, "{\"error\":\"body larger than 1 MiB\"}\n",
       "Refused POST /notify" + from + "body larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port_, c.request, "127.0.0.1", c.source);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    auto lines = log.with(c.logged);
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    // "HH:MM:SS Refused ...": the reason ends the line (a prefix where it goes on with an error).
    EXPECT_EQ(lines[0].find(c.logged), 9u) << lines[0];
  }
  EXPECT_TRUE(Notified().empty());
  // Accepted requests are not refusals.
  ASSERT_EQ(http_request(port_, post_notify(R"({"event_name":"stop"})", token))->status, 200);
  EXPECT_EQ(log.with("Refused").size(), std::size(cases));
}

class QuietRefusals : public ServerFixture {
  void Configure(config::AppConfig& c) override {
    c.authToken = "s3cret";
    c.whitelistEnabled = false;
  }
};

// Without -debug a refusal is still said once for each address and reason, as a warning, so that
// a hook that gets nowhere shows in a quiet run's output.
TEST_F(QuietRefusals, EachReasonFromEachAddressIsSaidOnce) {
  LogCapture log(false);
  auto send = [&](const std::string& source, const std::string& header) {
    auto r = http_request(port_, post_notify(R"({"event_name":"stop"})", header), "127.0.0.1", source);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  };
  const std::string wrong = "ZENTRILL_TOKEN: old\r\n";
  send("127.0.0.3", wrong);
  send("127.0.0.3", wrong);
  send("127.0.0.3", "");
  send("127.0.0.4", wrong);
  send("127.0.0.4", wrong);
  EXPECT_EQ(log.with("Warning: Refused POST /notify from 127.0.0.3: ZENTRILL_TOKEN does not match (said once").size(), 1u);
  EXPECT_EQ(log.with("Warning: Refused POST /notify from 127.0.0.3: missing ZENTRILL_TOKEN header").size(), 1u);
  EXPECT_EQ(log.with("Warning: Refused POST /notify from 127.0.0.4: ZENTRILL_TOKEN does not match").size(), 1u);
  EXPECT_EQ(log.with("Refused").size(), 3u);
}

class Whitelist : public ServerFixture {};

TEST_F(Whitelist, Table) {
  struct T {
    const char* name;
    bool enabled;
    std::vector<std::string> ips;
    std::string host, source;
    int status;
  };
  const std::vector<std::string> def = {"127.0.0.1", "::1"};
  const T cases[] = {
      {"IPv4 loopback", true, def, "127.0.0.1", "", 200},
      {"IPv6 loopback on the dual-stack socket", true, def, "::1", "", 200},
      {"another address", true, def, "127.0.0.1", "127.0.0.2", 403},
      {"whitelist off", false, {}, "127.0.0.1", "127.0.0.2", 200},
      {"empty whitelist", true, {}, "127.0.0.1", "", 403},
      {"CIDR range", true, {"127.0.0.0/8"}, "127.0.0.1", "127.0.0.2", 200},
      {"bad CIDR admits nothing", true, {"127.0.0.0/33"}, "127.0.0.1", "", 403},
      {"names are not resolved", true, {"LOCALHOST", "localhost"}, "127.0.0.1", "", 403},
      {"IPv6 client is ::1", true, {"127.0.0.1"}, "::1", "", 403},
      {"IPv4 client is not reported mapped", true, {"::ffff:127.0.0.1", "::1"}, "127.0.0.1", "", 403},
      {"IPv4 client plain", true, {"127.0.0.1"}, "127.0.0.1", "", 200},
      {"IPv6 CIDR", true, {"::/0"}, "::1", "", 200},
      {"IPv6 text spelled out is not parsed", true, {"0:0:0:0:0:0:0:1"}, "::1", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update([&](config::AppConfig& a) {
      a.whitelistEnabled = c.enabled;
      a.whitelistIPs = c.ips;
    });
    auto r = http_request(port_, make_request("GET", "/health"), c.host, c.source);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 200 ? "{\"status\":\"ok\"}\n" : "{\"error\":\"Forbidden\"}\n");
  }
}

TEST_F(Whitelist, ComesBeforeTheTokenAndChangesApplyAtOnce) {
  Update([](config::AppConfig& a) { a.authToken = "tok"; });
  std::string notify = post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: tok\r\n");
  EXPECT_EQ(http_request(port_, notify)->status, 200);
  EXPECT_EQ(http_request(port_, notify, "127.0.0.1", "127.0.0.2")->status, 403);
  EXPECT_EQ(http_request(port_, make_request("GET", "/health"), "127.0.0.1", "127.0.0.2")->status, 403);

  Update([](config::AppConfig& a) { a.authToken = "other"; });
  EXPECT_EQ(http_request(port_, notify)->status, 401);
  Update([](config::AppConfig& a) { a.whitelistIPs.push_back("127.0.0.2"); });
  EXPECT_EQ(http_request(port_, make_request("GET", "/health"), "127.0.0.1", "127.0.0.2")->status, 200);
}

// A hand edit of the file reaches requests once the store has re-read it: here the event that
// records its project, as the program's event callback does for every event.
TEST_F(Whitelist, HandEditsApplyFromTheRequestAfterTheStoreReadsThem) {
  std::string notify = post_notify(R"({"event_name":"stop"})");
  EXPECT_EQ(http_request(port_, notify)->status, 200);
  auto read = config::read_app_config(*json::parse(*fs::read_file(path_)));
  ASSERT_TRUE(read);
  config::AppConfig edited = *read;
  edited.authToken = "edited";
  edited.whitelistIPs = {"127.0.0.1"};
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file clock's tick
  ASSERT_TRUE(config::write_config_file(path_, edited));
  store_->ensure_project("api");
  EXPECT_EQ(http_request(port_, notify)->status, 401);
  EXPECT_EQ(http_request(port_, post_notify(R"({"event_name":"stop"})", "ZENTRILL_TOKEN: edited\r\n"))->status, 200);
  EXPECT_EQ(http_request(port_, make_request("GET", "/health"), "::1")->status, 403);
}

// Hooks name the server by an address (every deployment writes one: 127.0.0.1 through a tunnel or
// on this machine, a container's gateway, the Windows host's address for WSL), by localhost, or by
// this machine's name. A page that rebound its own name to this machine sends that name: refused,
// before the whitelist and the token.
class HostHeader : public ServerFixture {};

TEST_F(HostHeader, OnlyNamesOfThisMachinePass) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::string name = own;
  const struct {
    std::string host;  // nullopt-like: "-" sends an HTTP/1.0 request without Host
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5775", true},       {"[::1]:5775", true},
      {"localhost", true},            {"LocalHost:5775", true},
      {"localhost.", true},           {"zentrill.localhost:5775", true},
      {"172.17.0.1:5775", true},      {"192.168.1.20:5775", true},
      {"[fe80::1]", true},            {name, true},
      {name + ".local:5775", true},   {"-", true},
      {"rebind.example:5775", false}, {"127.0.0.1.nip.io", false},
      {"localhost.evil.example", false}, {name + ".evil.example", false},
      {"[::1", false},                {"127.0.0.1:http", false},
  };
  const std::string refused = "{\"error\":\"Forbidden: the Host header must name this machine\"}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string body = R"({"event_name":"stop"})";
    std::string raw = c.host == "-" ? "POST /notify HTTP/1.0\r\n" : "POST /notify HTTP/1.1\r\nHost: " + c.host + "\r\n";
    raw += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    size_t before = Notified().size();
    auto r = http_request(port_, raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.allowed ? 200 : 403);
    if (!c.allowed) {
      EXPECT_EQ(r->body, refused);
    }
    EXPECT_EQ(Notified().size(), before + (c.allowed ? 1 : 0));
  }
}

// GET /file over a scratch home: Documents with files and links, a folder beside it, and files
// outside every allowed folder.
// A chain of folders under `base` whose full path is longer than PATH_MAX, built and removed
// through descriptors (paths that long cannot be named whole). Two links in `base` lead into it:
// l1 to its middle, and l1's target holds l2, leading to the end, where `name` holds `text`.
class DeepTree {
 public:
  static constexpr int kLevels = 10;  // per link: 10 names of 250 characters, about 2.5 KiB
  DeepTree(const std::string& base, const std::string& name, const std::string& text) {
    const std::string part(250, 'd');
    std::string rel;
    for (int i = 0; i < kLevels; ++i) rel += (i ? "/" : "") + part;
    int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fds_.push_back(dir);
    for (int half = 0; half < 2; ++half) {
      ok_ = ok_ && ::symlinkat(rel.c_str(), fds_.back(), half == 0 ? "l1" : "l2") == 0;
      for (int i = 0; i < kLevels && ok_; ++i) {
        ok_ = ::mkdirat(fds_.back(), part.c_str(), 0755) == 0;
        int next = ::openat(fds_.back(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ok_ = ok_ && next >= 0;
        fds_.push_back(next);
      }
    }
    int f = ::openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ok_ = ok_ && f >= 0 && ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (f >= 0) ::close(f);
    name_ = name;
  }
  ~DeepTree() {
    const std::string part(250, 'd');
    (void)::unlinkat(fds_.back(), name_.c_str(), 0);
    for (size_t i = fds_.size() - 1; i > 0; --i) {
      if (i == kLevels) (void)::unlinkat(fds_[i], "l2", 0);
      (void)::unlinkat(fds_[i - 1], part.c_str(), AT_REMOVEDIR);
      ::close(fds_[i]);
    }
    (void)::unlinkat(fds_[0], "l1", 0);
    ::close(fds_[0]);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  std::string name_;
  bool ok_ = true;
};

class FileEndpoint : public ServerFixture {
 protected:
  static constexpr const char* kToken = "file-token";
  void Configure(config::AppConfig& c) override {
    c.projectSettings.push_back({config::new_uuid(), "closed", std::nullopt, true, false});
    c.projectSettings.push_back({config::new_uuid(), "open", std::nullopt, true, true});
    c.authToken = kToken;
    c.maxFileSizeMB = 1;
  }
  void SetUp() override {
    std::string docs = home_.file("Documents");
    ASSERT_TRUE(fs::make_dirs(docs + "/a", 0755));
    ASSERT_TRUE(fs::make_dirs(docs + "/folder.txt", 0755));
    ASSERT_TRUE(fs::make_dirs(home_.file("DocumentsOld"), 0755));
    ASSERT_TRUE(fs::make_dirs(outside_.file("x"), 0755));
    for (auto [p, text] : std::initializer_list<std::pair<std::string, std::string>>{
             {docs + "/notes.md", "hello notes"},
             {docs + "/PHOTO.PNG", "png bytes"},
             {docs + "/Makefile", "all:"},
             {docs + "/tool.exe", "MZ"},
             {docs + "/a/b.txt", "deep"},
             {docs + "/my notes.md", "spaced"},
             {docs + "/say \"hi\".txt", "quoted"},
             {home_.file("DocumentsOld/b.txt"), "old"},
             {outside_.file("secret.txt"), "secret"},
         })
      ASSERT_TRUE(fs::write_file(p, text, 0644));
    ASSERT_EQ(::symlink(outside_.file("secret.txt").c_str(), (docs + "/link-out.txt").c_str()), 0);
    ASSERT_EQ(::symlink((docs + "/notes.md").c_str(), outside_.file("link-in.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((docs + "/pipe.txt").c_str(), 0644), 0);
    ASSERT_TRUE(fs::write_file(docs + "/limit.txt", std::string(1u << 20, 'L'), 0644));
    ASSERT_TRUE(fs::write_file(docs + "/over.txt", std::string((1u << 20) + 1, 'O'), 0644));
    ServerFixture::SetUp();
  }

  std::optional<Reply> get(const std::string& query) {
    return http_request(port_, make_request("GET", "/file?" + query, fmt::format("ZENTRILL_TOKEN: {}\r\n", kToken)));
  }
  // `path` written from the allowed folder ~/Documents, climbing to the root first: as text it
  // lies inside Documents whatever it names.
  std::string via_documents(const std::string& path) {
    std::string up;
    for (char c : home_.file("Documents"))
      if (c == '/') up += "../";
    return "~/Documents/" + up + path.substr(1);
  }

  TempDir outside_;
};

TEST_F(FileEndpoint, Table) {
  DeepTree deep(outside_.path(), "deep.txt", "deep secret");
  ASSERT_TRUE(deep.ok());
  const std::string docs = home_.file("Documents");
  const std::string not_found = "{\"error\":\"File not found\"}\n";
  const std::string no_folder = "File is not in any allowed folder";
  struct T {
    const char* name;
    std::string query;
    int status;
    std::string body;
    std::string blocked_reason;  // empty: the callback is not called
    std::string filename;        // Content-Disposition's quoted name on success
  };
  const T cases[] = {
      {"home-relative", "path=~/Documents/notes.md", 200, "hello notes", "", "\"notes.md\""},
      {"extension case", "path=" + docs + "/PHOTO.PNG", 200, "png bytes", "", "\"PHOTO.PNG\""},
      {"nested", "path=~/Documents/a/b.txt", 200, "deep", "", "\"b.txt\""},
      {"plus is a space", "path=~/Documents/my+notes.md", 200, "spaced", "", "\"my notes.md\""},
      {"quote in name", "path=~/Documents/say%20%22hi%22.txt", 200, "quoted", "", "\"say \\\"hi\\\".txt\""},
      {"link from outside into Documents", "path=" + outside_.file("link-in.txt"), 200, "hello notes", "",
       "\"link-in.txt\""},
      {"first value counts", "path=~/Documents/notes.md&path=~/Documents/a/b.txt", 200, "hello notes", "",
       "\"notes.md\""},
      {"undecodable pair skipped", "path=%zz&path=~/Documents/a/b.txt", 200, "deep", "", "\"b.txt\""},
      {"project with access", "path=~/Documents/notes.md&project=open", 200, "hello notes", "", "\"notes.md\""},
      {"unknown project", "path=~/Documents/notes.md&project=new", 200, "hello notes", "", "\"notes.md\""},
      {"no extension", "path=~/Documents/Makefile", 404, not_found, "Extension .(none) is not in the allowed list", ""},
      {"extension not allowed", "path=~/Documents/tool.exe", 404, not_found, "Extension .exe is not in the allowed list",
       ""},
      {"link out of Documents", "path=~/Documents/link-out.txt", 404, not_found, no_folder, ""},
      {"outside", "path=" + outside_.file("secret.txt"), 404, not_found, no_folder, ""},
      {"prefix is not a folder", "path=~/DocumentsOld/b.txt", 404, not_found, no_folder, ""},
      {"dot-dot out of Documents", "path=~/Documents/../DocumentsOld/b.txt", 404, not_found, no_folder, ""},
      {"project without access", "path=~/Documents/notes.md&project=closed", 404, not_found, "", ""},
      {"missing", "path=~/Documents/none.txt", 404, not_found, "", ""},
      {"folder", "path=~/Documents/folder.txt", 404, not_found, "", ""},
      {"pipe", "path=~/Documents/pipe.txt", 404, not_found, "", ""},
      {"NUL in path", "path=~/Documents/notes.md%00.txt", 404, not_found, "", ""},
      {"no path", "project=open", 400, "{\"error\":\"Missing 'path' query parameter\"}\n", "", ""},
      {"at the size limit", "path=~/Documents/limit.txt", 200, std::string(1u << 20, 'L'), "", "\"limit.txt\""},
      {"over the size limit", "path=~/Documents/over.txt", 413,
       "{\"error\":\"File is larger than the 1 MiB limit for file access\"}\n", "", ""},
      {"climbing out of Documents", "path=" + via_documents(outside_.file("secret.txt")), 404, not_found, no_folder, ""},
      // Resolving it fails (the result is longer than PATH_MAX) while opening it works: it must not
      // then be judged by its text, which begins with the allowed folder.
      {"resolution fails", "path=" + via_documents(outside_.file("l1/l2/deep.txt")), 404, not_found, "", ""},
      {"empty path", "path=", 400, "{\"error\":\"Missing 'path' query parameter\"}\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = BlockedCalls().size();
    auto r = get(c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto calls = BlockedCalls();
    if (c.blocked_reason.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().reason, c.blocked_reason);
    }
    if (c.status == 200) {
      EXPECT_EQ(r->headers["content-type"], "application/octet-stream");
      EXPECT_EQ(r->headers["content-disposition"], "attachment; filename=" + c.filename);
      EXPECT_EQ(r->headers["content-length"], std::to_string(c.body.size()));
    }
  }
  // The callback gets the path as requested (after ~/), not the link's target.
  auto calls = BlockedCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].path, docs + "/Makefile");
}

TEST_F(FileEndpoint, AnAnswerLargerThanTheSocketTakesArrivesWholeToASlowReader) {
  // Far more than a loopback socket buffers: most of the answer waits for the reader.
  std::string content;
  for (int i = 0; content.size() < (24u << 20); ++i) content += fmt::format("line {}\n", i);
  ASSERT_TRUE(fs::write_file(home_.file("Documents/big.txt"), content, 0644));
  Update([](config::AppConfig& c) { c.maxFileSizeMB = 32; });
  Conn c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(make_request("GET", "/file?path=~/Documents/big.txt", fmt::format("ZENTRILL_TOKEN: {}\r\n", kToken)) +
                     make_request("GET", "/health")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == content) << "got " << r->body.size() << " of " << content.size() << " bytes";
  // The connection goes on with the next request.
  auto h = c.read_reply();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "{\"status\":\"ok\"}\n");
}

// The state of this machine's TCP socket from `local_port` to `remote_port` as /proc/net shows
// it ("01": established); empty when there is none.
std::string tcp_state(uint16_t local_port, uint16_t remote_port) {
  auto port_of = [](const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state && port_of(local) == local_port && port_of(remote) == remote_port)
        return state;
    }
  }
  return {};
}

// A client that asks for a large file and stops reading holds its connection only until the
// write limit, then the server gives up on the answer. The client cannot see the end before it
// reads what is queued ahead of it, so the server's side of the connection is watched instead.
TEST_F(FileEndpoint, AReaderThatStopsReadingIsCutOffAtTheWriteLimit) {
  // Far more than the sockets on both sides buffer.
  const std::string content(24u << 20, 'x');
  ASSERT_TRUE(fs::write_file(home_.file("Documents/big.txt"), content, 0644));
  Update([](config::AppConfig& c) { c.maxFileSizeMB = 32; });
  Conn c("127.0.0.1", port_);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&self), &len), 0);
  const uint16_t client_port = ntohs(self.sin_port);
  ASSERT_TRUE(c.send(make_request("GET", "/file?path=~/Documents/big.txt", fmt::format("ZENTRILL_TOKEN: {}\r\n", kToken))));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(tcp_state(port_, client_port), "01");
  auto deadline = t0 + limits_.write_limit + 10s;
  while (tcp_state(port_, client_port) == "01" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(tcp_state(port_, client_port), "01") << "still sending after the write limit";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, limits_.write_limit - 200ms);
  // What arrives is the head and part of the file, then the end.
  std::string got = c.read_bytes(content.size() + 1024, 20s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  EXPECT_LT(got.size(), content.size());
  EXPECT_TRUE(c.closed_within(5s));
}

// A relative path, and a relative allowed folder, are taken from the program's working folder
// (realpath's doing): the folder the program was started in decides what they name.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) before_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  ~WorkingFolder() {
    if (!before_.empty()) (void)!::chdir(before_.c_str());
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

TEST_F(FileEndpoint, RelativePathsAreTakenFromTheWorkingFolder) {
  const std::string docs = home_.file("Documents");
  const std::string not_found = "{\"error\":\"File not found\"}\n";
  struct Case {
    const char* name;
    std::string working_folder;
    std::vector<std::string> allowed;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"relative path in the allowed folder", docs, {"~/Documents"}, "notes.md", 200, "hello notes"},
      {"relative path out of it", docs, {"~/Documents"}, "../DocumentsOld/b.txt", 404, not_found},
      {"relative path elsewhere", outside_.path(), {"~/Documents"}, "secret.txt", 404, not_found},
      {"relative allowed folder", home_.path(), {"Documents"}, "~/Documents/notes.md", 200, "hello notes"},
      {"relative allowed folder from elsewhere", outside_.path(), {"Documents"}, "~/Documents/notes.md", 404,
       not_found},
      {"the working folder itself allowed", outside_.path(), {"."}, outside_.file("secret.txt"), 200, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update([&](config::AppConfig& a) { a.allowedFolders = c.allowed; });
    WorkingFolder cwd(c.working_folder);
    ASSERT_TRUE(cwd.ok());
    auto r = get("path=" + c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// A folder on the way is swapped for a link to a folder outside, and back, again and again while
// the file is asked for: whatever the timing, the file served is one that was checked.
TEST_F(FileEndpoint, ALinkSwappedInDuringTheRequestIsNeverFollowed) {
  const std::string docs = home_.file("Documents");
  ASSERT_TRUE(fs::make_dirs(docs + "/sw", 0755));
  ASSERT_TRUE(fs::write_file(docs + "/sw/a.txt", "inside", 0644));
  ASSERT_TRUE(fs::make_dirs(outside_.file("swdir"), 0755));
  ASSERT_TRUE(fs::write_file(outside_.file("swdir/a.txt"), "SECRET", 0644));
  ASSERT_EQ(::symlink(outside_.file("swdir").c_str(), (docs + "/sw-alt").c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = docs + "/sw", b = docs + "/sw-alt";
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int served = 0, leaked = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = get("path=~/Documents/sw/a.txt");
    ASSERT_TRUE(r);
    if (r->status == 200) ++served;
    if (r->body.find("SECRET") != std::string::npos) ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "of 2000 requests, " << served << " served";
  EXPECT_GT(swaps.load(), 2000);  // the swap did run all along
}

// Without an access token anyone who can connect could read the allowed folders: /file refuses
// and says why, while events still arrive without one.
TEST_F(FileEndpoint, NeedsAnAccessToken) {
  Update([](config::AppConfig& c) { c.authToken.clear(); });
  auto r = http_request(port_, make_request("GET", "/file?path=~/Documents/notes.md"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "{\"error\":\"" + std::string(server::kFileNeedsToken) + "\"}\n");
  EXPECT_TRUE(BlockedCalls().empty());
  EXPECT_EQ(http_request(port_, post_notify(R"({"event_name":"stop"})"))->status, 200);
}

TEST_F(FileEndpoint, AccessOffGloballyRefusesWithoutTheCallback) {
  Update([](config::AppConfig& c) { c.fileAccessEnabled = false; });
  for (const char* q : {"path=~/Documents/notes.md", "path=~/Documents/Makefile", "path=~/Documents/link-out.txt"}) {
    auto r = get(q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "{\"error\":\"File not found\"}\n");
  }
  EXPECT_TRUE(BlockedCalls().empty());
}

TEST_F(FileEndpoint, AllowedFoldersAreExpandedAndResolved) {
  // A folder reached through a link admits the files it holds; the root admits every file.
  ASSERT_EQ(::symlink(home_.file("DocumentsOld").c_str(), outside_.file("old-link").c_str()), 0);
  Update([&](config::AppConfig& c) { c.allowedFolders = {"", outside_.file("old-link")}; });
  EXPECT_EQ(get("path=~/DocumentsOld/b.txt")->status, 200);
  EXPECT_EQ(get("path=~/Documents/notes.md")->status, 404);
  Update([&](config::AppConfig& c) { c.allowedFolders = {"/"}; });
  EXPECT_EQ(get("path=" + outside_.file("secret.txt"))->body, "secret");
}

}  // namespace
}  // namespace zt::testing
