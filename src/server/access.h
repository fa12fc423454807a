#pragma once
#ifndef ZT_INTERNAL_SERVER
#error "server/access.h is internal to zt_server"
#endif
// The address whitelist in front of every endpoint.
#include <string>
#include <string_view>
#include <vector>

namespace zt::server {

// Host part of "host:port" ("[v6]:port" gives the address without brackets); the whole text
// when it does not split.
std::string extractIP(std::string_view remote);

// First matching entry decides: an entry with "/" is a CIDR range the client address must parse
// into; any other entry must equal the address as text, ignoring case.
bool ipAllowed(const std::vector<std::string>& entries, std::string_view client);

}  // namespace zt::server
