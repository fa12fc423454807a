/*
 * Provides two FileCollection implementations that share one path check: one reads the program's
 * built-in GResource bundle under "/zentrill/<root>", the other reads a folder on disk. Each
 * method first checks the relative path with valid_path, so both give the same "invalid argument"
 * and "file does not exist" errors, and both list bare entry names sorted bytewise. The resource
 * bundle is registered once per process, when the first embedded collection is built and so before
 * any lookup.
 */
#include "common/embedded.h"

#include <algorithm>
#include <dirent.h>
#include <gio/gio.h>
#include <mutex>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/glib.h"

extern "C" void zentrill_register_resource(void);

namespace zt {

// "." alone names the top; otherwise each slash-separated segment must be non-empty and neither
// "." nor "..". "a/b" passes, "a//b" fails on its empty segment and "a/../b" on "..". The loop
// runs while i <= size so that the last segment is checked too.
bool valid_path(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  // A NUL byte is refused because the path is later passed on as a C string, where it would cut
  // the name short.
  return path.find('\0') == std::string_view::npos;
}

// Both helpers build the FileCollection errors, with the operation and the path in the text and
// the kinds Invalid and NotFound.
static std::unexpected<Error> invalid(std::string_view op, std::string_view p) {
  return fail(Error(fmt::format("{} {}: invalid argument", op, p), ErrorKind::Invalid));
}
static std::unexpected<Error> not_exist(std::string_view op, std::string_view p) {
  return fail(Error(fmt::format("{} {}: file does not exist", op, p), ErrorKind::NotFound));
}

namespace {

class EmbeddedFiles final : public FileCollection {
 public:
  explicit EmbeddedFiles(std::string root) : root_(std::move(root)) {
    // A function-local static, so registration runs once per process however many collections are
    // built, and threads that build the first ones at the same moment wait for it.
    static std::once_flag once;
    // The generated bundle exists only once initialised; initialising also registers it.
    std::call_once(once, [] { zentrill_register_resource(); });
  }
  // "." maps to the root itself and any other path to root plus "/" plus path: root "sounds" and
  // "a.wav" give "/zentrill/sounds/a.wav".
  std::string full(std::string_view p) const {
    std::string f = "/zentrill/" + root_;
    if (p != ".") f += "/" + std::string(p);
    return f;
  }
  Result<std::string> read(std::string_view path) const override {
    // "." is refused because it names a folder, and folders cannot be read.
    if (!valid_path(path) || path == ".") return invalid("open", path);
    auto b = glib::adopt(g_resources_lookup_data(full(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!b) return not_exist("open", path);
    gsize n = 0;
    auto* d = static_cast<const char*>(g_bytes_get_data(b.get(), &n));
    // The data pointer is guarded against null, so empty contents yield an empty string.
    return std::string(d ? d : "", n);
  }
  Result<std::vector<std::string>> list(std::string_view dir) const override {
    if (!valid_path(dir)) return invalid("open", dir);
    // A null answer means the folder does not exist; entries that are subfolders come back with a
    // trailing '/', which is stripped below so both collections give the same names.
    glib::OwnedStrv names(g_resources_enumerate_children(full(dir).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!names) return not_exist("open", dir);
    std::vector<std::string> out;
    for (char** n = names.get(); *n; ++n) {
      std::string s = *n;
      if (!s.empty() && s.back() == '/') s.pop_back();
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A path counts as a folder whenever its children can be enumerated; a file or a missing path
  // gives null and so false.
  bool is_dir(std::string_view path) const override {
    if (!valid_path(path)) return false;
    return bool(glib::OwnedStrv(g_resources_enumerate_children(full(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)));
  }

 private:
  std::string root_;
};

class DiskFiles final : public FileCollection {
 public:
  explicit DiskFiles(std::string root) : root_(std::move(root)) {}
  Result<std::string> read(std::string_view path) const override {
    if (!valid_path(path) || path == ".") return invalid("open", path);
    std::string f = root_ + "/" + std::string(path);
    struct stat st{};
    // Any stat failure, whatever its errno, is reported as "file does not exist".
    if (::stat(f.c_str(), &st) != 0) return not_exist("open", path);
    if (S_ISDIR(st.st_mode)) return fail(Error(fmt::format("read {}: is a directory", path), ErrorKind::Invalid));
    return fs::read_file(f);
  }
  Result<std::vector<std::string>> list(std::string_view dir) const override {
    if (!valid_path(dir)) return invalid("open", dir);
    std::string f = dir == "." ? root_ : root_ + "/" + std::string(dir);
    DIR* d = ::opendir(f.c_str());
    if (!d) return not_exist("open", dir);
    std::vector<std::string> out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      // "." and ".." are skipped so the list matches the embedded one, which has neither.
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool is_dir(std::string_view path) const override {
    if (!valid_path(path)) return false;
    return fs::is_dir(path == "." ? root_ : root_ + "/" + std::string(path));
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<FileCollection> embedded_files(std::string root) { return std::make_unique<EmbeddedFiles>(std::move(root)); }
std::unique_ptr<FileCollection> disk_files(std::string root) { return std::make_unique<DiskFiles>(std::move(root)); }

}  // namespace zt
