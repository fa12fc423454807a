/*
 * Holds the process-wide log state: an atomic debug flag read without a lock, and a replaceable
 * writer behind one mutex. Debug lines stop at the flag, while warnings always reach write_line,
 * which stamps them with the local time.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zt::log {
namespace {
std::atomic<bool> g_debug{false};
std::mutex g_mu;
std::function<void(std::string_view)> g_writer;
}  // namespace

void set_debug(bool on) { g_debug = on; }
bool debug_enabled() { return g_debug; }

void set_writer(std::function<void(std::string_view)> w) {
  std::lock_guard lk(g_mu);
  g_writer = std::move(w);
}

namespace {
void write_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  // The lock also covers the writer call, so lines from different threads never interleave and
  // set_writer cannot swap the writer in the middle of a write.
  std::lock_guard lk(g_mu);
  if (g_writer) {
    g_writer(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
}
}  // namespace

void line(std::string_view text) {
  if (!g_debug) return;  // the quiet sink: nothing is kept
  write_line(text);
}

void warning(std::string_view text) { write_line(fmt::format("Warning: {}", text)); }

}  // namespace zt::log
