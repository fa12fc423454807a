/*
 * Provides the byte sources that feed the decoder, one held in memory and one backed by a file,
 * and the lookup that turns a sound reference into one of them. resolve_sound tries a bundled
 * name, then an absolute path, then each system folder. In those folders glob_sorted looks for
 * "DIR/REF.*" candidates once well_formed has checked the pattern. read_all drains any source from
 * its current offset in 64 KiB reads.
 */
#include "alerts/library.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace zt::alerts {

Result<std::string> SoundSource::read_all() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(buf, sizeof buf);
    if (n < 0) return fail(Error("read error", ErrorKind::Io));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

class Memory final : public SoundSource {
 public:
  explicit Memory(std::string b) : bytes_(std::move(b)) {}
  // Copies at most what is left after the position, so a position that seek moved past the end
  // gives 0, as at end of file. After close, every read and seek gives -1.
  ssize_t read(void* buf, size_t n) override {
    if (closed_) return -1;
    size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    n = std::min(n, left);
    std::copy_n(bytes_.data() + pos_, n, static_cast<char*>(buf));
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  off_t seek(off_t off, int whence) override {
    if (closed_) return -1;
    // SEEK_END counts from the byte count, and any whence other than SEEK_SET or SEEK_CUR is taken
    // as SEEK_END. Seeking past the end is allowed; only a negative target fails.
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(pos_) : static_cast<off_t>(bytes_.size());
    off_t to = base + off;
    if (to < 0) return -1;
    pos_ = static_cast<size_t>(to);
    return to;
  }
  off_t tell() override { return static_cast<off_t>(pos_); }
  off_t size() override { return static_cast<off_t>(bytes_.size()); }
  void close() override {
    closed_ = true;
    // Swapping with an empty string gives up the buffer's memory, which clearing alone need not
    // do.
    std::string().swap(bytes_);
  }
  bool closed() const override { return closed_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class File final : public SoundSource {
 public:
  explicit File(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  ssize_t read(void* buf, size_t n) override {
    if (!fd_) return -1;
    // A read interrupted by a signal is retried. Any other error comes back as -1 with errno set.
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  off_t seek(off_t off, int whence) override { return !fd_ ? -1 : ::lseek(fd_.get(), off, whence); }
  off_t tell() override { return seek(0, SEEK_CUR); }
  off_t size() override {
    struct stat st{};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) return -1;
    return st.st_size;
  }
  void close() override { fd_.reset(); }
  bool closed() const override { return !fd_; }

 private:
  fs::UniqueFd fd_;
};

// Unclosed or empty brackets and a trailing backslash make a pattern unusable.
bool well_formed(const std::string& p) {
  // Walks the pattern the way glob reads it: a backslash skips the next character, and a bracket
  // class must close before the end and may not hold "/". A "]" right after "[" or "[!" is a
  // member rather than the close, so "[]a]" is well formed and "[]" is not.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      size_t first = j;
      for (; j < p.size(); ++j) {
        if (p[j] == '\\') {
          ++j;
          continue;
        }
        if (p[j] == '/') return false;
        if (p[j] == ']' && j > first) break;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<SoundSource> memory_source(std::string bytes) { return std::make_unique<Memory>(std::move(bytes)); }

Result<std::unique_ptr<SoundSource>> open_file_source(const std::string& path) {
  // Non-blocking so that a FIFO cannot hold the request thread; such files are refused below.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(sys_error(errno, "open " + path));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error(errno, "open " + path));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(Error("open " + path + ": not a regular file", ErrorKind::Invalid));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<SoundSource>(std::make_unique<File>(std::move(fd)));
}

std::span<const std::string> system_sound_dirs() {
  static const std::string kDirs[] = {"/usr/share/sounds", "/usr/local/share/sounds"};
  return kDirs;
}

// glob's own ordering is turned off and the paths are sorted by bytes instead. A failed glob, or
// one with no match, gives an empty list.
std::vector<std::string> glob_sorted(const std::string& pattern) {
  std::vector<std::string> out;
  if (!well_formed(pattern)) return out;
  glob_t g{};
  // GLOB_PERIOD: a leading dot is matched like any other character.
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

Result<ResolvedSound> resolve_sound(const FileCollection& sounds, std::string_view reference,
                                   std::span<const std::string> system_dirs) {
  constexpr std::string_view kBundle = "bundle:";
  if (reference.size() >= kBundle.size() && reference.starts_with(kBundle)) {
    std::string name(reference.substr(kBundle.size()));
    std::string bytes = ZT_TRY_WRAP(sounds.read(name), "embedded sound " + quote(name));
    return ResolvedSound{memory_source(std::move(bytes)), name};
  }
  std::string ref(reference);
  // Only a leading "/" marks a file path. A relative reference such as "bell" goes on to the
  // system folders.
  if (!ref.empty() && ref.front() == '/') {
    std::unique_ptr<SoundSource> f = ZT_TRY_WRAP(open_file_source(ref), "file " + quote(ref));
    return ResolvedSound{std::move(f), ref};
  }
  // Folders are tried in order, and within each folder the wildcard match comes before the plain
  // name. For example, "bell" with bell.oga and bell.wav in the first folder opens bell.oga. The
  // reference becomes part of the pattern, so any wildcard characters in it match too. Open
  // failures here are dropped and the search goes on.
  for (const std::string& dir : system_dirs) {
    auto matches = glob_sorted(dir + "/" + ref + ".*");
    if (!matches.empty()) {
      if (auto f = open_file_source(matches.front())) return ResolvedSound{std::move(*f), matches.front()};
    }
    std::string plain = fs::clean(dir + "/" + ref);
    if (auto f = open_file_source(plain)) return ResolvedSound{std::move(*f), plain};
  }
  return fail(Error("sound not found: " + quote(ref), ErrorKind::NotFound));
}

}  // namespace zt::alerts
