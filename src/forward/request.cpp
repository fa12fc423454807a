/*
 * Checks a forwarding target's settings and turns an event into the POST that target receives.
 * ntfy targets get the event in headers and plain text in the body; webhooks get a JSON body plus
 * the target's own header lines. build_request runs check_target first, so a target that fails the
 * check yields no request. The address helpers keep only scheme, host and port for logs, and
 * machine_name asks the system once per process.
 */
#include "forward/request.h"

#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

#include "common/json.h"

namespace zt::forward {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Bytes 0x80 and above pass, so UTF-8 text is allowed; only ASCII controls and DEL count.
bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An HTTP header name: RFC 9110's token characters.
bool is_header_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The part after "scheme://", up to the path.
std::string_view authority_of(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view host_of(std::string_view authority) {
  // rfind takes the last '@', so "a@b@host:8080" gives "host:8080"; the port is kept.
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

struct EventLook {
  std::string_view event;
  std::string_view priority;
  std::string_view tags;
};

// ntfy's priorities and emoji tags: the events that wait for the user come first.
constexpr EventLook kLooks[] = {
    {"start", "default", "arrow_forward"},      {"stop", "default", "white_check_mark"},
    {"question", "high", "question"},           {"permission_prompt", "high", "lock"},
    {"idle_prompt", "default", "hourglass"},    {"pre_compact", "low", "package"},
    {kTestEvent, "default", "test_tube"},
};

// An event missing from kLooks keeps its own name, with the default priority and the bell tag.
EventLook look_of(std::string_view event) {
  for (const auto& l : kLooks) {
    if (l.event == event) return l;
  }
  return {event, "default", "bell"};
}

std::string title_of(std::string_view event) {
  if (event == kTestEvent) return "Zentrill test";
  std::string_view shown = config::display_name(event);
  return std::string(shown.empty() ? event : shown);
}

// Header values travel as Latin-1 at best: anything outside printable ASCII becomes "?".
std::string header_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

Message test_message(std::string host, int64_t time) {
  return {std::string(kTestEvent), "Zentrill", "A test from Zentrill: events reach this target.", std::move(host), time};
}

// Checks run in order and the first failure is returned; a header is named by its 1-based
// position, never by its text.
Status check_target(const config::ForwardTarget& t) {
  if (t.kind != config::kForwardNtfy && t.kind != config::kForwardWebhook)
    return failf(ErrorKind::Invalid, "unknown kind {} (ntfy or webhook)", quote(t.kind));
  if (t.url.empty()) return fail("no address", ErrorKind::Invalid);
  if (!starts_with_nocase(t.url, "http://") && !starts_with_nocase(t.url, "https://"))
    return fail("the address must start with http:// or https://", ErrorKind::Invalid);
  if (has_control(t.url) || t.url.find(' ') != std::string::npos)
    return fail("the address holds spaces or control characters", ErrorKind::Invalid);
  if (host_of(authority_of(t.url)).empty()) return fail("the address names no host", ErrorKind::Invalid);
  if (has_control(t.token) || t.token.find(' ') != std::string::npos)
    return fail("the token holds spaces or control characters", ErrorKind::Invalid);
  for (size_t i = 0; i < t.headers.size(); ++i) {
    std::string_view line = t.headers[i];
    size_t colon = line.find(':');
    // Blanks around the name are allowed, since build_request trims them; a tab in the value is a
    // control character and is refused.
    if (colon == std::string_view::npos || !is_header_name(trim_blanks(line.substr(0, colon))))
      return failf(ErrorKind::Invalid, "header {}: not a \"Name: value\" line", i + 1);
    if (has_control(line.substr(colon + 1)))
      return failf(ErrorKind::Invalid, "header {}: the value holds control characters", i + 1);
  }
  return {};
}

Result<HttpRequest> build_request(const config::ForwardTarget& t, const Message& m) {
  ZT_TRY(check_target(t));
  HttpRequest r;
  r.url = t.url;
  // The target's extra header lines go only to webhooks, and the token goes only to ntfy.
  if (t.kind == config::kForwardNtfy) {
    EventLook look = look_of(m.event_name);
    r.headers.emplace_back("Title", header_text(title_of(m.event_name)));
    r.headers.emplace_back("Priority", std::string(look.priority));
    r.headers.emplace_back("Tags", std::string(look.tags));
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (!t.token.empty()) r.headers.emplace_back("Authorization", "Bearer " + t.token);
    // With project "p" and message "m", the body is "p\nm"; with neither, it falls back to the
    // title.
    if (!m.project.empty() && !m.message.empty()) r.body = m.project + "\n" + m.message;
    else if (!m.project.empty()) r.body = m.project;
    else r.body = m.message.empty() ? title_of(m.event_name) : m.message;
    return r;
  }
  bool own_type = false;
  for (const auto& line : t.headers) {
    // check_target has already ensured that every line has a colon.
    size_t colon = line.find(':');
    std::string name(trim_blanks(std::string_view(line).substr(0, colon)));
    // Checking for exactly 12 characters makes this a case-insensitive equality: "CONTENT-TYPE"
    // matches, "Content-Type-X" does not.
    own_type = own_type || (name.size() == 12 && starts_with_nocase(name, "content-type"));
    r.headers.emplace_back(std::move(name), std::string(trim_blanks(std::string_view(line).substr(colon + 1))));
  }
  // The target's own Content-Type, when it gives one, is the only one sent.
  if (!own_type) r.headers.insert(r.headers.begin(), {"Content-Type", "application/json"});
  json::Ordered body = json::Ordered::object();
  body["event_name"] = m.event_name;
  body["project"] = m.project;
  body["message"] = m.message;
  // A time of 0 gives "1970-01-01T00:00:00Z".
  body["time"] = utc_time(m.time);
  body["host"] = m.host;
  r.body = json::write(body);
  return r;
}

// A target with an empty event list takes nothing.
bool takes(const config::ForwardTarget& t, std::string_view event) {
  if (!t.enabled) return false;
  for (const auto& e : t.events) {
    if (e == event) return true;
  }
  return false;
}

std::string safe_address(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "(no address)";
  return fmt::format("{}://{}", url.substr(0, start), host_of(authority_of(url)));
}

std::string describe(const config::ForwardTarget& t) {
  return fmt::format("{} ({})", t.name.empty() ? std::string("unnamed") : quote(t.name), safe_address(t.url));
}

std::string utc_time(int64_t seconds) {
  std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool should_forward(std::string_view when, bool away) {
  if (when == config::kForwardNever) return false;
  if (when == config::kForwardAlways) return true;
  return away;
}

std::string machine_name() {
  // Asked once: every local event carries it.
  static const std::string kName = [] {
    char buf[256] = {};
    // The zeroed buffer, passed with one byte held back, keeps a terminating zero even if the name
    // is cut short; a failure or an empty name gives "localhost".
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::string("localhost");
    return std::string(buf);
  }();
  return kName;
}

}  // namespace zt::forward
