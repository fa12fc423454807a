// Writing a pack and copies of its sounds into one archive.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "common/fs.h"
#include "common/json.h"
#include "soundpack/archive.h"
#include "soundpack/zip_util.h"

namespace zt::soundpack {

Result<std::unique_ptr<alerts::SoundSource>> resolve_export_sound(std::string_view ref, const FileCollection& sounds,
                                                                std::span<const std::string> system_dirs) {
  alerts::ResolvedSound r = ZT_TRY(alerts::resolve_sound(sounds, ref, system_dirs));
  return std::move(r.source);
}

std::string deduplicate_filename(const std::string& name, const std::set<std::string>& used) {
  if (!used.contains(name)) return name;
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned long n = 2;; ++n) {
    std::string c = fmt::format("{}_{}{}", stem, n, ext);
    if (!used.contains(c)) return c;
  }
}

namespace {

// The file name an archived sound gets: from the reference, not from the file that was found.
std::string archive_name(const std::string& ref) {
  constexpr std::string_view kBundle = "bundle:";
  if (ref.size() >= kBundle.size() && ref.starts_with(kBundle)) return fs::base_name(ref.substr(kBundle.size()));
  return fs::base_name(ref);
}

// Adds one Deflate entry holding `bytes`. libzip keeps the buffer until the archive is finished.
Status add_entry(zip_t* za, const std::string& name, const std::string& bytes, zip_int64_t* index) {
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!copy) return fail(sys_error(ENOMEM));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(za, copy, bytes.size(), 1);
  if (!src) {
    std::free(copy);
    return fail(archive_error(za));
  }
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
  if (idx < 0) {
    zip_source_free(src);
    return fail(archive_error(za));
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) return fail(archive_error(za));
  *index = idx;
  return {};
}

json::Ordered export_config(const config::SoundPack& pack, const std::map<std::string, std::string>& paths) {
  json::Ordered c = json::Ordered::object();
  c["name"] = pack.name;
  if (pack.description) c["description"] = *pack.description;
  if (pack.defaultSound) {
    if (auto it = paths.find(*pack.defaultSound); it != paths.end()) c["defaultSound"] = it->second;
  }
  if (pack.mappings.empty()) {
    c["mappings"] = nullptr;
  } else {
    json::Ordered list = json::Ordered::array();
    for (const auto& m : pack.mappings) {
      json::Ordered sounds = json::Ordered::array();
      for (const auto& s : m.sounds)
        if (auto it = paths.find(s); it != paths.end()) sounds.push_back(it->second);
      json::Ordered e = json::Ordered::object();
      e["event"] = m.event;
      e["sounds"] = std::move(sounds);
      e["enabled"] = m.enabled;
      e["volume"] = m.volume;
      list.push_back(std::move(e));
    }
    c["mappings"] = std::move(list);
  }
  return c;
}

// Follows symbolic links from `path` to the file they finally name (which need not exist), so
// that the link stays a link and its target receives the archive.
Result<std::string> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(sys_error(errno, "readlink " + path));
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : fs::join(fs::dir_name(path), target);
  }
  return fail(sys_error(ELOOP));
}

// The archive between creation and its end. It is written to a fresh file beside the final one and
// renamed over it at the end, so the old file stays whole until the new one is complete, a hard
// link's other names keep their content, and a folder that cannot be written loses nothing.
// Whatever happens in between, Finish writes the entries added so far as a complete archive.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}
  ~Writer() {
    if (za_) zip_discard(za_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  Status create() {
    target_ = ZT_TRY_WRAP(follow_links(path_), "open " + path_);
    struct stat old{};
    bool has_old = ::stat(target_.c_str(), &old) == 0;
    if (has_old && S_ISDIR(old.st_mode)) return fail(sys_error(EISDIR, "open " + path_));

    std::string dir = fs::dir_name(target_);
    std::random_device rd;
    fs::UniqueFd fd;
    for (int tries = 0; !fd && tries < 100; ++tries) {
      temp_ = fs::join(dir, fmt::format(".zentrill-export-{:08x}.zip", rd()));
      // 0666 less the creation mask, as any newly written file.
      fd.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
      int e = errno;
      temp_.clear();
      return fail(sys_error(e, "open " + path_));
    }
    struct stat fresh{};
    ::fstat(fd.get(), &fresh);
    fd.reset();
    // A file that is replaced keeps its permissions.
    mode_ = (has_old && S_ISREG(old.st_mode) ? old.st_mode : fresh.st_mode) & 07777;
    int code = 0;
    za_ = zip_open(temp_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za_) return fail(open_error(code, path_));
    return {};
  }

  Status add(const std::string& name, const std::string& bytes) {
    zip_int64_t idx = -1;
    auto r = add_entry(za_, name, bytes, &idx);
    if (r) ++entries_;
    return r;
  }

  Status finish() {
    zip_t* za = std::exchange(za_, nullptr);
    if (zip_close(za) != 0) {
      Error e = archive_error(za);
      zip_discard(za);
      return fail(wrap(e, "finish zip"));
    }
    // libzip removes an archive without entries; an empty archive is still an archive.
    if (entries_ == 0) {
      static const char kEmpty[22] = {'P', 'K', 5, 6};
      ZT_TRY_WRAP(fs::write_file(temp_, std::string_view(kEmpty, sizeof kEmpty), 0666), "finish zip");
    } else {
      ZT_TRY_WRAP(zero_entry_times(temp_), "finish zip");
    }
    // libzip writes through a file of its own, with its own permissions.
    if (::chmod(temp_.c_str(), mode_) != 0) return fail(wrap(sys_error(errno, "chmod " + path_), "finish zip"));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(wrap(sys_error(errno, "rename " + path_), "finish zip"));
    temp_.clear();
    return {};
  }

 private:
  std::string path_;
  std::string target_;  // path_ with its symbolic links followed
  std::string temp_;    // the archive being written, until it is renamed into place
  mode_t mode_ = 0644;
  zip_t* za_ = nullptr;
  int entries_ = 0;
};

Status write_entries(Writer& w, const FileCollection& sounds, const config::SoundPack& pack,
                    std::span<const std::string> system_dirs) {
  std::vector<std::string> refs;
  for (const auto& m : pack.mappings) refs.insert(refs.end(), m.sounds.begin(), m.sounds.end());
  if (pack.defaultSound) refs.push_back(*pack.defaultSound);

  std::map<std::string, std::string> paths;  // reference -> archive path
  std::set<std::string> used;
  for (const auto& ref : refs) {
    // An empty reference stands for "the default sound" and names no file; looked up as a system
    // sound it would open the sound folder itself and fail the whole export.
    if (ref.empty() || paths.contains(ref)) continue;
    auto src = resolve_export_sound(ref, sounds, system_dirs);
    if (!src) continue;  // unreadable sounds are left out, not an error
    std::string name = deduplicate_filename(archive_name(ref), used);
    used.insert(name);
    std::string archive_path = "sounds/" + name;
    paths[ref] = archive_path;
    std::string bytes = ZT_TRY_WRAP((*src)->read_all(), "write zip entry " + quote(archive_path));
    (*src)->close();
    ZT_TRY_WRAP(w.add(archive_path, bytes), "create zip entry " + quote(archive_path));
  }

  std::string text = json::write(export_config(pack, paths), {.indent = 2});
  ZT_TRY_WRAP(w.add(std::string(kConfigEntry), text), "create config entry");
  return {};
}

}  // namespace

Status export_pack(const std::string& archive_path, const FileCollection& sounds, const config::SoundPack& pack,
                  std::span<const std::string> system_dirs) {
  Writer w(archive_path);
  ZT_TRY_WRAP(w.create(), "create zip");
  Status written = write_entries(w, sounds, pack, system_dirs);
  Status finished = w.finish();
  if (!written) return written;
  return finished;
}

}  // namespace zt::soundpack
