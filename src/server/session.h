#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/session.h is internal to zt_server"
#endif
// One connection: reads requests, hands each to the access chain on a worker, writes the answers,
// and keeps its own deadline, which its loop's sweep enforces. Each asynchronous step is a pair:
// do_x starts it, on_x takes its result.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "server/body_reader.h"
#include "server/server_impl.h"

namespace zt::server {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Loop& loop, Socket&& socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run();
  bool idle() const { return idle_; }
  bool expired(Clock::time_point now) const { return now >= deadline_; }
  void close();

 private:
  // An answer as it goes on the wire: what a write that had to wait for the socket keeps.
  struct Outgoing {
    std::string head;  // status line and header fields
    std::string body;
    bool keep_alive = false;
    // A file sent after the head in place of `body`, from `file_offset` on.
    std::shared_ptr<const fs::UniqueFd> file;
    off_t file_offset = 0;
    uint64_t file_left = 0;
  };
  // What is left of an answer after its first `sent` bytes.
  static std::array<boost::asio::const_buffer, 2> unsent(const Outgoing& out, size_t sent);

  // Waits for the first byte of the next request: idle until then (Stop closes idle connections).
  void do_wait_for_request(bool kept_alive);
  void on_first_bytes(bool kept_alive, beast::error_code ec, size_t n);
  void do_read_header();
  void on_read_header(beast::error_code ec);
  void do_continue();  // "100 Continue" before the body
  void on_continue(beast::error_code ec);
  void do_read_body();
  void on_read_body(beast::error_code ec);
  // Parses what has already arrived, stopping after the header when asked. Needing more is not
  // an error: the caller reads on.
  beast::error_code parse_buffered(bool header_only);
  // The request is complete (or its body could not be read): answered on a worker.
  void do_handle(bool body_error);
  void on_handled(std::optional<Response> res, unsigned version, bool keep_alive, bool head);
  // A request that could not be read: malformed ones get a plain answer, the rest a close.
  void refuse(beast::error_code ec);
  void do_write(Response r, unsigned version, bool keep_alive, bool head);
  void on_write(bool keep_alive, beast::error_code ec);
  // Sends what is left of a served file straight from its descriptor, waiting on the socket.
  void do_send_file(std::shared_ptr<Outgoing> out);
  // After the last answer: stop sending and read what the client still sends for a moment, so
  // that closing does not reset the connection before the client has read the answer.
  void do_linger();
  void do_drain();
  void on_drain(beast::error_code ec);

  Server::Impl& srv_;
  Loop& loop_;
  Socket socket_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::string remote_;  // fixed before any request is handed to a worker
  Clock::time_point deadline_ = Clock::time_point::max();
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace zt::server
