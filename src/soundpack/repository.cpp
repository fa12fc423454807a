#include "soundpack/repository.h"

#include "common/record.h"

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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Any scheme is read (callers check it); a space is taken and written back as %20.
constexpr unsigned kUrlReading = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// An address as libcurl reads it: the reader of the client that fetches it, so what is checked
// here is what gets requested.
class CurlUrl {
 public:
  // nullopt unless `text` is an absolute address.
  static std::optional<CurlUrl> parse(const std::string& text) {
    global_init();
    CurlUrl u;
    if (!u.resolve(text)) return std::nullopt;
    return u;
  }
  // `ref` made absolute against this address (RFC 3986); false when it cannot be read.
  bool resolve(const std::string& ref) {
    return h_ && curl_url_set(h_.get(), CURLUPART_URL, ref.c_str(), kUrlReading) == CURLUE_OK;
  }
  // Sets a part as it is to be stored (already escaped); nullptr removes it.
  bool replace(CURLUPart what, const char* value) {
    return h_ && curl_url_set(h_.get(), what, value, 0) == CURLUE_OK;
  }
  std::optional<std::string> part(CURLUPart what) const {
    char* s = nullptr;
    if (!h_ || curl_url_get(h_.get(), what, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::string out = s;
    curl_free(s);
    return out;
  }
  std::string text() const { return part(CURLUPART_URL).value_or(std::string()); }

 private:
  CurlUrl() : h_(curl_url(), &curl_url_cleanup) {}
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h_;
};

// libcurl keeps a broken escape ("%zz") as it is; RFC 3986 reads no address with one in its path
// or fragment.
bool well_escaped(const CurlUrl& u) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (CURLUPart what : {CURLUPART_PATH, CURLUPART_FRAGMENT}) {
    std::string s = u.part(what).value_or(std::string());
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return false;
  }
  return true;
}

}  // namespace

std::string resolve_url(const std::string& index_url, const std::string& pack_url) {
  if (CurlUrl::parse(pack_url)) return pack_url;  // it has a scheme
  auto url = CurlUrl::parse(index_url);
  if (!url || !well_escaped(*url)) return pack_url;
  // The base is the index's folder: its path up to the last "/" (dot segments are resolved already).
  std::string path = url->part(CURLUPART_PATH).value_or(std::string());
  auto slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  if (!url->replace(CURLUPART_PATH, path.c_str())) return pack_url;
  if (pack_url.empty()) {
    // The folder itself, with the index's query: libcurl would drop the query.
    if (!url->replace(CURLUPART_FRAGMENT, nullptr)) return pack_url;
    return url->text();
  }
  if (!url->resolve(pack_url) || !well_escaped(*url)) return pack_url;
  return url->text();
}

// ---- HTTP ----------------------------------------------------------------------------------

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

struct ParsedURL {
  std::string scheme;
  std::string host_port;  // host and port as written; empty when there is no host
};

// Host and port as the address writes them, without user information, for messages: libcurl
// rewrites "127.1" as "127.0.0.1" and drops a port's leading zeros. Empty when no host is written,
// as in "http:///x", which libcurl reads as the host "x".
std::string written_host_port(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return {};
  std::string_view hp = url.substr(colon + 3);
  hp = hp.substr(0, hp.find_first_of("/?#"));
  if (auto at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
  return hp.empty() || hp.front() == ':' ? std::string() : std::string(hp);
}

std::optional<ParsedURL> parse_url(const std::string& url) {
  auto u = CurlUrl::parse(url);
  if (!u) return std::nullopt;
  // libcurl gives the scheme in lower case.
  return ParsedURL{u->part(CURLUPART_SCHEME).value_or(std::string()), written_host_port(url)};
}

bool is_http(const std::optional<ParsedURL>& p) { return p && (p->scheme == "http" || p->scheme == "https"); }

// An address as it may appear in errors and logs: a password written in it is masked.
std::string redacted(const std::string& url) {
  auto u = CurlUrl::parse(url);
  if (u && !u->part(CURLUPART_PASSWORD)) return url;
  if (u && u->replace(CURLUPART_PASSWORD, "xxxxx")) return u->text();
  // One libcurl cannot read has no known end of user information: all from the first ":" after
  // "//" to the last "@" may be a password.
  auto start = url.find("//");
  auto at = url.rfind('@');
  if (start == std::string::npos || at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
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
  ++loading_;
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{loading_};
  // A load that ends after this point was at least running when this call came.
  const uint64_t ended_before = loads_ended_.load();
  std::lock_guard load(load_mu_);
  std::vector<std::string> urls = config_.snapshot()->repositoryURLs;
  // A load ended while this one waited, for the same addresses: its entries are as fresh.
  if (loads_ended_.load() != ended_before && urls == loaded_urls_) return {};
  struct Ended {
    std::atomic<uint64_t>& count;
    ~Ended() { ++count; }
  } ended{loads_ended_};
  loaded_urls_ = urls;

  std::vector<RepositoryEntry> gathered;
  std::vector<std::string> errors;
  for (const std::string& url : urls) {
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
  ZT_TRY_WRAP(file->fd.close(file->path), "save download");

  config::SoundPack pack = ZT_TRY_WRAP(import_pack(file->path, config_dir_), "import");
  pack.repositoryPackId = entry.packId;
  return pack;
}

}  // namespace zt::soundpack
