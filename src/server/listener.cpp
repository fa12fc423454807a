/*
 * Opens the listening socket and runs its accept loop on the io_context of loops[0]. Each
 * connection is accepted straight onto the io_context of the next loop in round-robin order, and a
 * Session is started there. A temporary accept error pauses 50 ms on retry_ before accepting
 * again. Any other error clears srv_.running and stops the loop. close shuts the acceptor and
 * cancels the timer, so pending handlers end without re-arming.
 */
#include "server/listener.h"

#include <fcntl.h>

#include "common/log.h"
#include "server/session.h"

namespace zt::server {

using namespace std::chrono_literals;

namespace {

bool temporary_accept_error(const beast::error_code& ec) {
  using namespace boost::asio::error;
  return ec == no_descriptors || ec == no_buffer_space || ec == no_memory || ec == connection_aborted ||
         ec == interrupted || ec == try_again || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::open(Server::Impl& srv, bool localhost_only, uint16_t port,
                                                 const std::string& address) {
  asio::io_context& ioc = srv.loops[0]->ioc;
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  beast::error_code ec;
  tcp::endpoint ep;
  if (localhost_only) {
    ep = tcp::endpoint(asio::ip::address_v4::loopback(), port);
    acc->open(tcp::v4(), ec);
  } else {
    // One dual-stack socket serves IPv4 and IPv6 clients alike.
    ep = tcp::endpoint(asio::ip::address_v6::any(), port);
    acc->open(tcp::v6(), ec);
    if (!ec) acc->set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this machine
      acc = std::make_unique<tcp::acceptor>(ioc);
      ec.clear();
      ep = tcp::endpoint(asio::ip::address_v4::any(), port);
      acc->open(tcp::v4(), ec);
    }
  }
  // The lambda captures ec by reference, so it reports the failing step's own error.
  auto listen_error = [&](std::string_view op) { return fail(wrap(net_error(ec, op), "listen on " + address)); };
  if (ec) return listen_error("socket");
  // Processes the program starts (the web view's helpers, deployments) must not inherit the
  // listener: a copy held open there keeps the port bound after Stop, so a restart on the same
  // port would fail.
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  // This must be set before bind, so that a restart can bind while old connections still hold the
  // port. An error from it is overwritten by bind's result.
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return listen_error("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error("listen");
  return std::unique_ptr<Listener>(new Listener(srv, std::move(acc)));
}

Listener::Listener(Server::Impl& srv, std::unique_ptr<tcp::acceptor> acceptor)
    : srv_(srv), acceptor_(std::move(acceptor)), retry_(srv.loops[0]->ioc) {}

uint16_t Listener::port() const {
  beast::error_code ec;
  return acceptor_->local_endpoint(ec).port();
}

void Listener::close() {
  beast::error_code ec;
  acceptor_->close(ec);
  retry_.cancel();
}

void Listener::do_accept() {
  Loop& target = *srv_.loops[next_];
  // The counter advances per accept: with three loops, connections go to loops 0, 1, 2, then 0
  // again.
  next_ = (next_ + 1) % srv_.loops.size();
  acceptor_->async_accept(target.ioc, [this, &target](beast::error_code ec, Socket socket) {
    on_accept(target, ec, std::move(socket));
  });
}

void Listener::on_accept(Loop& target, beast::error_code ec, Socket socket) {
  // Returning without calling do_accept ends the loop after close or stop.
  if (ec == asio::error::operation_aborted || srv_.stopping || !acceptor_->is_open()) return;
  if (ec) {
    if (temporary_accept_error(ec)) return do_retry();
    log::logf("Server error: {}", net_error(ec, "accept").message());
    srv_.running = false;
    return;
  }
  beast::error_code ignored;
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  socket.set_option(tcp::no_delay(true), ignored);
  // Posting makes the Session be built and run on the target loop's own thread.
  asio::post(target.ioc, [&srv = srv_, &target, socket = std::move(socket)]() mutable {
    std::make_shared<Session>(srv, target, std::move(socket))->run();
  });
  do_accept();
}

void Listener::do_retry() {
  retry_.expires_after(50ms);
  retry_.async_wait([this](beast::error_code ec) { on_retry(ec); });
}

void Listener::on_retry(beast::error_code ec) {
  // A timer cancelled by close comes back with an error, so nothing more is accepted.
  if (!ec && !srv_.stopping) do_accept();
}

}  // namespace zt::server
