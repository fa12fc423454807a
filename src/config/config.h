#pragma once
// The configuration records, the known hook events, the first-start configuration and the file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace zt::config {

using EventType = std::string;

struct EventInfo {
  std::string_view event;
  std::string_view display_name;
  std::string_view defaultSound;
  double default_volume;
};

// start, stop, question, permission_prompt, idle_prompt, pre_compact: this order everywhere.
const std::array<EventInfo, 6>& known_events();
bool is_known_event(std::string_view event);
// Display name of a known event; empty for any other.
std::string_view display_name(std::string_view event);
// The test notification's event; accepted by the server only.
inline constexpr std::string_view kInstalledEvent = "installed";

struct SoundMapping {
  std::string id;
  EventType event;
  std::vector<std::string> sounds;
  bool enabled = false;
  double volume = 0;
};

struct SoundPack {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> defaultSound;
  std::vector<SoundMapping> mappings;
  std::optional<std::string> repositoryPackId;

  // Exactly one mapping per known event, in event order (first of each kept; new ones disabled).
  void ensure_all_events();
};

struct ProjectSettings {
  std::string id;
  std::string projectName;
  std::optional<std::string> soundPackId;
  bool soundsEnabled = false;
  bool fileAccessEnabled = false;
};

// Where events go once the user has left the desk: a push topic or a webhook.
inline constexpr std::string_view kForwardNtfy = "ntfy";
inline constexpr std::string_view kForwardWebhook = "webhook";
struct ForwardTarget {
  std::string id;
  std::string name;
  // kForwardNtfy or kForwardWebhook.
  std::string kind = std::string(kForwardNtfy);
  bool enabled = true;
  // The topic's or the webhook's address; it may hold a key, so it is never logged whole.
  std::string url;
  // ntfy only: sent as "Authorization: Bearer <token>" when set.
  std::string token;
  // Webhook only: extra header lines, "Name: value".
  std::vector<std::string> headers;
  // The events this target receives.
  std::vector<std::string> events = {"stop", "question", "permission_prompt"};
};

// When events are forwarded: only while the user is away (the default), always, or never.
inline constexpr std::string_view kForwardAway = "away";
inline constexpr std::string_view kForwardAlways = "always";
inline constexpr std::string_view kForwardNever = "never";
inline constexpr double kDefaultAwayIdleMinutes = 5;
struct ForwardSettings {
  std::string when = std::string(kForwardAway);
  // Idle for this long (the desktop session's idle hint) counts as away; below 0: the default.
  double idleMinutes = kDefaultAwayIdleMinutes;
  std::vector<ForwardTarget> targets;
};

inline constexpr int64_t kDefaultMaxFileSizeMB = 32;
inline constexpr double kDefaultSoundGapSeconds = 2;
inline constexpr double kMaxSoundGapSeconds = 3600;
inline constexpr int64_t kDefaultHistoryMaxEvents = 10000;
inline constexpr int64_t kDefaultHistoryMaxDays = 30;

struct AppConfig {
  uint16_t port = 0;
  bool soundsEnabled = false;
  bool notificationsEnabled = false;
  bool whitelistEnabled = false;
  std::vector<std::string> whitelistIPs;
  std::optional<std::string> activePackId;
  std::vector<SoundPack> soundPacks;
  bool fileAccessEnabled = false;
  std::vector<std::string> allowedExtensions;
  std::vector<std::string> allowedFolders;
  // Largest file /file serves, in MiB; below 1 (or absent in an older file) means the default.
  int64_t maxFileSizeMB = kDefaultMaxFileSizeMB;
  std::string authToken;
  bool localhostOnly = false;
  std::vector<ProjectSettings> projectSettings;
  std::vector<std::string> repositoryURLs;
  // One notification per project, replaced by the next rather than stacked.
  bool groupNotifications = true;
  // Within a project, no sound starts again sooner than this after the last one; 0: no gap.
  double soundGapSeconds = kDefaultSoundGapSeconds;
  // While the desktop's do-not-disturb is on, questions and permission requests still sound and show.
  bool dndLetUrgentThrough = true;
  // Quiet hours, local time "HH:MM"; `from` after `to` crosses midnight.
  bool quietHoursEnabled = false;
  std::string quietHoursFrom = "22:00";
  std::string quietHoursTo = "08:00";
  // The tray's mute, in seconds since the epoch; 0 (or a time past) when not muted.
  int64_t mutedUntil = 0;
  // The activity record's bounds: events kept, and days an event is kept (below 1: the default).
  int64_t historyMaxEvents = kDefaultHistoryMaxEvents;
  int64_t historyMaxDays = kDefaultHistoryMaxDays;
  // Forwarding events to the phone while the user is away.
  ForwardSettings forwarding;
};

// Minutes after midnight of an "HH:MM" time of day; nothing for any other text.
std::optional<int> parse_time_of_day(std::string_view text);
// Whether the local time `minute` (after midnight) falls within [from, to); from after to crosses
// midnight, from equal to to is no time at all.
bool within_quiet_hours(int minute, int from, int to);

inline constexpr uint16_t kDefaultPort = 5775;
// The file size limit in bytes that a configuration asks for.
inline uint64_t max_file_bytes(const AppConfig& c) {
  return static_cast<uint64_t>(c.maxFileSizeMB >= 1 ? c.maxFileSizeMB : kDefaultMaxFileSizeMB) << 20;
}
inline constexpr std::string_view kDefaultRepositoryURL =
    "https://gitlab.com/zentrill/zentrill-sound-packs/-/raw/main/index.json";

std::string new_uuid();
// A fresh access token: 32 lower-case hexadecimal digits from the system's random source.
std::string new_auth_token();
std::vector<SoundMapping> default_mappings();
std::vector<SoundMapping> nature_mappings();
AppConfig default_config();
// Records are values: a copy shares nothing with its source.
inline AppConfig deep_copy(const AppConfig& c) { return c; }

// JSON of the records, keys in field order.
json::Ordered to_json(const SoundMapping& m);
json::Ordered to_json(const SoundPack& p);
json::Ordered to_json(const ProjectSettings& p);
json::Ordered to_json(const ForwardTarget& t);
json::Ordered to_json(const ForwardSettings& f);
json::Ordered to_json(const AppConfig& c);

// Reading with the program's JSON rules. A mapping also takes the older single `sound` key.
Result<SoundMapping> read_sound_mapping(const json::Value& v);
Result<SoundPack> read_sound_pack(const json::Value& v);
Result<ProjectSettings> read_project_settings(const json::Value& v);
Result<ForwardTarget> read_forward_target(const json::Value& v);
Result<ForwardSettings> read_forward_settings(const json::Value& v);
Result<AppConfig> read_app_config(const json::Value& v);

// The file text: two-space indentation, no newline after the closing brace.
std::string marshal_config(const AppConfig& c);
// Folder (0755), "path.tmp" (0600, flushed), rename. Errors: "creating config dir: %w",
// "marshaling config: %w", "writing config temp: %w", "renaming config: %w".
Status write_config_file(const std::string& path, const AppConfig& c);

}  // namespace zt::config
