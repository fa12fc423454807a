#pragma once
// File helpers with error texts in the program's style ("open PATH: no such file or directory").
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace zt::fs {

// An owned file descriptor: closed when it goes, never twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes it now and says whether that worked: after writes, close can be the first to report a
  // failure ("close NAME: ..."). One already closed is fine.
  Status close(std::string_view name);

 private:
  int fd_ = -1;
};

// Opens an absolute path for reading, one component at a time, refusing a symbolic link anywhere
// on the way (ELOOP): what is opened is the file that the path names literally, whatever links
// are swapped in meanwhile. Non-blocking, so a pipe or a device never holds the caller.
// "." and ".." components are refused too: the caller resolves the path first.
Result<UniqueFd> open_no_links(const std::string& path);
// The path the kernel holds for an open descriptor (through /proc/self/fd).
Result<std::string> fd_path(int fd);

Result<std::string> read_file(const std::string& path);
// Writes all of `data`, again after a signal cuts a write short; `name` names the file in errors.
Status write_all(int fd, std::string_view data, std::string_view name);
// Writes `data` to `path` (created or truncated) with `mode`, then flushes it to disk.
Status write_file(const std::string& path, std::string_view data, mode_t mode);

// A new empty file, open for writing, mode 0600, never one that existed.
struct TempFile {
  std::string path;
  UniqueFd fd;
};
// Made in `dir` (the system temporary folder when empty) from `pattern`, whose last "*" becomes a
// random text (appended when there is none): "zentrill-guide-*.html".
Result<TempFile> make_temp_file(std::string_view pattern, const std::string& dir = {});

struct ReplaceOptions {
  mode_t mode = 0644;
  // The replaced file's mode, and its owner and group, where it exists (`mode` for a new file).
  bool keep_mode_and_owner = false;
  // A symbolic link at the path stays a link: the file it leads to is replaced.
  bool through_link = false;
  // The new content goes to "path.tmp" (the name other programs know to skip), else to a hidden
  // file with a random name beside it, for folders other programs also write.
  bool fixed_temp_name = true;
};

// A file replaced whole, never half: the content goes to a temporary file beside it (flushed to
// disk), which `commit` renames over the file. One not committed is removed.
class Replacement {
 public:
  static Result<Replacement> begin(const std::string& path, const ReplaceOptions& options = {});
  Replacement(Replacement&&) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  Status write(std::string_view data);
  Status commit();

 private:
  Replacement() = default;
  std::string target_, temp_;
  UniqueFd fd_;
};
// begin, write, commit.
Status replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {});
// mkdir -p; existing folders are fine.
Status make_dirs(const std::string& path, mode_t mode);
// rm -rf; a missing path is fine.
Status remove_all(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
// Makes a fresh folder "<tmp>/<prefix>XXXXXX" (prefix should begin with "zentrill-").
Result<std::string> make_temp_dir(std::string_view prefix);
// The system temporary folder ($TMPDIR, else /tmp).
std::string temp_dir();

// Path text helpers (slash-separated).
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir_name(std::string_view path);
std::string base_name(std::string_view path);
// The extension with its dot ("x.tar.gz" -> ".gz"), empty when none.
std::string ext(std::string_view path);

// Home folder from $HOME (may be empty).
std::string home_dir();
// "~/x" -> home + "/x"; anything else unchanged.
std::string expand_home(std::string_view path);
// $XDG_CONFIG_HOME/zentrill, else ~/.config/zentrill.
std::string config_dir();
// $XDG_STATE_HOME/zentrill, else ~/.local/state/zentrill: what the program keeps between runs
// that is not a setting (the activity record).
std::string state_dir();

}  // namespace zt::fs
