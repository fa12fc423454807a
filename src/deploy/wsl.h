#pragma once
// The WSL target's helpers: commands inside a distribution, the Windows host address seen from
// it, the Windows firewall and port proxy through netsh, and the listings for the settings page.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zt::deploy {

// `command` runs under `sh -c` in the distribution (default when empty) as `user` (default when
// empty); everything built into it must be quoted.
Result<std::string> wsl_run(const std::string& distro, const std::string& user, const std::string& command);
// The same, killed when the limit passes: "timed out after 5s".
Result<std::string> wsl_run_timeout(const std::string& distro, const std::string& user, const std::string& command,
                                  std::chrono::milliseconds limit);

// Names of the installed distributions.
Result<std::vector<std::string>> list_wsl_distros();
// "root" and the entries of /home in the distribution; never fails (just "root" on any problem).
std::vector<std::string> list_wsl_users(const std::string& distro);

// The Windows host's address seen from the distribution: its name server, else its default route.
// Only a plain IPv4 address is taken: it goes into netsh arguments and into the commands shown to
// the user for an administrator's terminal, so the distribution must not be able to add words.
Result<std::string> detect_wsl_host_ip(const std::string& distro);
// Dotted-decimal IPv4, four parts, nothing else.
bool is_ipv4_address(std::string_view text);
std::string parse_nameserver(std::string_view text);
std::string parse_default_route(std::string_view text);

bool has_firewall_block_rules();
bool check_wsl_firewall(uint16_t port);
Status add_wsl_firewall_rule(uint16_t port);
bool check_wsl_port_proxy(const std::string& address, uint16_t port);
Status add_wsl_port_proxy(const std::string& address, uint16_t port);
// Whether the server's /health answers from inside the distribution (curl, else wget).
bool wsl_health_check(const std::string& distro, const std::string& address, uint16_t port);

// "C:\Users\x" -> "/mnt/c/Users/x"; without a drive letter only the backslashes change.
std::string windows_to_wsl_path(std::string_view path);
// wsl's own output: UTF-16LE (with or without a byte-order mark) when it holds a zero byte.
std::string decode_wsl_output(std::string_view bytes);

// "5s", "1.5s", "300ms": a time limit as the error texts show it.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace zt::deploy
