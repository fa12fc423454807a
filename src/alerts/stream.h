#pragma once
#ifndef ZT_INTERNAL_ALERTS
#error "alerts/stream.h is internal to zt_alerts"
#endif
// Pull-based audio streams: the output asks each stream for frames on its own thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zt::alerts {

// One stereo sample frame, nominally in -1 ... 1.
struct Frame {
  double l = 0, r = 0;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // Fills up to out.size() frames and returns how many; fewer than asked means the stream ended.
  virtual size_t stream(std::span<Frame> out) = 0;
};

// Multiplies by `volume` (a linear factor); 0 or less gives silence for the source's length.
class Volume final : public Streamer {
 public:
  Volume(std::unique_ptr<Streamer> src, double volume) : src_(std::move(src)), volume_(volume) {}
  size_t stream(std::span<Frame> out) override;

 private:
  std::unique_ptr<Streamer> src_;
  double volume_;
};

// Plays its parts one after another.
class Sequence final : public Streamer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Streamer>> parts) : parts_(std::move(parts)) {}
  size_t stream(std::span<Frame> out) override;

 private:
  std::vector<std::unique_ptr<Streamer>> parts_;
  size_t at_ = 0;
};

// No frames; runs its action once, the first time it is pulled.
class Callback final : public Streamer {
 public:
  explicit Callback(std::function<void()> fn) : fn_(std::move(fn)) {}
  size_t stream(std::span<Frame>) override {
    if (fn_) std::exchange(fn_, nullptr)();
    return 0;
  }

 private:
  std::function<void()> fn_;
};

// Changes the rate by `ratio` = source rate / target rate, with Lagrange interpolation through
// 2 * quality neighbouring source frames (quality on each side of the wanted position).
class Resampler final : public Streamer {
 public:
  Resampler(int quality, double ratio, std::unique_ptr<Streamer> src);
  size_t stream(std::span<Frame> out) override;

 private:
  // Source frame `i` (0 outside the stream), reading ahead as needed.
  const Frame& at(long long i);

  std::unique_ptr<Streamer> src_;
  int quality_;
  double ratio_;
  long long pos_ = 0;             // next output frame
  std::vector<Frame> buf_;        // source frames [base_, base_ + buf_.size())
  long long base_ = 0;
  bool ended_ = false;
  long long total_ = -1;          // source length once known
  std::vector<double> weights_;   // 1 / prod(j - m) for the fixed node offsets
};

}  // namespace zt::alerts
