#pragma once
// Small sound fixtures made with sox, the player's configuration, and open-file checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "common/run.h"
#include "config/manager.h"

namespace zt::testing {

// A sine tone file; the format follows the extension (.wav, .flac, .ogg, .mp3).
inline std::string make_tone(const std::string& path, int rate, double seconds, double freq, double amp = 0.5,
                             int channels = 1) {
  std::vector<std::string> args = {"-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
  if (fs::ext(path) == ".wav" || fs::ext(path) == ".WAV") args.insert(args.end(), {"-b", "16", "-t", "wav"});
  args.insert(args.end(), {path, "synth", std::to_string(seconds), "sine", std::to_string(freq), "vol",
                           std::to_string(amp)});
  auto r = run_cmd(Command{"sox", args});
  EXPECT_TRUE(r) << "sox: " << (r ? "" : r.error().message());
  return path;
}

// Peak of a 16-bit PCM WAV with the plain 44-byte header (the built-in sounds).
inline float wav_peak(const std::string& bytes) {
  float p = 0;
  for (size_t i = 44; i + 2 <= bytes.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, bytes.data() + i, 2);
    p = std::max(p, std::fabs(v / 32767.0f));
  }
  return p;
}

// How many of this process's descriptors refer to `path`.
inline int open_count(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  closedir(d);
  return n;
}

// Polls `pred` until it holds or `limit` passes; whether it held.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Collects the debug log while alive.
class LogCapture {
 public:
  LogCapture() {
    log::set_debug(true);
    // Lines arrive as "HH:MM:SS text\n"; keep the text.
    log::set_writer([this](std::string_view l) {
      if (l.size() >= 9) l.remove_prefix(9);
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() {
    log::set_writer(nullptr);
    log::set_debug(false);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string joined() {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::unique_ptr<config::ConfigManager> make_store(const std::string& path) {
  auto m = config::ConfigManager::new_config_manager(path);
  EXPECT_TRUE(m);
  EXPECT_TRUE((*m)->save());
  return std::move(*m);
}

}  // namespace zt::testing
