#pragma once
// The one runner for external programs: an argument list (never a shell), extra environment
// entries, optional input text, combined output, optional time limit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zt {

struct Command {
  std::string program;                 // looked up in PATH when it has no slash
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // "KEY=value", appended to the program's own environment
  std::optional<std::string> input;    // standard input; the null device when absent
  std::optional<std::chrono::milliseconds> timeout;  // kill the process when it passes
  // Stop waiting when it passes: a process still running then counts as started well, runs on,
  // and is reaped (its output read and dropped) in the background.
  std::optional<std::chrono::milliseconds> leave_running_after;
  std::string dir;                     // working folder; ours when empty
  // In a process group of its own (so a time limit ends what it started). Off for a program that
  // must read the user's terminal, which only the terminal's foreground group may do.
  bool own_group = true;
  // Ends something this program started (an SSH connection's master, which leaves the process
  // group): it still runs once external work is cancelled, with at most kCleanupLimit then.
  bool cleanup = false;
};

inline constexpr std::chrono::milliseconds kCleanupLimit{1000};

struct Outcome {
  std::string output;  // stdout and stderr together, in the order written, untrimmed
  int exit_status = -1;
  int signal = 0;      // set when the process was ended by a signal
  bool timed_out = false;
  bool left_running = false;  // still running when leave_running_after passed
  bool cancelled = false;     // ended by cancel_external_work
};

// Runs the command to its end. Fails only when the program cannot be started, or external work
// was cancelled before it started (ErrorKind::Cancelled).
Result<Outcome> run_raw(const Command& cmd);

// The trimmed combined output on exit status 0. Otherwise "exit status N: output" (or the
// runner's error alone when the output is empty); "exec: "x": executable file not found in $PATH"
// when the program cannot be found. Errors are ErrorKind::Process, or ErrorKind::Cancelled
// ("the program is ending") for a command that cancel_external_work ended or refused.
Result<std::string> run_cmd(const Command& cmd);

// The program is ending: every command running now is killed with its process group, every later
// one fails at once without starting, and downloads stop (they ask external_work_cancelled). So a
// deployment or listing waiting at a password prompt, or a download from a slow server, ends with
// an error instead of holding the program. For the whole process, once; never undone.
void cancel_external_work();
bool external_work_cancelled();

// The runner's own error text for a finished process ("exit status 2", "signal: killed").
std::string exit_text(const Outcome& o);

std::string trim(std::string_view s);

// Resolves a bare program name through PATH; empty when not found.
std::string look_path(const std::string& program);

}  // namespace zt
