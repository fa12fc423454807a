#include "config/config.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace zt::config {

const std::array<EventInfo, 6>& KnownEvents() {
  static const std::array<EventInfo, 6> events{{
      {"start", "Start", "bundle:start.wav", 0.5},
      {"stop", "Stop", "bundle:stop.wav", 0.5},
      {"question", "Question", "bundle:question.wav", 1.0},
      {"permission_prompt", "Permission Prompt", "bundle:permission_prompt.wav", 1.0},
      {"idle_prompt", "Idle Prompt", "bundle:idle_prompt.wav", 1.0},
      {"pre_compact", "Pre-Compact", "bundle:pre_compact.wav", 1.0},
  }};
  return events;
}

bool IsKnownEvent(std::string_view event) {
  for (const auto& e : KnownEvents())
    if (e.event == event) return true;
  return false;
}

std::string_view DisplayName(std::string_view event) {
  for (const auto& e : KnownEvents())
    if (e.event == event) return e.displayName;
  return {};
}

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no cryptographic randomness: nothing sensible to fall back on
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

static std::vector<SoundMapping> mappings_with(bool nature) {
  std::vector<SoundMapping> out;
  for (const auto& e : KnownEvents()) {
    std::string sound = nature ? fmt::format("bundle:nature/{}.wav", e.event) : std::string(e.defaultSound);
    out.push_back({NewUUID(), std::string(e.event), {sound}, true, e.defaultVolume});
  }
  return out;
}

std::vector<SoundMapping> DefaultMappings() { return mappings_with(false); }
std::vector<SoundMapping> NatureMappings() { return mappings_with(true); }

AppConfig DefaultConfig() {
  AppConfig c;
  c.port = kDefaultPort;
  c.soundsEnabled = true;
  c.notificationsEnabled = true;
  c.whitelistEnabled = true;
  c.whitelistIPs = {"127.0.0.1", "::1"};
  SoundPack def{NewUUID(), "Default", std::nullopt, "bundle:stop.wav", DefaultMappings(), std::nullopt};
  SoundPack nature{NewUUID(), "Nature Sounds", "Organic, nature-inspired notification sounds",
                   "bundle:nature/stop.wav", NatureMappings(), std::nullopt};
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

void SoundPack::EnsureAllEvents() {
  std::vector<SoundMapping> out;
  for (const auto& e : KnownEvents()) {
    bool found = false;
    for (const auto& m : mappings) {
      if (m.event == e.event) {
        out.push_back(m);
        found = true;
        break;
      }
    }
    if (!found) out.push_back({NewUUID(), std::string(e.event), {}, false, 1.0});
  }
  mappings = std::move(out);
}

static json::Ordered opt(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(nullptr); }
static json::Ordered list(const std::vector<std::string>& v) {
  json::Ordered a = json::Ordered::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json::Ordered ToJSON(const SoundMapping& m) {
  json::Ordered o = json::Ordered::object();
  o["id"] = m.id;
  o["event"] = m.event;
  o["sounds"] = list(m.sounds);
  o["enabled"] = m.enabled;
  o["volume"] = m.volume;
  return o;
}

json::Ordered ToJSON(const SoundPack& p) {
  json::Ordered o = json::Ordered::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["description"] = opt(p.description);
  o["defaultSound"] = opt(p.defaultSound);
  json::Ordered ms = json::Ordered::array();
  for (const auto& m : p.mappings) ms.push_back(ToJSON(m));
  o["mappings"] = std::move(ms);
  o["repositoryPackId"] = opt(p.repositoryPackId);
  return o;
}

json::Ordered ToJSON(const ProjectSettings& p) {
  json::Ordered o = json::Ordered::object();
  o["id"] = p.id;
  o["projectName"] = p.projectName;
  o["soundPackId"] = opt(p.soundPackId);
  o["soundsEnabled"] = p.soundsEnabled;
  o["fileAccessEnabled"] = p.fileAccessEnabled;
  return o;
}

json::Ordered ToJSON(const AppConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["port"] = c.port;
  o["soundsEnabled"] = c.soundsEnabled;
  o["notificationsEnabled"] = c.notificationsEnabled;
  o["whitelistEnabled"] = c.whitelistEnabled;
  o["whitelistIPs"] = list(c.whitelistIPs);
  o["activePackId"] = opt(c.activePackId);
  json::Ordered packs = json::Ordered::array();
  for (const auto& p : c.soundPacks) packs.push_back(ToJSON(p));
  o["soundPacks"] = std::move(packs);
  o["fileAccessEnabled"] = c.fileAccessEnabled;
  o["allowedExtensions"] = list(c.allowedExtensions);
  o["allowedFolders"] = list(c.allowedFolders);
  o["authToken"] = c.authToken;
  o["localhostOnly"] = c.localhostOnly;
  json::Ordered projects = json::Ordered::array();
  for (const auto& p : c.projectSettings) projects.push_back(ToJSON(p));
  o["projectSettings"] = std::move(projects);
  o["repositoryURLs"] = list(c.repositoryURLs);
  return o;
}

static std::unexpected<Error> not_object(const json::Value& v, std::string_view what) {
  return failf(ErrorKind::Invalid, "json: cannot unmarshal {} into value of type {}", json::type_name(v), what);
}


Result<SoundMapping> ReadSoundMapping(const json::Value& v) {
  if (!v.is_object()) return not_object(v, "SoundMapping");
  json::ObjectReader r(v, "SoundMapping");
  SoundMapping m;
  ZT_TRY(r.get("id", m.id));
  ZT_TRY(r.get("event", m.event));
  ZT_TRY(r.get("sounds", m.sounds));
  ZT_TRY(r.get("enabled", m.enabled));
  ZT_TRY(r.get("volume", m.volume));
  std::optional<std::string> old;
  ZT_TRY(r.get("sound", old));
  if (m.sounds.empty() && old) m.sounds = {*old};
  return m;
}

Result<SoundPack> ReadSoundPack(const json::Value& v) {
  if (!v.is_object()) return not_object(v, "SoundPack");
  json::ObjectReader r(v, "SoundPack");
  SoundPack p;
  ZT_TRY(r.get("id", p.id));
  ZT_TRY(r.get("name", p.name));
  ZT_TRY(r.get("description", p.description));
  ZT_TRY(r.get("defaultSound", p.defaultSound));
  ZT_TRY(r.get_list("mappings", p.mappings, ReadSoundMapping));
  ZT_TRY(r.get("repositoryPackId", p.repositoryPackId));
  return p;
}

Result<ProjectSettings> ReadProjectSettings(const json::Value& v) {
  if (!v.is_object()) return not_object(v, "ProjectSettings");
  json::ObjectReader r(v, "ProjectSettings");
  ProjectSettings p;
  ZT_TRY(r.get("id", p.id));
  ZT_TRY(r.get("projectName", p.projectName));
  ZT_TRY(r.get("soundPackId", p.soundPackId));
  ZT_TRY(r.get("soundsEnabled", p.soundsEnabled));
  ZT_TRY(r.get("fileAccessEnabled", p.fileAccessEnabled));
  return p;
}

Result<AppConfig> ReadAppConfig(const json::Value& v) {
  if (!v.is_object()) return not_object(v, "AppConfig");
  json::ObjectReader r(v, "AppConfig");
  AppConfig c;
  ZT_TRY(r.get("port", c.port));
  ZT_TRY(r.get("soundsEnabled", c.soundsEnabled));
  ZT_TRY(r.get("notificationsEnabled", c.notificationsEnabled));
  ZT_TRY(r.get("whitelistEnabled", c.whitelistEnabled));
  ZT_TRY(r.get("whitelistIPs", c.whitelistIPs));
  ZT_TRY(r.get("activePackId", c.activePackId));
  ZT_TRY(r.get_list("soundPacks", c.soundPacks, ReadSoundPack));
  ZT_TRY(r.get("fileAccessEnabled", c.fileAccessEnabled));
  ZT_TRY(r.get("allowedExtensions", c.allowedExtensions));
  ZT_TRY(r.get("allowedFolders", c.allowedFolders));
  ZT_TRY(r.get("authToken", c.authToken));
  ZT_TRY(r.get("localhostOnly", c.localhostOnly));
  ZT_TRY(r.get_list("projectSettings", c.projectSettings, ReadProjectSettings));
  ZT_TRY(r.get("repositoryURLs", c.repositoryURLs));
  return c;
}

std::string MarshalConfig(const AppConfig& c) { return json::write(ToJSON(c), {.indent = 2}); }

Status WriteConfigFile(const std::string& path, const AppConfig& c) {
  std::string dir = fs::dir_name(path);
  if (auto st = fs::make_dirs(dir, 0755); !st) return fail(wrap(st.error(), "creating config dir"));
  std::string data = MarshalConfig(c);
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover may carry another mode; start afresh at 0600
  if (auto st = fs::write_file(tmp, data, 0600); !st) return fail(wrap(st.error(), "writing config temp"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap(sys_error(e, "rename " + tmp + " " + path), "renaming config"));
  }
  // The rename itself reaches the disk with the folder's entry.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zt::config
