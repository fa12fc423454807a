#pragma once
// Real parts for the alert tests, started by the scripts in harness/ and stopped here by pid:
// a PulseAudio daemon with a null sink (and a recorder of what it played), and a private session
// bus with dunst under Xvfb. Also the measurements taken on a recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/run.h"
#include "support/temp_dir.h"

namespace zt::testing {

inline const std::string kHarness = std::string(ZT_SOURCE_DIR) + "/tests/alerts/harness";

// Daemons started by the scripts outlive them; as subreaper the test reaps them itself.
inline void reap_orphans() {
  static const bool once = [] { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
  (void)once;
}

inline void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline pid_t read_pid(const std::string& file) {
  auto t = fs::read_file(file);
  return t ? static_cast<pid_t>(std::atoi(t->c_str())) : -1;
}

// Runs a harness script; its "KEY=VALUE" lines are set in this process's environment (the old
// values come back in the destructor).
class ScriptEnv {
 public:
  ~ScriptEnv() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  std::vector<std::string> start(const std::string& script, const std::string& dir) {
    reap_orphans();
    auto out = run_cmd(Command{kHarness + "/" + script, {"start", dir}});
    EXPECT_TRUE(out) << script << ": " << (out ? "" : out.error().message());
    std::vector<std::string> env;
    if (!out) return env;
    size_t i = 0;
    while (i < out->size()) {
      size_t j = out->find('\n', i);
      if (j == std::string::npos) j = out->size();
      std::string line = out->substr(i, j - i);
      if (auto eq = line.find('='); eq != std::string::npos && line.find(' ') == std::string::npos) {
        std::string k = line.substr(0, eq);
        if (!saved_.count(k)) {
          const char* old = std::getenv(k.c_str());
          saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(k.c_str(), line.c_str() + eq + 1, 1);
        env.push_back(line);
      }
      i = j + 1;
    }
    return env;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// PulseAudio with a null sink as the default output.
class AudioServer {
 public:
  AudioServer() { env_ = script_.start("audio.sh", dir_.path()); }
  ~AudioServer() { stop(); }
  void stop() {
    for (const char* p : {"keep.pid", "pulse.pid"}) {
      stop_pid(read_pid(dir_.file(p)));
      (void)fs::remove_all(dir_.file(p));
    }
  }
  const std::string& dir() const { return dir_.path(); }
  // "KEY=VALUE" entries a child process needs to reach the daemon.
  const std::vector<std::string>& env() const { return env_; }

 private:
  TempDir dir_;
  ScriptEnv script_;
  std::vector<std::string> env_;
};

// Records the null sink's monitor: 44100 Hz, left channel kept.
class Recorder {
 public:
  explicit Recorder(const AudioServer& a) : file_(a.dir() + "/heard.raw") {
    // A previous recording's file would pass for this one's first bytes until the new recorder,
    // started in the background, truncates it.
    (void)fs::remove_all(file_);
    auto out = run_cmd(Command{kHarness + "/audio.sh", {"record", a.dir(), file_}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    pid_ = out ? std::atoi(out->c_str()) : -1;
    // The recorder is live once bytes flow; its first bytes can take a couple of seconds.
    for (int i = 0; i < 1000 && (!fs::exists(file_) || size() == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(size(), 0u) << "the recorder never started";
    start_ = std::chrono::steady_clock::now();
    skip_ = size();
  }
  ~Recorder() { stop_pid(pid_); }
  // Samples of the left channel heard since the recorder started (after `skip_` bytes).
  std::vector<float> stop() {
    stop_pid(pid_);
    pid_ = -1;
    std::vector<float> left;
    auto raw = fs::read_file(file_);
    if (!raw) return left;
    for (size_t i = skip_ / 4 * 4; i + 4 <= raw->size(); i += 4) {
      int16_t l;
      std::memcpy(&l, raw->data() + i, 2);
      left.push_back(static_cast<float>(l) / 32767.0f);
    }
    return left;
  }
  std::chrono::steady_clock::time_point started() const { return start_; }

 private:
  size_t size() const {
    auto r = fs::read_file(file_);
    return r ? r->size() : 0;
  }
  std::string file_;
  pid_t pid_ = -1;
  size_t skip_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// A session bus with dunst on a private X display.
class Desktop {
 public:
  Desktop() { env_ = script_.start("desktop.sh", dir_.path()); }
  ~Desktop() {
    for (const char* p : {"dunst.pid", "bus.pid", "xvfb.pid"}) stop_pid(read_pid(dir_.file(p)));
  }
  const std::vector<std::string>& env() const { return env_; }
  const std::string& dir() const { return dir_.path(); }
  // The line dunst's context menu picks next: the first that holds `text`.
  void pick(const std::string& text) const { (void)fs::write_file(dir_.file("pick"), text, 0644); }
  // dunst's history (closed notifications) as JSON text, after closing what is displayed.
  std::string history() const {
    (void)run_cmd(Command{"dunstctl", {"close-all"}});
    auto h = run_cmd(Command{"dunstctl", {"history"}});
    return h ? *h : std::string();
  }
  int displayed() const {
    auto c = run_cmd(Command{"dunstctl", {"count", "displayed"}});
    return c ? std::atoi(c->c_str()) : -1;
  }
  // Waits until dunst has shown at least `n` notifications since it started, closing what it
  // displays so that each lands in the history: a notification just sent may not be shown yet.
  bool wait_history(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      (void)run_cmd(Command{"dunstctl", {"close-all"}});
      auto c = run_cmd(Command{"dunstctl", {"count", "history"}});
      if (c && std::atoi(c->c_str()) >= n) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  ScriptEnv script_;
  std::vector<std::string> env_;
};

// --- measurements on a recording (44100 Hz) ---

inline constexpr double kRate = 44100;

inline float peak(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  float p = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// First and one-past-last sample louder than `threshold`; {npos, npos} when all is quiet.
inline std::pair<size_t, size_t> loud_span(const std::vector<float>& x, float threshold = 0.01f) {
  size_t a = std::string::npos, b = std::string::npos;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) {
      if (a == std::string::npos) a = i;
      b = i + 1;
    }
  return {a, b};
}

// Amplitude of the `freq` component over [from, from + n) (Goertzel).
inline double tone_amplitude(const std::vector<float>& x, size_t from, size_t n, double freq) {
  double w = 2 * M_PI * freq / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  n = std::min(n, x.size() > from ? x.size() - from : 0);
  for (size_t i = 0; i < n; ++i) {
    double s = x[from + i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return n ? 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(n) : 0;
}

}  // namespace zt::testing
