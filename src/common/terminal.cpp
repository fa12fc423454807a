/*
 * Checks the optional "terminal" object of a hook payload one key at a time. read_terminal looks
 * each key up through an ObjectReader and runs a check made for that key: digit strings, tmux's
 * socket triple, "unix:" paths, or a limited character set. It keeps only the values that pass and
 * appends one refusal line for each value that fails. Absent or null keys are skipped without a
 * refusal. A payload that is not an object yields an empty Terminal and a single refusal.
 */
#include "common/terminal.h"

#include <fmt/format.h>

namespace zt {

namespace {

bool all_digits(std::string_view s) {
  // The 10-digit cap keeps std::stoull in id_number well inside 64 bits, so the 32-bit range check
  // that follows always sees the real value.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A JSON number or a string of digits, within 32 bits.
std::optional<uint32_t> id_number(const json::Value& v) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) n = v.get<uint64_t>();
  else if (v.is_number_integer() && v.get<int64_t>() >= 0) n = static_cast<uint64_t>(v.get<int64_t>());
  else if (v.is_string() && all_digits(v.get_ref<const std::string&>())) n = std::stoull(v.get<std::string>());
  else return std::nullopt;
  // A digit string such as "4294967296" passes all_digits but is refused here.
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The socket of $TMUX: the part before its last two comma-separated numbers (pid, session).
std::optional<std::string> tmux_socket_of(std::string_view tmux) {
  // Example: "/tmp/tmux-1000/default,1234,0" splits at its last comma into "0", then at the comma
  // before that into "1234", which leaves "/tmp/tmux-1000/default" as the socket.
  auto last = tmux.rfind(',');
  if (last == std::string_view::npos || !all_digits(tmux.substr(last + 1))) return std::nullopt;
  auto pid = tmux.substr(0, last).rfind(',');
  if (pid == std::string_view::npos || !all_digits(tmux.substr(pid + 1, last - pid - 1))) return std::nullopt;
  std::string_view socket = tmux.substr(0, pid);
  if (!is_clean_absolute_path(socket)) return std::nullopt;
  return std::string(socket);
}

}  // namespace

bool is_clean_absolute_path(std::string_view p) {
  if (p.size() < 2 || p.size() > 4095 || p[0] != '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  size_t i = 0;
  // Each pass takes the component between the slash at i and the next slash. An empty component,
  // from a trailing or doubled slash, is allowed; only "." and ".." are refused.
  while (i < p.size()) {
    size_t j = p.find('/', i + 1);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i + 1, j - i - 1);
    if (part == "." || part == "..") return false;
    i = j;
  }
  return true;
}

Terminal read_terminal(const json::Value& v, std::vector<std::string>& refused) {
  Terminal t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    refused.push_back(fmt::format("terminal: a JSON {}, not an object", json::type_name(v)));
    return t;
  }
  json::ObjectReader r(v, "terminal");
  auto refuse = [&](std::string_view key, const json::Value& val, std::string_view want) {
    std::string shown = val.dump();
    // Values longer than 80 bytes are cut at 80 and marked with an ellipsis.
    if (shown.size() > 80) shown = shown.substr(0, 80) + "\u2026";
    refused.push_back(fmt::format("terminal.{}: {} is not {}", key, shown, want));
  };
  auto text = [&](std::string_view key, auto check, std::string_view want) -> std::optional<std::string> {
    const json::Value* val = r.find(key);
    // Absent and null both mean "not given" and are not refused; any other type, or a string the
    // check rejects, is refused.
    if (!val || val->is_null()) return std::nullopt;
    if (val->is_string()) {
      if (auto ok = check(val->get_ref<const std::string&>())) return ok;
    }
    refuse(key, *val, want);
    return std::nullopt;
  };
  auto number = [&](std::string_view key) -> std::optional<uint32_t> {
    const json::Value* val = r.find(key);
    if (!val || val->is_null()) return std::nullopt;
    if (auto n = id_number(*val)) return n;
    refuse(key, *val, "a number");
    return std::nullopt;
  };
  t.tmux_socket = text("tmux", tmux_socket_of, "tmux's \"socket,pid,session\" with an absolute socket path");
  t.tmux_pane = text(
      "tmuxPane",
      [](std::string_view s) -> std::optional<std::string> {
        // A pane id is "%" followed by 1 to 10 digits, for example "%3".
        if (s.size() >= 2 && s[0] == '%' && all_digits(s.substr(1))) return std::string(s);
        return std::nullopt;
      },
      "a tmux pane (\"%N\")");
  t.window_id = number("windowId");
  t.kitty_window_id = number("kittyWindowId");
  t.kitty_listen_on = text(
      "kittyListenOn",
      [](std::string_view s) -> std::optional<std::string> {
        // The part after the "unix:" prefix must itself pass is_clean_absolute_path.
        if (s.starts_with("unix:") && is_clean_absolute_path(s.substr(5))) return std::string(s);
        return std::nullopt;
      },
      "\"unix:\" and an absolute path");
  t.wezterm_pane = number("weztermPane");
  t.term_program = text(
      "termProgram",
      [](std::string_view s) -> std::optional<std::string> {
        // Allows 1 to 64 bytes of letters, digits, '.', '-', '_' and space.
        if (s.empty() || s.size() > 64) return std::nullopt;
        for (char c : s)
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ' ') return std::nullopt;
        return std::string(s);
      },
      "a program name");
  t.host = text(
      "host",
      [](std::string_view s) -> std::optional<std::string> {
        // Allows 1 to 255 bytes of letters, digits, '.', '-' and '_'; unlike termProgram, a space
        // is refused.
        if (s.empty() || s.size() > 255) return std::nullopt;
        for (char c : s)
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
        return std::string(s);
      },
      "a host name");
  return t;
}

}  // namespace zt
