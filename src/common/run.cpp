#include "common/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/fs.h"

extern char** environ;

namespace zt {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string look_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + program;
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return {};
}

std::string exit_text(const Outcome& o) {
  if (o.signal) {
    if (o.signal == SIGKILL) return "signal: killed";
    if (o.signal == SIGTERM) return "signal: terminated";
    return fmt::format("signal: {}", strsignal(o.signal));
  }
  return fmt::format("exit status {}", o.exit_status);
}

namespace {

std::atomic<bool> g_external_cancelled{false};

// Readable once external work is cancelled (it is never read): every running command polls it
// beside its output, so it learns of the end at once rather than at its next turn.
int cancel_wakeup_fd() {
  static const int kFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return kFd;
}

Error ending_error() { return Error("the program is ending", ErrorKind::Cancelled); }

}  // namespace

void cancel_external_work() {
  int fd = cancel_wakeup_fd();
  if (g_external_cancelled.exchange(true)) return;
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

bool external_work_cancelled() { return g_external_cancelled.load(); }

namespace {

// Waits for a process left running, reading its output so that it never blocks on a full pipe.
// Descendants that keep the pipe open do not keep it waiting once the process itself is gone.
void reap_in_background(pid_t pid, fs::UniqueFd out) {
  // The lambda carries the bare number and the call that runs owns it: std::thread copies the
  // lambda, and when no thread starts, our own copy runs here instead.
  auto reap = [pid, out_fd = out.release()] {
    fs::UniqueFd owned(out_fd);
    char buf[4096];
    for (;;) {
      pid_t w = ::waitpid(pid, nullptr, owned ? WNOHANG : 0);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      pollfd p{owned.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && ::read(owned.get(), buf, sizeof buf) == 0) {
        ::waitpid(pid, nullptr, 0);
        break;
      }
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();  // no thread to spare: wait here rather than leave a zombie
  }
}

// argv and envp as the child needs them, built before fork: only async-signal-safe calls after it.
struct ExecArgs {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
};

void build_exec_args(const Command& cmd, ExecArgs& x) {
  x.argv_s = {cmd.program};
  x.argv_s.insert(x.argv_s.end(), cmd.args.begin(), cmd.args.end());
  for (auto& a : x.argv_s) x.argv.push_back(a.data());
  x.argv.push_back(nullptr);
  // An extra entry replaces an inherited one of the same name (getenv would find the first).
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    auto name = entry.substr(0, eq + 1);
    for (const auto& e : cmd.extra_env)
      if (e.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) x.env_s.emplace_back(*e);
  x.env_s.insert(x.env_s.end(), cmd.extra_env.begin(), cmd.extra_env.end());
  for (auto& e : x.env_s) x.envp.push_back(e.data());
  x.envp.push_back(nullptr);
}

// A started child: its pid, the read end of its combined output, the write end of its input
// (none without input).
struct Child {
  pid_t pid = -1;
  fs::UniqueFd out;
  fs::UniqueFd in;
};

struct Pipe {
  fs::UniqueFd read, write;
};

Result<Pipe> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error(errno, "pipe"));
  return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

Result<Child> spawn(const Command& cmd, const std::string& exe) {
  ExecArgs x;
  build_exec_args(cmd, x);
  Pipe out = ZT_TRY(open_pipe());
  Pipe in;
  if (cmd.input) in = ZT_TRY(open_pipe());
  Pipe err = ZT_TRY(open_pipe());

  pid_t pid = ::fork();
  if (pid < 0) return fail(sys_error(errno, "fork"));
  if (pid == 0) {
    if (cmd.own_group) ::setpgid(0, 0);  // so a time limit can end what it started too
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = cmd.input ? in.read.get() : ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out.write.get(), 1);
    ::dup2(out.write.get(), 2);
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(err.write.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe.c_str(), x.argv.data(), x.envp.data());
    int e = errno;
    (void)!::write(err.write.get(), &e, sizeof e);
    ::_exit(127);
  }
  out.write.reset();
  err.write.reset();
  in.read.reset();

  // Did exec work? The error pipe closes on exec (CLOEXEC) or carries errno.
  int exec_errno = 0;
  ssize_t en;
  do en = ::read(err.read.get(), &exec_errno, sizeof exec_errno); while (en < 0 && errno == EINTR);
  err.read.reset();
  if (en == static_cast<ssize_t>(sizeof exec_errno)) {
    out.read.reset();
    in.write.reset();
    ::waitpid(pid, nullptr, 0);
    return fail(Error(fmt::format("fork/exec {}: {}", exe, sys_error(exec_errno).message()), ErrorKind::Process,
                      exec_errno));
  }
  return Child{pid, std::move(out.read), std::move(in.write)};
}

// Feeds the input, collects the output and enforces the time limit until the child has ended;
// closes the child's descriptors.
Outcome pump(const Command& cmd, Child c) {
  Outcome o;
  std::string_view pending = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  if (c.in) {
    ::fcntl(c.in.get(), F_SETFL, O_NONBLOCK);
    if (pending.empty()) c.in.reset();
  }
  auto deadline = cmd.timeout ? std::chrono::steady_clock::now() + *cmd.timeout
                              : std::chrono::steady_clock::time_point::max();
  bool limited = cmd.timeout.has_value();
  auto leave_at = cmd.leave_running_after ? std::chrono::steady_clock::now() + *cmd.leave_running_after
                                          : std::chrono::steady_clock::time_point::max();
  bool out_open = true;
  int status = 0;
  bool reaped = false;
  bool cleanup_cut = false;
  const int wakeup = cmd.cleanup ? -1 : cancel_wakeup_fd();
  char buf[16384];
  while (out_open || !reaped) {
    if (!reaped) {
      pid_t w = ::waitpid(c.pid, &status, WNOHANG);
      if (w == c.pid) reaped = true;
    }
    // Checked after the wait above: a process already reaped is never signalled (its pid may be
    // another process's by now).
    if (!reaped && g_external_cancelled.load()) {
      if (!cmd.cleanup && !o.cancelled) {
        o.cancelled = true;
        if (cmd.own_group) ::kill(-c.pid, SIGKILL);
        ::kill(c.pid, SIGKILL);
      } else if (cmd.cleanup && !cleanup_cut) {
        cleanup_cut = true;
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kCleanupLimit);
        limited = true;
      }
    }
    if (reaped && out_open) {
      // The process is gone: take what is buffered, but do not wait on descendants that kept the pipe.
      ::fcntl(c.out.get(), F_SETFL, O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(c.out.get(), buf, sizeof buf);
        if (n > 0) { o.output.append(buf, static_cast<size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      out_open = false;
      break;
    }
    if (!reaped && !o.timed_out && std::chrono::steady_clock::now() >= leave_at) {
      c.in.reset();
      reap_in_background(c.pid, out_open ? std::move(c.out) : fs::UniqueFd());
      o.left_running = true;
      o.exit_status = 0;
      return o;
    }
    pollfd fds[3];
    int nf = 0;
    if (out_open) fds[nf++] = {c.out.get(), POLLIN, 0};
    if (c.in) fds[nf++] = {c.in.get(), POLLOUT, 0};
    if (wakeup >= 0 && !o.cancelled && !reaped) fds[nf++] = {wakeup, POLLIN, 0};
    int wait_ms = 50;
    if (cmd.leave_running_after) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(leave_at - std::chrono::steady_clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long>(left, 1, 50));
    }
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        if (!o.timed_out) {
          o.timed_out = true;
          if (cmd.own_group) ::kill(-c.pid, SIGKILL);
          ::kill(c.pid, SIGKILL);
        }
        left = 50;
      }
      wait_ms = static_cast<int>(std::min<long>(left, 50));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nf), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < nf && pr > 0; ++k) {
      if (fds[k].fd == c.out.get() && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(c.out.get(), buf, sizeof buf);
        if (n > 0) o.output.append(buf, static_cast<size_t>(n));
        else if (n == 0) out_open = false;
      } else if (fds[k].fd == c.in.get() && (fds[k].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(c.in.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (pending.empty()) c.in.reset();
      }
    }
  }
  c.out.reset();
  c.in.reset();
  if (!reaped) ::waitpid(c.pid, &status, 0);
  if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

}  // namespace

Result<Outcome> run_raw(const Command& cmd) {
  // A child that exits before reading its input must not take us down with SIGPIPE.
  static const bool kSigpipeIgnored = [] { std::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)kSigpipeIgnored;
  if (!cmd.cleanup && g_external_cancelled.load()) return fail(ending_error());
  std::string exe = look_path(cmd.program);
  if (exe.empty())
    return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", quote(cmd.program)),
                      ErrorKind::Process, ENOENT));
  Child child = ZT_TRY(spawn(cmd, exe));
  return pump(cmd, std::move(child));
}

Result<std::string> run_cmd(const Command& cmd) {
  Outcome r = ZT_TRY(run_raw(cmd));
  if (r.cancelled) return fail(ending_error());
  std::string out = trim(r.output);
  if ((r.exit_status == 0 && !r.signal) || r.left_running) return out;
  Error e(exit_text(r), ErrorKind::Process);
  if (out.empty()) return fail(e);
  return fail(Error(e.text() + ": " + out, ErrorKind::Process));
}

}  // namespace zt
