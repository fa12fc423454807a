#pragma once
// Errors are values: a short lower-case text, an optional cause, and a kind that callers can test.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zt {

enum class ErrorKind {
  Other,
  NotFound,    // file, pack, mapping or host that does not exist
  Exists,      // something already there
  Permission,  // access refused
  Invalid,     // bad input: JSON, arguments, archive content
  Io,          // read/write failure
  Timeout,
  Network,
  Process,     // external program failed or could not start
  Cancelled,   // the program is ending: external work was called off
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int sys_errno = 0)
      : text_(std::move(text)), kind_(kind), errno_(sys_errno) {}

  // Full text: "context: inner text" down the chain.
  std::string message() const;
  // This layer's text only.
  const std::string& text() const { return text_; }
  // Kind of the innermost error that has one other than Other.
  ErrorKind kind() const;
  bool is(ErrorKind k) const;
  // errno of the first system error in the chain, 0 if none.
  int sys_errno() const;
  const Error* cause() const { return cause_.get(); }

  // "context: inner".
  friend Error wrap(Error inner, std::string context);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

Error wrap(Error inner, std::string context);

// The system's error for errno `e`, in lower case ("no such file or directory"), kind derived from e.
Error sys_error(int e);
// "context: <strerror>" with the errno kept.
Error sys_error(int e, std::string context);

// A value or an error. [[nodiscard]]: a result that nobody looks at is a bug, so every call whose
// Result is dropped warns at compile time; write `(void)f();` where dropping it is the intent.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
template <class... A>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...), kind));
}

namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

// Passes an error up in one line: `auto v = ZT_TRY(f());` or `ZT_TRY(g());` inside a function that
// returns a Result. ZT_TRY_WRAP adds a context phrase ("context: inner").
#define ZT_TRY(expr)                                                              \
  ({                                                                              \
    auto zt_try_r_ = (expr);                                                      \
    if (!zt_try_r_) return ::zt::fail(std::move(zt_try_r_).error());             \
    ::zt::detail::take(std::move(zt_try_r_));                                     \
  })
#define ZT_TRY_WRAP(expr, context)                                                \
  ({                                                                              \
    auto zt_try_r_ = (expr);                                                      \
    if (!zt_try_r_) return ::zt::fail(::zt::wrap(std::move(zt_try_r_).error(), context)); \
    ::zt::detail::take(std::move(zt_try_r_));                                     \
  })

// %q of the conventions: double quotes with backslash escapes. Printable characters of every
// script stay as they are; others become \n, \x7f, \u00a0 or \U000e0001, and bytes that are not
// UTF-8 \xff.
std::string quote(std::string_view s);

}  // namespace zt

template <>
struct fmt::formatter<zt::Error> : fmt::formatter<std::string> {
  auto format(const zt::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
