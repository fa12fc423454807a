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
std::string extract_ip(std::string_view remote);

// First matching entry decides: an entry with "/" is a CIDR range the client address must parse
// into; any other entry must equal the address as text, ignoring case.
bool ip_allowed(const std::vector<std::string>& entries, std::string_view client);

// Whether a request's Host header names this machine in a way no web page can borrow: an IP
// literal, "localhost" or a name under ".localhost", or the machine's own name (`own_name`, also
// with ".local"). A page that rebinds its own name to a loopback address sends that name, and is
// refused. A request without Host (HTTP/1.0) passes: browsers always send one.
bool host_allowed(std::string_view host, std::string_view own_name);

}  // namespace zt::server
