// Any bytes as a pack archive: importing never crashes, never creates a link, and never writes
// outside the one new pack folder.
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "common/fs.h"
#include "soundpack/archive.h"

namespace {

// The archive and the configuration folder sit eight levels below `base`, so that entries climbing
// out of the pack folder would still land where the walk below sees them.
struct Sandbox {
  std::string base, root, archive, config_dir, packs;
  Sandbox() {
    auto b = zt::fs::make_temp_dir("zentrill-fuzz-import-");
    if (!b) std::abort();
    base = *b;
    root = base + "/1/2/3/4/5/6/7/8";
    archive = root + "/in.zip";
    config_dir = root + "/cfg";
    packs = config_dir + "/sound-packs";
    if (!zt::fs::make_dirs(root, 0755)) std::abort();
  }
  ~Sandbox() { (void)zt::fs::remove_all(base); }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

// Every non-folder below `dir` must be the archive or lie inside a pack folder; nothing is a link.
void check(const Sandbox& s, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) std::abort();
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) std::abort();
    if (S_ISDIR(st.st_mode)) {
      check(s, p);
      continue;
    }
    bool inPack = p.starts_with(s.packs + "/") && p.find('/', s.packs.size() + 1) != std::string::npos;
    if (p != s.archive && !inPack) std::abort();
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& s = sandbox();
  if (!zt::fs::write_file(s.archive, std::string_view(reinterpret_cast<const char*>(data), size), 0644)) std::abort();
  auto pack = zt::soundpack::import_pack(s.archive, s.config_dir);
  if (pack && pack->mappings.size() != zt::config::known_events().size()) std::abort();
  check(s, s.base);
  if (!zt::fs::remove_all(s.config_dir)) std::abort();
  return 0;
}
