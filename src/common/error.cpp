#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace zt {

std::string Error::message() const {
  if (!cause_) return text_;
  if (text_.empty()) return cause_->message();
  return text_ + ": " + cause_->message();
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == k) return true;
  return false;
}

int Error::sys_errno() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->errno_ != 0) return e->errno_;
  return 0;
}

Error wrap(Error inner, std::string context) {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

static ErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return ErrorKind::NotFound;
    case EEXIST: case ENOTEMPTY: return ErrorKind::Exists;
    case EACCES: case EPERM: case EROFS: return ErrorKind::Permission;
    case EINVAL: return ErrorKind::Invalid;
    case ETIMEDOUT: return ErrorKind::Timeout;
    case ECONNREFUSED: case EADDRINUSE: case EADDRNOTAVAIL: case ENETUNREACH: case EHOSTUNREACH:
      return ErrorKind::Network;
    default: return ErrorKind::Io;
  }
}

Error sys_error(int e) {
  char buf[256];
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), kind_of_errno(e), e);
}

Error sys_error(int e, std::string context) { return wrap(sys_error(e), std::move(context)); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace zt
