#pragma once
// The endpoints behind the access checks: POST /notify, GET /file, GET /health, and the JSON
// answers they (and the access checks) give. Free of any HTTP library: the server hands in a
// parsed request and writes out the response.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/terminal.h"
#include "config/manager.h"

namespace zt::server {

inline constexpr size_t kMaxNotifyBody = 1 << 20;  // /notify is judged on its first 1 MiB
inline constexpr std::string_view kTokenHeader = "ZENTRILL_TOKEN";

struct NotifyPayload {
  std::string event_name;
  std::optional<std::string> project;
  std::optional<std::string> message;
  // The caller's address: set by the router from the connection, never read from the body.
  std::string client;
  // The hook's terminal, where it sent one; its values that failed their checks are left out and
  // their reasons are in `refused`.
  std::optional<Terminal> terminal;
  std::vector<std::string> refused;
  // Whether the caller is this machine's loopback (set with `client`).
  bool local = false;
  // The body had no event_name (or null): refused as such, not as an unknown event.
  bool event_name_missing = false;
};

// Whether a caller's address is this machine's loopback (127.0.0.0/8, ::1, or IPv4 loopback mapped
// into IPv6).
bool is_loopback_address(std::string_view address);

// Body bytes -> payload. JSON null gives an empty payload; anything but one object of the right
// shape is an error (a bad "terminal" object only loses its bad values).
Result<NotifyPayload> parse_notify_payload(std::string_view body);

struct Request {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, after the "?"
  std::string token;  // first ZENTRILL_TOKEN header value; empty when absent
  std::string host;   // the Host header; empty when absent
  std::string body;   // at most kMaxNotifyBody bytes
  bool body_error = false;  // the body could not be read whole
  bool body_too_large = false;  // the body went on past kMaxNotifyBody (only its start is in `body`)
  bool from_browser = false;  // carries Origin or a Sec-Fetch-* header: only web pages send those
  std::string client;  // the caller's address, as the whitelist saw it
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A served file: sent from the descriptor in place of `body`, `file_size` bytes from its start,
  // so a large file is never held in memory.
  std::shared_ptr<const fs::UniqueFd> file;
  uint64_t file_size = 0;

  uint64_t body_size() const { return file ? file_size : body.size(); }
};

// Splits a request target into its decoded path and raw query. Fails on a path that is not
// origin-form ("/..."), absolute-form or "*", or that holds a bad percent escape.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target);

// Query string -> first value of `key`; "+" is a space, pairs that do not decode are skipped.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The JSON answer: Content-Type application/json, keys sorted, < > & U+2028 U+2029 escaped, one newline.
Response write_json(int status, std::vector<std::pair<std::string, std::string>> fields);

// A JSON answer of any shape, written as write_json writes its fields.
Response json_response(int status, const json::Ordered& body);

// Whether an address (as the access chain sees it: no brackets, IPv4-mapped addresses as IPv4)
// is this machine's loopback: 127.0.0.0/8 or ::1.
bool is_loopback(std::string_view client);

// A refused request, in the log: "Refused POST /notify from 10.0.0.7: ZENTRILL_TOKEN does not match".
// Every one with -debug; without, the first of each reason from each address (as a warning), so
// that a quiet run still says why a hook gets nowhere.
void log_refusal(const Request& r, std::string_view reason);

// Byte-for-byte comparison whose time depends only on the lengths.
bool tokens_equal(std::string_view a, std::string_view b);

bool contains_ci(const std::vector<std::string>& list, std::string_view s);

class Router {
 public:
  using NotifyFn = std::function<void(const NotifyPayload&)>;
  using FileBlockedFn = std::function<void(const std::string& path, const std::string& reason)>;
  // A /notify refused for its token: the caller's address.
  using TokenRefusedFn = std::function<void(const std::string& client)>;

  Router(config::ConfigManager& cfg, NotifyFn on_notify, FileBlockedFn on_file_blocked,
         TokenRefusedFn on_token_refused = {})
      : config_(cfg),
        on_notify_(std::move(on_notify)),
        on_file_blocked_(std::move(on_file_blocked)),
        on_token_refused_(std::move(on_token_refused)) {}

  // Token check, then routing to the endpoints. Each request reads its own snapshot of the
  // configuration, so a change applies from the next request on.
  Response serve_http(const Request& r) const;

  // A GET endpoint for this machine's own command line (`zentrill status`, `zentrill history`):
  // answered only to loopback callers that send the secret in the token header, which is the
  // access token when one is set, else `set_local_secret`'s. Added before the server starts.
  using LocalFn = std::function<Response(const Request&)>;
  void add_local_endpoint(std::string path, LocalFn fn);
  // The run's own secret for the local endpoints while no access token is set; empty: none, and
  // those endpoints refuse every caller.
  void set_local_secret(std::string secret) { local_secret_ = std::move(secret); }

 private:
  Response handle_notify(const Request& r) const;
  Response handle_file(const Request& r) const;
  Response handle_local(const Request& r, const LocalFn& fn) const;

  config::ConfigManager& config_;
  const NotifyFn on_notify_;
  const FileBlockedFn on_file_blocked_;
  const TokenRefusedFn on_token_refused_;
  std::vector<std::pair<std::string, LocalFn>> local_;
  std::string local_secret_;
};

// The answer to /file while no access token is set: files go only to callers that hold a secret.
inline constexpr std::string_view kFileNeedsToken =
    "File access needs an access token: set one in the Security tab, then deploy the hooks again";

}  // namespace zt::server
