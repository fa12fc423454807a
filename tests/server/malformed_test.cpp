// Malformed HTTP: every request gets an answer or a closed connection, and the server keeps
// serving afterwards.
#include <gtest/gtest.h>

#include <random>

#include "http_client.h"
#include "server_fixture.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// Bytes of a literal that holds NULs.
template <size_t N>
std::string raw(const char (&s)[N]) {
  // N counts the NUL the compiler appends, so N - 1 keeps every byte, including embedded NULs.
  // Building the string from a const char* would stop at the first NUL.
  return std::string(s, N - 1);
}

// No overrides: the fixture's short test limits bound how long each case can take.
class Malformed : public ServerFixture {};

// Each case opens a fresh connection, sends its bytes, half-closes, and expects either its status
// or, when the status is 0, any 4xx reply or just a close. After every case, /health must still
// answer 200.
TEST_F(Malformed, Battery) {
  struct T {
    const char* name;
    std::string bytes;
    int status;  // 0: any 4xx answer or a close will do
  };
  std::string garbage(256, '\0');
  // The fixed seed 7 yields the same 256 bytes on every run, so a failure in the "binary" case can
  // be reproduced.
  std::mt19937 rng(7);
  // Each char takes the low byte of the generator's 32-bit output.
  for (char& c : garbage) c = static_cast<char>(rng());
  const T cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET /health HTTP/9.9\r\nHost: localhost\r\n\r\n", 400},
      {"two spaces", "GET  /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"no target", "GET HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"huge header", "GET /health HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"huge target", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"many headers", "GET /health HTTP/1.1\r\n" + [] {
         std::string s;
         // There are 10000 short header lines, each far below the huge-header size, so this case
         // is about the number of headers rather than one long line.
         for (int i = 0; i < 10000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n", 431},
      {"bad percent in path", "GET /he%zzlth HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"NUL in target", raw("GET /hea\0lth HTTP/1.1\r\nHost: localhost\r\n\r\n"), 400},
      {"NUL in header", raw("GET /health HTTP/1.1\r\nX-A: a\0b\r\n\r\n"), 400},
      {"space before colon", "GET /health HTTP/1.1\r\nX-A : b\r\n\r\n", 400},
      {"negative length", "POST /notify HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"two lengths", "POST /notify HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nnull", 400},
      {"huge length", "POST /notify HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"bad chunk size", "POST /notify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", 400},
      {"chunk without end", "POST /notify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnullXX\r\n", 400},
      {"length and chunked", "POST /notify HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0},
      {"second preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
      {"bare newlines", "GET /health HTTP/1.1\nHost: localhost\n\n", 0},
      {"binary", garbage, 0},
      // A folded header line is joined with a space, which RFC 7230 allows instead of a 400.
      {"obs-fold", "GET /health HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case keeps a connection the server closed in one case from affecting
    // the next.
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    ::shutdown(conn.fd(), SHUT_WR);  // nothing more comes: no waiting on the read limit
    // Twelve seconds leaves ample room beyond the fixture's two-second read limit on a loaded
    // machine.
    auto r = conn.read_reply(12s);
    if (c.status != 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    } else if (r) {
      EXPECT_GE(r->status, 400);
      EXPECT_LT(r->status, 500);
    }
    // Every case, answered or not, must end with the server closing the connection.
    EXPECT_TRUE(conn.closed_within(12s));
    // Checked on a new connection after each case, so a case that stalled or stopped the server
    // fails at once and is named by SCOPED_TRACE.
    auto health = http_request(port_, make_request("GET", "/health"));
    ASSERT_TRUE(health) << "server stopped answering";
    EXPECT_EQ(health->status, 200);
  }
  // None of the malformed POSTs to /notify reached the event callback.
  EXPECT_TRUE(Notified().empty());
}

// The client says it is done (half-close) before the body it announced has arrived: the request
// is answered on what it has, not dropped.
TEST_F(Malformed, ABodyCutShortByTheClientGetsFailedToReadBody) {
  // In every row the client sends fewer body bytes than the framing promises: a Content-Length
  // larger than what follows, or chunks with no terminating zero chunk.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"part of the body", "POST /notify HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"event_name\":\"stop\"}"},
      {"none of the body", "POST /notify HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"},
      {"chunks without their end", "POST /notify HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnull\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.send(c.bytes));
    ::shutdown(conn.fd(), SHUT_WR);
    auto r = conn.read_reply(5s);
    ASSERT_TRUE(r) << "no answer";
    // Each row gets the same fixed JSON error with Connection: close, whichever framing was cut
    // short.
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_EQ(r->body, "{\"error\":\"Failed to read body\"}\n");
    EXPECT_TRUE(conn.closed_within(5s));
  }
  // No cut-short body reached the callback, even in the first row, where the bytes that did arrive
  // form a whole JSON object.
  EXPECT_TRUE(Notified().empty());
}

// Each client closes partway through a request line, a declared body or a chunk, without a
// half-close.
TEST_F(Malformed, ClientsThatVanishMidRequest) {
  const std::string cut[] = {
      "GET /hea",
      "POST /notify HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"event",
      "POST /notify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
  };
  for (const auto& bytes : cut) {
    {
      // Scoped so this connection ends before the health check opens the next one.
      Conn c("127.0.0.1", port_);
      c.send(bytes);
    }  // closed with the request half sent
    // Each abandoned request must leave the server answering the next client.
    EXPECT_EQ(http_request(port_, make_request("GET", "/health"))->status, 200) << bytes;
  }
  // No partial /notify body was delivered as an event.
  EXPECT_TRUE(Notified().empty());
}

}  // namespace
}  // namespace zt::testing
