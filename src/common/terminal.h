#pragma once
// The terminal a hook runs in, as its payload's optional "terminal" object tells it: enough for the
// program to bring that session to the front. The values come from whoever sent the event, so each
// is checked on its own, strictly, and one that fails is dropped (with its reason) rather than
// costing the event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zt {

struct Terminal {
  std::optional<std::string> tmux_socket;  // absolute path of the tmux server's socket ($TMUX)
  std::optional<std::string> tmux_pane;    // "%N" ($TMUX_PANE)
  std::optional<uint32_t> window_id;       // X11 window of the terminal ($WINDOWID)
  std::optional<uint32_t> kitty_window_id; // $KITTY_WINDOW_ID
  std::optional<std::string> kitty_listen_on;  // "unix:/abs/path" ($KITTY_LISTEN_ON)
  std::optional<uint32_t> wezterm_pane;    // $WEZTERM_PANE
  std::optional<std::string> term_program; // $TERM_PROGRAM, for the log only
  // The name of the machine the hook ran on: an event that came through a tunnel arrives from
  // loopback too, and its terminal is elsewhere.
  std::optional<std::string> host;

  bool empty() const {
    return !tmux_socket && !tmux_pane && !window_id && !kitty_window_id && !kitty_listen_on && !wezterm_pane &&
           !term_program && !host;
  }
};

// Reads the "terminal" object. Keys: tmux ($TMUX: "socket,pid,session"), tmuxPane, windowId,
// kittyWindowId, kittyListenOn, weztermPane, termProgram, host; numbers as JSON numbers or digit strings.
// Unknown keys are ignored; each value that fails its check is left out and its reason appended
// to `refused`.
Terminal read_terminal(const json::Value& v, std::vector<std::string>& refused);

// An absolute path without control characters, "." or ".." components, of at most 4095 bytes.
bool is_clean_absolute_path(std::string_view p);

}  // namespace zt
