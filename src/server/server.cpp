#include "server/server.h"

#include <future>

#include <sys/resource.h>
#include <unistd.h>

#include "common/log.h"
#include "server/access.h"
#include "server/listener.h"
#include "server/server_impl.h"
#include "server/session.h"

namespace zt::server {

namespace {

constexpr size_t kIoThreads = 2;

// "5s", or "1.5s" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000);
}

std::string own_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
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

Error net_error(const beast::error_code& ec, std::string_view op) {
  if (ec.category() == boost::system::system_category()) return sys_error(ec.value(), std::string(op));
  return Error(fmt::format("{}: {}", op, ec.message()), ErrorKind::Network);
}

Server::Impl::Impl(config::ConfigManager& c, Router& r, Options o)
    : config(c), router(r), opt(o), host_name(own_host_name()), workers(o.workers) {
  for (size_t i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<Loop>());
}

Server::Impl::~Impl() = default;

void Server::Impl::added(Loop& l, Session* s) {
  l.sessions.insert(s);
  if (!l.sweeping) do_sweep(l);
  std::lock_guard lk(conn_mu);
  ++live;
}

void Server::Impl::removed(Loop& l, Session* s) {
  l.sessions.erase(s);
  std::lock_guard lk(conn_mu);
  if (--live == 0) conn_cv.notify_all();
}

template <class F>
void Server::Impl::on_each_loop(F f) {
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
// few times a second and closes the ones that passed. A loop without connections does not
// sweep, so an idle program does not wake; the first new connection starts the sweep again.
void Server::Impl::do_sweep(Loop& l) {
  l.sweeping = true;
  l.sweeper.expires_after(opt.sweep_every);
  l.sweeper.async_wait([this, &l](beast::error_code ec) { on_sweep(l, ec); });
}

void Server::Impl::on_sweep(Loop& l, beast::error_code ec) {
  if (ec || l.sessions.empty()) {
    l.sweeping = false;
    return;
  }
  auto now = Clock::now();
  std::vector<Session*> expired;
  for (Session* s : l.sessions)
    if (s->expired(now)) expired.push_back(s);
  for (Session* s : expired) s->close();
  do_sweep(l);
}

Response Server::Impl::handle(const Request& r) {
  // A web page has no business here: refused before anything else, so that a page the user
  // visits can neither send events nor read files, DNS rebinding included.
  // The answer says no more than "Forbidden" (the same as the whitelist's): the log says why.
  if (r.from_browser) {
    log_refusal(r, "sent by a web browser (Origin or Sec-Fetch-* header)");
    return write_json(403, {{"error", "Forbidden"}});
  }
  // A page whose name was rebound to this machine sends no browser headers on a plain GET, but
  // its Host still names the page's site.
  if (!host_allowed(r.host, host_name)) {
    log_refusal(r, fmt::format("the Host header {} does not name this machine", quote(r.host)));
    return write_json(403, {{"error", "Forbidden: the Host header must name this machine"}});
  }
  config::Snapshot c = config.snapshot();
  if (c->whitelistEnabled && !ip_allowed(c->whitelistIPs, r.client)) {
    log_refusal(r, "the address is not in the IP whitelist");
    return write_json(403, {{"error", "Forbidden"}});
  }
  return router.serve_http(r);
}

Status Server::Impl::start() {
  if (listening) return fail("server already running");
  config::Snapshot snap = config.snapshot();
  const config::AppConfig& c = *snap;
  std::string host = c.localhostOnly ? "127.0.0.1" : "0.0.0.0";
  std::string address = fmt::format("{}:{}", host, c.port);
  {
    std::lock_guard lk(addr_mu);
    addr = address;
  }
  made = true;
  raise_fd_limit();

  listener = ZT_TRY(Listener::open(*this, c.localhostOnly, c.port, address));
  bound_port = listener->port();
  stopping = false;
  running = true;
  log::logf("Server listening on {}", address);
  listener->run();
  for (auto& l : loops) {
    l->ioc.restart();
    l->work.emplace(l->ioc.get_executor());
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
  on_each_loop([this](Loop& l) {
    if (&l == loops[0].get()) listener->close();
    // Idle connections close now; busy ones close after their answer.
    std::vector<Session*> idle;
    for (Session* s : l.sessions)
      if (s->idle()) idle.push_back(s);
    for (Session* s : idle) s->close();
  });
  Status result;
  {
    std::unique_lock lk(conn_mu);
    if (!conn_cv.wait_for(lk, opt.stop_limit, [&] { return live == 0; }))
      result = fail(fmt::format("shutting down: requests still running after {}", duration_text(opt.stop_limit)),
                    ErrorKind::Timeout);
  }
  on_each_loop([&](Loop& l) {
    std::vector<Session*> all(l.sessions.begin(), l.sessions.end());
    for (Session* s : all) s->close();  // only after the time limit passed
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
  listener.reset();
  bound_port = 0;
  listening = false;
  running = false;
  return result;
}

Server::Server(config::ConfigManager& cfg, Router& router, Options options)
    : impl_(std::make_unique<Impl>(cfg, router, options)) {}

Server::~Server() { (void)stop(); }

Status Server::start() {
  std::lock_guard lk(impl_->lifecycle);
  return impl_->start();
}

Status Server::stop() {
  std::lock_guard lk(impl_->lifecycle);
  return impl_->stop();
}

Status Server::restart() {
  std::lock_guard lk(impl_->lifecycle);
  (void)impl_->stop();
  return impl_->start();
}

bool Server::is_running() const { return impl_->running; }

std::string Server::address() const {
  std::lock_guard lk(impl_->addr_mu);
  return impl_->addr;
}

uint16_t Server::bound_port() const { return impl_->bound_port; }

}  // namespace zt::server
