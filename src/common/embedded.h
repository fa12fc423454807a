#pragma once
// Read-only file collections: the files built into the executable, or a folder on disk (tests).
// Paths are relative, slash-separated, without "." or ".." elements and without a leading slash.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zt {

class FileCollection {
 public:
  virtual ~FileCollection() = default;
  // Errors: "open P: invalid argument" (bad path, ErrorKind::Invalid),
  // "open P: file does not exist" (ErrorKind::NotFound).
  virtual Result<std::string> read(std::string_view path) const = 0;
  // Names of the entries of a folder ("." for the top), sorted bytewise.
  virtual Result<std::vector<std::string>> list(std::string_view dir) const = 0;
  virtual bool is_dir(std::string_view path) const = 0;
};

bool valid_path(std::string_view path);

// Files under `root` of the program's built-in resources ("sounds", "remote-hook", ...).
std::unique_ptr<FileCollection> embedded_files(std::string root);
// Files under a folder on disk.
std::unique_ptr<FileCollection> disk_files(std::string root);

}  // namespace zt
