/*
 * Builds the application's configuration records and their defaults, and ties each record to JSON
 * through the single field list that ZT_RECORD_FIELDS gives it. Writing goes from to_json to
 * write_record; ForwardSettings gets its own field_json overload so that it nests as an object.
 * Reading goes from each read_* function to read_record, where read_field overloads send lists of
 * records and the nested ForwardSettings to their own readers. The defaults build two sound packs
 * from known_events, each mapping with a fresh UUID. The quiet-hours helpers work in minutes since
 * midnight.
 */
#include "config/config.h"

#include <cerrno>
#include <concepts>
#include <type_traits>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/record.h"

namespace zt::config {

// This table sets the event order: both mappings_with and ensure_all_events emit their mappings in
// this order, one per entry.
const std::array<EventInfo, 6>& known_events() {
  static const std::array<EventInfo, 6> kEvents{{
      {"start", "Start", "bundle:start.wav", 0.5},
      {"stop", "Stop", "bundle:stop.wav", 0.5},
      {"question", "Question", "bundle:question.wav", 1.0},
      {"permission_prompt", "Permission Prompt", "bundle:permission_prompt.wav", 1.0},
      {"idle_prompt", "Idle Prompt", "bundle:idle_prompt.wav", 1.0},
      {"pre_compact", "Pre-Compact", "bundle:pre_compact.wav", 1.0},
  }};
  return kEvents;
}

bool is_known_event(std::string_view event) {
  for (const auto& e : known_events())
    if (e.event == event) return true;
  return false;
}

// Returns an empty view for an unknown event. The returned view points into the static table, so
// it stays valid for the life of the process.
std::string_view display_name(std::string_view event) {
  for (const auto& e : known_events())
    if (e.event == event) return e.display_name;
  return {};
}

// Loops because getrandom may return fewer bytes than asked for or be interrupted by a signal; any
// other failure aborts the process.
static void random_bytes(unsigned char* b, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(b + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no cryptographic randomness: nothing sensible to fall back on
    }
    got += static_cast<size_t>(n);
  }
}

std::string new_auth_token() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  std::string out;
  // Turns the 16 random bytes into 32 lowercase hex characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string new_uuid() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version nibble to 4 and the variant bits to binary 10, which gives a random (version
  // 4) UUID; for example, a byte 6 of 0xA7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

static std::vector<SoundMapping> mappings_with(bool nature) {
  std::vector<SoundMapping> out;
  for (const auto& e : known_events()) {
    // The nature pack's sound file is named after the event key, so "stop" gives
    // "bundle:nature/stop.wav".
    std::string sound = nature ? fmt::format("bundle:nature/{}.wav", e.event) : std::string(e.defaultSound);
    // Each mapping gets a fresh id and a single sound, starts enabled, and takes the event's
    // default volume.
    out.push_back({new_uuid(), std::string(e.event), {sound}, true, e.default_volume});
  }
  return out;
}

std::vector<SoundMapping> default_mappings() { return mappings_with(false); }
std::vector<SoundMapping> nature_mappings() { return mappings_with(true); }

AppConfig default_config() {
  AppConfig c;
  c.port = kDefaultPort;
  c.soundsEnabled = true;
  c.notificationsEnabled = true;
  c.whitelistEnabled = true;
  c.whitelistIPs = {"127.0.0.1", "::1"};
  // The Default pack has no description and no repository id; it becomes the active pack.
  SoundPack def{new_uuid(), "Default", std::nullopt, "bundle:stop.wav", default_mappings(), std::nullopt};
  SoundPack nature{new_uuid(), "Nature Sounds", "Organic, nature-inspired notification sounds",
                   "bundle:nature/stop.wav", nature_mappings(), std::nullopt};
  // activePackId is copied before def is moved into the list, because reading def.id after the
  // move would see a moved-from string.
  c.activePackId = def.id;
  c.soundPacks = {std::move(def), std::move(nature)};
  c.fileAccessEnabled = true;
  c.allowedExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "tiff", "pdf", "txt",
                         "md",  "csv", "json", "xml", "yaml", "yml", "js",  "ts",   "py",  "swift",
                         "rs",  "go",  "java", "c",   "cpp",  "h",   "rb",  "sh"};
  c.allowedFolders = {"~/Desktop", "~/Documents", "~/Downloads"};
  c.localhostOnly = false;
  c.repositoryURLs = {std::string(kDefaultRepositoryURL)};
  return c;
}

std::optional<int> parse_time_of_day(std::string_view text) {
  // Exactly "H:MM" or "HH:MM": a time picker's value, nothing looser.
  auto colon = text.find(':');
  // The colon must sit at index 1 or 2 with exactly two characters after it: "9:05" and "09:05"
  // pass, while "9:5" and "009:05" fail.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  int h = 0, m = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (text[i] - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  // Returns minutes since midnight, so "09:05" gives 545.
  return h * 60 + m;
}

// Treats the range as half-open, [from, to), in minutes, and equal bounds mean no quiet period at
// all. When from is greater than to, the window wraps past midnight: from 1320 (22:00) to 420
// (07:00), minutes 1380 and 60 are inside, but 420 is not.
bool within_quiet_hours(int minute, int from, int to) {
  if (from == to) return false;
  if (from < to) return minute >= from && minute < to;
  return minute >= from || minute < to;
}

// Rebuilds the list in known_events order. It keeps the first existing mapping for each known
// event and adds a disabled, soundless mapping at volume 1.0 for any event that is missing.
// Mappings for unknown events, and any later duplicates, are dropped.
void SoundPack::ensure_all_events() {
  std::vector<SoundMapping> out;
  for (const auto& e : known_events()) {
    bool found = false;
    for (const auto& m : mappings) {
      if (m.event == e.event) {
        out.push_back(m);
        found = true;
        break;
      }
    }
    if (!found) out.push_back({new_uuid(), std::string(e.event), {}, false, 1.0});
  }
  mappings = std::move(out);
}

// The one field list of each record, in JSON key order.
ZT_RECORD_FIELDS(SoundMapping, id, event, sounds, enabled, volume)
ZT_RECORD_FIELDS(SoundPack, id, name, description, defaultSound, mappings, repositoryPackId)
ZT_RECORD_FIELDS(ProjectSettings, id, projectName, soundPackId, soundsEnabled, fileAccessEnabled)
ZT_RECORD_FIELDS(ForwardTarget, id, name, kind, enabled, url, token, headers, events)
ZT_RECORD_FIELDS(ForwardSettings, when, idleMinutes, targets)
// A record inside a record: written through its own field list.
json::Ordered field_json(const ForwardSettings& f) { return json::write_record(f); }
ZT_RECORD_FIELDS(AppConfig, port, soundsEnabled, notificationsEnabled, whitelistEnabled, whitelistIPs, activePackId,
                 soundPacks, fileAccessEnabled, allowedExtensions, allowedFolders, maxFileSizeMB, authToken, localhostOnly,
                 projectSettings, repositoryURLs, groupNotifications, soundGapSeconds, dndLetUrgentThrough,
                 quietHoursEnabled, quietHoursFrom, quietHoursTo, mutedUntil, historyMaxEvents, historyMaxDays, forwarding)

json::Ordered to_json(const SoundMapping& m) { return json::write_record(m); }
json::Ordered to_json(const SoundPack& p) { return json::write_record(p); }
json::Ordered to_json(const ProjectSettings& p) { return json::write_record(p); }
json::Ordered to_json(const ForwardTarget& t) { return json::write_record(t); }
json::Ordered to_json(const ForwardSettings& f) { return json::write_record(f); }
json::Ordered to_json(const AppConfig& c) { return json::write_record(c); }

// The lists of records inside records.
Status read_field(const json::ObjectReader& r, const char* key, std::vector<SoundMapping>& v) {
  // Reads each element through its record's own reader, so nested records are parsed by their own
  // field lists.
  return r.get_list(key, v, read_sound_mapping);
}
Status read_field(const json::ObjectReader& r, const char* key, std::vector<SoundPack>& v) {
  return r.get_list(key, v, read_sound_pack);
}
Status read_field(const json::ObjectReader& r, const char* key, std::vector<ProjectSettings>& v) {
  return r.get_list(key, v, read_project_settings);
}

Status read_field(const json::ObjectReader& r, const char* key, std::vector<ForwardTarget>& v) {
  return r.get_list(key, v, read_forward_target);
}
Status read_field(const json::ObjectReader& r, const char* key, ForwardSettings& v) {
  const json::Value* found = r.find(key);
  // An absent or null forwarding key leaves v at its default; otherwise any error from
  // read_forward_settings is returned.
  if (!found || found->is_null()) return {};
  v = ZT_TRY(read_forward_settings(*found));
  return {};
}

Result<SoundMapping> read_sound_mapping(const json::Value& v) {
  SoundMapping m = ZT_TRY(json::read_record<SoundMapping>(v, "SoundMapping"));
  // Older files kept one sound under "sound".
  std::optional<std::string> old;
  // The older single "sound" key is read separately and is used only when "sounds" came out empty,
  // so when both keys exist, "sounds" wins.
  ZT_TRY(json::ObjectReader(v, "SoundMapping").get("sound", old));
  if (m.sounds.empty() && old) m.sounds = {*old};
  return m;
}

Result<SoundPack> read_sound_pack(const json::Value& v) { return json::read_record<SoundPack>(v, "SoundPack"); }
Result<ProjectSettings> read_project_settings(const json::Value& v) { return json::read_record<ProjectSettings>(v, "ProjectSettings"); }
Result<ForwardTarget> read_forward_target(const json::Value& v) {
  return json::read_record<ForwardTarget>(v, "ForwardTarget");
}
Result<ForwardSettings> read_forward_settings(const json::Value& v) {
  return json::read_record<ForwardSettings>(v, "ForwardSettings");
}
Result<AppConfig> read_app_config(const json::Value& v) { return json::read_record<AppConfig>(v, "AppConfig"); }

std::string marshal_config(const AppConfig& c) { return json::write(to_json(c), {.indent = 2}); }

Status write_config_file(const std::string& path, const AppConfig& c) {
  // Wraps each step's error with its own label. The data goes to a replacement file opened with
  // mode 0600, and only commit, whose failure is labelled as the rename, puts it at path.
  ZT_TRY_WRAP(fs::make_dirs(fs::dir_name(path), 0755), "creating config dir");
  std::string data = marshal_config(c);
  auto file = ZT_TRY_WRAP(fs::Replacement::begin(path, {.mode = 0600}), "writing config temp");
  ZT_TRY_WRAP(file.write(data), "writing config temp");
  ZT_TRY_WRAP(file.commit(), "renaming config");
  return {};
}

}  // namespace zt::config
