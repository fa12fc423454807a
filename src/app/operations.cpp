// The page's operations: one table from name to handler. A handler reads the JSON argument list
// into the operation's parameter types (by the program's JSON rules), calls the operation and
// writes its result as JSON. Adding an operation is one line in the table.
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"

namespace zt::app {

namespace {

// --- arguments: JSON value -> parameter type ---

std::unexpected<Error> want(std::string_view what, const json::Value& v) {
  // The message names the wanted kind and the JSON type actually received.
  return failf(ErrorKind::Invalid, "want {}, got {}", what, json::type_name(v));
}

// Left undefined, so a parameter type without a specialization fails to compile in `handler_for`.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static Result<std::string> read(const json::Value& v) {
    // Each reader maps an explicit JSON null to its type's empty value; here that is an empty
    // string.
    if (v.is_null()) return std::string();
    if (!v.is_string()) return want("string", v);
    return v.get<std::string>();
  }
};

template <>
struct Arg<bool> {
  static Result<bool> read(const json::Value& v) {
    if (v.is_null()) return false;
    if (!v.is_boolean()) return want("bool", v);
    return v.get<bool>();
  }
};

template <>
struct Arg<uint16_t> {
  static Result<uint16_t> read(const json::Value& v) {
    if (v.is_null()) return uint16_t{0};
    if (!v.is_number()) return want("number", v);
    // The range check leaves out anything above 65535; the error quotes the value as written by
    // `dump`.
    auto n = json::as_unsigned(v, 65535);
    if (!n) return failf(ErrorKind::Invalid, "number {} out of range 0 to 65535", v.dump());
    return static_cast<uint16_t>(*n);
  }
};

template <>
struct Arg<double> {
  static Result<double> read(const json::Value& v) {
    if (v.is_null()) return 0.0;
    if (!v.is_number()) return want("number", v);
    // Any JSON number is accepted as is.
    return v.get<double>();
  }
};

// A dictionary from key text to any JSON value.
template <>
struct Arg<json::Value> {
  static Result<json::Value> read(const json::Value& v) {
    // Null gives an empty object, while arrays and scalars are refused.
    if (v.is_null()) return json::Value::object();
    if (!v.is_object()) return want("object", v);
    return v;
  }
};

// Shares the null and object checks for record types, so `Reader` sees only objects; null gives a
// default-constructed T without calling `Reader`.
template <class T, Result<T> (*Reader)(const json::Value&)>
struct RecordArg {
  static Result<T> read(const json::Value& v) {
    if (v.is_null()) return T{};
    if (!v.is_object()) return want("object", v);
    return Reader(v);
  }
};
template <>
struct Arg<config::ProjectSettings> : RecordArg<config::ProjectSettings, config::read_project_settings> {};
template <>
struct Arg<config::SoundPack> : RecordArg<config::SoundPack, config::read_sound_pack> {};
template <>
struct Arg<deploy::DeployTarget> : RecordArg<deploy::DeployTarget, deploy::read_deploy_target> {};
template <>
struct Arg<config::ForwardSettings> : RecordArg<config::ForwardSettings, config::read_forward_settings> {};
template <>
struct Arg<config::ForwardTarget> : RecordArg<config::ForwardTarget, config::read_forward_target> {};
template <>
struct Arg<ActivityFilter> : RecordArg<ActivityFilter, read_activity_filter> {};

// --- results: value -> JSON ---

json::Ordered out(const std::string& s) { return s; }
json::Ordered out(bool b) { return b; }
json::Ordered out(const std::vector<std::string>& v) { return v; }
json::Ordered out(const config::AppConfig& c) { return config::to_json(c); }
json::Ordered out(const config::SoundPack& p) { return config::to_json(p); }
json::Ordered out(const AboutInfo& a) { return to_json(a); }
json::Ordered out(const ActivityView& v) { return to_json(v); }
// Entries keep the list's order.
json::Ordered out(const std::vector<soundpack::RepositoryEntry>& list) {
  json::Ordered a = json::Ordered::array();
  for (const auto& e : list) a.push_back(soundpack::to_json(e));
  return a;
}

// Detects results that carry an error, so `answer` unwraps them; plain return values are written
// directly.
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
Result<std::string> answer(R&& r) {
  if constexpr (IsResult<std::decay_t<R>>::value) {
    // The operation's error passes through unchanged, and a void success writes "null".
    if (!r) return fail(std::move(r).error());
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) return std::string("null");
    else return json::write(out(*r));
  } else {
    return json::write(out(r));
  }
}

// A handler for a member operation: checks the argument count, reads each argument, calls.
template <class R, class... A>
App::Handler handler_for(std::string_view name, R (App::*op)(A...)) {
  // `name` is a view of the string literal from `ZT_OP`, which outlives the handler.
  return [name, op](App& app, const json::Value& args) -> Result<std::string> {
    constexpr size_t kN = sizeof...(A);
    // The count must match exactly, with no defaults: a two-parameter operation sent [x] fails
    // with "takes 2 arguments, got 1".
    if (args.size() != kN)
      return failf(ErrorKind::Invalid, "{}: takes {} argument{}, got {}", name, kN, kN == 1 ? "" : "s", args.size());
    // Decayed types let `const&` parameters get owned values; each one is default-constructed
    // first, then overwritten.
    std::tuple<std::decay_t<A>...> values;
    Status bad;
    auto read_all = [&]<size_t... I>(std::index_sequence<I...>) {
      // Arguments are read in order, and after the first failure the rest are skipped. The error
      // gives a 1-based position, so a bad second argument reads "argument 2".
      auto read_one = [&]<size_t K>(std::integral_constant<size_t, K>) {
        if (!bad) return;
        using T = std::tuple_element_t<K, decltype(values)>;
        auto v = Arg<T>::read(args[K]);
        if (!v) bad = fail(wrap(v.error(), fmt::format("{}: argument {}", name, K + 1)));
        else std::get<K>(values) = std::move(*v);
      };
      (read_one(std::integral_constant<size_t, I>{}), ...);
      (void)read_one;
    };
    read_all(std::index_sequence_for<A...>{});
    ZT_TRY(std::move(bad));
    if constexpr (std::is_void_v<R>) {
      // The operation receives the tuple's values as lvalues.
      std::apply([&](auto&... a) { (app.*op)(a...); }, values);
      return std::string("null");
    } else {
      return answer(std::apply([&](auto&... a) { return (app.*op)(a...); }, values));
    }
  };
}

// The operation's name is the member's own name, stringified, so the page must call it exactly as
// spelled in `App`.
#define ZT_OP(name) t.emplace(#name, handler_for(#name, &App::name))

}  // namespace

const std::map<std::string, App::Handler, std::less<>>& operations() {
  // Built once, on the first call; static initialization makes that first build happen only once
  // even across threads.
  static const auto kTable = [] {
    // `std::less<>` lets `find` take a `string_view` without making a string.
    std::map<std::string, App::Handler, std::less<>> t;
    // configuration, projects and service
    ZT_OP(GetConfig);
    ZT_OP(RefreshConfig);
    ZT_OP(UpdateConfig);
    ZT_OP(SetPort);
    ZT_OP(RemoveProject);
    ZT_OP(UpdateProjectSettings);
    ZT_OP(IsAutoStartEnabled);
    ZT_OP(SetAutoStart);
    ZT_OP(GetServerStatus);
    ZT_OP(RestartServer);
    ZT_OP(SendTestNotification);
    ZT_OP(GetAboutInfo);
    ZT_OP(HideSettings);
    // sound packs and dialogs
    ZT_OP(SetActivePack);
    ZT_OP(AddPack);
    ZT_OP(DuplicatePack);
    ZT_OP(SavePack);
    ZT_OP(DeletePack);
    ZT_OP(CreateDefaultPack);
    ZT_OP(ExportPack);
    ZT_OP(ImportPack);
    ZT_OP(PickSoundFiles);
    ZT_OP(PickDefaultSound);
    ZT_OP(PickFolder);
    ZT_OP(PreviewSound);
    // repository and deployment
    ZT_OP(RefreshRepository);
    ZT_OP(GetRepositoryEntries);
    ZT_OP(IsRepoLoading);
    ZT_OP(InstallRepoPack);
    ZT_OP(Deploy);
    ZT_OP(ListContainers);
    ZT_OP(ListUsers);
    ZT_OP(ListWSLDistros);
    ZT_OP(ListWSLUsers);
    ZT_OP(OpenWSLGuide);
    // activity
    ZT_OP(GetActivity);
    ZT_OP(MarkSeen);
    ZT_OP(MarkAllSeen);
    ZT_OP(ClearHistory);
    // forwarding
    ZT_OP(SaveForwarding);
    ZT_OP(SendForwardTest);
    return t;
  }();
  return kTable;
}

Result<std::string> App::call(std::string_view operation, std::string_view args_json) {
  const auto& ops = operations();
  auto it = ops.find(operation);
  // An unknown name is `NotFound`, while a malformed argument list is `Invalid`.
  if (it == ops.end()) return failf(ErrorKind::NotFound, "unknown operation: {}", operation);
  json::Value args = json::Value::array();
  // An empty text, or JSON null, means no arguments; any other non-array JSON is refused.
  if (!args_json.empty()) {
    json::Value parsed = ZT_TRY_WRAP(json::parse(args_json), fmt::format("{}: arguments", operation));
    if (!parsed.is_array() && !parsed.is_null())
      return failf(ErrorKind::Invalid, "{}: arguments: want array, got {}", operation, json::type_name(parsed));
    if (parsed.is_array()) args = std::move(parsed);
  }
  // Nothing may escape to the bridge, whatever the page sent.
  try {
    // Exceptions from argument reading or from the operation itself become `Other` errors prefixed
    // with the operation's name.
    return it->second(*this, args);
  } catch (const std::exception& e) {
    return failf(ErrorKind::Other, "{}: {}", operation, e.what());
  }
}

std::vector<std::string> App::operation_names() const {
  std::vector<std::string> names;
  // The names come out sorted, in the map's order.
  for (const auto& [name, _] : operations()) names.push_back(name);
  return names;
}

}  // namespace zt::app
