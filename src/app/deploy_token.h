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
Result<DeployToken> ensure_deploy_token(config::ConfigManager& config);

// A token the user hands to a deployment. It becomes the configuration's token when none is set,
// or when `replace` is given; a different configured token is otherwise kept and the call fails
// (ErrorKind::Exists), since hooks sending another token than the server's are refused.
// `created` is true when the call stored it.
Result<DeployToken> adopt_deploy_token(config::ConfigManager& config, const std::string& token, bool replace);

// A token as read from a file: surrounding white space dropped; refused when empty or when it
// holds anything but printable ASCII without blanks (it goes into a one-line file and a header).
Result<std::string> read_token_text(std::string_view text);

}  // namespace zt::app
