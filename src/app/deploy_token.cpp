/*
 * Keeps the configured auth token and a deployment's token in agreement, and checks a token read
 * from a file. Each of ensure_deploy_token and adopt_deploy_token decides and writes inside one
 * UpdateConfig callback, so the test and the change happen together. Both report through
 * DeployToken whether this call stored a token.
 */
#include "app/deploy_token.h"

#include <algorithm>

#include "common/run.h"

namespace zt::app {

Result<DeployToken> ensure_deploy_token(config::ConfigManager& config) {
  DeployToken out;
  // Decided under the store's lock, so two deployments starting together share one token.
  auto st = config.UpdateConfig([&](config::AppConfig& c) {
    if (c.authToken.empty()) {
      c.authToken = config::new_auth_token();
      out.created = true;
    }
    out.token = c.authToken;
  });
  ZT_TRY_WRAP(std::move(st), "storing a new token");
  return out;
}

Result<DeployToken> adopt_deploy_token(config::ConfigManager& config, const std::string& token, bool replace) {
  DeployToken out{token, false};
  bool differs = false;
  // Decided under the store's lock, like EnsureDeployToken.
  auto st = config.UpdateConfig([&](config::AppConfig& c) {
    // The same token as configured: nothing is written, and `created` stays false.
    if (c.authToken == token) return;
    if (!c.authToken.empty() && !replace) {
      differs = true;
      return;
    }
    c.authToken = token;
    out.created = true;
  });
  ZT_TRY_WRAP(std::move(st), "storing the token");
  // Reported only after the update returns, with the configuration unchanged.
  if (differs) return fail("the given token differs from the configured token", ErrorKind::Exists);
  return out;
}

Result<std::string> read_token_text(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return fail("the token is empty", ErrorKind::Invalid);
  // Only bytes 0x21 to 0x7e pass: "abc def" is refused for its inner space, while surrounding
  // blanks were already trimmed.
  bool plain = std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!plain) return fail("the token may hold only printable characters without blanks", ErrorKind::Invalid);
  return t;
}

}  // namespace zt::app
