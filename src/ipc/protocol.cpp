/*
 * Fixed pieces of the bus protocol shared by the resident and the window process: the
 * introspection XML of both interfaces, the bus name derived from a configuration path, the
 * file-dialog kind names, and conversions for file filters and GLib errors.
 */
#include "ipc/protocol.h"

#include <filesystem>
#include <fmt/format.h>

namespace zt::ipc {

// Introspection data for the resident: Call carries an operation name and an argument string and
// returns a string, while Event signals carry a name and arguments the other way.
const char* const kResidentXml = R"xml(<node>
  <interface name="org.zentrill.Zentrill">
    <method name="Call">
      <arg name="op" type="s" direction="in"/>
      <arg name="args" type="s" direction="in"/>
      <arg name="result" type="s" direction="out"/>
    </method>
    <method name="Activate"/>
    <method name="Attach"/>
    <method name="PageLoaded"/>
    <method name="CloseRequested">
      <arg name="keep_open" type="b" direction="out"/>
    </method>
    <signal name="Event">
      <arg name="name" type="s"/>
      <arg name="args" type="s"/>
    </signal>
  </interface>
</node>)xml";

const char* const kWindowXml = R"xml(<node>
  <interface name="org.zentrill.Zentrill.Window">
    <method name="Show"/>
    <method name="Hide"/>
    <method name="Quit"/>
    <method name="MessageBox">
      <arg name="type" type="u" direction="in"/>
      <arg name="title" type="s" direction="in"/>
      <arg name="message" type="s" direction="in"/>
    </method>
    <method name="FileDialog">
      <arg name="kind" type="s" direction="in"/>
      <arg name="title" type="s" direction="in"/>
      <arg name="default_name" type="s" direction="in"/>
      <arg name="filters" type="a(ss)" direction="in"/>
      <arg name="paths" type="as" direction="out"/>
    </method>
  </interface>
</node>)xml";

std::string instance_name(std::string_view config_path) {
  std::error_code ec;
  std::filesystem::path p(config_path);
  auto abs = std::filesystem::absolute(p, ec);
  // Relative paths are made absolute and normalized lexically, so "a/../zt.json" and its absolute
  // form share a name; a symlinked path gets its own name, since nothing is resolved. If
  // absolute() fails, the path as given is used.
  std::string key = (ec ? p : abs).lexically_normal().string();
  // FNV-1a: stable across builds and runs, which std::hash is not promised to be.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // {:016x} pads to 16 hex digits, so every configuration's name has the same length.
  return fmt::format("org.zentrill.Zentrill.Config_{:016x}", h);
}

namespace {
constexpr std::pair<DialogKind, std::string_view> kKinds[] = {
    {DialogKind::Save, "save"},
    {DialogKind::Open, "open"},
    {DialogKind::OpenMultiple, "open-multiple"},
    {DialogKind::Folder, "folder"},
};
}  // namespace

std::string_view dialog_kind_name(DialogKind k) {
  for (auto& [kind, name] : kKinds)
    if (kind == k) return name;
  // An unmapped kind reads as "open".
  return "open";
}

Result<DialogKind> parse_dialog_kind(std::string_view name) {
  for (auto& [kind, n] : kKinds)
    if (n == name) return kind;
  // The error quotes the unknown name.
  return failf(ErrorKind::Invalid, "unknown dialog kind {:?}", std::string(name));
}

GVariant* filters_to_variant(const std::vector<app::FileFilter>& filters) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
  for (const auto& f : filters) g_variant_builder_add(&b, "(ss)", f.name.c_str(), f.patterns.c_str());
  // The builder's result is a floating reference, which a call that takes the variant sinks.
  return g_variant_builder_end(&b);
}

std::vector<app::FileFilter> filters_from_variant(GVariant* v) {
  std::vector<app::FileFilter> out;
  // A null or mistyped variant gives an empty list.
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("a(ss)"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const char* name = nullptr;
  const char* patterns = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &name, &patterns)) out.push_back({name, patterns});
  return out;
}

glib::Ref<GDBusNodeInfo> parse_node(const char* xml) {
  // The XML is ours and fixed: a parse failure is a programming error that the tests catch.
  return glib::adopt(g_dbus_node_info_new_for_xml(xml, nullptr));
}

Error bus_error(const glib::OwnedError& e, std::string_view context) {
  std::string text = glib::message(e);
  if (e && g_dbus_error_is_remote_error(e.get())) {
    // The remote-error prefix is stripped from a copy, so the caller's error stays as it was.
    glib::OwnedError copy(g_error_copy(e.get()));
    g_dbus_error_strip_remote_error(copy.get());
    text = glib::message(copy);
  }
  // With a context, the text is wrapped under it; with none, it stands alone.
  return context.empty() ? Error(text) : wrap(Error(text), std::string(context));
}

}  // namespace zt::ipc
