#pragma once
// One field table per JSON record. ZT_RECORD_FIELDS(Record, member...) lists a record's members
// once, by name, which is also the JSON key; `write_record` and `read_record` both walk that list,
// so a field added there is written and read alike and the two cannot drift apart.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"

// Defines `fields(record, f)`, calling f(key, member) for each member in order. Use it in the
// record's own namespace, so that the walkers below find it.
#define ZT_FIELD(member) f(#member, r.member);
#define ZT_RECORD_FIELDS(Record, ...)                     \
  template <class R, class F>                             \
    requires std::same_as<std::remove_const_t<R>, Record> \
  void fields(R& r, F&& f) {                              \
    ZT_FOR_EACH(ZT_FIELD, __VA_ARGS__)                    \
  }

// ZT_FOR_EACH(m, a, b, ...) expands to m(a) m(b) ...: each rescan by ZT_EXPAND takes one more
// step, 64 in all.
#define ZT_PARENS ()
#define ZT_EXPAND(...) ZT_EXPAND3(ZT_EXPAND3(ZT_EXPAND3(ZT_EXPAND3(__VA_ARGS__))))
#define ZT_EXPAND3(...) ZT_EXPAND2(ZT_EXPAND2(ZT_EXPAND2(ZT_EXPAND2(__VA_ARGS__))))
#define ZT_EXPAND2(...) ZT_EXPAND1(ZT_EXPAND1(ZT_EXPAND1(ZT_EXPAND1(__VA_ARGS__))))
#define ZT_EXPAND1(...) __VA_ARGS__
#define ZT_FOR_EACH(m, ...) __VA_OPT__(ZT_EXPAND(ZT_FOR_EACH_STEP(m, __VA_ARGS__)))
#define ZT_FOR_EACH_STEP(m, first, ...) m(first) __VA_OPT__(ZT_FOR_EACH_AGAIN ZT_PARENS(m, __VA_ARGS__))
#define ZT_FOR_EACH_AGAIN() ZT_FOR_EACH_STEP

namespace zt::json {

// How a record writes an optional member that is empty: as null, or not at all.
enum class Absent { Null, Omit };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Ordered field_json(const T& v) {
  return Ordered(v);
}
template <class T>
Ordered field_json(const std::optional<T>& v) {
  return v ? field_json(*v) : Ordered(nullptr);
}
// Lists of texts as they are; lists of records through their own to_json.
template <class T>
Ordered field_json(const std::vector<T>& v) {
  Ordered a = Ordered::array();
  for (const auto& el : v) {
    if constexpr (std::is_same_v<T, std::string>) a.push_back(el);
    else a.push_back(to_json(el));
  }
  return a;
}

template <class R>
Ordered write_record(const R& rec, Absent absent = Absent::Null) {
  Ordered o = Ordered::object();
  fields(rec, [&](const char* key, const auto& v) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
      if (!v && absent == Absent::Omit) return;
    }
    o[key] = field_json(v);
  });
  return o;
}

// A member read with the reader's rules. Records with lists of records add overloads of their own.
template <class T>
Status read_field(const ObjectReader& r, const char* key, T& v) {
  return r.get(key, v);
}
// An optional number: absent and null leave it empty.
template <class T>
  requires std::is_arithmetic_v<T>
Status read_field(const ObjectReader& r, const char* key, std::optional<T>& out) {
  const Value* v = r.find(key);
  if (!v || v->is_null()) return {};
  T n{};
  ZT_TRY(r.get(key, n));
  out = n;
  return {};
}

// Reads the record's fields in order; the first error stops the walk.
template <class R>
Result<R> read_record(const Value& v, std::string_view what) {
  if (!v.is_object())
    return failf(ErrorKind::Invalid, "json: cannot unmarshal {} into value of type {}", type_name(v), what);
  ObjectReader r(v, std::string(what));
  R rec;
  Status st;
  fields(rec, [&](const char* key, auto& field) {
    if (st) st = read_field(r, key, field);
  });
  ZT_TRY(std::move(st));
  return rec;
}

}  // namespace zt::json
