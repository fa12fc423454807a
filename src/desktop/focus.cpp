/*
 * Brings a hook's terminal to the front by running external tools, each bounded by the options'
 * time limit. focus_terminal tries tmux, kitty, WezTerm and a bare window id in turn, collecting
 * each failure's reason. focus_tmux selects the pane, picks an attached client, and raises that
 * client's window through window_of_process and activate_window. window_of_process walks a
 * process's ancestors through files under proc_root, looking first for WINDOWID in their
 * environments and then asking xdotool.
 */
#include "desktop/focus.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"

namespace zt::desktop {

namespace {

// Every tool call here goes through this, so command_limit bounds each one.
Result<std::string> run_limited(const FocusOptions& o, std::string program, std::vector<std::string> args) {
  Command c{std::move(program), std::move(args)};
  c.timeout = o.command_limit;
  return run_cmd(c);
}

bool digits_only(std::string_view s) {
  // Empty strings and strings over 10 digits are rejected, and there are no signs. stoull and stol
  // then cannot overflow, since 9999999999 fits in 64 bits, and callers still range-check against
  // UINT32_MAX.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The parent of `pid` from /proc/PID/stat; 0 when unknown.
long parent_of(long pid, const FocusOptions& o) {
  // An unreadable stat, such as a process that has exited, gives 0, which ends the ancestor walk
  // in window_of_process.
  auto stat = fs::read_file(fmt::format("{}/{}/stat", o.proc_root, pid));
  if (!stat) return 0;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  long ppid = 0;
  // Skips the state character and reads ppid. For example, in "7 (a) b) S 45 …" the last ')'
  // precedes " S 45", giving 45.
  if (std::sscanf(stat->c_str() + close + 1, " %*c %ld", &ppid) != 1) return 0;
  return ppid;
}

uint32_t window_id_in_environment(long pid, const FocusOptions& o) {
  // The entries are NUL-separated; a last entry without its terminator is handled by the npos
  // check.
  auto env = fs::read_file(fmt::format("{}/{}/environ", o.proc_root, pid));
  if (!env) return 0;
  size_t i = 0;
  while (i < env->size()) {
    size_t end = env->find('\0', i);
    if (end == std::string::npos) end = env->size();
    std::string_view entry(env->data() + i, end - i);
    // "WINDOWID=" is 9 characters. A value of 0 or above UINT32_MAX is skipped, and the scan goes
    // on.
    if (entry.starts_with("WINDOWID=") && digits_only(entry.substr(9))) {
      uint64_t id = std::stoull(std::string(entry.substr(9)));
      if (id > 0 && id <= UINT32_MAX) return static_cast<uint32_t>(id);
    }
    // Past the NUL; at the end of the data i exceeds the size and the loop stops.
    i = end + 1;
  }
  return 0;
}

// Only whether the command worked.
Status ran(const Result<std::string>& r) {
  // The output is dropped; only success or the error is kept.
  if (!r) return fail(r.error());
  return {};
}

Status activate_window(uint32_t id, const FocusOptions& o) {
  if (look_path("xdotool").empty()) return failf(ErrorKind::NotFound, "xdotool is not installed");
  ZT_TRY_WRAP(run_limited(o, "xdotool", {"windowactivate", std::to_string(id)}), "xdotool");
  return {};
}

Status focus_tmux(const Terminal& t, const FocusOptions& o) {
  // Dereferenced without checks: focus_terminal calls this only when both are set.
  const std::string& sock = *t.tmux_socket;
  const std::string& pane = *t.tmux_pane;
  auto tmux = [&](std::vector<std::string> args) {
    // Every tmux call goes to the hook's own server socket.
    args.insert(args.begin(), {"-S", sock});
    return run_limited(o, "tmux", std::move(args));
  };
  // The pane's session id, used below to prefer a client already showing it.
  std::string session = ZT_TRY_WRAP(tmux({"display-message", "-p", "-t", pane, "#{session_id}"}), "tmux");
  ZT_TRY_WRAP(tmux({"select-window", "-t", pane}), "tmux");
  ZT_TRY_WRAP(tmux({"select-pane", "-t", pane}), "tmux");
  // A client that shows the pane's session, else any client, switched to it.
  std::string clients = ZT_TRY_WRAP(tmux({"list-clients", "-F", "#{client_pid} #{session_id} #{client_name}"}), "tmux");
  long pid = 0;
  std::string switch_name;
  // Each line is "pid session name"; lines with fewer fields or a non-numeric pid are skipped.
  // With "100 $1 /dev/pts/3" and "200 $2 /dev/pts/5" and the pane in $2, pid is 200 and no switch
  // happens. With the pane in $3, pid is 100 and /dev/pts/3 is switched to the pane.
  for (std::string_view rest = clients; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto a = line.find(' ');
    if (a == std::string_view::npos) continue;
    auto b = line.find(' ', a + 1);
    if (b == std::string_view::npos || !digits_only(line.substr(0, a))) continue;
    long p = std::stol(std::string(line.substr(0, a)));
    if (line.substr(a + 1, b - a - 1) == session) {
      pid = p;
      switch_name.clear();
      break;
    }
    if (!pid) {
      pid = p;
      switch_name = std::string(line.substr(b + 1));
    }
  }
  // With no attached client, the hook's own window id is the fallback.
  if (!pid) {
    if (t.window_id) return activate_window(*t.window_id, o);
    return failf(ErrorKind::NotFound, "tmux: no client is attached");
  }
  if (!switch_name.empty()) ZT_TRY_WRAP(tmux({"switch-client", "-c", switch_name, "-t", pane}), "tmux");
  uint32_t window = window_of_process(pid, o);
  // If the client's window cannot be found, the hook's window id is used instead.
  if (!window) window = t.window_id.value_or(0);
  if (!window) return failf(ErrorKind::NotFound, "tmux: no window shows its client (pid {})", pid);
  return activate_window(window, o);
}

}  // namespace

uint32_t window_of_process(long pid, const FocusOptions& o) {
  std::vector<long> chain;
  // The chain starts at pid and stops at pid 1, at an unknown parent (0), or at 32 entries; pid 1
  // itself is never examined.
  for (long p = pid; p > 1 && chain.size() < 32; p = parent_of(p, o)) chain.push_back(p);
  for (long p : chain)
    if (uint32_t id = window_id_in_environment(p, o)) return id;
  if (look_path("xdotool").empty()) return 0;
  for (long p : chain) {
    Command c{"xdotool", {"search", "--pid", std::to_string(p)}};
    c.timeout = o.command_limit;
    auto out = run_raw(c);
    // A nonzero exit, such as no match, moves on to the next ancestor; only the first line of
    // output is used.
    if (!out || out->exit_status != 0) continue;
    std::string first = trim(out->output.substr(0, out->output.find('\n')));
    if (digits_only(first)) {
      uint64_t id = std::stoull(first);
      if (id > 0 && id <= UINT32_MAX) return static_cast<uint32_t>(id);
    }
  }
  return 0;
}

Status focus_terminal(const Terminal& t, const FocusOptions& o) {
  std::vector<std::string> reasons;
  // Records the reason when `st` fails and reports whether it worked.
  auto attempt = [&](Status st) {
    if (!st) reasons.push_back(st.error().message());
    return bool(st);
  };
  if (t.tmux_socket && t.tmux_pane) {
    // A missing tool adds its reason and falls through to the later ways.
    if (look_path("tmux").empty()) reasons.push_back("tmux is not installed");
    else if (attempt(focus_tmux(t, o))) return {};
  }
  if (t.kitty_window_id && t.kitty_listen_on) {
    if (look_path("kitty").empty()) reasons.push_back("kitty is not installed");
    else if (attempt(ran(run_limited(o, "kitty", {"@", "--to", *t.kitty_listen_on, "focus-window", "--match",
                                                  fmt::format("id:{}", *t.kitty_window_id)}))))
      return {};
  }
  if (t.wezterm_pane) {
    if (look_path("wezterm").empty()) reasons.push_back("wezterm is not installed");
    else if (attempt(ran(run_limited(o, "wezterm", {"cli", "activate-pane", "--pane-id", std::to_string(*t.wezterm_pane)}))))
      return {};
  }
  // Skipped when tmux data is present, because focus_tmux already falls back to this window.
  if (t.window_id && !(t.tmux_socket && t.tmux_pane)) {
    if (attempt(activate_window(*t.window_id, o))) return {};
  }
  // reasons is empty only when no way was offered. Otherwise all reasons are joined with "; ",
  // e.g. "tmux is not installed; xdotool is not installed".
  if (reasons.empty()) return failf(ErrorKind::NotFound, "the hook told nothing of its terminal that can be focused");
  std::string all;
  for (const auto& r : reasons) all += (all.empty() ? "" : "; ") + r;
  return fail(Error(all, ErrorKind::Process));
}

}  // namespace zt::desktop
