#pragma once
// Limits of the threads that run request handling: `core` threads always; while every one is busy
// and a task has waited `grow_after`, one more, up to `max`; threads beyond the core leave after
// `idle_exit` without work.
#include <chrono>
#include <cstddef>

namespace zt::server {

struct WorkerOptions {
  size_t core = 2;
  size_t max = 512;
  std::chrono::milliseconds grow_after{2};
  std::chrono::milliseconds idle_exit{30000};
};

}  // namespace zt::server
