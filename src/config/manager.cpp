/*
 * Turns the bytes of a configuration file into an AppConfig, taking the current shape when it
 * holds at least one sound pack, migrating the older flat shape, and falling back to the
 * first-start configuration otherwise. ConfigManager keeps the live configuration under a
 * reader-writer lock; its changes re-read the file when its stat stamp differs, apply the change,
 * publish an immutable numbered snapshot under a second mutex and write the file back. Bytes found
 * unusable are copied aside under a timestamped name before being overwritten. The free queries
 * resolve a project's sound pack and switches from one configuration value.
 */
#include "config/manager.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"

namespace zt::config {

// True when the text holds anything but white space.
static bool trim_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") != std::string_view::npos; }

// Each element needs string `eventName` and `sound`; a non-empty `subtype` replaces the event, so
// {"eventName":"Notification","subtype":"idle_prompt","sound":"Ping"} gives an idle_prompt mapping
// with volume 1.0, enabled unless `enabled` is false. A list that is not an array gives no
// mappings.
std::vector<SoundMapping> migrate_legacy_mappings(const json::Value& list) {
  std::vector<SoundMapping> out;
  if (!list.is_array()) return out;
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    json::ObjectReader r(el, "mapping");
    auto text = [&](std::string_view k) -> std::string {
      const json::Value* v = r.find(k);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    std::string event = text("eventName"), sound = text("sound"), subtype = text("subtype");
    if (event.empty() || sound.empty()) continue;
    if (!subtype.empty()) event = subtype;
    bool enabled = true;
    if (const json::Value* v = r.find("enabled"); v && v->is_boolean()) enabled = v->get<bool>();
    if (!is_known_event(event)) continue;
    bool seen = false;
    // Only the first mapping of each event is kept; later ones for the same event are dropped.
    for (const auto& m : out) seen = seen || m.event == event;
    if (seen) continue;
    out.push_back({new_uuid(), event, {sound}, enabled, 1.0});
  }
  return out;
}

// Why bytes that load_config finds unusable are: not JSON, or not the shape of a configuration.
static std::string unusable_reason(std::string_view bytes) {
  // The checks run in the same order as load_config's, so the reason names the first step that
  // failed.
  if (!trim_blank(bytes)) return "the file is empty";
  auto parsed = json::parse(bytes);
  if (!parsed) return "not JSON: " + parsed.error().message();
  if (!parsed->is_object()) return fmt::format("a JSON {}, not an object", json::type_name(*parsed));
  if (auto cfg = read_app_config(*parsed); !cfg) return cfg.error().message();
  // Reached when the object reads as an AppConfig but has an empty sound pack list, which
  // load_config does not accept.
  return "not a Zentrill configuration (no sound packs)";
}

AppConfig load_config(std::string_view bytes, bool* usable, bool* current) {
  if (usable) *usable = true;
  if (current) *current = false;
  auto parsed = json::parse(bytes);
  if (parsed) {
    if (auto cfg = read_app_config(*parsed); cfg && !cfg->soundPacks.empty()) {
      json::ObjectReader r(*parsed, "AppConfig");
      // A top-level `defaultSound` fills only packs that have none of their own; a pack's own
      // value is never overridden.
      if (const json::Value* d = r.find("defaultSound"); d && d->is_string() && !d->get<std::string>().empty())
        for (auto& p : cfg->soundPacks)
          if (!p.defaultSound) p.defaultSound = d->get<std::string>();
      // Only this path reports `current`; migrated and first-start results get new identifiers on
      // every read, so refresh_locked must not treat them as unchanged.
      if (current) *current = true;
      return std::move(*cfg);
    }
  }
  auto unusable = [&] {
    if (usable) *usable = false;
    return default_config();
  };
  if (!parsed || !parsed->is_object()) return unusable();
  json::ObjectReader r(*parsed, "AppConfig");
  const json::Value* mappings = r.find("mappings");
  // A file that has `soundPacks` but failed the current-shape read, or has no `mappings`, is not
  // migrated.
  if (r.find("soundPacks") || !mappings) return unusable();
  if (!mappings->is_array()) return unusable();
  // Null elements are allowed (migration skips them); any other non-object element makes the whole
  // file unusable.
  for (const auto& el : *mappings)
    if (!el.is_object() && !el.is_null()) return unusable();

  // The older flat shape: one list of mappings and a few top-level settings.
  AppConfig c = default_config();
  auto migrated = migrate_legacy_mappings(*mappings);
  // A port of 0 or one that as_unsigned rejects keeps the first-start port.
  if (const json::Value* v = r.find("port")) {
    if (auto p = json::as_unsigned(*v, 65535); p && *p != 0) c.port = static_cast<uint16_t>(*p);
  }
  const json::Value* se = r.find("soundsEnabled");
  // Unlike the other flags, an absent or non-boolean `soundsEnabled` turns sounds off rather than
  // keeping the default.
  c.soundsEnabled = se && se->is_boolean() && se->get<bool>();
  if (const json::Value* v = r.find("whitelistEnabled"); v && v->is_boolean()) c.whitelistEnabled = v->get<bool>();
  if (const json::Value* v = r.find("whitelistIPs"); v && v->is_array()) {
    bool all_text = true;
    std::vector<std::string> ips;
    for (const auto& el : *v) {
      if (el.is_string()) ips.push_back(el.get<std::string>());
      else if (el.is_null()) ips.emplace_back();
      else all_text = false;
    }
    // One element that is neither text nor null keeps the first-start list whole; nulls become
    // empty strings.
    if (all_text) c.whitelistIPs = std::move(ips);
  }
  std::string default_sound = "Glass";
  if (const json::Value* v = r.find("defaultSound"); v && v->is_string()) default_sound = v->get<std::string>();
  // The migrated mappings become the single pack, which is also made active.
  SoundPack pack{new_uuid(), "Default", std::nullopt, default_sound, std::move(migrated), std::nullopt};
  c.activePackId = pack.id;
  c.soundPacks = {std::move(pack)};
  return c;
}

Result<std::unique_ptr<ConfigManager>> ConfigManager::new_config_manager(const std::string& path) {
  std::unique_ptr<ConfigManager> m(new ConfigManager(path));
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error().sys_errno() == ENOENT) {
      m->load_report_.state = LoadReport::State::Missing;
      m->config_ = default_config();
      // A new configuration starts with a secret, so that the files it allows are never served to
      // whoever can merely connect. Stored at once: hooks deployed with it must find it next time.
      m->config_.authToken = new_auth_token();
      // A failed save is only logged: the manager still starts with the new configuration and
      // token in memory.
      if (auto st = m->save_locked(); !st) log::logf("Warning: saving the new configuration: {}", st.error().message());
      m->publish_locked();
      return m;
    }
    return fail(wrap(bytes.error(), "reading config"));
  }
  bool usable = true;
  m->config_ = load_config(*bytes, &usable);
  if (!usable) {
    m->load_report_.state = LoadReport::State::Unusable;
    m->load_report_.why = unusable_reason(*bytes);
    // keep_unusable_locked expects mu_ held exclusively.
    std::unique_lock lk(m->mu_);
    // A blank file is not kept aside, so `kept_as` stays empty for it.
    if (trim_blank(*bytes)) m->load_report_.kept_as = m->keep_unusable_locked(*bytes);
  }
  // front() needs at least one pack; both the current-shape and the migrated paths of load_config
  // provide one.
  if (!m->config_.activePackId || !m->has_pack_locked(*m->config_.activePackId))
    m->config_.activePackId = m->config_.soundPacks.front().id;
  for (auto& p : m->config_.soundPacks) p.ensure_all_events();
  // clean_ stays unset here, so the first refresh_locked reads the file again.
  m->file_port_ = m->config_.port;
  m->publish_locked();
  return m;
}

// Device, inode, size and both times in nanoseconds; replacing the file by a rename changes the
// inode even when size and times match. A failed stat gives nothing, which never matches clean_.
std::optional<ConfigManager::FileStamp> ConfigManager::stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool ConfigManager::refresh_locked(bool publish) {
  // Taken before reading: a file that changes while it is read looks changed next time too.
  auto stamp = stamp_of(path_);
  if (stamp && clean_ && *stamp == *clean_) return false;  // the port override is already in place
  auto bytes = fs::read_file(path_);
  // An unreadable file leaves the live configuration as it was and reports no change.
  if (!bytes) return false;
  bool current = false;
  config_ = load_config(*bytes, nullptr, &current);
  file_port_ = config_.port;
  // The file's port replaced the override on reading, so it is put back on every read.
  if (port_override_ != 0) config_.port = port_override_;
  // Older and unusable shapes are read afresh every time (with new identifiers), never skipped.
  clean_ = current ? stamp : std::nullopt;
  if (publish) publish_locked();
  return true;
}

void ConfigManager::publish_locked() {
  auto next = std::make_shared<const AppConfig>(deep_copy(config_));
  // lk is destroyed before next, so the old snapshot swapped into next is released outside
  // snap_mu_.
  std::lock_guard lk(snap_mu_);
  snap_.swap(next);
  // Incremented under the same lock as the swap, so numbered_snapshot never pairs a snapshot with
  // another one's number.
  ++sequence_;
  // The old snapshot is released here, or by its last reader.
}

Snapshot ConfigManager::snapshot() const {
  std::lock_guard lk(snap_mu_);
  return snap_;
}

NumberedSnapshot ConfigManager::numbered_snapshot() const {
  std::lock_guard lk(snap_mu_);
  return {snap_, sequence_};
}

std::string ConfigManager::keep_unusable_locked(const std::string& bytes) {
  // The same bytes kept already (at the start, say): the copy there is theirs.
  size_t hash = std::hash<std::string>{}(bytes) | 1;
  if (hash == kept_hash_) return {};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The name is the file's path plus ".invalid-" and the local time as YYYYMMDD-HHMMSS.
  std::string base = fmt::format("{}.invalid-{:04}{:02}{:02}-{:02}{:02}{:02}", path_, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Tries the base name, then base-1 up to base-999; when all exist nothing is kept and the name
  // is empty.
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
    // O_EXCL: an earlier copy is never overwritten.
    fs::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      log::warning(fmt::format("could not keep the unusable config {} aside: {}", path_, sys_error(errno).message()));
      return {};
    }
    bool ok = fs::write_all(fd.get(), bytes, name).has_value();
    // fsync is attempted even after a failed write; the copy counts only when both succeed.
    ok = ::fsync(fd.get()) == 0 && ok;
    fd.reset();
    if (!ok) {
      log::warning(fmt::format("could not keep the unusable config {} aside", path_));
      return {};
    }
    log::logf("Unusable config kept as {}", name);
    // Recorded only on success, so a failed copy is tried again at the next save.
    kept_hash_ = hash;
    return name;
  }
  return {};
}

Status ConfigManager::save_locked() {
  // A copy, so the port substitution below leaves the live configuration untouched.
  AppConfig out = config_;
  auto bytes = fs::read_file(path_);
  if (bytes) {
    bool usable = true;
    if (trim_blank(*bytes)) {
      (void)load_config(*bytes, &usable);
      if (!usable) {
        // Kept at the start already when these are the bytes found then; said when it is new.
        if (std::string kept = keep_unusable_locked(*bytes); !kept.empty())
          log::warning(fmt::format("{} was no usable configuration: kept aside as {}, replaced by the one in use",
                                   path_, kept));
      }
    }
  }
  // A command-line port is this run's only: the file keeps its own (the default where it had
  // none, or where there was no file).
  if (port_override_ != 0) out.port = file_port_;
  return write_config_file(path_, out);
}

AppConfig ConfigManager::config() const {
  std::shared_lock lk(mu_);
  return deep_copy(config_);
}

Snapshot ConfigManager::reread() {
  std::unique_lock lk(mu_);
  // mu_ is held exclusively, so the snapshot returned is the one this re-read published, or the
  // unchanged one.
  refresh_locked();
  return snapshot();
}

AppConfig ConfigManager::refresh() { return deep_copy(*reread()); }

Status ConfigManager::UpdateConfig(const std::function<void(AppConfig&)>& change) {
  std::unique_lock lk(mu_);
  // Not published here: the change below publishes the combined result itself.
  refresh_locked(false);
  change(config_);
  // Cleared even after a successful save, so the next re-read reads the written file instead of
  // trusting the old stamp.
  clean_.reset();
  publish_locked();
  // A failed write is returned, but the change is already live and published in memory.
  return save_locked();
}

Status ConfigManager::save() {
  std::unique_lock lk(mu_);
  return save_locked();
}

Status ConfigManager::SetActivePack(const std::string& id) {
  std::unique_lock lk(mu_);
  refresh_locked(false);
  // The identifier is stored without checking that such a pack exists.
  config_.activePackId = id;
  clean_.reset();
  publish_locked();
  return save_locked();
}

void ConfigManager::ensure_project(const std::string& name) {
  {
    // Nearly every event names a known project in an unchanged file: then there is nothing to
    // re-read or write, and the events need not queue for the write lock.
    std::shared_lock lk(mu_);
    // Only the shared lock is held, so concurrent events can take this path together.
    auto stamp = stamp_of(path_);
    if (stamp && clean_ && *stamp == *clean_ && project_locked(name)) return;
  }
  std::unique_lock lk(mu_);
  // `read` says whether the re-read changed the live configuration without publishing it, so it
  // must be published below even when nothing else changes.
  bool read = refresh_locked(false);
  if (project_locked(name)) {
    if (read) publish_locked();
    return;
  }
  // A new project has no pack of its own and starts with sounds and file access on.
  config_.projectSettings.push_back({new_uuid(), name, std::nullopt, true, true});
  clean_.reset();
  publish_locked();
  (void)save_locked();
}

void ConfigManager::set_port_override(uint16_t port) {
  std::unique_lock lk(mu_);
  // file_port_ is left alone and nothing is saved, so the file keeps its own port.
  port_override_ = port;
  config_.port = port;
  clean_.reset();
  publish_locked();
}

Status ConfigManager::set_port(uint16_t port) {
  std::unique_lock lk(mu_);
  refresh_locked();
  // The override ends here and file_port_ follows, so save_locked writes the chosen port.
  port_override_ = 0;
  config_.port = port;
  file_port_ = port;
  clean_.reset();
  publish_locked();
  return save_locked();
}

namespace {

const SoundPack* pack_in(const AppConfig& c, const std::string& id) {
  for (const auto& p : c.soundPacks)
    if (p.id == id) return &p;
  return nullptr;
}

const ProjectSettings* project_in(const AppConfig& c, const std::string& name) {
  for (const auto& p : c.projectSettings)
    if (p.projectName == name) return &p;
  return nullptr;
}

}  // namespace

const SoundPack* ConfigManager::pack_locked(const std::string& id) const { return pack_in(config_, id); }

const ProjectSettings* ConfigManager::project_locked(const std::string& name) const {
  return project_in(config_, name);
}

// A project's own pack wins when it names one that exists; otherwise the active pack is used. A
// project naming a removed pack falls back to the active one.
std::optional<SoundMapping> find_mapping(const AppConfig& c, std::string_view event, const std::string& project) {
  const SoundPack* pack = nullptr;
  if (!project.empty())
    if (const ProjectSettings* ps = project_in(c, project); ps && ps->soundPackId) pack = pack_in(c, *ps->soundPackId);
  if (!pack && c.activePackId) pack = pack_in(c, *c.activePackId);
  if (!pack) return std::nullopt;
  for (const auto& m : pack->mappings)
    if (m.event == event && m.enabled) return m;
  return std::nullopt;
}

// The global switch comes first; an empty project name or a project not yet recorded counts as on.
bool sounds_enabled(const AppConfig& c, const std::string& project) {
  if (!c.soundsEnabled) return false;
  if (project.empty()) return true;
  if (const ProjectSettings* ps = project_in(c, project)) return ps->soundsEnabled;
  return true;
}

bool file_access_enabled(const AppConfig& c, const std::string& project) {
  if (!c.fileAccessEnabled) return false;
  if (project.empty()) return true;
  if (const ProjectSettings* ps = project_in(c, project)) return ps->fileAccessEnabled;
  return true;
}

// The queries read a snapshot: the same consistent view as under the read lock, without waiting
// behind a change that is writing the file.
std::optional<SoundPack> ConfigManager::active_pack() const {
  // The held snapshot keeps the pack alive while it is copied out.
  Snapshot c = snapshot();
  if (c->activePackId)
    if (const SoundPack* p = pack_in(*c, *c->activePackId)) return *p;
  return std::nullopt;
}

std::optional<SoundMapping> ConfigManager::find_mapping(std::string_view event, const std::string& project) const {
  return config::find_mapping(*snapshot(), event, project);
}

bool ConfigManager::sounds_enabled(const std::string& project) const { return config::sounds_enabled(*snapshot(), project); }

bool ConfigManager::file_access_enabled(const std::string& project) const {
  return config::file_access_enabled(*snapshot(), project);
}

}  // namespace zt::config
