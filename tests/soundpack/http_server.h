#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for repository tests: fixed answers per path, a log of the
// request lines it received, and answers that can be held back until the test releases them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zt::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  size_t missing = 0;                // bytes announced but never sent: the body breaks off
};

class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    Release();
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Answers for a request target (path, or the whole URL for proxy requests); 404 otherwise.
  void Set(const std::string& target, Answer a) {
    std::lock_guard l(mu_);
    answers_[target] = std::move(a);
  }
  // Requests for `target` wait in the server until Release().
  void Hold(const std::string& target) {
    std::lock_guard l(mu_);
    held_ = target;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // Waits until `kN` requests have arrived.
  bool WaitRequests(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string line = req.substr(0, req.find("\r\n"));
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    Answer a{404, "not found\n", {}};
    {
      std::unique_lock l(mu_);
      lines_.push_back(line);
      cv_.notify_all();
      cv_.wait(l, [&] { return held_ != target || stop_; });
      if (auto it = answers_.find(target); it != answers_.end()) a = it->second;
    }
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", a.status, a.body.size() + a.missing);
    for (const auto& h : a.headers) out += h + "\r\n";
    out += "\r\n" + a.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> lines_;
  std::string held_;
};

}  // namespace zt::testing
