#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/server_impl.h is internal to zt_server"
#endif
// Inside the server: the network threads (Loop) and the state that the listener, the sessions and
// the lifecycle share. Only the server's own files include this.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>  // before Asio, whose headers use std::exchange without it
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "server/server.h"
#include "server/workers.h"

namespace zt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Bound to its loop's own executor type: no type-erased executor on every operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

class Session;
class Listener;

// "op: error" as an Error; system errors keep their errno.
Error net_error(const beast::error_code& ec, std::string_view op);

// One network thread with its own context: its connections, their deadlines and its sweeper are
// touched by that thread only.
struct Loop {
  std::unordered_set<Session*> sessions;  // before the context: its handlers hold sessions
  asio::io_context ioc{1};
  asio::steady_timer sweeper{ioc};
  bool sweeping = false;  // a sweep is scheduled; none while the loop has no connection
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct Server::Impl {
  Impl(config::ConfigManager& c, Router& r, Options o);
  ~Impl();

  config::ConfigManager& config;
  Router& router;
  const Options opt;
  const std::string host_name;  // this machine's name, as Host may give it

  std::mutex lifecycle;  // Start and Stop one at a time
  std::atomic<bool> running{false};
  mutable std::mutex addr_mu;
  std::string addr;
  std::atomic<uint16_t> bound_port{0};
  bool made = false;       // a Start has happened
  bool listening = false;  // threads run

  // Number of live connections, so that Stop can wait for them.
  std::mutex conn_mu;
  std::condition_variable conn_cv;
  size_t live = 0;
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Listener> listener;  // on loops[0]

  // Last, so it is joined first: its tasks post answers into the loops.
  WorkerPool workers;

  Status start();
  Status stop();
  // A session joins or leaves its loop; the first one starts the loop's sweep.
  void added(Loop& l, Session* s);
  void removed(Loop& l, Session* s);
  // Runs f on each loop's thread and waits for it.
  template <class F>
  void on_each_loop(F f);
  // The access chain: browsers refused, then the whitelist, then the router.
  Response handle(const Request& r);

 private:
  void do_sweep(Loop& l);
  void on_sweep(Loop& l, beast::error_code ec);
};

}  // namespace zt::server
