#pragma once
// JSON reading and writing with the program's rules.
// Reading: keys matched ignoring case (an exact match wins), unknown keys ignored, null leaves the
// field as it is, a wrong JSON type or an out-of-range number is an error.
// Writing: object keys in the order they were inserted (records insert in field order and
// dictionaries sorted), < > & escaped as \u003c \u003e \u0026, numbers in shortest form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace zt::json {

using Value = nlohmann::json;           // parsed input
using Ordered = nlohmann::ordered_json;  // output, keys in insertion order

// Parses one JSON document. Errors are ErrorKind::Invalid.
Result<Value> parse(std::string_view text);

struct WriteOptions {
  int indent = -1;                      // -1: compact; n: n spaces a level
  bool escape_line_separators = false;  // also escape U+2028 and U+2029
};
// Invalid UTF-8 in texts is written as U+FFFD.
std::string write(const Ordered& v, const WriteOptions& opts = {});
// Text as a JSON string literal with the escaping rules above.
std::string write_string(std::string_view s, bool escape_line_separators = false);
// Shortest round-trip text of a number: 1.0 -> "1", 0.5 -> "0.5".
std::string format_number(double d);

// Reads fields of one JSON object with the rules above. `what` names the record in errors.
class ObjectReader {
 public:
  ObjectReader(const Value& obj, std::string what);
  bool is_object() const { return obj_.is_object(); }
  // The value under `key`: exact match first, then ignoring ASCII case; nullptr when absent.
  const Value* find(std::string_view key) const;

  Status get(std::string_view key, bool& out) const;
  Status get(std::string_view key, std::string& out) const;
  Status get(std::string_view key, std::optional<std::string>& out) const;
  Status get(std::string_view key, uint16_t& out) const;
  Status get(std::string_view key, int64_t& out) const;
  Status get(std::string_view key, double& out) const;
  Status get(std::string_view key, std::vector<std::string>& out) const;

  // A list of records: each element (null elements give a default T) read by `read_elem`.
  template <class T, class F>
  Status get_list(std::string_view key, std::vector<T>& out, F read_elem) const {
    const Value* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return type_error(key, *v, "array");
    std::vector<T> list;
    for (const auto& el : *v) {
      if (el.is_null()) { list.emplace_back(); continue; }
      list.push_back(ZT_TRY(read_elem(el)));
    }
    out = std::move(list);
    return {};
  }

  std::unexpected<Error> type_error(std::string_view key, const Value& v, std::string_view want) const;

 private:
  // A field whose JSON type `is_type` tells alone; absent or null leaves `out` as it is.
  template <class T>
  Status get_plain(std::string_view key, T& out, bool (Value::*is_type)() const noexcept,
                   std::string_view want) const {
    const Value* v = find(key);
    if (!v || v->is_null()) return {};
    if (!(v->*is_type)()) return type_error(key, *v, want);
    out = v->get<T>();
    return {};
  }

  const Value& obj_;
  std::string what_;
};

// Name of a JSON value's type as used in errors ("string", "number", "object", ...).
std::string type_name(const Value& v);

// Unsigned integer from a JSON number; fails when it is not integral or out of [0, max].
std::optional<uint64_t> as_unsigned(const Value& v, uint64_t max);

}  // namespace zt::json
