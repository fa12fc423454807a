// Reading a pack archive back as a new pack in a folder of its own.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "common/fs.h"
#include "common/json.h"
#include "soundpack/archive.h"
#include "soundpack/zip_util.h"

namespace zt::soundpack {

std::string sanitize_dir_name(std::string_view name) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = name.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = name.find_last_not_of(kSpace);
  std::string out(name.substr(b, e - b + 1));
  // NUL is not in the list of replaced characters, but a path cannot hold it: the system would
  // cut the folder name short there.
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '-';
  return out;
}

Result<std::string> find_available_dir(const std::string& config_dir, const std::string& name) {
  std::string packs = fs::join(config_dir, kPacksFolder);
  ZT_TRY(fs::make_dirs(packs, 0755));
  std::string base = sanitize_dir_name(name);
  if (base.empty()) base = "Imported Pack";
  // mkdir itself is the test for "nothing there", so two imports of one name never share a folder.
  // Any answer but "exists" ends the search, so a packs folder we cannot use cannot make it loop.
  for (unsigned long n = 1;; ++n) {
    std::string dir = fs::join(packs, n == 1 ? base : fmt::format("{} {}", base, n));
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return fail(sys_error(errno, "mkdir " + dir));
  }
}

namespace {

std::string last_component(std::string_view name) {
  auto p = name.rfind('/');
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

struct PackConfig {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> defaultSound;
  std::vector<json::Value> mappings;
};

Result<PackConfig> parse_config(std::string_view text) {
  json::Value v = ZT_TRY(json::parse(text));
  if (!v.is_object())
    return failf(ErrorKind::Invalid, "json: cannot unmarshal {} into value of type exportConfig", json::type_name(v));
  json::ObjectReader r(v, "exportConfig");
  PackConfig c;
  ZT_TRY(r.get("name", c.name));
  ZT_TRY(r.get("description", c.description));
  ZT_TRY(r.get("defaultSound", c.defaultSound));
  if (const json::Value* m = r.find("mappings"); m && !m->is_null()) {
    if (!m->is_array()) return r.type_error("mappings", *m, "array");
    c.mappings.assign(m->begin(), m->end());
  }
  return c;
}

struct ImportedMapping {
  std::string event;
  std::vector<std::string> sounds;
  bool enabled = false;
  double volume = 0;
};

Result<ImportedMapping> read_mapping(const json::Value& v) {
  if (!v.is_object()) return fail("mapping is not an object", ErrorKind::Invalid);
  json::ObjectReader r(v, "exportMapping");
  ImportedMapping m;
  for (auto s : {r.get("event", m.event), r.get("sounds", m.sounds), r.get("enabled", m.enabled),
                 r.get("volume", m.volume)})
    ZT_TRY(s);
  return m;
}

// A folder entry whose name lacks the trailing slash: its attributes still say folder, as a Unix
// mode from a Unix-made archive or the DOS folder bit, which every maker sets the same way.
bool is_folder_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return false;
  bool unix_made = opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X;
  if (unix_made && S_ISDIR(attrs >> 16)) return true;
  return (attrs & 0x10) != 0;
}

std::string rewrite_ref(const std::string& pack_dir, const std::string& ref) {
  if (ref.size() >= 7 && ref.starts_with("sounds/")) return fs::join(pack_dir, ref);
  return ref;
}

Status extract_entry(zip_t* za, zip_uint64_t index, const std::string& stored, const std::string& target) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za, index, 0), &zip_fclose);
  if (!zf) return fail(wrap(archive_error(za), "open zip entry " + quote(stored)));
  // O_NOFOLLOW: whatever the entry claims to be, a regular file is written, never through a link.
  fs::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(sys_error(errno, "create file " + quote(target)));
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
    if (n < 0) return fail(wrap(file_error(zf.get()), "extract " + quote(stored)));
    if (n == 0) break;
    ZT_TRY_WRAP(fs::write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n)), target),
                "extract " + quote(stored));
  }
  ZT_TRY_WRAP(fd.close(target), "extract " + quote(stored));
  return {};
}

}  // namespace

Result<config::SoundPack> import_pack(const std::string& archive_path, const std::string& config_dir) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive_path.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!za) return fail(wrap(open_error(code, archive_path), "open zip"));

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  names.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  std::optional<zip_uint64_t> config_index;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(n ? n : "");
    if (!config_index && last_component(names.back()) == kConfigEntry) config_index = static_cast<zip_uint64_t>(i);
  }
  if (!config_index) return fail("missing sound_pack_config.json in zip", ErrorKind::Invalid);

  std::string text;
  {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), *config_index, 0), &zip_fclose);
    if (!zf) return fail(wrap(archive_error(za.get()), "open config in zip"));
    char buf[16 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
      if (n < 0) return fail(wrap(file_error(zf.get()), "read config in zip"));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  PackConfig cfg = ZT_TRY_WRAP(parse_config(text), "parse config");
  std::string dir = ZT_TRY_WRAP(find_available_dir(config_dir, cfg.name), "create pack dir");

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& stored = names[i];
    if (stored.empty() || stored.back() == '/' || last_component(stored) == kConfigEntry ||
        is_folder_entry(za.get(), i))
      continue;
    std::string cleaned = fs::clean(stored);
    // ".." would climb out of the pack folder; "." and "/" name the folder itself.
    if (cleaned.starts_with("..") || cleaned == "." || cleaned == "/") continue;
    std::string target = fs::join(dir, cleaned);
    ZT_TRY_WRAP(fs::make_dirs(fs::dir_name(target), 0755), "create dir for " + quote(cleaned));
    ZT_TRY(extract_entry(za.get(), i, stored, target));
  }

  config::SoundPack pack;
  pack.id = config::new_uuid();
  pack.name = cfg.name;
  pack.description = cfg.description;
  if (cfg.defaultSound) pack.defaultSound = rewrite_ref(dir, *cfg.defaultSound);
  for (const auto& v : cfg.mappings) {
    auto m = read_mapping(v);
    if (!m || !config::is_known_event(m->event)) continue;
    config::SoundMapping sm{config::new_uuid(), m->event, {}, m->enabled, m->volume};
    for (const auto& s : m->sounds) sm.sounds.push_back(rewrite_ref(dir, s));
    pack.mappings.push_back(std::move(sm));
  }
  pack.ensure_all_events();
  return pack;
}

}  // namespace zt::soundpack
