#pragma once
// The one owner of the live configuration and its file. Every answer is a copy or an immutable
// snapshot; every change re-reads the file, applies the change and writes the file, under one
// reader-writer lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

#include "config/config.h"

namespace zt::config {

// Bytes of a configuration file -> configuration. Unusable content gives the first-start
// configuration; `usable` (when given) tells which happened; `current` whether the bytes were in
// the current shape (reading them again gives the same configuration).
AppConfig load_config(std::string_view bytes, bool* usable = nullptr, bool* current = nullptr);
std::vector<SoundMapping> migrate_legacy_mappings(const json::Value& list);

// The store's queries over one configuration value, for a reader that holds a snapshot already.
std::optional<SoundMapping> find_mapping(const AppConfig& c, std::string_view event, const std::string& project);
bool sounds_enabled(const AppConfig& c, const std::string& project);
bool file_access_enabled(const AppConfig& c, const std::string& project);

// A configuration that nobody changes: readers share it, and it stays whole while they hold it.
using Snapshot = std::shared_ptr<const AppConfig>;

// A snapshot with its number. Each snapshot put in place gets the next number, so of two, the one
// with the higher number holds the later configuration (announcements that race each other can
// be put back in order by it).
struct NumberedSnapshot {
  Snapshot config;
  uint64_t sequence = 0;
};

// What the store found at its start, for the program to say.
struct LoadReport {
  enum class State : unsigned char {
    Loaded,    // the file was read
    Missing,   // no file: the first start's configuration (written there)
    Unusable,  // a file that is no configuration: the first start's configuration in its place
  };
  State state = State::Loaded;
  std::string why;      // Unusable: what is wrong with the file
  std::string kept_as;  // Unusable: where its bytes were kept aside; empty when they were not
};

class ConfigManager {
 public:
  // An unusable file is kept aside at once (config.json.invalid-…) and named in load_report().
  static Result<std::unique_ptr<ConfigManager>> new_config_manager(const std::string& path);
  const LoadReport& load_report() const { return load_report_; }

  AppConfig config() const;
  // The live configuration as it is now, for readers: no copy, and no wait behind a change that
  // is writing the file. Each change (a re-read that found the file changed included) puts a new
  // snapshot in place; one already taken never changes. Take one per request or event, so that
  // changes apply from the next one on.
  Snapshot snapshot() const;
  // The snapshot and its number, taken together. Every change takes exactly one number.
  NumberedSnapshot numbered_snapshot() const;
  // The file read again where it changed since it was last read (a hand edit, or another
  // process such as `zentrill deploy`), then the snapshot.
  Snapshot reread();
  AppConfig refresh();
  Status UpdateConfig(const std::function<void(AppConfig&)>& change);
  Status save();
  Status SetActivePack(const std::string& id);
  void ensure_project(const std::string& name);
  // A port from the command line: in force in memory, never written to the file.
  void set_port_override(uint16_t port);
  // The port the user chose (the settings window): written to the file, and the command line's
  // port is no longer in force.
  Status set_port(uint16_t port);
  std::optional<SoundPack> active_pack() const;
  std::optional<SoundMapping> find_mapping(std::string_view event, const std::string& project) const;
  bool sounds_enabled(const std::string& project) const;
  bool file_access_enabled(const std::string& project) const;

  const std::string& path() const { return path_; }

 private:
  explicit ConfigManager(std::string path) : path_(std::move(path)) {}
  // Reads the file again where it changed; true when it did. `publish`: put the result in place
  // for readers (a change that follows puts its own in place, so the one read before it need not).
  bool refresh_locked(bool publish = true);
  // Puts a snapshot of the live configuration in place; after every change of it.
  void publish_locked();
  Status save_locked();
  const SoundPack* pack_locked(const std::string& id) const;
  bool has_pack_locked(const std::string& id) const { return pack_locked(id) != nullptr; }
  const ProjectSettings* project_locked(const std::string& name) const;
  // Keeps the bytes of an unusable file beside it before they are overwritten (once for the same
  // bytes); answers the copy's name, empty when it could not be made.
  std::string keep_unusable_locked(const std::string& bytes);

  // Identity of the file as last read, while the live configuration is exactly what reading it
  // again would give; a re-read of an unchanged file is then skipped. Any change clears it.
  struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stamp_of(const std::string& path);
  std::optional<FileStamp> clean_;

  mutable std::shared_mutex mu_;
  AppConfig config_;
  std::string path_;
  uint16_t port_override_ = 0;
  // The port of the file as last read (or as last set by the user): what a save writes while a
  // command-line port is in force.
  uint16_t file_port_ = kDefaultPort;
  LoadReport load_report_;
  size_t kept_hash_ = 0;  // of the unusable bytes kept aside last; 0: none

  // Held only to copy or replace the pointer, never while the file is read or written.
  mutable std::mutex snap_mu_;
  Snapshot snap_;
  uint64_t sequence_ = 0;
};

}  // namespace zt::config
