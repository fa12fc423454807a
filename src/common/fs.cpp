/*
 * POSIX file helpers for the whole program: an owning descriptor, whole-file reads and writes,
 * temporary files and folders, replacement by rename, recursive creation and removal, and textual
 * path handling. Failures come back as Error values from sys_error with the operation and path as
 * context, so errno and kind survive. Replacement works in steps: begin creates a temporary beside
 * the target with the mode and owner it needs, write fills and syncs it, commit closes it and
 * renames it over the target, and the destructor removes the temporary if commit never succeeded.
 * clean, join, dir_name, base_name and ext work on text alone and never touch the disk.
 */
#include "common/fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zt::fs {

// Closes any descriptor already held before taking the new one; a negative value leaves the object
// empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The descriptor is released first, so the destructor never closes it a second time, even when
// close fails; an empty object closes with success.
Status UniqueFd::close(std::string_view name) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(sys_error(errno, fmt::format("close {}", name)));
  return {};
}

// Walks an absolute path from "/" one element at a time with openat and O_NOFOLLOW, so a symbolic
// link anywhere on the way makes the open fail instead of being followed.
Result<UniqueFd> open_no_links(const std::string& path) {
  if (!path.starts_with('/')) return fail(Error("open " + path + ": not an absolute path", ErrorKind::Invalid));
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sys_error(errno, "open /"));
  size_t pos = 1;
  for (;;) {
    size_t end = path.find('/', pos);
    std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // An empty element catches "//" and a bare "/"; "." and ".." are refused, so the caller must
    // pass an already resolved path.
    if (part.empty() || part == "." || part == "..")
      return fail(Error("open " + path + ": not a resolved path", ErrorKind::Invalid));
    // A trailing slash counts as the end, so "/a/b/" opens b as the final file.
    bool last = end == std::string::npos || end + 1 == path.size();
    // Intermediate folders are opened as O_PATH handles used only for openat; the final file is
    // read-only, O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC
                     : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
      fd = ::openat(dir.get(), part.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(sys_error(errno, "open " + path));
    if (last) return UniqueFd(fd);
    // reset closes the previous folder handle, so at most one is held at a time.
    dir.reset(fd);
    pos = end + 1;
  }
}

// Reads the /proc/self/fd link for fd. readlink neither terminates nor reports truncation, so an
// answer that fills the buffer may be cut short: the buffer is doubled (4096, then 8192, and so
// on) and the read tried again.
Result<std::string> fd_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(sys_error(errno, "readlink " + link));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Reads until read returns 0, retrying on EINTR; errno is saved before close so that close cannot
// overwrite it.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sys_error(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Short writes are handled by dropping the bytes already written and writing the rest; EINTR
// retries.
Status write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno, fmt::format("write {}", name)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Truncates and rewrites the file in place, then syncs and closes, reporting a close failure as an
// error; replace_file is the path that swaps contents by rename.
Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(sys_error(errno, "open " + path));
  ZT_TRY(write_all(fd.get(), data, path));
  if (::fsync(fd.get()) != 0) return fail(sys_error(errno, "sync " + path));
  return fd.close(path);
}

Result<TempFile> make_temp_file(std::string_view pattern, const std::string& dir) {
  std::string prefix(pattern), suffix;
  // The last '*' is where the random part goes; without one it is appended. "x-*.json" in /tmp
  // becomes "/tmp/x-XXXXXX.json" with a suffix length of 5, so mkostemps keeps ".json".
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string tmpl = join(dir.empty() ? temp_dir() : dir, prefix + "XXXXXX" + suffix);
  // A writable, NUL-terminated copy is needed because mkostemps overwrites the X characters in
  // place.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemps: O_EXCL with a random name, 0600, close-on-exec.
  UniqueFd fd(::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return fail(sys_error(errno, "create temporary file " + tmpl));
  return TempFile{std::string(buf.data()), std::move(fd)};
}

Result<Replacement> Replacement::begin(const std::string& path, const ReplaceOptions& o) {
  Replacement r;
  r.target_ = path;
  // Resolving the link makes the rename replace the file it points to, not the link itself; if
  // realpath fails the path is used as given.
  if (o.through_link) {
    if (char buf[PATH_MAX]; ::realpath(path.c_str(), buf)) r.target_ = buf;
  }
  struct stat old{};
  // Mode and owner are copied only when asked for and when the target can be stat'ed.
  bool existed = o.keep_mode_and_owner && ::stat(r.target_.c_str(), &old) == 0;
  if (o.fixed_temp_name) {
    // The fixed name is target plus ".tmp"; O_EXCL after the unlink makes sure this call created
    // the file.
    r.temp_ = r.target_ + ".tmp";
    ::unlink(r.temp_.c_str());  // a leftover may carry another mode or owner; start afresh
    r.fd_.reset(::open(r.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!r.fd_) {
      int e = errno;
      r.temp_.clear();  // not ours to remove
      return fail(sys_error(e, "open " + r.target_ + ".tmp"));
    }
  } else {
    // The temporary goes in the target's folder so the rename stays within one filesystem; its
    // name is ".<base>.zentrill-XXXXXX".
    auto t = ZT_TRY(make_temp_file("." + base_name(r.target_) + ".zentrill-*", dir_name(r.target_)));
    r.temp_ = std::move(t.path);
    r.fd_ = std::move(t.fd);
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  mode_t mode = existed ? (old.st_mode & 07777) : o.mode;
  if (::fchmod(r.fd_.get(), mode) != 0) return fail(sys_error(errno, "chmod " + r.temp_));
  // fchown runs only when the old owner differs from the effective user or group, so a plain save
  // by the owner never needs the call.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(r.fd_.get(), old.st_uid, old.st_gid) != 0)
    return fail(sys_error(errno, "chown " + r.temp_));
  // On any earlier failure, r is destroyed on return and its destructor removes the temporary.
  return r;
}

// The source's temp_ is emptied, so only the moved-to object removes the temporary.
Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::exchange(o.temp_, {})), fd_(std::move(o.fd_)) {}

// commit clears temp_ after a successful rename, so from then on the destructor never unlinks
// anything.
Replacement::~Replacement() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Each call appends and then syncs, so write may be called several times before commit.
Status Replacement::write(std::string_view data) {
  ZT_TRY(write_all(fd_.get(), data, temp_));
  if (::fsync(fd_.get()) != 0) return fail(sys_error(errno, "sync " + temp_));
  return {};
}

Status Replacement::commit() {
  // Closing before the rename lets a close error stop the commit, leaving the target untouched.
  ZT_TRY(fd_.close(temp_));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(sys_error(errno, "rename " + temp_ + " " + target_));
  temp_.clear();
  // The rename itself reaches the disk with the folder's entry.
  if (UniqueFd dir(::open(dir_name(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

// On any failure the Replacement's destructor removes the temporary and the target keeps its old
// contents.
Status replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  auto r = ZT_TRY(Replacement::begin(path, options));
  ZT_TRY(r.write(data));
  return r.commit();
}

// Creates missing parents first by recursion, stopping where dir_name returns the path itself ("/"
// or "."). "a/b/c" creates a, then a/b, then a/b/c; an existing folder succeeds, and an existing
// file gives ENOTDIR.
Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string p = clean(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sys_error(ENOTDIR, "mkdir " + p));
  }
  std::string parent = dir_name(p);
  if (parent != p) {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  // EEXIST is tolerated, in case the folder appeared after the stat above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(sys_error(errno, "mkdir " + p));
  return {};
}

// lstat means a symbolic link is removed itself, never followed; a path that is already missing
// counts as success.
Status remove_all(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sys_error(errno, "lstat " + path));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(sys_error(errno, "open " + path));
    // Names are gathered and the stream closed before any removal, so the folder is never changed
    // while being read.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names)
      if (auto r = remove_all(path + "/" + n); !r) return r;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno, "remove " + path));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno, "remove " + path));
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty TMPDIR counts as unset.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

// mkdtemp replaces the six X characters and creates the folder with mode 0700.
Result<std::string> make_temp_dir(std::string_view prefix) {
  std::string tmpl = join(temp_dir(), std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fail(sys_error(errno, "mkdtemp " + tmpl));
  return std::string(buf.data());
}

// Purely textual: "a/./b/../c" gives "a/c", "../x" keeps its "..", "/../x" gives "/x", and an
// empty path or one that reduces to nothing gives ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." drops the previous element unless that element is itself ".."; above the root it is
      // dropped, and on a relative path it is kept.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.emplace_back("..");
    } else {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An empty side is ignored, so join("", "a") is "a", and the result is always cleaned.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  return clean(std::string(a) + "/" + std::string(b));
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string dir_name(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  return clean(path.substr(0, p + 1));
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" stays "/".
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto p = path.rfind('/');
  if (p == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(p + 1));
}

// Scans back from the end within the last element only: "a.tar.gz" gives ".gz", "dir.d/file" gives
// "", and ".bashrc" gives ".bashrc".
std::string ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

// Empty when HOME is unset.
std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// Only a leading "~/" is expanded; "~" alone and "~name" are returned unchanged.
std::string expand_home(std::string_view path) {
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home_dir() + std::string(path.substr(1));
  return std::string(path);
}

// An empty XDG_CONFIG_HOME counts as unset; if HOME is unset too, join drops the empty part and
// the result is the relative ".config/zentrill".
std::string config_dir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) return join(x, "zentrill");
  return join(join(home_dir(), ".config"), "zentrill");
}

// Same rules as config_dir, falling back to ".local/state/zentrill" under HOME.
std::string state_dir() {
  const char* x = std::getenv("XDG_STATE_HOME");
  if (x && *x) return join(x, "zentrill");
  return join(join(join(home_dir(), ".local"), "state"), "zentrill");
}

}  // namespace zt::fs
