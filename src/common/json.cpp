/*
 * Parses JSON through nlohmann::json and writes it with a hand-written walker, so that key order,
 * escaping and number form follow the program's rules rather than the library's own dump. `parse`
 * turns the library's exceptions into Invalid errors. `write` and `write_string` share
 * `append_string`, which checks UTF-8 with `utf8_len`. ObjectReader finds keys by exact match,
 * then ignoring case. Its getters leave the output untouched on absent or null fields and report a
 * type or range mismatch in one fixed message form.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zt::json {

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return fail(msg, ErrorKind::Invalid);
  }
}

// NaN and infinity have no JSON form, so they become null. Magnitudes below 1e-6 or from 1e21 up
// take scientific form, all others fixed form. Both calls give no precision, so to_chars picks the
// shortest text that reads back to the same double.
std::string format_number(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  if (d == 0) return "0";  // also -0, which JSON readers would not keep apart anyway
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7" as other JSON writers print it.
    auto e = s.find('e');
    // Only one leading zero of a negative or positive exponent is dropped: "1.5e-07" becomes
    // "1.5e-7", while "1e+21" keeps its "2" and stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  // Fixed form with the shortest round trip: 1.0 gives "1" and 123456.5 gives "123456.5".
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
static size_t utf8_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by less than 0x90 would be an overlong four-byte form. F4 followed by 0x90 or
    // more would be above U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// ASCII is escaped byte by byte; valid multibyte sequences are copied whole; each invalid byte
// becomes one U+FFFD and scanning resumes at the next byte.
static void append_string(std::string& out, std::string_view s, bool line_seps) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9, the only three-byte sequences this
    // branch rewrites.
    if (line_seps && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string write_string(std::string_view s, bool escape_line_separators) {
  std::string out;
  append_string(out, s, escape_line_separators);
  return out;
}

// With indent 2, {"a":[1]} is written as "{", newline, two spaces and "\"a\": [", newline, four
// spaces and "1", newline, two spaces and "]", newline, "}". Empty containers return early, so
// they never get an inner newline.
static void write_value(std::string& out, const Ordered& v, const WriteOptions& o, int depth) {
  auto newline = [&](int d) {
    if (o.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * o.indent), ' ');
  };
  switch (v.type()) {
    case Ordered::value_t::null: out += "null"; break;
    case Ordered::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Ordered::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Ordered::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Ordered::value_t::number_float: out += format_number(v.get<double>()); break;
    case Ordered::value_t::string: append_string(out, v.get_ref<const std::string&>(), o.escape_line_separators); break;
    case Ordered::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, el, o, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Ordered::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out += '{';
      bool first = true;
      // For an ordered value, items() walks keys in insertion order, which is what keeps the
      // output order.
      for (const auto& [k, el] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_string(out, k, o.escape_line_separators);
        out += o.indent < 0 ? ":" : ": ";
        write_value(out, el, o, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded never occur in our values
  }
}

std::string write(const Ordered& v, const WriteOptions& opts) {
  std::string out;
  write_value(out, v, opts, 0);
  return out;
}

// Integer, unsigned and float kinds all fall to "number", as the error messages need.
std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

std::optional<uint64_t> as_unsigned(const Value& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= max) return u;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0 && static_cast<uint64_t>(i) <= max) return static_cast<uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 5775.0 written with a fraction is still an integer; 5775.5 is not.
    if (d >= 0 && d <= static_cast<double>(max) && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

ObjectReader::ObjectReader(const Value& obj, std::string what) : obj_(obj), what_(std::move(what)) {}

static bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The fallback scans in the object's own key order (sorted for nlohmann::json), so when two keys
// differ only in case, the first in that order wins.
const Value* ObjectReader::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  if (it != obj_.end()) return &*it;
  for (auto i = obj_.begin(); i != obj_.end(); ++i)
    if (iequals(i.key(), key)) return &*i;
  return nullptr;
}

// For example: "json: cannot unmarshal string into field config.port of type uint16".
std::unexpected<Error> ObjectReader::type_error(std::string_view key, const Value& v, std::string_view want) const {
  return failf(ErrorKind::Invalid, "json: cannot unmarshal {} into field {}.{} of type {}", type_name(v), what_,
               key, want);
}

Status ObjectReader::get(std::string_view key, bool& out) const {
  return get_plain(key, out, &Value::is_boolean, "bool");
}

Status ObjectReader::get(std::string_view key, std::string& out) const {
  return get_plain(key, out, &Value::is_string, "string");
}

// Unlike the other getters, null here clears the optional instead of leaving it as it is.
Status ObjectReader::get(std::string_view key, std::optional<std::string>& out) const {
  const Value* v = find(key);
  if (!v) return {};
  if (v->is_null()) { out.reset(); return {}; }
  if (!v->is_string()) return type_error(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status ObjectReader::get(std::string_view key, uint16_t& out) const {
  const Value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return type_error(key, *v, "uint16");
  auto u = as_unsigned(*v, 65535);
  // A number that is fractional, negative or above 65535 gets this message with the number's text.
  // A non-number gets the type error above instead.
  if (!u) return failf(ErrorKind::Invalid, "json: cannot unmarshal number {} into field {}.{} of type uint16", v->dump(), what_, key);
  out = static_cast<uint16_t>(*u);
  return {};
}

Status ObjectReader::get(std::string_view key, int64_t& out) const {
  const Value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return type_error(key, *v, "int64");
  if (v->is_number_integer()) { out = v->get<int64_t>(); return {}; }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // An unsigned value above the int64 maximum falls through to the error.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) { out = static_cast<int64_t>(u); return {}; }
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The ±9.2e18 bound stays inside the int64 range (about ±9.22e18), so the cast is defined.
    // Whole floats just outside it are refused.
    if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) { out = static_cast<int64_t>(d); return {}; }
  }
  return failf(ErrorKind::Invalid, "json: cannot unmarshal number {} into field {}.{} of type int64", v->dump(), what_, key);
}

// is_number also holds for integer kinds, which get<double> converts.
Status ObjectReader::get(std::string_view key, double& out) const {
  return get_plain(key, out, &Value::is_number, "float64");
}

Status ObjectReader::get(std::string_view key, std::vector<std::string>& out) const {
  const Value* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return type_error(key, *v, "[]string");
  // The list is built aside and moved in only at the end, so an element of the wrong type fails
  // the read and leaves `out` unchanged. Null elements become empty strings.
  std::vector<std::string> list;
  for (const auto& el : *v) {
    if (el.is_null()) { list.emplace_back(); continue; }
    if (!el.is_string()) return type_error(key, el, "string");
    list.push_back(el.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace zt::json
