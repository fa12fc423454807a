// Sound files of any shape through the decoder, the resampler and the volume stage, as the
// player would pull them. The first byte picks the extension.
#include <cstddef>
#include <cstdint>
#include <string>

#include "alerts/decode.h"
#include "alerts/stream.h"

namespace {

// Bounds the work per input: a few bytes of FLAC can claim millions of frames.
class Limit final : public zt::alerts::Streamer {
 public:
  Limit(std::unique_ptr<zt::alerts::Streamer> s, size_t left) : s_(std::move(s)), left_(left) {}
  size_t stream(std::span<zt::alerts::Frame> out) override {
    size_t n = s_->stream(out.first(std::min(out.size(), left_)));
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<zt::alerts::Streamer> s_;
  size_t left_;
};

}  // namespace

// libvorbis loses a header buffer on some malformed streams; that one is not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* names[] = {"x.wav", "x.mp3", "x.ogg", "x.flac"};
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto d = zt::alerts::decode_audio(zt::alerts::memory_source(std::move(bytes)), names[data[0] % 4]);
  if (!d) return 0;
  int rate = (*d)->format().sample_rate;
  if (rate <= 0) __builtin_trap();  // must have been refused
  std::unique_ptr<zt::alerts::Streamer> s = std::make_unique<Limit>(std::move(*d), 1 << 18);
  if (rate != 44100) s = std::make_unique<zt::alerts::Resampler>(4, rate / 44100.0, std::move(s));
  zt::alerts::Volume v(std::move(s), 0.5);
  std::vector<zt::alerts::Frame> buf(4096);
  for (int i = 0; i < 64 && v.stream(buf) == buf.size(); ++i) {
  }
  return 0;
}
