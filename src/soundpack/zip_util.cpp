/*
 * Turns libzip errors into the program's Error values, and rewrites a finished ZIP archive in
 * place so that every entry's stored time and date are zero. from_zip_error is shared by the open,
 * archive and file error helpers. zero_entry_times reads the end record, walks the central
 * directory, follows each entry's local header offset and zeroes both headers' time and date
 * fields before syncing.
 */
#include "soundpack/zip_util.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fs.h"

namespace zt::soundpack {

// The libzip code picks NotFound, Io or Invalid; a system error of EACCES or EPERM then overrides
// that to Permission, so ZIP_ER_OPEN with EACCES comes back as Permission. The system code is kept
// only when libzip marks it as an errno value.
static Error from_zip_error(zip_error_t* ze) {
  int sys = zip_error_code_system(ze);
  ErrorKind kind = ErrorKind::Invalid;
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_NOENT: kind = ErrorKind::NotFound; break;
    case ZIP_ER_OPEN: case ZIP_ER_READ: case ZIP_ER_WRITE: case ZIP_ER_CLOSE: case ZIP_ER_TMPOPEN:
    case ZIP_ER_RENAME: case ZIP_ER_REMOVE: case ZIP_ER_SEEK: kind = ErrorKind::Io; break;
    default: break;
  }
  if (zip_error_system_type(ze) == ZIP_ET_SYS && (sys == EACCES || sys == EPERM)) kind = ErrorKind::Permission;
  return Error(zip_error_strerror(ze), kind, zip_error_system_type(ze) == ZIP_ET_SYS ? sys : 0);
}

// Only NOENT, OPEN and READ get the path as context; other codes, such as ZIP_ER_NOZIP, come back
// bare.
Error open_error(int code, const std::string& path) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e = from_zip_error(&ze);
  zip_error_fini(&ze);
  if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ)
    return wrap(e, "open " + path);
  return e;
}

Error archive_error(zip_t* za) { return from_zip_error(zip_get_error(za)); }
Error file_error(zip_file_t* zf) { return from_zip_error(zip_file_get_error(zf)); }

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool read_at(int fd, void* buf, size_t n, off_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r; n -= static_cast<size_t>(r); off += r;
  }
  return true;
}

// n must be at most 4, the size of kZeros; a write that returns zero counts as failure, so the
// loop cannot spin.
bool write_zeros(int fd, size_t n, off_t off) {
  static const unsigned char kZeros[4] = {};
  while (n > 0) {
    ssize_t w = ::pwrite(fd, kZeros, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    n -= static_cast<size_t>(w); off += w;
  }
  return true;
}

}  // namespace

Status zero_entry_times(const std::string& path) {
  fs::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return fail(sys_error(errno, "open " + path));
  const int fd = file.get();
  auto bad = [&] { return fail(Error("zip header fix-up " + path + ": malformed archive", ErrorKind::Invalid)); };

  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sys_error(errno, "stat " + path));
  // The end record (22 bytes, no comment: we write none) closes the file.
  if (st.st_size < 22) return bad();
  unsigned char eocd[22];
  // The record is read from the last 22 bytes and must start with its signature, so an archive
  // ending in a comment fails here as malformed.
  if (!read_at(fd, eocd, sizeof eocd, st.st_size - 22) || le32(eocd) != 0x06054b50) return bad();
  uint16_t entries = le16(eocd + 10);
  uint32_t cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
  if (static_cast<off_t>(cd_offset) + cd_size > st.st_size) return bad();

  std::vector<unsigned char> cd(cd_size);
  if (cd_size && !read_at(fd, cd.data(), cd_size, cd_offset)) return bad();
  size_t pos = 0;
  for (uint16_t i = 0; i < entries; ++i) {
    // Each central header has 46 fixed bytes; its local header offset sits at 42 and must lead to
    // a local header signature.
    if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) return bad();
    uint32_t local = le32(&cd[pos + 42]);
    unsigned char lh[30];
    if (!read_at(fd, lh, sizeof lh, local) || le32(lh) != 0x04034b50) return bad();
    // Central header: time at 12, date at 14; local header: time at 10, date at 12.
    if (!write_zeros(fd, 4, static_cast<off_t>(cd_offset + pos + 12)) || !write_zeros(fd, 4, static_cast<off_t>(local) + 10))
      return fail(sys_error(errno, "write " + path));
    // Skips the fixed part plus the name, extra field and comment lengths stored at 28, 30 and 32:
    // a 5-byte name with no extra field and no comment moves pos on by 51.
    pos += 46 + le16(&cd[pos + 28]) + le16(&cd[pos + 30]) + le16(&cd[pos + 32]);
  }
  if (::fsync(fd) != 0) return fail(sys_error(errno, "sync " + path));
  return {};
}

}  // namespace zt::soundpack
