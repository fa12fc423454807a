/*
 * Implements the Error chain and its helpers: each Error holds its own text, kind and errno plus a
 * shared pointer to the error it wraps, and the accessors walk that chain from the outermost layer
 * inward. sys_error turns an errno into a lower-case message with a kind mapped from the errno,
 * and wrap puts a context layer on top. quote renders arbitrary bytes as a double-quoted literal,
 * decoding UTF-8 one sequence at a time and escaping everything that is not printable.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <glib.h>
#include <utility>

namespace zt {

// A layer with empty text adds no ": ". wrap(sys_error(ENOENT), "open /x") gives "open /x: no such
// file or directory".
std::string Error::message() const {
  if (!cause_) return text_;
  if (text_.empty()) return cause_->message();
  return text_ + ": " + cause_->message();
}

// The first layer whose kind is not Other wins; a layer made by wrap has Other, so the kind of its
// cause shows through.
ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

// Every layer is checked, so this can match a kind that kind() does not report because an outer
// layer has another one.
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

// The cause is held as a shared const pointer, so copies of the result share the inner chain
// instead of duplicating it.
Error wrap(Error inner, std::string context) {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

// Any errno not listed here is reported as Io.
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
  // The string is built from the returned pointer, not from buf, because this form of strerror_r
  // may return a message stored elsewhere.
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), kind_of_errno(e), e);
}

Error sys_error(int e, std::string context) { return wrap(sys_error(e), std::move(context)); }

namespace {

// One UTF-8 sequence at the start of `s`: its code point and length, or -1 and 1 when the first
// byte does not begin a valid, shortest-form sequence of a code point other than a surrogate.
std::pair<char32_t, size_t> decode_utf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reports whether byte i exists and lies in [lo, hi]; the narrower ranges below reject overlong
  // forms, surrogates and values above U+10FFFF.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  const std::pair<char32_t, size_t> bad{static_cast<char32_t>(-1), 1};
  unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes C0 and C1 are left out because any two-byte sequence they start is overlong.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c & 0x1f) << 6) | (b(1) & 0x3f)), 2};
  }
  if (c >= 0xe0 && c <= 0xef) {
    // After E0 the second byte must be A0 to BF, so E0 80 80 is refused as overlong; after ED it
    // must be 80 to 9F, which excludes the surrogates D800 to DFFF.
    unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {static_cast<char32_t>(((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f)), 3};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // After F0 the second byte starts at 90 (no overlong forms), and after F4 it stops at 8F,
    // capping the value at U+10FFFF.
    unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f)), 4};
  }
  // Stray continuation bytes and lead bytes F5 and above land here.
  return bad;
}

// Letters, marks, numbers, punctuation and symbols of every script, and the ASCII space; not
// other spaces, line or paragraph separators, controls, format characters or unassigned ones.
bool printable(char32_t r) {
  // The ASCII space is let through first because its category, a space separator, is refused
  // below.
  if (r == ' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(r))) {
    case G_UNICODE_CONTROL: case G_UNICODE_FORMAT: case G_UNICODE_UNASSIGNED: case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE: case G_UNICODE_LINE_SEPARATOR: case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Each pass consumes one decoded sequence; an undecodable byte consumes just one byte, so decoding
// resumes at the next one. The bytes a, 0xff, b become "a\xffb" inside the quotes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = decode_utf8(s);
    if (r == static_cast<char32_t>(-1)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace zt
