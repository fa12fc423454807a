/*
 * Runs a loopback HTTP server for tests. The constructor binds an ephemeral port and starts a loop
 * thread that hands each accepted connection to a thread of its own running serve. serve reads up
 * to the blank line, parses the request line and headers, reads the body by Content-Length,
 * records the request, and answers from that path's Script or with 404. One mutex guards the
 * scripts, counters, records and stop flag. The condition variable wakes WaitRequests on each new
 * record, and wakes held connections when the destructor sets stop_.
 */
#pragma once
// A recording HTTP/1.1 server on 127.0.0.1 that stands in for an ntfy server and a webhook: it keeps
// every request whole (method, path, headers, body) and answers each path from a script of statuses
// (the last one repeats), optionally after a pause, or never.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zt::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;

  // An absent header reads as "(absent)" rather than an empty string, so it differs from a header
  // sent with an empty value.
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string("(absent)") : it->second;
  }
};

struct Script {
  // For example, {500, 200} answers the first request 500 and every later one 200.
  std::vector<int> statuses{200};  // one per request in turn; the last repeats
  std::string body = "ok";
  // The pause comes before the answer; if the server stops during it, the connection is closed
  // with no answer.
  std::chrono::milliseconds pause{0};
  bool never = false;  // reads the request, then answers nothing until the server ends
};

class Recorder {
 public:
  Recorder() {
    // sin_port stays zero, so the kernel picks a free port, which getsockname reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("recorder: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Setting stop_ wakes held connections and ends the loop within one 50 ms poll. The loop thread
  // is joined before the serving threads because it may still be adding to serving_.
  ~Recorder() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
    for (auto& t : serving_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Setting a path again resets its counter, so its script restarts from the first status.
  void Set(const std::string& path, Script s) {
    std::lock_guard l(mu_);
    scripts_[path] = std::move(s);
    served_[path] = 0;
  }
  // Returns false if fewer than n requests have been recorded when the limit (20 s by default)
  // runs out.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
  }
  std::vector<Recorded> Requests() {
    std::lock_guard l(mu_);
    // Returns a copy taken under the lock, while serving threads may keep appending.
    return requests_;
  }
  std::vector<Recorded> RequestsTo(const std::string& path) {
    std::lock_guard l(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  void loop() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        // The lock is dropped before poll, so serving threads can record while the loop waits.
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      serving_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    size_t head_end;
    while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A connection that closes before the blank line is dropped with no record.
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    Recorded r;
    r.at = std::chrono::steady_clock::now();
    std::string head = req.substr(0, head_end);
    std::string line = head.substr(0, head.find("\r\n"));
    r.method = line.substr(0, line.find(' '));
    // For "POST /in HTTP/1.1", method is POST and path is /in, the text between the first and
    // second spaces.
    r.path = line.substr(line.find(' ') + 1);
    r.path = r.path.substr(0, r.path.find(' '));
    // pos starts at the end of the request line; each pass takes the text after pos+2 up to the
    // next CRLF, and the last field runs to the end of head.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string field = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (auto colon = field.find(':'); colon != std::string::npos) {
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A field sent twice reads as HTTP joins it.
        auto& slot = r.headers[lower(field.substr(0, colon))];
        // For example, "X-A: 1" and "X-A: 2" give x-a = "1, 2".
        slot = slot.empty() ? value : slot + ", " + value;
      }
      pos = next;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Bytes read past the blank line are the start of the body.
    r.body = req.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // If the peer closes early, the shorter body is kept.
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    Script s;
    int status = 200;
    {
      std::unique_lock l(mu_);
      if (auto it = scripts_.find(r.path); it != scripts_.end()) {
        s = it->second;
        size_t i = served_[r.path]++;
        // The index is clamped to the last status, so statuses {401} answers every request with
        // 401.
        status = s.statuses[std::min(i, s.statuses.size() - 1)];
      } else {
        status = 404;
        s.body = "no such path";
      }
      // Requests are recorded before any answer, so WaitRequests also counts requests that are
      // held or paused.
      requests_.push_back(r);
      cv_.notify_all();
      if (s.never) {
        // cv_.wait releases mu_ while holding, so other connections and the test's calls go on.
        cv_.wait(l, [&] { return stop_; });
        return;
      }
      // wait_for returns true only once stop_ is set, and then the connection ends with no answer.
      if (s.pause.count() > 0 && cv_.wait_for(l, s.pause, [&] { return stop_; })) return;
    }
    // Connection: close tells the client not to reuse the socket, which the serving thread closes
    // after serve returns.
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                                  s.body.size(), s.body);
    for (size_t off = 0; off < out.size();) {
      // MSG_NOSIGNAL turns a vanished client into a failed send instead of SIGPIPE.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, size_t> served_;
  std::vector<Recorded> requests_;
};

}  // namespace zt::testing
