#include "server/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <future>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"
#include "server/access.h"
#include "server/workers.h"

namespace zt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadLimit = 10s;   // a whole request, headers and body
constexpr auto kWriteLimit = 10s;  // one response
constexpr auto kIdleLimit = 60s;   // a kept-alive connection between requests
constexpr auto kStopLimit = 5s;    // requests in progress at Stop
constexpr auto kLingerLimit = 1s;  // draining what a client still sends after our last answer
constexpr uint32_t kHeaderLimit = 64 * 1024;
using Clock = std::chrono::steady_clock;
constexpr auto kSweepEvery = 250ms;  // how often deadlines are checked
constexpr size_t kIoThreads = 2;

// A request body that keeps its first kMaxNotifyBody bytes and stops the read there, so an
// oversized body costs neither memory nor the time to receive it.
struct CappedBody {
  struct value_type {
    std::string data;
  };
  static std::uint64_t size(const value_type& v) { return v.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxNotifyBody)));
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = kMaxNotifyBody - body_.data.size();
        size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          ec = http::error::body_limit;
          break;
        }
      }
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<CappedBody>;

// Malformed input, as opposed to a connection that ended or timed out.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Error net_error(const beast::error_code& ec, std::string_view op) {
  if (ec.category() == boost::system::system_category()) return sys_error(ec.value(), std::string(op));
  return Error(fmt::format("{}: {}", op, ec.message()), ErrorKind::Network);
}

std::string format_remote(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool temporary_accept_error(const beast::error_code& ec) {
  using namespace boost::asio::error;
  return ec == no_descriptors || ec == no_buffer_space || ec == no_memory || ec == connection_aborted ||
         ec == interrupted || ec == try_again || ec == std::errc::too_many_files_open_in_system;
}

// Many kept-alive hook connections need more descriptors than the usual soft limit of 1024.
void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

class Session;

// One network thread with its own context: its connections, their deadlines and its sweeper are
// touched by that thread only.
struct Loop {
  std::unordered_set<Session*> sessions;  // before the context: its handlers hold sessions
  asio::io_context ioc{1};
  asio::steady_timer sweeper{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct Server::Impl {
  Impl(config::ConfigManager& c, Router& r) : config(c), router(r) {
    for (size_t i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<Loop>());
  }

  config::ConfigManager& config;
  Router& router;

  std::mutex lifecycle;  // Start and Stop one at a time
  std::atomic<bool> running{false};
  mutable std::mutex addrMu;
  std::string addr;
  std::atomic<uint16_t> boundPort{0};
  bool made = false;       // a Start has happened
  bool listening = false;  // threads run

  // Number of live connections, so that Stop can wait for them.
  std::mutex connMu;
  std::condition_variable connCv;
  size_t live = 0;
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;  // on loops[0]
  std::unique_ptr<asio::steady_timer> acceptRetry;
  size_t nextLoop = 0;

  // Last, so it is joined first: its tasks post answers into the loops.
  WorkerPool workers;

  Status start();
  Status stop();
  void accept();
  void sweep(Loop& l);
  void added();
  void removed();
  // Runs f on each loop's thread and waits for it.
  template <class F>
  void onEachLoop(F f);
  Response handle(const Request& r, const std::string& remote);
  Response answer(const config::AppConfig& c, const Request& r, const std::string& remote);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Loop& loop, tcp::socket&& socket) : srv_(srv), loop_(loop), socket_(std::move(socket)) {
    loop_.sessions.insert(this);
    srv_.added();
  }
  ~Session() {
    loop_.sessions.erase(this);
    srv_.removed();
  }

  void Run() {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string() : format_remote(ep);
    // The first request has kReadLimit from the accept, including the wait for its first byte.
    deadline_ = Clock::now() + kReadLimit;
    waitForRequest(false);
  }
  bool Idle() const { return idle_; }
  bool Expired(Clock::time_point now) const { return now >= deadline_; }
  void Close() { close(); }

 private:
  // Waits for the first byte of the next request: idle until then (Stop closes idle connections).
  void waitForRequest(bool keptAlive) {
    if (srv_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // CappedBody enforces its own limit (boost::none here trips a comparison bug in Boost 1.74).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buf_.size() > 0) {  // a pipelined request is already here
      if (keptAlive) deadline_ = Clock::now() + kReadLimit;
      return readHeader();
    }
    idle_ = true;
    if (keptAlive) deadline_ = Clock::now() + kIdleLimit;
    socket_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), keptAlive](beast::error_code ec, size_t n) {
      self->idle_ = false;
      if (ec || self->closed_) return self->close();
      self->buf_.commit(n);
      if (keptAlive) self->deadline_ = Clock::now() + kReadLimit;
      self->readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(socket_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return refuse(ec);
    auto& req = parser_->get();
    if (parser_->is_done()) return handle(false);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Cut at the size limit: judged on what arrived. A body that does not parse (bad chunking)
      // gets its answer too. Either way the connection closes after the answer.
      if (!ec || ec == http::error::body_limit) return self->handle(false);
      if (is_parse_error(ec)) return self->handle(true);
      self->close();
    });
  }

  // The request could not be read: malformed requests get a plain answer, the rest a close.
  void refuse(beast::error_code ec) {
    if (!is_parse_error(ec)) return close();
    auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request;
    Response r;
    r.status = static_cast<int>(status);
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = fmt::format("{} {}", r.status, std::string(http::obsolete_reason(status)));
    write(std::move(r), 11, false, false);
  }

  void handle(bool bodyError) {
    auto& msg = parser_->get();
    bool truncated = msg.body().data.size() >= kMaxNotifyBody && !parser_->is_done();
    bool keepAlive = msg.keep_alive() && !bodyError && !truncated;
    unsigned version = msg.version();
    bool head = msg.method() == http::verb::head;
    auto target = SplitTarget(std::string_view(msg.target().data(), msg.target().size()));
    if (!target) {
      Response r;
      r.status = 400;
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.body = "400 Bad Request: malformed request target";
      return write(std::move(r), version, false, head);
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.path = std::move(target->first);
    req.query = std::move(target->second);
    if (auto it = msg.find(beast::string_view(kTokenHeader.data(), kTokenHeader.size())); it != msg.end())
      req.token = std::string(it->value());
    req.body = std::move(msg.body().data);
    req.bodyError = bodyError;

    // /health waits on nothing but the configuration's lock: answered here when that lock is free
    // this instant, it saves two thread hand-offs. Otherwise it queues like every other request.
    if (req.path == "/health") {
      if (auto c = srv_.config.TryConfig()) return write(srv_.answer(*c, req, remote_), version, keepAlive, head);
    }

    // No deadline while the endpoint runs: it may wait on the configuration file, D-Bus or a
    // command, and never on this thread.
    deadline_ = Clock::time_point::max();
    srv_.workers.Submit([self = shared_from_this(), req = std::move(req), version, keepAlive, head]() mutable {
      std::optional<Response> res;
      try {
        res = self->srv_.handle(req, self->remote_);
      } catch (const std::exception& e) {
        log::logf("Server error: request {} {}: {}", req.method, req.path, e.what());
      }
      auto& sock = self->socket_;
      asio::post(sock.get_executor(), [self = std::move(self), res = std::move(res), version, keepAlive, head]() mutable {
        if (!res) return self->close();
        self->write(std::move(*res), version, keepAlive, head);
      });
    });
  }

  void write(Response r, unsigned version, bool keepAlive, bool head) {
    if (closed_) return;
    auto msg = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    for (auto& [k, v] : r.headers) msg->set(k, v);
    if (head) {
      msg->content_length(r.body.size());
    } else {
      msg->body() = std::move(r.body);
      msg->prepare_payload();
    }
    msg->keep_alive(keepAlive && !srv_.stopping);
    deadline_ = Clock::now() + kWriteLimit;
    http::async_write(socket_, *msg, [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!msg->keep_alive()) return self->linger();
      self->waitForRequest(true);
    });
  }

  // After the last answer: stop sending and read what the client still sends for a moment, so
  // that closing does not reset the connection before the client has read the answer.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    idle_ = true;
    deadline_ = Clock::now() + kLingerLimit;
    drain();
  }
  void drain() {
    buf_.clear();
    socket_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    deadline_ = Clock::time_point::max();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Server::Impl& srv_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remote_;  // fixed before any request is handed to a worker
  Clock::time_point deadline_ = Clock::time_point::max();
  bool idle_ = false;
  bool closed_ = false;
};

void Server::Impl::added() {
  std::lock_guard lk(connMu);
  ++live;
}

void Server::Impl::removed() {
  std::lock_guard lk(connMu);
  if (--live == 0) connCv.notify_all();
}

template <class F>
void Server::Impl::onEachLoop(F f) {
  for (auto& l : loops) {
    std::promise<void> done;
    asio::post(l->ioc, [&] {
      f(*l);
      done.set_value();
    });
    done.get_future().wait();
  }
}

// Time limits without a timer per operation: each loop looks at its connections' deadlines a
// few times a second and closes the ones that passed.
void Server::Impl::sweep(Loop& l) {
  l.sweeper.expires_after(kSweepEvery);
  l.sweeper.async_wait([this, &l](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    std::vector<Session*> expired;
    for (Session* s : l.sessions)
      if (s->Expired(now)) expired.push_back(s);
    for (Session* s : expired) s->Close();
    sweep(l);
  });
}

Response Server::Impl::handle(const Request& r, const std::string& remote) {
  return answer(config.Config(), r, remote);
}

Response Server::Impl::answer(const config::AppConfig& c, const Request& r, const std::string& remote) {
  if (c.whitelistEnabled && !ipAllowed(c.whitelistIPs, extractIP(remote))) return writeJSON(403, {{"error", "Forbidden"}});
  return router.ServeHTTP(r);
}

void Server::Impl::accept() {
  Loop& target = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping || !acceptor->is_open()) return;
    if (ec) {
      if (temporary_accept_error(ec)) {
        // Out of descriptors and the like: pause instead of spinning.
        acceptRetry->expires_after(50ms);
        acceptRetry->async_wait([this](beast::error_code ec) {
          if (!ec && !stopping) accept();
        });
        return;
      }
      log::logf("Server error: {}", net_error(ec, "accept").message());
      running = false;
      return;
    }
    beast::error_code ignored;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ignored);
    asio::post(target.ioc, [this, &target, socket = std::move(socket)]() mutable {
      auto s = std::make_shared<Session>(*this, target, std::move(socket));
      s->Run();
    });
    accept();
  });
}

Status Server::Impl::start() {
  if (listening) return fail("server already running");
  config::AppConfig c = config.Config();
  std::string host = c.localhostOnly ? "127.0.0.1" : "0.0.0.0";
  std::string address = fmt::format("{}:{}", host, c.port);
  {
    std::lock_guard lk(addrMu);
    addr = address;
  }
  made = true;
  raise_fd_limit();

  asio::io_context& ioc = loops[0]->ioc;
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  beast::error_code ec;
  tcp::endpoint ep;
  if (c.localhostOnly) {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), c.port);
    acc->open(tcp::v4(), ec);
  } else {
    // One dual-stack socket serves IPv4 and IPv6 clients alike.
    ep = tcp::endpoint(asio::ip::address_v6::any(), c.port);
    acc->open(tcp::v6(), ec);
    if (!ec) acc->set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this machine
      acc = std::make_unique<tcp::acceptor>(ioc);
      ec.clear();
      ep = tcp::endpoint(asio::ip::address_v4::any(), c.port);
      acc->open(tcp::v4(), ec);
    }
  }
  auto listen_error = [&](std::string_view op) { return fail(wrap(net_error(ec, op), "listen on " + address)); };
  if (ec) return listen_error("socket");
  // Processes the program starts (the web view's helpers, deployments) must not inherit the
  // listener: a copy held open there keeps the port bound after Stop, so a restart on the same
  // port would fail.
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return listen_error("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error("listen");
  boundPort = acc->local_endpoint(ec).port();

  acceptor = std::move(acc);
  acceptRetry = std::make_unique<asio::steady_timer>(ioc);
  stopping = false;
  running = true;
  log::logf("Server listening on {}", address);
  accept();
  for (auto& l : loops) {
    l->ioc.restart();
    l->work.emplace(l->ioc.get_executor());
    sweep(*l);
    l->thread = std::thread([&ioc = l->ioc] { ioc.run(); });
  }
  listening = true;
  return {};
}

Status Server::Impl::stop() {
  if (!made) return {};
  if (!listening) {
    running = false;
    return {};
  }
  stopping = true;
  onEachLoop([this](Loop& l) {
    if (&l == loops[0].get()) {
      beast::error_code ec;
      acceptor->close(ec);
      acceptRetry->cancel();
    }
    // Idle connections close now; busy ones close after their answer.
    std::vector<Session*> idle;
    for (Session* s : l.sessions)
      if (s->Idle()) idle.push_back(s);
    for (Session* s : idle) s->Close();
  });
  Status result;
  {
    std::unique_lock lk(connMu);
    if (!connCv.wait_for(lk, kStopLimit, [&] { return live == 0; }))
      result = fail("shutting down: requests still running after 5s", ErrorKind::Timeout);
  }
  onEachLoop([&](Loop& l) {
    std::vector<Session*> all(l.sessions.begin(), l.sessions.end());
    for (Session* s : all) s->Close();  // only after the time limit passed
    l.sweeper.cancel();
  });
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
    l->thread.join();
  }
  // Run what the stopped loops still hold (aborted operations), so nothing of this listener
  // runs after the next Start.
  for (auto& l : loops) {
    l->ioc.restart();
    l->ioc.poll();
  }
  acceptor.reset();
  acceptRetry.reset();
  boundPort = 0;
  listening = false;
  running = false;
  return result;
}

Server::Server(config::ConfigManager& cfg, Router& router) : impl_(std::make_unique<Impl>(cfg, router)) {}

Server::~Server() { (void)Stop(); }

Status Server::Start() {
  std::lock_guard lk(impl_->lifecycle);
  return impl_->start();
}

Status Server::Stop() {
  std::lock_guard lk(impl_->lifecycle);
  return impl_->stop();
}

Status Server::Restart() {
  std::lock_guard lk(impl_->lifecycle);
  (void)impl_->stop();
  return impl_->start();
}

bool Server::IsRunning() const { return impl_->running; }

std::string Server::Address() const {
  std::lock_guard lk(impl_->addrMu);
  return impl_->addr;
}

uint16_t Server::BoundPort() const { return impl_->boundPort; }

}  // namespace zt::server
