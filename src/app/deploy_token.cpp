#include "app/deploy_token.h"

namespace zt::app {

Result<DeployToken> EnsureDeployToken(config::ConfigManager& config) {
  DeployToken out;
  // Decided under the store's lock, so two deployments starting together share one token.
  auto st = config.UpdateConfig([&](config::AppConfig& c) {
    if (c.authToken.empty()) {
      c.authToken = config::new_auth_token();
      out.created = true;
    }
    out.token = c.authToken;
  });
  if (!st) return fail(wrap(st.error(), "storing a new token"));
  return out;
}

}  // namespace zt::app
