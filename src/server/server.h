#pragma once
// The HTTP listener: address from the configuration, start/stop/restart, and the access chain
// (whitelist, then the router's token check and endpoints).
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/manager.h"
#include "server/router.h"

namespace zt::server {

class Server {
 public:
  Server(config::ConfigManager& cfg, Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "127.0.0.1:port" (localhostOnly) or "0.0.0.0:port" (dual-stack) and serves.
  // Fails with "listen on ADDR: ...".
  Status Start();
  // Stops accepting, closes idle connections, waits at most 5 s for requests in progress.
  // Nothing to do without a Start.
  Status Stop();
  Status Restart();
  bool IsRunning() const;
  // The address of the last Start ("0.0.0.0:5775"); empty before.
  std::string Address() const;
  // The port actually bound (differs from Address with port 0); 0 when not listening.
  uint16_t BoundPort() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt::server
