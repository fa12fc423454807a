#pragma once
// Online pack repositories: JSON indexes listing packs, and installing a pack from its archive.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/manager.h"

namespace zt::soundpack {

struct RepositoryPack {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> version;
  std::optional<int64_t> size;
  std::string url;
};

struct RepositoryIndex {
  std::string name;
  std::vector<RepositoryPack> packs;
};

struct RepositoryEntry {
  std::string id;  // "<repository name>/<pack id>"
  std::string repoName;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> version;
  std::optional<int64_t> size;
  std::string url;  // absolute where it could be made so
  std::string packId;
};

Result<RepositoryIndex> read_repository_index(const json::Value& v);
// Keys in field order; absent optional fields are left out.
json::Ordered to_json(const RepositoryEntry& e);
Result<RepositoryEntry> read_repository_entry(const json::Value& v);

// GETs an index and turns its packs into entries. Errors: the HTTP client's text, "HTTP %d",
// "read body: %w", "parse JSON: %w".
Result<std::vector<RepositoryEntry>> fetch_index(const std::string& index_url);

// The pack address made absolute against the index's folder (RFC 3986 reference resolution);
// unchanged when it has a scheme or when either address does not parse.
std::string resolve_url(const std::string& index_url, const std::string& pack_url);

class Repository {
 public:
  // `config_dir` receives installed packs (under "sound-packs").
  explicit Repository(config::ConfigManager& config, std::string config_dir);

  // Fetches every configured index, in order, and replaces the entries and the last error. One
  // load runs at a time: a call while another runs waits for it, and loads again only when the
  // addresses changed since that one read them, so that on return the entries answer for the
  // addresses as they were when it was called (or later). Never fails.
  Status refresh();
  std::vector<RepositoryEntry> entries() const;
  std::string last_error() const;
  bool is_loading() const { return loading_.load() > 0; }
  bool is_installed(const std::string& pack_id) const;
  // Downloads the entry's archive and imports it; the caller adds the pack to the configuration.
  Result<config::SoundPack> install(const RepositoryEntry& entry) const;

 private:
  config::ConfigManager& config_;
  std::string config_dir_;
  mutable std::shared_mutex mu_;
  std::vector<RepositoryEntry> entries_;
  std::string last_err_;
  // Calls of refresh under way, waiting ones included.
  std::atomic<int> loading_{0};
  // Held for a whole load; the addresses the last one read and how many have ended, under it.
  std::mutex load_mu_;
  std::vector<std::string> loaded_urls_;
  std::atomic<uint64_t> loads_ended_{0};
};

}  // namespace zt::soundpack
