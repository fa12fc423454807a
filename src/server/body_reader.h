#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/body_reader.h is internal to zt_server"
#endif
// The request body of every request: its first kMaxNotifyBody bytes are kept and the read stops
// there, so an oversized body costs neither memory nor the time to receive it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/router.h"

namespace zt::server {

struct CappedBody {
  struct value_type {
    std::string data;
  };
  static std::uint64_t size(const value_type& v) { return v.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxNotifyBody)));
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        size_t room = kMaxNotifyBody - body_.data.size();
        size_t n = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          ec = boost::beast::http::error::body_limit;
          break;
        }
      }
      return taken;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<CappedBody>;

}  // namespace zt::server
