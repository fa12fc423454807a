#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/listener.h is internal to zt_server"
#endif
// The listening socket: accepts connections on the first network thread and hands each to the
// next network thread in turn. Each asynchronous step is a pair: do_x starts it, on_x takes its
// result.
#include <cstdint>
#include <memory>
#include <string>

#include "server/server_impl.h"

namespace zt::server {

class Listener {
 public:
  // Listens on 127.0.0.1 (localhostOnly) or on every address, IPv4 and IPv6 alike. Fails with
  // "listen on ADDRESS: OP: error".
  static Result<std::unique_ptr<Listener>> open(Server::Impl& srv, bool localhost_only, uint16_t port,
                                                const std::string& address);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const;
  void run() { do_accept(); }
  // No more connections; on the first network thread.
  void close();

 private:
  Listener(Server::Impl& srv, std::unique_ptr<tcp::acceptor> acceptor);
  void do_accept();
  void on_accept(Loop& target, beast::error_code ec, Socket socket);
  // Out of descriptors and the like: a pause instead of spinning.
  void do_retry();
  void on_retry(beast::error_code ec);

  Server::Impl& srv_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  asio::steady_timer retry_;
  size_t next_ = 0;
};

}  // namespace zt::server
