#include "server/router.h"

#include <arpa/inet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"

namespace zt::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; `plus_is_space` for query components. Fails on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Symbolic links followed, the result absolute and clean; nullopt when that fails (a missing
// file, a result longer than PATH_MAX...): such a path is never checked as typed.
std::optional<std::string> resolve(const std::string& p) {
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool inside(const std::string& file, const std::string& folder) {
  if (folder == "/") return file.starts_with('/');  // the root admits every absolute path
  return file == folder || (file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 &&
                            file[folder.size()] == '/');
}

// Every event the server accepts: the six of the packs, then the deployment's test.
std::string known_events_text() {
  std::string s;
  for (const auto& e : config::known_events()) {
    if (!s.empty()) s += ", ";
    s += e.event;
  }
  return s + ", " + std::string(config::kInstalledEvent);
}

// The payload's text fields, checked before they are read: a wrong type is named in the answer.
constexpr const char* kPayloadTexts[] = {"event_name", "project", "message"};

// Refusals already written to the quiet log: client and the fixed part of the reason.
std::mutex g_refused_mu;
std::set<std::string> g_refused;
constexpr size_t kMaxRefusalsKept = 256;

Response error_answer(int status, std::string text) { return write_json(status, {{"error", std::move(text)}}); }
Response file_not_found() { return error_answer(404, "File not found"); }

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void log_refusal(const Request& r, std::string_view reason) {
  std::string line = fmt::format("Refused {} {} from {}: {}", r.method, r.path, r.client.empty() ? "?" : r.client, reason);
  if (log::debug_enabled()) {
    log::line(line);
    return;
  }
  {
    std::string key = r.client + " " + std::string(reason.substr(0, reason.find_first_of("'\"")));
    std::lock_guard lk(g_refused_mu);
    if (g_refused.size() >= kMaxRefusalsKept || !g_refused.insert(std::move(key)).second) return;
  }
  log::warning(line + " (said once for each address and reason; -debug logs every refusal)");
}

Result<NotifyPayload> parse_notify_payload(std::string_view body) {
  json::Value v = ZT_TRY(json::parse(body));
  NotifyPayload p;
  if (v.is_null()) {
    p.event_name_missing = true;
    return p;
  }
  if (!v.is_object()) return failf(ErrorKind::Invalid, "payload is a JSON {}, not an object", json::type_name(v));
  json::ObjectReader r(v, "NotifyPayload");
  for (const char* key : kPayloadTexts)
    if (const json::Value* f = r.find(key); f && !f->is_null() && !f->is_string())
      return fail(Error(fmt::format("{} must be a string", key), ErrorKind::Invalid));
  if (const json::Value* e = r.find("event_name"); !e || e->is_null()) p.event_name_missing = true;
  ZT_TRY(r.get("event_name", p.event_name));
  ZT_TRY(r.get("project", p.project));
  ZT_TRY(r.get("message", p.message));
  if (const json::Value* t = r.find("terminal"); t && !t->is_null()) {
    Terminal term = read_terminal(*t, p.refused);
    if (!term.empty()) p.terminal = std::move(term);
  }
  return p;
}

std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  if (target == "*") return std::pair<std::string, std::string>{"*", ""};
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : target.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    rest = target.substr(sep + 3);
    auto start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
  }
  std::string_view raw_path = rest, query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto path = unescape(raw_path, false);
  if (!path) return std::nullopt;
  return std::pair<std::string, std::string>{std::move(*path), std::string(query)};
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // A ";" was once a separator too; such pairs are ambiguous and skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto dk = unescape(k, true);
    if (!dk) continue;
    auto dv = unescape(v, true);
    if (!dv) continue;
    if (*dk == key) return dv;
  }
  return std::nullopt;
}

Response write_json(int status, std::vector<std::pair<std::string, std::string>> fields) {
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Ordered o = json::Ordered::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return json_response(status, o);
}

Response json_response(int status, const json::Ordered& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::write(body, {.indent = -1, .escape_line_separators = true});
  r.body += '\n';
  return r;
}

bool is_loopback(std::string_view client) {
  std::string text(client);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool contains_ci(const std::vector<std::string>& list, std::string_view s) {
  auto lower = [](std::string_view x) {
    std::string out(x);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(s);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return lower(e) == want; });
}

Response Router::serve_http(const Request& r) const {
  if (r.path != "/health") {
    config::Snapshot cfg = config_.snapshot();
    // Before refusing, the file as it is now: the token may have been set or changed there by
    // another process (a deployment from the command line stores the token it deploys). A file
    // request while no token is in force looks too, since it is refused for that.
    if (cfg->authToken.empty() ? r.path == "/file" : !tokens_equal(r.token, cfg->authToken)) cfg = config_.reread();
    if (!cfg->authToken.empty() && !tokens_equal(r.token, cfg->authToken)) {
      // A hook that sends the wrong token fails silently on its side: the user hears of it here.
      if (on_token_refused_ && r.method == "POST" && r.path == "/notify") on_token_refused_(r.client);
      std::string why = r.token.empty() ? fmt::format("missing {} header", kTokenHeader)
                                        : fmt::format("{} does not match", kTokenHeader);
      log_refusal(r, why);
      return error_answer(401, std::move(why));
    }
  }
  if (r.method == "GET" && r.path == "/health") {
    static const Response kHealth = write_json(200, {{"status", "ok"}});  // the same every time
    return kHealth;
  }
  if (r.method == "POST" && r.path == "/notify") return handle_notify(r);
  if (r.method == "GET" && r.path == "/file") return handle_file(r);
  if (r.method == "GET")
    for (const auto& [path, fn] : local_)
      if (r.path == path) return handle_local(r, fn);
  return error_answer(404, "Not found");
}

void Router::add_local_endpoint(std::string path, LocalFn fn) { local_.emplace_back(std::move(path), std::move(fn)); }

Response Router::handle_local(const Request& r, const LocalFn& fn) const {
  // What these answer (the record of every event) is for this machine's own user alone.
  if (!is_loopback(r.client)) return error_answer(403, "Forbidden: only this machine may ask for this");
  // A set access token was checked already; without one, the run's own secret is asked for.
  if (config_.snapshot()->authToken.empty() && (local_secret_.empty() || !tokens_equal(r.token, local_secret_))) {
    std::string why = r.token.empty() ? fmt::format("missing {} header", kTokenHeader)
                                      : fmt::format("{} does not match this run's secret", kTokenHeader);
    log_refusal(r, why);
    return error_answer(401, std::move(why));
  }
  return fn(r);
}

Response Router::handle_notify(const Request& r) const {
  auto refuse = [&](int status, std::string answer, std::string_view why = {}) {
    log_refusal(r, why.empty() ? std::string_view(answer) : why);
    return error_answer(status, std::move(answer));
  };
  if (r.body_error) return refuse(400, "Failed to read body", "the body could not be read whole");
  if (r.body_too_large || r.body.size() > kMaxNotifyBody) return refuse(413, "body larger than 1 MiB");
  auto p = parse_notify_payload(r.body);
  if (!p) {
    // A field of the wrong type is named; anything else is not the payload's JSON object.
    if (p.error().text().ends_with(" must be a string")) return refuse(400, p.error().text());
    return refuse(400, "Invalid JSON payload", "invalid JSON payload: " + p.error().message());
  }
  if (p->event_name_missing) return refuse(400, "event_name is missing");
  if (p->event_name != config::kInstalledEvent && !config::is_known_event(p->event_name))
    return refuse(400, fmt::format("Unknown event_name '{}'. Known events: {}", p->event_name, known_events_text()));
  p->client = r.client;
  p->local = is_loopback_address(r.client);
  if (on_notify_) on_notify_(*p);
  return write_json(200, {{"event_name", p->event_name}, {"status", "ok"}});
}

Response Router::handle_file(const Request& r) const {
  config::Snapshot snap = config_.snapshot();
  const config::AppConfig& cfg = *snap;
  if (cfg.authToken.empty()) {
    log_refusal(r, "file access needs an access token, and none is set");
    return error_answer(403, std::string(kFileNeedsToken));
  }
  if (!config::file_access_enabled(cfg, query_value(r.query, "project").value_or(""))) return file_not_found();
  std::string path = query_value(r.query, "path").value_or("");
  if (path.empty()) return error_answer(400, "Missing 'path' query parameter");
  if (path.starts_with("~/")) path = fs::expand_home(path);

  auto resolved = resolve(path);
  if (!resolved) return file_not_found();
  // Only regular files: a folder, a pipe or a device is "not found". The descriptor is checked
  // again below; this only keeps them from reaching the callback.
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file_not_found();

  std::string ext = fs::ext(fs::base_name(path));
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !contains_ci(cfg.allowedExtensions, ext)) {
    if (on_file_blocked_)
      on_file_blocked_(path, fmt::format("Extension .{} is not in the allowed list", ext.empty() ? "(none)" : ext));
    return file_not_found();
  }

  // The allowed folders resolved once, for both checks below. An empty entry must not admit
  // everything, and nothing lies inside a folder that does not resolve.
  std::vector<std::string> folders;
  for (const auto& folder : cfg.allowedFolders)
    if (!folder.empty())
      if (auto f = resolve(fs::expand_home(folder))) folders.push_back(std::move(*f));
  auto in_allowed_folder = [&](const std::string& file) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(file, f); });
  };
  auto blocked = [&] {
    if (on_file_blocked_) on_file_blocked_(path, "File is not in any allowed folder");
    return file_not_found();
  };
  if (!in_allowed_folder(*resolved)) return blocked();

  // The file read is the file checked: opened without following any link (one swapped in since
  // the resolution makes the open fail), then the descriptor itself is checked and read.
  auto fd = fs::open_no_links(*resolved);
  if (!fd) return file_not_found();
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return file_not_found();
  auto opened = fs::fd_path(fd->get());
  if (!opened) return error_answer(500, "Failed to read file");
  if (!in_allowed_folder(*opened)) return blocked();

  uint64_t limit = config::max_file_bytes(cfg);
  if (static_cast<uint64_t>(st.st_size) > limit)
    return error_answer(413, fmt::format("File is larger than the {} MiB limit for file access", limit >> 20));

  Response out;
  out.status = 200;
  out.headers.emplace_back("Content-Type", "application/octet-stream");
  out.headers.emplace_back("Content-Disposition", "attachment; filename=" + quote(fs::base_name(path)));
  out.file = std::make_shared<const fs::UniqueFd>(std::move(*fd));
  out.file_size = static_cast<uint64_t>(st.st_size);
  return out;
}

}  // namespace zt::server
