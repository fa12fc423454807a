#include "app/activity_cli.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/flags.h"
#include "common/fs.h"
#include "config/config.h"
#include "ipc/protocol.h"
#include "server/router.h"

namespace zt::app {

namespace {

// How long a command waits for the program: it answers from memory and the record at once.
constexpr std::chrono::milliseconds kConnectLimit{3000};
// The answer limit covers sending and reading together, since one deadline is set before the first
// send.
constexpr std::chrono::milliseconds kAnswerLimit{10000};
// The longest message a history line shows.
constexpr size_t kLineMessage = 100;

// Each flag table is passed both to parse_cli and to flags::usage, so its help text matches what
// is accepted.
constexpr flags::Flag kStatusFlags[] = {
    {"config", "FILE", "config file path (the one the running program uses)"},
    {"h", "", "print this help and exit"},
    {"json", "", "print one JSON object for a status bar's custom module"},
    {"port", "N", "ask the program on this port instead of the configured one"},
};
constexpr flags::Flag kHistoryFlags[] = {
    {"config", "FILE", "config file path (the one the running program uses)"},
    {"event", "E", "only this event (start, stop, question...)"},
    {"h", "", "print this help and exit"},
    {"json", "", "print one JSON array of events"},
    {"n", "N", "how many events, newest first (default 20, at most 1000)"},
    {"port", "N", "ask the program on this port instead of the configured one"},
    {"project", "P", "only this project"},
};

// port 0 means -port was not given; n is kept as the validated text and goes into the query
// unchanged.
struct CliOptions {
  std::string config;
  uint16_t port = 0;
  bool json = false;
  std::string n;
  std::string project;
  std::string event;
};

// The flags of the program's own table (app/flags.h); a word that is not a flag is a usage error.
// Answers the options, or the exit status after printing the usage (on `out`, 0, for -h).
std::expected<CliOptions, int> parse_cli(const std::vector<std::string>& args, std::span<const flags::Flag> table,
                                         const std::string& usage, std::FILE* out, std::FILE* err) {
  CliOptions o;
  auto set = [&](const flags::Flag& f, const std::string& v) -> std::optional<std::string> {
    const std::string name = f.name;
    // -json is on only when the value passed is exactly "true".
    if (name == "json") o.json = v == "true";
    else if (name == "config") o.config = v;
    else if (name == "project") o.project = v;
    else if (name == "event") o.event = v;
    else {
      unsigned long long n = 0;
      // At most 7 digits, so strtoull cannot overflow and the range checks below are the real
      // bounds; "+5", "-1" and "" fail here.
      bool digits = !v.empty() && v.size() <= 7 && v.find_first_not_of("0123456789") == std::string::npos;
      if (digits) n = std::strtoull(v.c_str(), nullptr, 10);
      if (name == "port") {
        if (!digits || n == 0 || n > 65535) return fmt::format("invalid value \"{}\" for flag -port: want 1 to 65535", v);
        o.port = static_cast<uint16_t>(n);
      } else {
        // Any other flag name is taken as -n, bounded by the store's own limit.
        if (!digits || n == 0 || n > static_cast<unsigned long long>(activity::kMaxLimit))
          return fmt::format("invalid value \"{}\" for flag -n: want 1 to {}", v, activity::kMaxLimit);
        o.n = v;
      }
    }
    return std::nullopt;
  };
  flags::Parsed p = flags::parse(args, table, set);
  if (p.help) {
    fmt::print(out, "{}", usage);
    return std::unexpected(0);
  }
  // Leftover words are reported only when there is no earlier error, so the first problem found is
  // the one printed.
  if (p.error.empty() && !p.words.empty()) p.error = fmt::format("unexpected argument: {}", p.words.front());
  if (!p.error.empty()) {
    fmt::print(err, "{}\n{}", p.error, usage);
    // Exit status 2 marks a usage error, with the usage printed after the message on err.
    return std::unexpected(2);
  }
  return o;
}

// The configuration file's port and access token, as the program would read them; a missing
// file is the first start's (the default port, no token).
struct Target {
  uint16_t port = config::kDefaultPort;
  std::string token;
  std::string config_path;
};

Result<Target> read_target(const CliOptions& o) {
  Target t;
  // Without -config the default file in the config folder is read, as the running program would.
  t.config_path = o.config.empty() ? fs::join(fs::config_dir(), "config.json") : o.config;
  auto bytes = fs::read_file(t.config_path);
  if (!bytes) {
    // A missing file keeps the defaults; any other read error stops the command.
    if (!bytes.error().is(ErrorKind::NotFound)) return fail(wrap(bytes.error(), "reading config"));
  } else {
    auto v = json::parse(*bytes);
    if (!v || !v->is_object()) return fail("reading config " + t.config_path + ": not a JSON object");
    json::ObjectReader r(*v, "AppConfig");
    uint16_t port = 0;
    ZT_TRY_WRAP(r.get("port", port), "reading config " + t.config_path);
    // A port of 0 in the file keeps the default port.
    if (port != 0) t.port = port;
    ZT_TRY_WRAP(r.get("authToken", t.token), "reading config " + t.config_path);
  }
  // -port wins over the file.
  if (o.port != 0) t.port = o.port;
  return t;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Waits until the socket is ready for `events`, up to `deadline`.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so an interrupted poll does not stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // A poll failure other than EINTR is reported the same way as a timeout.
    if (n < 0 && errno != EINTR) return false;
  }
}

// One GET to 127.0.0.1:port. A NotFound error: nothing listens there.
Result<Answer> http_get(uint16_t port, const std::string& target, const std::string& secret) {
  // The socket is non-blocking so that connect, send and recv can all be bounded by deadlines.
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(sys_error(errno, "socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Every connect failure carries NotFound, so ask reports it as the program not running.
    if (errno != EINPROGRESS) return fail(Error("connect", ErrorKind::NotFound, errno));
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail(Error("connect: timed out", ErrorKind::NotFound));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(Error("connect", ErrorKind::NotFound, so_error));
  }
  // Connection: close makes the server end the stream after answering, so the read loop below
  // stops at end-of-file.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", target, port);
  if (!secret.empty()) request += fmt::format("{}: {}\r\n", server::kTokenHeader, secret);
  request += "\r\n";
  deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd.get(), POLLOUT, deadline)) return fail("sending the request: timed out");
    } else {
      return fail(sys_error(errno, "sending the request"));
    }
  }
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // End-of-file is the only normal way out; the whole answer is kept in memory.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(sys_error(errno, "reading the answer"));
    if (!wait_ready(fd.get(), POLLIN, deadline)) return fail("reading the answer: timed out");
  }
  size_t head_end = in.find("\r\n\r\n");
  int status = 0;
  // The status comes from the status line: "HTTP/1.1 401 Unauthorized" gives 401.
  if (head_end == std::string::npos || std::sscanf(in.c_str(), "HTTP/1.%*d %d", &status) != 1)
    return fail("the answer is not HTTP");
  // The body is everything after the first blank line.
  return Answer{status, in.substr(head_end + 4)};
}

// Asks the program; prints what went wrong (and answers nullopt) when it could not answer.
std::optional<json::Value> ask(const CliOptions& o, const std::string& target, std::FILE* err) {
  auto t = read_target(o);
  if (!t) {
    fmt::print(err, "zentrill: {}\n", t.error().message());
    return std::nullopt;
  }
  // A token in the configuration file takes precedence; without one, the secret file written by
  // the running program is used.
  std::string secret = t->token.empty() ? read_local_secret(t->config_path) : t->token;
  auto answer = http_get(t->port, target, secret);
  if (!answer) {
    if (answer.error().is(ErrorKind::NotFound))
      fmt::print(err, "Zentrill is not running (nothing answers on 127.0.0.1:{})\n", t->port);
    else fmt::print(err, "zentrill: asking the program on 127.0.0.1:{}: {}\n", t->port, answer.error().message());
    return std::nullopt;
  }
  auto v = json::parse(answer->body);
  std::string why;
  if (v && v->is_object())
    if (auto it = v->find("error"); it != v->end() && it->is_string()) why = it->get<std::string>();
  // A refusal names both places a secret can come from.
  if (answer->status == 401) {
    fmt::print(err,
               "Zentrill on 127.0.0.1:{} refused the request (401 Unauthorized): it takes the access token of {}, "
               "or without one the secret the running program wrote to {}\n",
               t->port, t->config_path, local_secret_path(t->config_path, true));
    return std::nullopt;
  }
  if (answer->status != 200) {
    fmt::print(err, "zentrill: the program on 127.0.0.1:{} answered {}{}\n", t->port, answer->status,
               why.empty() ? "" : ": " + why);
    return std::nullopt;
  }
  if (!v || !v->is_object()) {
    fmt::print(err, "zentrill: the program on 127.0.0.1:{} answered something other than JSON\n", t->port);
    return std::nullopt;
  }
  return *v;
}

// One malformed event fails the whole list, since ZT_TRY returns at the first error.
Result<std::vector<activity::Event>> read_events(const json::Value& answer, const char* key) {
  std::vector<activity::Event> out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return failf(ErrorKind::Invalid, "the answer has no list \"{}\"", key);
  for (const auto& e : *it) out.push_back(ZT_TRY(activity::read_event(e)));
  return out;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string project_name(const std::string& p) { return p.empty() ? "(no project)" : p; }

// Folders of the secret file: the runtime folder when the session has one, and the state folder.
std::string runtime_folder() {
  // An empty XDG_RUNTIME_DIR counts as unset.
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  return x && *x ? fs::join(x, "zentrill") : std::string();
}

std::string secret_name(const std::string& config_path) { return ipc::instance_name(config_path) + ".secret"; }

}  // namespace

std::string local_secret_path(const std::string& config_path, bool runtime) {
  std::string folder = runtime ? runtime_folder() : fs::state_dir();
  // When the session has no runtime folder, both choices give the state folder's path.
  if (folder.empty()) folder = fs::state_dir();
  return fs::join(folder, secret_name(config_path));
}

// One secret is made, then tried in the runtime folder and then the state folder; the first write
// that succeeds is returned, and if none does, the first error is reported.
Result<LocalSecret> write_local_secret(const std::string& config_path) {
  LocalSecret s{config::new_auth_token(), ""};
  Error first;
  for (bool runtime : {true, false}) {
    // Without a runtime folder only the state folder is tried.
    if (runtime && runtime_folder().empty()) continue;
    s.path = local_secret_path(config_path, runtime);
    auto st = fs::make_dirs(fs::dir_name(s.path), 0700);
    // The folder is made 0700 and the file 0600, so only the user can read the secret.
    if (st) st = fs::replace_file(s.path, s.secret, {.mode = 0600, .fixed_temp_name = false});
    if (st) return s;
    if (first.text().empty()) first = st.error();
  }
  return fail(wrap(first, "writing the secret for zentrill status and history"));
}

std::string read_local_secret(const std::string& config_path) {
  for (bool runtime : {true, false}) {
    auto text = fs::read_file(local_secret_path(config_path, runtime));
    // An empty file counts as no secret, and the next folder is tried.
    if (text && !text->empty()) return *text;
  }
  return {};
}

std::string status_usage_text() {
  return "Usage: zentrill status [flags]\n"
         "Prints the projects whose agent waits for you, one a line, newest first (nothing when none waits).\n"
         "Asks the running program on 127.0.0.1.\n"
         "Flags:\n" +
         flags::usage(kStatusFlags);
}

std::string history_usage_text() {
  return "Usage: zentrill history [flags]\n"
         "Prints the recorded events, newest first. Asks the running program on 127.0.0.1.\n"
         "Flags:\n" +
         flags::usage(kHistoryFlags);
}

std::string waiting_phrase(std::string_view event) {
  if (event == "stop") return "finished";
  if (event == "question") return "asks a question";
  if (event == "permission_prompt") return "needs permission";
  if (event == "idle_prompt") return "is waiting for input";
  // Events without a phrase are shown by their own name.
  return std::string(event);
}

std::string ago_text(int64_t now_ms, int64_t then_ms) {
  // A time in the future counts as 0 seconds. Integer division rounds down: 119 s is "1 min ago",
  // 7199 s is "1 h ago".
  int64_t s = std::max<int64_t>(0, now_ms - then_ms) / 1000;
  if (s < 60) return "just now";
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} d ago", s / 86400);
}

std::string status_line(const activity::Event& e, int64_t now_ms) {
  return fmt::format("{} \u2014 {} \u00b7 {}", project_name(e.project), waiting_phrase(e.event), ago_text(now_ms, e.time));
}

json::Ordered status_json(const std::vector<activity::Event>& waiting, int64_t now_ms) {
  std::string tooltip;
  json::Ordered list = json::Ordered::array();
  for (const auto& e : waiting) {
    if (!tooltip.empty()) tooltip += '\n';
    tooltip += status_line(e, now_ms);
    list.push_back(activity::to_json(e));
  }
  // With nothing waiting, the object reads text "0" and class "idle", plus a fixed tooltip.
  if (waiting.empty()) tooltip = "No agent is waiting for you";
  return json::Ordered{{"text", std::to_string(waiting.size())},
                       {"tooltip", tooltip},
                       {"class", waiting.empty() ? "idle" : "waiting"},
                       {"waiting", list}};
}

std::string history_line(const activity::Event& e) {
  // Event times are in milliseconds and are shown in local time.
  std::time_t secs = static_cast<std::time_t>(e.time / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string message;
  // Newlines and tabs become spaces so each event stays on one line.
  for (char c : e.message) message += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  // The limit counts bytes, not characters.
  if (message.size() > kLineMessage) {
    size_t n = kLineMessage;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    message = message.substr(0, n) + "\u2026";
  }
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}  {}  {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, project_name(e.project), e.event);
  if (!message.empty()) line += "  " + message;
  if (e.muted) line += " (muted)";
  return line;
}

int run_status(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto o = parse_cli(args, kStatusFlags, status_usage_text(), out, err);
  if (!o) return o.error();
  auto answer = ask(*o, std::string(kStatusPath), err);
  if (!answer) return 1;
  auto waiting = read_events(*answer, "waiting");
  if (!waiting) {
    fmt::print(err, "zentrill: {}\n", waiting.error().message());
    return 1;
  }
  int64_t now = now_ms();
  if (o->json) {
    fmt::print(out, "{}\n", json::write(status_json(*waiting, now)));
  } else {
    for (const auto& e : *waiting) fmt::print(out, "{}\n", status_line(e, now));
  }
  return 0;
}

int run_history(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto o = parse_cli(args, kHistoryFlags, history_usage_text(), out, err);
  if (!o) return o.error();
  // Without -n the program is asked for 20 events; -n was already checked to be 1 to kMaxLimit.
  std::string target = std::string(kHistoryPath) + "?n=" + (o->n.empty() ? "20" : o->n);
  auto escape = [](const std::string& v) {
    std::string s;
    for (unsigned char c : v) {
      // Everything but letters, digits and -_.~ is percent-encoded, byte by byte: "my app" becomes
      // "my%20app".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') s += static_cast<char>(c);
      else s += fmt::format("%{:02X}", c);
    }
    return s;
  };
  if (!o->project.empty()) target += "&project=" + escape(o->project);
  if (!o->event.empty()) target += "&event=" + escape(o->event);
  auto answer = ask(*o, target, err);
  if (!answer) return 1;
  auto events = read_events(*answer, "events");
  if (!events) {
    fmt::print(err, "zentrill: {}\n", events.error().message());
    return 1;
  }
  if (o->json) {
    json::Ordered list = json::Ordered::array();
    for (const auto& e : *events) list.push_back(activity::to_json(e));
    fmt::print(out, "{}\n", json::write(list));
  } else {
    for (const auto& e : *events) fmt::print(out, "{}\n", history_line(e));
  }
  return 0;
}

}  // namespace zt::app
