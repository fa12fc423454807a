#pragma once
#ifndef ZT_INTERNAL_APP
#error "app/deploy_token.h is internal to zt_app"
#endif
// A deployment opens the server to the target (a tunnel on an SSH host, a container network), so it
// never goes out without a token: when neither the target nor the configuration has one, one is
// made and stored first.
#include <string>

#include "common/error.h"
#include "config/manager.h"

namespace zt::app {

struct DeployToken {
  std::string token;
  bool created = false;  // true when this call made and stored it
};

// The configured token, or a new one stored through the store when none is configured. A token
// the user has set is never changed.
Result<DeployToken> EnsureDeployToken(config::ConfigManager& config);

}  // namespace zt::app
