#pragma once
// The one owner of the live configuration and its file. Every answer is a copy; every change
// re-reads the file, applies the change and writes the file, under one reader-writer lock.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

#include "config/config.h"

namespace zt::config {

// Bytes of a configuration file -> configuration. Unusable content gives the first-start
// configuration; `usable` (when given) tells which happened; `current` whether the bytes were in
// the current shape (reading them again gives the same configuration).
AppConfig loadConfig(std::string_view bytes, bool* usable = nullptr, bool* current = nullptr);
std::vector<SoundMapping> migrateLegacyMappings(const json::Value& list);

class ConfigManager {
 public:
  static Result<std::unique_ptr<ConfigManager>> NewConfigManager(const std::string& path);

  AppConfig Config() const;
  // The same, but only when the lock is free this instant (callers that must never wait).
  std::optional<AppConfig> TryConfig() const;
  AppConfig Refresh();
  Status UpdateConfig(const std::function<void(AppConfig&)>& change);
  Status Save();
  void SetActivePack(const std::string& id);
  void EnsureProject(const std::string& name);
  void SetPortOverride(uint16_t port);
  std::optional<SoundPack> ActivePack() const;
  std::optional<SoundMapping> FindMapping(std::string_view event, const std::string& project) const;
  bool SoundsEnabled(const std::string& project) const;
  bool FileAccessEnabled(const std::string& project) const;

  const std::string& path() const { return path_; }

 private:
  explicit ConfigManager(std::string path) : path_(std::move(path)) {}
  void refreshLocked();
  Status saveLocked();
  const SoundPack* activePackLocked() const;
  const SoundPack* packLocked(const std::string& id) const;
  bool hasPackLocked(const std::string& id) const { return packLocked(id) != nullptr; }
  const ProjectSettings* projectLocked(const std::string& name) const;
  // Keeps the bytes of an unusable file beside it before they are overwritten.
  void keepUnusableLocked(const std::string& bytes);

  // Identity of the file as last read, while the live configuration is exactly what reading it
  // again would give; a re-read of an unchanged file is then skipped. Any change clears it.
  struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stampOf(const std::string& path);
  std::optional<FileStamp> clean_;

  mutable std::shared_mutex mu_;
  AppConfig config_;
  std::string path_;
  uint16_t portOverride_ = 0;
};

}  // namespace zt::config
