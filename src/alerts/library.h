#pragma once
// Finding a sound's bytes from its reference: "bundle:NAME" (the built-in sounds), an absolute
// file path, or the name of a system sound under the system sound folders.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/embedded.h"
#include "common/error.h"

namespace zt::alerts {

// An opened, seekable byte source. Closing happens in the destructor (or earlier with Close).
class SoundSource {
 public:
  virtual ~SoundSource() = default;
  // Reads up to n bytes; 0 at the end. Errors are reported as -1 (the decoder's I/O contract).
  virtual ssize_t read(void* buf, size_t n) = 0;
  // whence: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new offset or -1.
  virtual off_t seek(off_t off, int whence) = 0;
  virtual off_t tell() = 0;
  virtual off_t size() = 0;
  virtual void close() = 0;
  virtual bool closed() const = 0;

  // Everything from the current offset to the end.
  Result<std::string> read_all();
};

// Bytes held in memory (built-in sounds).
std::unique_ptr<SoundSource> memory_source(std::string bytes);
// A file opened for reading. Error: the system's ("no such file or directory", ...).
Result<std::unique_ptr<SoundSource>> open_file_source(const std::string& path);

struct ResolvedSound {
  std::unique_ptr<SoundSource> source;
  // The name that picks the decoder: the collection path, the file path, or the matched path.
  std::string name;
};

// The system sound folders, in lookup order.
std::span<const std::string> system_sound_dirs();

// Resolves a sound reference, trying in this order:
//   "bundle:NAME" (at least 7 characters) -> NAME in `sounds`; error "embedded sound %q: <inner>"
//   "/..."                                -> that file; error "file %q: <inner>"
//   anything else                         -> for each folder of `system_dirs`: the first (byte
//       order) wildcard match of "DIR/REF.*", then the cleaned "DIR/REF"; error
//       "sound not found: %q" (ErrorKind::NotFound).
// Inner errors stay attached as the cause.
Result<ResolvedSound> resolve_sound(const FileCollection& sounds, std::string_view reference,
                                   std::span<const std::string> system_dirs = system_sound_dirs());

// Wildcard matches of `pattern` ("*", "?", "[...]", "\" escapes; "*" never crosses "/"), sorted
// by byte order. A malformed pattern gives no matches.
std::vector<std::string> glob_sorted(const std::string& pattern);

}  // namespace zt::alerts
