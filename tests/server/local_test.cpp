// The endpoints for this machine's own command line: loopback callers with the secret only.
#include <gtest/gtest.h>

#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

TEST(LocalCallers, LoopbackAddresses) {
  struct Case {
    const char* client;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.255.0.9", true}, {"::1", true},          {"128.0.0.1", false},
      {"10.0.0.1", false},   {"0.0.0.0", false},    {"::", false},          {"::2", false},
      {"fe80::1", false},    {"", false},           {"localhost", false},   {"127.0.0.1:80", false},
      {"[::1]", false},      {"192.168.1.5", false},
  };
  // The address is streamed after the check so a failing row names itself in the output.
  for (const auto& c : cases) EXPECT_EQ(server::is_loopback(c.client), c.loopback) << c.client;
}

// A local endpoint that answers what it was asked, so a test sees it was reached.
class LocalEndpoints : public ServerFixture {
 protected:
  // Runs before the fixture starts the server, so the echo endpoint and the run's secret are in
  // place before any request can arrive.
  void Prepare(server::Router& r) override {
    r.add_local_endpoint("/local/echo", [this](const server::Request& req) {
      // Counted so a test can tell a refused request from one that reached the handler. The
      // counter is atomic because the socket test reaches it from the server's side.
      ++reached_;
      // The body echoes the raw query text, so serve() with "n=2" gets back {"query":"n=2"}
      // followed by a newline.
      return server::write_json(200, {{"query", req.query}});
    });
    r.set_local_secret(secret_);
  }
  // Builds a request and hands it straight to the router, with no socket involved. Path, query and
  // host stay fixed, so only the method, the client address and the token vary between rows.
  server::Response serve(const std::string& method, const std::string& client, const std::string& token) {
    server::Request r;
    r.method = method;
    r.path = "/local/echo";
    r.query = "n=2";
    r.client = client;
    r.token = token;
    r.host = "127.0.0.1";
    return router_->serve_http(r);
  }
  // The run's secret that loopback callers must send while no access token is configured.
  std::string secret_ = "run-secret";
  std::atomic<int> reached_{0};
};

// Each row sets the configured access token, sends one request and checks both the status and
// whether the handler ran. Any non-GET method gives 404, a non-loopback client gives 403 even with
// the right secret, and a wrong or missing token gives 401. Once an access token is set, it
// replaces the run's secret.
TEST_F(LocalEndpoints, SecretAndLoopbackTable) {
  struct Case {
    const char* name;
    std::string token_set;  // the configuration's access token
    std::string method, client, sent;
    int status;
  };
  const Case cases[] = {
      {"the run's secret", "", "GET", "127.0.0.1", "run-secret", 200},
      {"over IPv6", "", "GET", "::1", "run-secret", 200},
      {"anywhere in 127/8", "", "GET", "127.0.0.2", "run-secret", 200},
      {"no secret sent", "", "GET", "127.0.0.1", "", 401},
      {"a wrong secret", "", "GET", "127.0.0.1", "run-secreT", 401},
      {"the secret from another machine", "", "GET", "192.168.1.5", "run-secret", 403},
      {"nothing from another machine", "", "GET", "10.0.0.1", "", 403},
      {"the access token when one is set", "s3cret", "GET", "127.0.0.1", "s3cret", 200},
      {"then the run's secret is not enough", "s3cret", "GET", "127.0.0.1", "run-secret", 401},
      {"nor the token from another machine", "s3cret", "GET", "192.168.1.5", "s3cret", 403},
      {"GET only", "", "POST", "127.0.0.1", "run-secret", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every row because Update persists between rows: an empty token_set clears a token
    // that an earlier row configured.
    Update([&](config::AppConfig& cfg) { cfg.authToken = c.token_set; });
    // Read before serving, so the difference counts only this row's request.
    int before = reached_;
    auto r = serve(c.method, c.client, c.sent);
    EXPECT_EQ(r.status, c.status);
    // Only a 200 may move the counter. Every refusal (401, 403, 404) must stop before the handler
    // runs.
    EXPECT_EQ(reached_ - before, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"query\":\"n=2\"}\n");
    }
  }
}

// With neither a run secret nor an access token, nothing matches, not even a request that sends an
// empty token.
TEST_F(LocalEndpoints, WithoutARunSecretNothingIsAnswered) {
  router_->set_local_secret("");
  Update([](config::AppConfig& cfg) { cfg.authToken.clear(); });
  // The empty token, which would equal the empty secret, is refused, and so is the old secret.
  for (const char* sent : {"", "run-secret"}) EXPECT_EQ(serve("GET", "127.0.0.1", sent).status, 401) << sent;
  EXPECT_EQ(reached_, 0);
}

// Repeats the checks over a real connection. The token travels in the ZENTRILL_TOKEN header, and
// the query comes from the request target.
TEST_F(LocalEndpoints, OverTheSocket) {
  Update([](config::AppConfig& cfg) { cfg.authToken.clear(); });
  auto r = http_request(port_, make_request("GET", "/local/echo?n=5", "ZENTRILL_TOKEN: run-secret\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"query\":\"n=5\"}\n");
  // The same request without the header is refused with 401.
  r = http_request(port_, make_request("GET", "/local/echo?n=5"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // The caller's address reaches the event callback beside the payload.
  r = http_request(port_, make_request("POST", "/notify", "", R"({"event_name":"stop","client":"forged"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The fixture's notify callback recorded exactly this one event.
  ASSERT_EQ(Notified().size(), 1u);
  // The recorded client is the connection's address, not the "forged" value carried in the JSON
  // body.
  EXPECT_EQ(Notified()[0].client, "127.0.0.1");
}

}  // namespace
}  // namespace zt::testing
