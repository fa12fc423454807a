#pragma once
// What a forwarding target receives for an event: the HTTP request for an ntfy topic or a webhook,
// and the checks a target's settings must pass before anything is sent.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace zt::forward {

// One event as it leaves the machine.
struct Message {
  std::string event_name;
  std::string project;
  std::string message;
  // Where the event came from: this machine's name for a local hook, else the caller's address.
  std::string host;
  // Seconds since the epoch.
  int64_t time = 0;
};

// The event name of a test sent from the settings page or `zentrill forward test`.
inline constexpr std::string_view kTestEvent = "test";
Message test_message(std::string host, int64_t time);

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Whether the target's settings can be sent: an http(s) address with a host, a known kind, and
// header lines and a token that cannot break out of their header. The error never quotes a value,
// since any of them may be a secret.
Status check_target(const config::ForwardTarget& t);

// The request for one event, always a POST. ntfy: the event as the title, the project and the
// message as the body, the priority and tags from the event, the token as a bearer token. Webhook:
// JSON {event_name, project, message, time, host} with the target's extra headers.
Result<HttpRequest> build_request(const config::ForwardTarget& t, const Message& m);

// Whether the target is on and takes this event (a test goes to every target asked).
bool takes(const config::ForwardTarget& t, std::string_view event);

// An address as logs and titles may show it: scheme, host and port; no user, path or query, which
// may carry keys.
std::string safe_address(std::string_view url);
// "name (scheme://host)" for log lines.
std::string describe(const config::ForwardTarget& t);

// RFC 3339 in UTC: "2026-12-17T12:00:00Z".
std::string utc_time(int64_t seconds);

// Whether the forwarding rule lets events out: "never" never, "always" always, "away" (and any
// other text, the default) while the user is away.
bool should_forward(std::string_view when, bool away);

// This machine's name, for `host` of local events.
std::string machine_name();

}  // namespace zt::forward
