#include "server/access.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>

namespace zt::server {

namespace {

// An address as 16 bytes plus its family width (4 or 16); IPv4-mapped IPv6 counts as IPv4.
struct Addr {
  std::array<uint8_t, 16> b{};
  int len = 0;
};

// Text without a colon is tried as IPv4 only. A mapped IPv6 address has its last four bytes moved
// to the front and the rest zeroed, so it compares byte for byte with the IPv4 form.
std::optional<Addr> parse_addr(std::string_view s) {
  std::string text(s);
  Addr a;
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.b.data()) != 1) return std::nullopt;
    a.len = 4;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, a.b.begin())) {
    std::copy(a.b.begin() + 12, a.b.end(), a.b.begin());
    std::fill(a.b.begin() + 4, a.b.end(), 0);
    a.len = 4;
  } else {
    a.len = 16;
  }
  return a;
}

bool in_range(std::string_view cidr, std::string_view client) {
  auto slash = cidr.find('/');
  std::string_view bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
  }
  std::string_view net_text = cidr.substr(0, slash);
  auto net = parse_addr(net_text);
  if (!net) return false;
  // A range written in IPv6 notation is an IPv6 range, even around mapped IPv4 addresses.
  int width = net_text.find(':') == std::string_view::npos ? 4 : 16;
  if (bits > width * 8) return false;
  auto ip = parse_addr(client);
  if (!ip) return false;
  if (width == 16 && net->len == 4) {
    if (bits >= 96) {
      // ::ffff:a.b.c.d/n is a range of IPv4 addresses.
      bits -= 96;
      width = 4;
    } else {
      // Shorter prefixes cut into the ::ffff: marker: an IPv6 range over the raw bytes.
      std::array<uint8_t, 16> raw{};
      raw[10] = raw[11] = 0xff;
      std::copy(net->b.begin(), net->b.begin() + 4, raw.begin() + 12);
      // The net gets back its raw mapped bytes, so the prefix is compared over all 16 bytes.
      net->b = raw;
      net->len = 16;
    }
  }
  if (ip->len != width) return false;
  // Whole bytes are compared while 8 or more bits remain, then the top bits of one last byte. For
  // /20, bytes 0 and 1 are compared in full and byte 2 under mask 0xf0. With /0 the loop never
  // runs, so any address of the family matches.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip->b[i] & mask) != (net->b[i] & mask)) return false;
  }
  return true;
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Only ":digits" may follow a bracketed literal, and the text inside must parse as IPv6. Elsewhere
// the first colon starts the port, which must be all digits. Example: "LocalHost.:8080" becomes
// "localhost", which passes.
bool host_allowed(std::string_view host, std::string_view own_name) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return false;
    std::string v6(host.substr(1, close - 1));
    unsigned char buf[16];
    return inet_pton(AF_INET6, v6.c_str(), buf) == 1;
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return false;
    name = host.substr(0, colon);
  }
  std::string n = lower_text(name);
  if (n.ends_with('.')) n.pop_back();  // "localhost." is the same name
  if (n.empty()) return false;
  unsigned char buf[4];
  if (inet_pton(AF_INET, n.c_str(), buf) == 1) return true;
  if (n == "localhost" || n.ends_with(".localhost")) return true;
  std::string own = lower_text(own_name);
  return !own.empty() && (n == own || n == own + ".local");
}

std::string extract_ip(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':' &&
        remote.find_first_of("[]", close + 1) == std::string_view::npos)
      return std::string(remote.substr(1, close - 1));
    return std::string(remote);
  }
  auto colon = remote.rfind(':');
  // Exactly one colon: an IPv6 address without brackets does not split.
  if (colon == std::string_view::npos || remote.find(':') != colon || remote.find_first_of("[]") != std::string_view::npos)
    return std::string(remote);
  return std::string(remote.substr(0, colon));
}

bool ip_allowed(const std::vector<std::string>& entries, std::string_view client) {
  for (const auto& e : entries) {
    if (e.find('/') != std::string::npos) {
      if (in_range(e, client)) return true;
    } else if (equal_ci(e, client)) {
      return true;
    }
  }
  return false;
}

}  // namespace zt::server
