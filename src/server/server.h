#pragma once
// The HTTP listener: address from the configuration, start/stop/restart, and the access chain
// (whitelist, then the router's token check and endpoints).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/manager.h"
#include "server/router.h"
#include "server/worker_options.h"

namespace zt::server {

class Server {
 public:
  // The service's limits; the defaults are the program's. Tests shorten them.
  struct Options {
    std::chrono::milliseconds read_limit{10000};   // a whole request, headers and body
    std::chrono::milliseconds write_limit{10000};  // one response
    std::chrono::milliseconds idle_limit{60000};   // a kept-alive connection between requests
    std::chrono::milliseconds stop_limit{5000};    // requests in progress at Stop
    std::chrono::milliseconds linger_limit{1000};  // draining what a client still sends after our last answer
    std::chrono::milliseconds sweep_every{250};    // how often deadlines are looked at
    WorkerOptions workers;
  };

  Server(config::ConfigManager& cfg, Router& router) : Server(cfg, router, Options{}) {}
  Server(config::ConfigManager& cfg, Router& router, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "127.0.0.1:port" (localhostOnly) or "0.0.0.0:port" (dual-stack) and serves.
  // Fails with "listen on ADDR: ...".
  Status start();
  // Stops accepting, closes idle connections, waits at most the stop limit (5 s) for requests in
  // progress.
  // Nothing to do without a Start.
  Status stop();
  Status restart();
  bool is_running() const;
  // The address of the last Start ("0.0.0.0:5775"); empty before.
  std::string address() const;
  // The port actually bound (differs from Address with port 0); 0 when not listening.
  uint16_t bound_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::server
