#pragma once
// Writes ZIP archives byte by byte (stored entries), so tests can make entries that ordinary tools
// refuse to: names with NUL, "..", backslashes, absolute paths, and symbolic links.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace zt::testing {

struct RawEntry {
  std::string name;  // raw bytes, NUL included
  std::string data;
  uint32_t unixMode = 0100644;  // 0120777 makes a symbolic link whose target is `data`
  bool encrypted = false;       // flagged as encrypted: cannot be opened without a password
  bool badCrc = false;
  uint16_t madeBy = 0x031e;      // high byte: the maker's system (3 Unix, 0 DOS)
  std::optional<uint32_t> externalAttrs;  // replaces unixMode << 16 when set
};

inline std::string rawZip(const std::vector<RawEntry>& entries) {
  auto put16 = [](std::string& s, uint16_t v) { s += char(v & 0xff); s += char(v >> 8); };
  auto put32 = [&](std::string& s, uint32_t v) { put16(s, uint16_t(v & 0xffff)); put16(s, uint16_t(v >> 16)); };
  std::string out, cd;
  for (const auto& e : entries) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.badCrc) crc ^= 1;
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50); put16(out, 10); put16(out, e.encrypted ? 1 : 0); put16(out, 0); put16(out, 0); put16(out, 0x21);
    put32(out, crc); put32(out, uint32_t(e.data.size())); put32(out, uint32_t(e.data.size()));
    put16(out, uint16_t(e.name.size())); put16(out, 0);
    out += e.name;
    out += e.data;
    put32(cd, 0x02014b50); put16(cd, e.madeBy); put16(cd, 10); put16(cd, e.encrypted ? 1 : 0); put16(cd, 0); put16(cd, 0);
    put16(cd, 0x21); put32(cd, crc); put32(cd, uint32_t(e.data.size())); put32(cd, uint32_t(e.data.size()));
    put16(cd, uint16_t(e.name.size())); put16(cd, 0); put16(cd, 0); put16(cd, 0); put16(cd, 0);
    put32(cd, e.externalAttrs.value_or(e.unixMode << 16)); put32(cd, offset);
    cd += e.name;
  }
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0); put16(out, uint16_t(entries.size()));
  put16(out, uint16_t(entries.size())); put32(out, uint32_t(cd.size())); put32(out, cdOffset); put16(out, 0);
  return out;
}

}  // namespace zt::testing
