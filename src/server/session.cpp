#include "server/session.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <sys/sendfile.h>

#include <boost/beast/http.hpp>

#include "common/log.h"
#include "server/access.h"

namespace zt::server {

namespace http = beast::http;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;

// Malformed input, as opposed to a connection that ended or timed out.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string format_remote(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Browsers add Origin (to cross-site requests and every POST) and the Sec-Fetch-* headers (to
// loopback requests); hook scripts and curl send neither.
template <class Message>
bool from_browser(const Message& msg) {
  if (msg.find(http::field::origin) != msg.end()) return true;
  for (const auto& f : msg) {
    auto name = f.name_string();
    if (name.size() >= 10 && beast::iequals(name.substr(0, 10), "sec-fetch-")) return true;
  }
  return false;
}

// Status line and header fields of an answer, written here rather than by Beast's serializer:
// answers are small, their fields few, and the serializer was much of the work per request.
std::string wire_head(const Response& r, unsigned version, bool keep_alive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  std::string h;
  h.reserve(160);
  h += "HTTP/";
  h += static_cast<char>('0' + version / 10 % 10);
  h += '.';
  h += static_cast<char>('0' + version % 10);
  h += ' ';
  h += std::to_string(r.status);
  h += ' ';
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& [k, v] : r.headers) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  h += "Content-Length: ";
  h += std::to_string(r.body_size());
  h += "\r\n";
  // Only where the version's default does not hold.
  if (version >= 11 && !keep_alive) h += "Connection: close\r\n";
  if (version < 11 && keep_alive) h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

}  // namespace

std::array<asio::const_buffer, 2> Session::unsent(const Outgoing& out, size_t sent) {
  if (sent < out.head.size()) return {asio::buffer(out.head) + sent, asio::buffer(out.body)};
  return {asio::const_buffer(), asio::buffer(out.body) + (sent - out.head.size())};
}

Session::Session(Server::Impl& srv, Loop& loop, Socket&& socket)
    : srv_(srv), loop_(loop), socket_(std::move(socket)) {
  srv_.added(loop_, this);
}

Session::~Session() { srv_.removed(loop_, this); }

void Session::run() {
  beast::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : format_remote(ep);
  // For the writes tried at once in do_write; asynchronous operations are not affected.
  socket_.non_blocking(true, ec);
  if (ec) return close();
  // The first request has the read limit from the accept, including the wait for its first byte.
  deadline_ = Clock::now() + srv_.opt.read_limit;
  do_wait_for_request(false);
}

void Session::do_wait_for_request(bool kept_alive) {
  if (srv_.stopping) return close();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // CappedBody enforces its own limit (boost::none here trips a comparison bug in Boost 1.74).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buf_.size() > 0) {  // a pipelined request is already here
    if (kept_alive) deadline_ = Clock::now() + srv_.opt.read_limit;
    return do_read_header();
  }
  idle_ = true;
  if (kept_alive) deadline_ = Clock::now() + srv_.opt.idle_limit;
  socket_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), kept_alive](beast::error_code ec, size_t n) {
    self->on_first_bytes(kept_alive, ec, n);
  });
}

void Session::on_first_bytes(bool kept_alive, beast::error_code ec, size_t n) {
  idle_ = false;
  if (ec || closed_) return close();
  buf_.commit(n);
  if (kept_alive) deadline_ = Clock::now() + srv_.opt.read_limit;
  // A small request usually arrives in one read: parsed here, it saves a trip through the loop.
  // (A pipelined request left in the buffer goes through do_read_header, which does make that
  // trip, so answering one request after another never deepens the stack.)
  if (auto perr = parse_buffered(true)) return refuse(perr);
  if (!parser_->is_header_done()) return do_read_header();
  on_read_header({});
}

beast::error_code Session::parse_buffered(bool header_only) {
  beast::error_code ec;
  while (buf_.size() > 0 && !parser_->is_done() && !(header_only && parser_->is_header_done())) {
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

void Session::do_read_header() {
  http::async_read_header(socket_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_read_header(ec);
  });
}

void Session::on_read_header(beast::error_code ec) {
  if (ec) return refuse(ec);
  if (parser_->is_done()) return do_handle(false);
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return do_continue();
  do_read_body();
}

void Session::do_continue() {
  auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
  http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
    self->on_continue(ec);
  });
}

void Session::on_continue(beast::error_code ec) {
  if (ec) return close();
  do_read_body();
}

void Session::do_read_body() {
  if (auto ec = parse_buffered(false)) return on_read_body(ec);
  if (parser_->is_done()) return on_read_body({});
  http::async_read(socket_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_read_body(ec);
  });
}

void Session::on_read_body(beast::error_code ec) {
  // Cut at the size limit: judged on what arrived. A body that does not parse (bad chunking),
  // or that the client ended short of its announced length, gets its answer too. Either way
  // the connection closes after the answer.
  if (!ec || ec == http::error::body_limit) return do_handle(false);
  if (is_parse_error(ec) || ec == http::error::partial_message) return do_handle(true);
  close();
}

void Session::refuse(beast::error_code ec) {
  if (!is_parse_error(ec)) return close();
  auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                : http::status::bad_request;
  Response r;
  r.status = static_cast<int>(status);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = fmt::format("{} {}", r.status, std::string(http::obsolete_reason(status)));
  do_write(std::move(r), 11, false, false);
}

void Session::do_handle(bool body_error) {
  auto& msg = parser_->get();
  bool truncated = msg.body().data.size() >= kMaxNotifyBody && !parser_->is_done();
  bool keep_alive = msg.keep_alive() && !body_error && !truncated;
  unsigned version = msg.version();
  bool head = msg.method() == http::verb::head;
  auto target = split_target(std::string_view(msg.target().data(), msg.target().size()));
  if (!target) {
    Response r;
    r.status = 400;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "400 Bad Request: malformed request target";
    return do_write(std::move(r), version, false, head);
  }
  Request req;
  req.method = std::string(msg.method_string());
  req.path = std::move(target->first);
  req.query = std::move(target->second);
  if (auto it = msg.find(beast::string_view(kTokenHeader.data(), kTokenHeader.size())); it != msg.end())
    req.token = std::string(it->value());
  if (auto it = msg.find(http::field::host); it != msg.end()) req.host = std::string(it->value());
  req.body = std::move(msg.body().data);
  req.body_error = body_error;
  req.body_too_large = truncated;
  req.from_browser = from_browser(msg);
  req.client = extract_ip(remote_);

  // /health waits on nothing (the snapshot never waits behind a change being written): answered
  // here, it saves two thread hand-offs.
  if (req.path == "/health") return do_write(srv_.handle(req), version, keep_alive, head);

  // No deadline while the endpoint runs: it may wait on the configuration file, D-Bus or a
  // command, and never on this thread.
  deadline_ = Clock::time_point::max();
  srv_.workers.submit([self = shared_from_this(), req = std::move(req), version, keep_alive, head]() mutable {
    std::optional<Response> res;
    try {
      res = self->srv_.handle(req);
    } catch (const std::exception& e) {
      log::logf("Server error: request {} {}: {}", req.method, req.path, e.what());
    }
    auto& sock = self->socket_;
    asio::post(sock.get_executor(), [self = std::move(self), res = std::move(res), version, keep_alive, head]() mutable {
      self->on_handled(std::move(res), version, keep_alive, head);
    });
  });
}

void Session::on_handled(std::optional<Response> res, unsigned version, bool keep_alive, bool head) {
  if (!res) return close();
  do_write(std::move(*res), version, keep_alive, head);
}

void Session::do_write(Response r, unsigned version, bool keep_alive, bool head) {
  if (closed_) return;
  Outgoing out;
  out.keep_alive = keep_alive && !srv_.stopping;
  out.head = wire_head(r, version, out.keep_alive);
  if (!head) {
    out.body = std::move(r.body);
    out.file = std::move(r.file);
    out.file_left = out.file ? r.file_size : 0;
  }
  deadline_ = Clock::now() + srv_.opt.write_limit;
  // An answer almost always fits in the socket's send buffer: written at once, it saves a trip
  // through the loop. Whatever the socket cannot take now is written when it can.
  beast::error_code ec;
  size_t sent = asio::write(socket_, unsent(out, 0), ec);
  if (ec != asio::error::would_block) {
    if (!ec && out.file) return do_send_file(std::make_shared<Outgoing>(std::move(out)));
    return on_write(out.keep_alive, ec);
  }
  auto held = std::make_shared<Outgoing>(std::move(out));
  asio::async_write(socket_, unsent(*held, sent), [self = shared_from_this(), held](beast::error_code ec, size_t) {
    if (!ec && held->file) return self->do_send_file(held);
    self->on_write(held->keep_alive, ec);
  });
}

void Session::do_send_file(std::shared_ptr<Outgoing> out) {
  if (closed_) return;
  while (out->file_left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(out->file_left, 1u << 20));
    ssize_t n = ::sendfile(socket_.native_handle(), out->file->get(), &out->file_offset, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), out](beast::error_code ec) {
        if (ec) return self->close();
        self->do_send_file(out);
      });
      return;
    }
    // A file that shrank since it was opened cannot make up the promised length: the client
    // sees the connection end short of it.
    if (n <= 0) return close();
    out->file_left -= static_cast<uint64_t>(n);
  }
  on_write(out->keep_alive, {});
}

void Session::on_write(bool keep_alive, beast::error_code ec) {
  if (ec) return close();
  if (!keep_alive) return do_linger();
  do_wait_for_request(true);
}

void Session::do_linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  idle_ = true;
  deadline_ = Clock::now() + srv_.opt.linger_limit;
  do_drain();
}

void Session::do_drain() {
  buf_.clear();
  socket_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_drain(ec);
  });
}

void Session::on_drain(beast::error_code ec) {
  if (ec || closed_) return close();
  do_drain();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  deadline_ = Clock::time_point::max();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace zt::server
