#pragma once
// Brings the terminal session a hook ran in to the front: tmux (the pane's window and pane, then
// the terminal window that shows its client), kitty, WezTerm, or a plain X11 window through the
// window manager. All through the command runner, with argument lists; each tool is used only
// where it is installed.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/terminal.h"

namespace zt::desktop {

struct FocusOptions {
  std::chrono::milliseconds command_limit{2000};  // each command's time limit
  std::string proc_root = "/proc";                // where the processes' files are read
};

// The window of the terminal that shows the process `pid`: WINDOWID in its environment or an
// ancestor's, else an X11 window that names the process or an ancestor (_NET_WM_PID). 0: none.
uint32_t window_of_process(long pid, const FocusOptions& o = {});

// Tries the ways the terminal offers, in the order above; the first that works ends it. Error: each
// way's reason, or that the terminal offers none.
Status focus_terminal(const Terminal& t, const FocusOptions& o = {});

}  // namespace zt::desktop
