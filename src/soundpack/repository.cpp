#include "soundpack/repository.h"

#include "common/record.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "soundpack/archive.h"

namespace zt::soundpack {

// ---- records -------------------------------------------------------------------------------

ZT_RECORD_FIELDS(RepositoryPack, id, name, description, author, version, size, url)
ZT_RECORD_FIELDS(RepositoryEntry, id, repoName, name, description, author, version, size, url, packId)

static Result<RepositoryPack> read_pack(const json::Value& v) { return json::read_record<RepositoryPack>(v, "RepositoryPack"); }

Result<RepositoryIndex> read_repository_index(const json::Value& v) {
  if (!v.is_object())
    return failf(ErrorKind::Invalid, "json: cannot unmarshal {} into value of type RepositoryIndex", json::type_name(v));
  json::ObjectReader r(v, "RepositoryIndex");
  RepositoryIndex idx;
  ZT_TRY(r.get("name", idx.name));
  ZT_TRY(r.get_list("packs", idx.packs, read_pack));
  return idx;
}

json::Ordered to_json(const RepositoryEntry& e) { return json::write_record(e, json::Absent::Omit); }

Result<RepositoryEntry> read_repository_entry(const json::Value& v) {
  return json::read_record<RepositoryEntry>(v, "RepositoryEntry");
}

// ---- addresses -----------------------------------------------------------------------------

namespace {

// The five parts of a URI reference (RFC 3986, appendix B); absent parts are nullopt.
struct UriRef {
  std::optional<std::string> scheme, authority;
  std::string path;
  std::optional<std::string> query, fragment;
};

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool valid_escapes(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return false;
  return true;
}

// Splits `s`; nullopt when it is not a usable URI reference: control characters, bad percent
// escapes, a non-numeric port, or a colon in the first segment of a relative path.
std::optional<UriRef> parse_ref(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  UriRef u;
  size_t colon = s.find(':');
  size_t stop = s.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && colon < stop) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(s[i], i == 0);
    if (!ok) return std::nullopt;
    u.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  } else if (colon != std::string_view::npos && colon < stop) {
    return std::nullopt;  // ":x" or a colon before the first slash without a scheme
  }
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find('/');
    std::string_view auth = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    // The port, after the last colon outside an IPv6 literal, must be digits.
    size_t at = auth.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? auth : auth.substr(at + 1);
    size_t bracket = hostport.rfind(']');
    size_t pc = hostport.rfind(':');
    if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
      for (char c : hostport.substr(pc + 1))
        if (c < '0' || c > '9') return std::nullopt;
    }
    u.authority = std::string(auth);
  }
  u.path = std::string(s);
  if (!valid_escapes(u.path) || (u.fragment && !valid_escapes(*u.fragment))) return std::nullopt;
  return u;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.remove_prefix(3);
    else if (in.starts_with("./")) in.remove_prefix(2);
    else if (in.starts_with("/./")) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto p = out.rfind('/');
      out.erase(p == std::string::npos ? 0 : p);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t start = in.front() == '/' ? 1 : 0;
      size_t end = in.find('/', start);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Characters a path or query may not hold as they are; "%" stays, being an escape already.
std::string escape_unsafe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string compose(const UriRef& u) {
  std::string s;
  if (u.scheme) s += *u.scheme + ":";
  if (u.authority) s += "//" + *u.authority;
  s += escape_unsafe(u.path);
  if (u.query) s += "?" + escape_unsafe(*u.query);
  if (u.fragment) s += "#" + escape_unsafe(*u.fragment);
  return s;
}

}  // namespace

std::string resolve_url(const std::string& index_url, const std::string& pack_url) {
  auto ref = parse_ref(pack_url);
  if (ref && ref->scheme) return pack_url;
  auto base = parse_ref(index_url);
  if (!base) return pack_url;
  if (!ref) return pack_url;

  // The base is the index's folder: its path up to the last "/", dot segments resolved.
  auto slash = base->path.rfind('/');
  base->path = slash == std::string::npos ? "/" : remove_dot_segments(base->path.substr(0, slash + 1));
  if (base->path.empty()) base->path = "/";

  UriRef t;  // RFC 3986, 5.2.2
  t.scheme = base->scheme;
  t.fragment = ref->fragment;
  if (ref->authority) {
    t.authority = ref->authority;
    t.path = remove_dot_segments(ref->path);
    t.query = ref->query;
  } else {
    t.authority = base->authority;
    if (ref->path.empty()) {
      t.path = base->path;
      t.query = ref->query ? ref->query : base->query;
    } else {
      t.path = ref->path.front() == '/' ? remove_dot_segments(ref->path)
                                        : remove_dot_segments(base->path + ref->path);  // merge: base ends in "/"
      t.query = ref->query;
    }
  }
  return compose(t);
}

// ---- HTTP ----------------------------------------------------------------------------------

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ParsedURL {
  std::string scheme;
  std::string host_port;  // host and port as written; empty when there is no host
};

// Host and port as the address writes them, without user information; empty when it names no
// host. libcurl's own parser would read "http:///x" as the host "x" and rewrite "127.1" as
// "127.0.0.1".
std::string written_host_port(const std::string& url) {
  auto ref = parse_ref(url);
  if (!ref || !ref->authority) return {};
  std::string_view hp = *ref->authority;
  if (auto at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
  std::string_view host = hp;
  auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && (hp.rfind(']') == std::string_view::npos || colon > hp.rfind(']')))
    host = hp.substr(0, colon);
  return host.empty() ? std::string() : std::string(hp);
}

std::optional<ParsedURL> parse_url(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  ParsedURL p;
  auto part = [&](CURLUPart what) -> std::string {
    char* s = nullptr;
    if (curl_url_get(h.get(), what, &s, 0) != CURLUE_OK || !s) return {};
    std::string out = s;
    curl_free(s);
    return out;
  };
  p.scheme = part(CURLUPART_SCHEME);
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.host_port = written_host_port(url);
  return p;
}

bool is_http(const std::optional<ParsedURL>& p) { return p && (p->scheme == "http" || p->scheme == "https"); }

// An address as it may appear in errors and logs: a password written in it is masked.
std::string redacted(const std::string& url) {
  auto start = url.find("//");
  if (start == std::string::npos) return url;
  start += 2;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "xxxxx" + url.substr(start + at);
}

// What a GET ended with. `status` is set when a final response arrived; `transport` when the
// request failed before one did; `body` when the body could not be read or kept after a 200.
struct GetOutcome {
  long status = 0;
  std::optional<Error> transport;
  std::optional<Error> body;
};

using BodySink = std::function<Status(const char*, size_t)>;

// One GET with the client's fixed settings. The sink receives the body of a 200 answer only; an
// error it returns stops the transfer and comes back as `body`. Bodies of other answers are not read.
class HttpGet {
 public:
  HttpGet(const std::string& url, const BodySink& sink) : url_(url), sink_(sink) {}
  GetOutcome run();

 private:
  void configure(CURL* c, char* errbuf);
  GetOutcome outcome(CURLcode rc, const char* errbuf) const;

  // libcurl's connect limit covers the TCP connection and the TLS handshake together; the
  // handshake gets its own, shorter limit through OpenSSL's info callback and curl's progress.
  static CURLcode on_ssl_context(CURL*, void* ctx, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);

  const std::string& url_;
  const BodySink& sink_;
  CURL* h_ = nullptr;
  long final_status_ = 0;   // status of the last complete header block that is not followed on
  bool rejected_ = false;  // a non-200 answer: stopped on purpose
  bool location_ = false;  // the current header block has a Location
  std::optional<Error> sink_error_;
  std::optional<std::chrono::steady_clock::time_point> handshake_since_;
  bool handshake_timed_out_ = false;
  bool cancelled_ = false;  // the program is ending
};

GetOutcome HttpGet::run() {
  global_init();
  GetOutcome out;
  // Refused before any request: libcurl would take the path for the host and look it up.
  if (written_host_port(url_).empty()) {
    out.transport = Error(fmt::format("GET {}: no host in request URL", quote(redacted(url_))), ErrorKind::Invalid);
    return out;
  }
  if (external_work_cancelled()) {
    out.transport = Error(fmt::format("GET {}: the program is ending", quote(redacted(url_))), ErrorKind::Cancelled);
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    out.transport = Error(fmt::format("GET {}: cannot start the HTTP client", quote(redacted(url_))), ErrorKind::Network);
    return out;
  }
  h_ = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(h_, errbuf);
  CURLcode rc = curl_easy_perform(h_);
  if (rc == CURLE_OK && final_status_ == 0) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &final_status_);
  return outcome(rc, errbuf);
}

void HttpGet::configure(CURL* c, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zentrill");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and no_proxy (and their upper-case forms,
  // except HTTP_PROXY) itself.
}

GetOutcome HttpGet::outcome(CURLcode rc, const char* errbuf) const {
  GetOutcome out;
  if (cancelled_) {
    out.transport = Error(fmt::format("GET {}: the program is ending", quote(redacted(url_))), ErrorKind::Cancelled);
  } else if (sink_error_) {
    out.status = 200;
    out.body = *sink_error_;
  } else if (rejected_ || (rc == CURLE_OK && final_status_ != 200)) {
    out.status = final_status_;
  } else if (rc != CURLE_OK) {
    std::string msg = handshake_timed_out_ ? "TLS handshake timeout" : errbuf[0] ? errbuf : curl_easy_strerror(rc);
    bool timeout = rc == CURLE_OPERATION_TIMEDOUT || handshake_timed_out_;
    Error e(msg, timeout ? ErrorKind::Timeout : ErrorKind::Network);
    if (final_status_ == 0) {
      out.transport = wrap(e, "GET " + quote(redacted(url_)));
    } else {
      // The answer arrived but its body broke off.
      out.status = final_status_;
      if (final_status_ == 200) out.body = e;
    }
  } else {
    out.status = final_status_;
  }
  return out;
}

CURLcode HttpGet::on_ssl_context(CURL*, void* ctx, void* self) {
  auto* ssl = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_app_data(ssl, self);
  SSL_CTX_set_info_callback(ssl, [](const SSL* s, int where, int) {
    auto* g = static_cast<HttpGet*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    if (where & SSL_CB_HANDSHAKE_START) g->handshake_since_ = std::chrono::steady_clock::now();
    if (where & SSL_CB_HANDSHAKE_DONE) g->handshake_since_.reset();
  });
  return CURLE_OK;
}

int HttpGet::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* g = static_cast<HttpGet*>(self);
  // Called about once a second while nothing arrives, so a quit stops a download that waits.
  if (external_work_cancelled()) {
    g->cancelled_ = true;
    return 1;
  }
  if (g->handshake_since_ && std::chrono::steady_clock::now() - *g->handshake_since_ > kHandshakeLimit) {
    g->handshake_timed_out_ = true;
    return 1;
  }
  return 0;
}

size_t HttpGet::on_header(char* data, size_t size, size_t n, void* self) {
  auto* g = static_cast<HttpGet*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    g->location_ = false;
  } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
    g->location_ = true;
  } else if (line == "\r\n" || line == "\n") {
    // End of a header block: a redirect that will be followed, or a 1xx, is not the answer.
    long code = 0;
    curl_easy_getinfo(g->h_, CURLINFO_RESPONSE_CODE, &code);
    bool followed = g->location_ && code >= 300 && code <= 308 && code != 304 && code != 305 && code != 306;
    if (code >= 200 && !followed) g->final_status_ = code;
  }
  return len;
}

size_t HttpGet::on_body(char* data, size_t size, size_t n, void* self) {
  auto* g = static_cast<HttpGet*>(self);
  if (g->final_status_ != 200) {
    g->rejected_ = true;
    return 0;
  }
  if (auto r = g->sink_(data, size * n); !r) {
    g->sink_error_ = r.error();
    return 0;
  }
  return size * n;
}

GetOutcome http_get(const std::string& url, const BodySink& sink) { return HttpGet(url, sink).run(); }

}  // namespace

Result<std::vector<RepositoryEntry>> fetch_index(const std::string& index_url) {
  std::string body;
  GetOutcome got = http_get(index_url, [&](const char* d, size_t n) -> Status {
    body.append(d, n);
    return {};
  });
  if (got.transport) return fail(*got.transport);
  if (got.status != 200) return failf(ErrorKind::Network, "HTTP {}", got.status);
  if (got.body) return fail(wrap(*got.body, "read body"));
  json::Value v = ZT_TRY_WRAP(json::parse(body), "parse JSON");
  RepositoryIndex idx = ZT_TRY_WRAP(read_repository_index(v), "parse JSON");
  std::vector<RepositoryEntry> entries;
  for (auto& p : idx.packs) {
    entries.push_back({idx.name + "/" + p.id, idx.name, p.name, p.description, p.author, p.version, p.size,
                       resolve_url(index_url, p.url), p.id});
  }
  return entries;
}

// ---- Repository ----------------------------------------------------------------------------

Repository::Repository(config::ConfigManager& config, std::string config_dir)
    : config_(config), config_dir_(std::move(config_dir)) {
  global_init();
}

Status Repository::refresh() {
  bool expected = false;
  if (!loading_.compare_exchange_strong(expected, true)) return {};
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{loading_};

  config::AppConfig cfg = config_.config();
  std::vector<RepositoryEntry> gathered;
  std::vector<std::string> errors;
  for (const std::string& url : cfg.repositoryURLs) {
    auto parsed = parse_url(url);
    if (!is_http(parsed)) {
      errors.push_back("invalid URL: " + redacted(url));
      continue;
    }
    auto got = fetch_index(url);
    if (!got) {
      errors.push_back(fmt::format("{}: {}", parsed->host_port.empty() ? redacted(url) : parsed->host_port, got.error().message()));
      log::logf("[repo] {}", errors.back());
      continue;
    }
    gathered.insert(gathered.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }

  std::unique_lock lock(mu_);
  entries_ = std::move(gathered);
  last_err_ = entries_.empty() && !errors.empty() ? errors.front() : std::string();
  return {};
}

std::vector<RepositoryEntry> Repository::entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::string Repository::last_error() const {
  std::shared_lock lock(mu_);
  return last_err_;
}

bool Repository::is_installed(const std::string& pack_id) const {
  for (const auto& p : config_.config().soundPacks)
    if (p.repositoryPackId && *p.repositoryPackId == pack_id) return true;
  return false;
}

Result<config::SoundPack> Repository::install(const RepositoryEntry& entry) const {
  if (!is_http(parse_url(entry.url))) return failf(ErrorKind::Invalid, "invalid download URL: {}", redacted(entry.url));

  // The download file exists from the first byte of a 200 answer on, and is removed on every way out.
  std::optional<fs::TempFile> file;
  struct Cleanup {
    std::optional<fs::TempFile>& file;
    ~Cleanup() {
      if (file) ::unlink(file->path.c_str());
    }
  } cleanup{file};
  std::optional<Error> create_err;
  auto open = [&]() -> Status {
    auto t = fs::make_temp_file("zentrill-repo-*.zip");
    if (!t) {
      create_err = t.error();
      return fail(t.error());
    }
    file = std::move(*t);
    return {};
  };

  GetOutcome got = http_get(entry.url, [&](const char* d, size_t n) -> Status {
    if (!file) ZT_TRY(open());
    return fs::write_all(file->fd.get(), std::string_view(d, n), file->path);
  });
  if (got.transport) return fail(wrap(*got.transport, "download"));
  if (got.status != 200) return failf(ErrorKind::Network, "download failed: HTTP {}", got.status);
  if (create_err) return fail(wrap(*create_err, "create temp file"));
  if (got.body) return fail(wrap(*got.body, "save download"));
  if (!file) ZT_TRY_WRAP(open(), "create temp file");  // an empty body
  if (::close(file->fd.release()) != 0) return fail(wrap(sys_error(errno, "close " + file->path), "save download"));

  auto pack = import_pack(file->path, config_dir_);
  if (!pack) return fail(wrap(pack.error(), "import"));
  pack->repositoryPackId = entry.packId;
  return pack;
}

}  // namespace zt::soundpack
