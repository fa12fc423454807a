/*
 * Raw HTTP/1.1 over IPv4 or IPv6 loopback for the server tests. Conn owns one socket. send writes
 * every byte, while read_reply, read_bytes and closed_within take from a buffer that fill_more
 * grows one recv at a time, each waiting through wait_readable up to a single deadline. Bytes past
 * one reply stay in the buffer for the next call, so replies on a kept-alive connection come out
 * in order. http_request uses one fresh connection per request, and make_request builds the
 * request text.
 */
#pragma once
// A raw HTTP/1.1 client over loopback for the server tests: the bytes sent are exactly the test's,
// so malformed requests and header spellings reach the server unchanged.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased, first value
  std::string body;
};

class Conn {
 public:
  // Connects to `host_` (an IPv4 or IPv6 literal) at `port`; `source` binds the local side first.
  Conn(const std::string& host, uint16_t port, const std::string& source = "") {
    // A colon marks an IPv6 literal such as "::1". If socket() fails, fd_ stays -1 and error_ 0; a
    // failed bind or connect leaves connected_ false with errno, e.g. ECONNREFUSED, in error_.
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!source.empty()) {
      // Port 0 pins the local address and lets the kernel pick the local port.
      fill(source, 0, ss, len);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        error_ = errno;
        return;
      }
    }
    fill(host, port, ss, len);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      error_ = errno;
      return;
    }
    connected_ = true;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  // Loops until every byte is written and retries after EINTR; MSG_NOSIGNAL turns a write to a
  // closed peer into an error return instead of SIGPIPE.
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response (Content-Length framing, or up to the close). nullopt when the connection
  // ends first or nothing complete arrives within `limit`.
  std::optional<Reply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(15), bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t hdr_end;
    while ((hdr_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill_more(deadline)) return std::nullopt;
    Reply r;
    std::string head_text = buf_.substr(0, hdr_end);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, and atoi at offset 9 reads the code that follows "HTTP/1.1
    // ".
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      // Lines with no colon are skipped; only leading spaces are stripped from values.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    // The header block and its CRLFCRLF leave the buffer. A 100 interim reply is passed over by
    // reading the next reply with a new deadline.
    buf_.erase(0, hdr_end + 4);
    if (r.status == 100) return read_reply(limit, head);
    // A HEAD reply may carry Content-Length without any body, so only the headers are read.
    if (head) return r;
    // Exactly Content-Length bytes are taken: with 5 declared and 8 buffered, 3 stay for the next
    // call. Without the header, the body is whatever arrived before the close or the deadline.
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      size_t want = std::stoul(it->second);
      while (buf_.size() < want)
        if (!fill_more(deadline)) return std::nullopt;
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
    } else {
      while (fill_more(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Up to `kN` bytes exactly as they arrived, fewer when the connection ends or `limit` passes first.
  std::string read_bytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The bytes taken leave the buffer and the rest stays; fewer than n come back when fill_more
    // stops.
    while (buf_.size() < n && fill_more(deadline)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server closes the connection (EOF or reset) within `limit`; data is discarded.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!wait_readable(deadline)) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // recv returning 0 is EOF; an error such as a reset also counts as closed.
      if (n <= 0) return n == 0 || errno != EINTR;
    }
  }

 private:
  // Uses the same colon test as the socket's family and sets len to that struct's size, so bind
  // and connect get a matching address.
  static void fill(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    ss = {};
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
  }

  // Waits at most the time left, rounded down to whole milliseconds; EINTR retries with what
  // remains. rc > 0 includes hangup and error events, so the next recv reports the close.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  // One recv of up to 16 KiB is appended to buf_; false on deadline, EOF or error, which callers
  // treat as the end of data.
  bool fill_more(std::chrono::steady_clock::time_point deadline) {
    if (!wait_readable(deadline)) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Reply> http_request(uint16_t port, const std::string& raw, const std::string& host = "127.0.0.1",
                                         const std::string& source = "") {
  Conn c(host, port, source);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  // A request starting with "HEAD " is read as headers only.
  return c.read_reply(std::chrono::seconds(15), raw.starts_with("HEAD "));
}

// A well-formed request with the given extra header lines ("Name: value\r\n" each).
inline std::string make_request(const std::string& method, const std::string& target, const std::string& headers = "",
                                const std::optional<std::string>& body = std::nullopt) {
  // Host is always sent, since HTTP/1.1 requires it. Content-Length is added whenever a body is
  // given, even an empty one: make_request("POST", "/notify", "", "{}") ends "Content-Length:
  // 2\r\n\r\n{}".
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

}  // namespace zt::testing
