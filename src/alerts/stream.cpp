/*
 * Applies pull-based transforms to audio frames. Volume scales a source's frames, and Sequence
 * drains its parts in order. Resampler makes frames at a new rate by Lagrange interpolation over a
 * sliding buffer of source frames. A short count from any stream marks its end: Sequence then
 * moves to its next part, and Resampler stops once its position passes the last source frame.
 */
#include "alerts/stream.h"

#include <algorithm>
#include <cmath>

namespace zt::alerts {

size_t Volume::stream(std::span<Frame> out) {
  size_t n = src_->stream(out);
  // volume <= 0 is silence rather than a sign flip.
  double g = volume_ > 0 ? volume_ : 0.0;
  for (size_t i = 0; i < n; ++i) {
    out[i].l *= g;
    out[i].r *= g;
  }
  return n;
}

size_t Sequence::stream(std::span<Frame> out) {
  size_t done = 0;
  while (done < out.size() && at_ < parts_.size()) {
    auto rest = out.subspan(done);
    size_t n = parts_[at_]->stream(rest);
    done += n;
    // A part that filled its whole slice may still have frames, so it is asked again; a short
    // answer, 0 included, moves on. Example: 100 wanted, the first part gives 30, so the second is
    // asked for 70.
    if (n < rest.size()) ++at_;
  }
  return done;
}

Resampler::Resampler(int quality, double ratio, std::unique_ptr<Streamer> src)
    : src_(std::move(src)), quality_(std::max(1, quality)), ratio_(ratio) {
  // Nodes at offsets 1-q ... q around floor(x); their Lagrange denominators are fixed.
  int n = 2 * quality_;
  weights_.resize(n);
  for (int j = 0; j < n; ++j) {
    double d = 1;
    for (int m = 0; m < n; ++m)
      if (m != j) d *= static_cast<double>(j - m);
    // With quality 1 the nodes are offsets 0 and 1, giving weights -1 and 1.
    weights_[j] = 1.0 / d;
  }
}

const Frame& Resampler::at(long long i) {
  static const Frame kZero{};
  if (i < 0) return kZero;
  constexpr size_t kChunk = 512;
  // Reads 512-frame chunks until frame i is buffered or the source runs short; the first short
  // read fixes total_.
  while (!ended_ && base_ + static_cast<long long>(buf_.size()) <= i) {
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    size_t got = src_->stream(std::span<Frame>(buf_.data() + old, kChunk));
    buf_.resize(old + got);
    if (got < kChunk) {
      ended_ = true;
      total_ = base_ + static_cast<long long>(buf_.size());
    }
  }
  if (i < base_ || i >= base_ + static_cast<long long>(buf_.size())) return kZero;
  return buf_[static_cast<size_t>(i - base_)];
}

size_t Resampler::stream(std::span<Frame> out) {
  const int n = 2 * quality_;
  size_t done = 0;
  for (; done < out.size(); ++done, ++pos_) {
    double x = static_cast<double>(pos_) * ratio_;
    long long i0 = static_cast<long long>(std::floor(x));
    at(i0 + quality_);  // read ahead far enough to know whether i0 exists
    // Past the source's end the output stops; before the end is known, missing frames read as
    // zero.
    if (ended_ && i0 >= total_) break;
    double d = x - static_cast<double>(i0);
    Frame f{};
    for (int j = 0; j < n; ++j) {
      double w = weights_[j];
      for (int m = 0; m < n; ++m)
        if (m != j) w *= d - static_cast<double>(m - quality_ + 1);
      const Frame& s = at(i0 + j - quality_ + 1);
      f.l += w * s.l;
      f.r += w * s.r;
    }
    out[done] = f;
    // Keep only the frames still ahead of the window.
    long long keep = i0 - quality_;
    // Trims only when more than 4096 frames lie before keep, so erasing is rare; keep lies one
    // before the window's first node.
    if (keep - base_ > 4096) {
      buf_.erase(buf_.begin(), buf_.begin() + (keep - base_));
      base_ = keep;
    }
  }
  return done;
}

}  // namespace zt::alerts
