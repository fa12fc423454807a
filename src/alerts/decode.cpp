/*
 * Opens a SoundSource with libsndfile through virtual I/O callbacks and wraps the open handle in a
 * stream that turns frames into stereo floats as they are pulled. decode_audio picks the kind from
 * the extension, opens the source, checks that the detected container, rate and channel count fit,
 * and then hands both the source and the handle to SndStream. SndStream's close releases the
 * handle before the source.
 */
#include "alerts/decode.h"

#include <algorithm>
#include <mutex>
#include <cctype>
#include <sndfile.h>
#include <vector>

#include "common/fs.h"

namespace zt::alerts {

namespace {

sf_count_t vio_length(void* u) { return static_cast<SoundSource*>(u)->size(); }
sf_count_t vio_seek(sf_count_t off, int whence, void* u) { return static_cast<SoundSource*>(u)->seek(off, whence); }
// Each callback gets the SoundSource as its user pointer. A read error (-1) is passed on as 0
// bytes, so it ends the data the same way end of file does.
sf_count_t vio_read(void* p, sf_count_t n, void* u) {
  ssize_t r = static_cast<SoundSource*>(u)->read(p, static_cast<size_t>(n));
  return r < 0 ? 0 : r;
}
// Nothing is ever written: the handle is opened for reading only.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* u) { return static_cast<SoundSource*>(u)->tell(); }

SF_VIRTUAL_IO k_vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};

struct Kind {
  std::string_view ext;
  std::string_view name;  // in the decoder's error texts
  bool (*accepts)(int format);
};

// Each extension also lists the containers libsndfile may detect for it, so bytes in another
// format are refused even when the name matches. Ogg counts only with Vorbis inside.
const Kind kKinds[] = {
    {".wav", "wav", [](int f) {
       int major = f & SF_FORMAT_TYPEMASK;
       return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
     }},
    {".mp3", "mp3", [](int f) { return (f & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG; }},
    {".ogg", "vorbis", [](int f) {
       return (f & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && (f & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS;
     }},
    {".flac", "flac", [](int f) { return (f & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC; }},
};

// Bytes per sample, taken from the subtype. Any other subtype, including 16-bit PCM and the
// compressed ones, counts as 2.
int precision_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return 1;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 2;
  }
}

class SndStream final : public DecodedStream {
 public:
  SndStream(std::unique_ptr<SoundSource> src, SNDFILE* sf, Format f) : src_(std::move(src)), sf_(sf), format_(f) {}
  ~SndStream() override { close(); }
  const Format& format() const override { return format_; }
  void close() override {
    if (sf_) sf_close(sf_);
    sf_ = nullptr;
    if (src_) src_->close();
  }
  // Fills `out` in chunks of at most 1024 frames through a reused interleaved buffer. Mono is
  // copied to both sides, and with more than two channels only the first two are kept. A short
  // chunk means the data ended: asking 2500 frames of a 1500-frame file reads 1024, then 476, and
  // returns 1500.
  size_t stream(std::span<Frame> out) override {
    if (!sf_) return 0;
    const int ch = format_.channels;
    size_t done = 0;
    while (done < out.size()) {
      size_t want = std::min<size_t>(out.size() - done, 1024);
      buf_.resize(want * static_cast<size_t>(ch));
      sf_count_t got = sf_readf_float(sf_, buf_.data(), static_cast<sf_count_t>(want));
      if (got <= 0) break;
      for (sf_count_t i = 0; i < got; ++i) {
        const float* s = &buf_[static_cast<size_t>(i) * static_cast<size_t>(ch)];
        out[done + static_cast<size_t>(i)] = ch == 1 ? Frame{s[0], s[0]} : Frame{s[0], s[1]};
      }
      done += static_cast<size_t>(got);
      if (static_cast<size_t>(got) < want) break;
    }
    return done;
  }

 private:
  std::unique_ptr<SoundSource> src_;
  SNDFILE* sf_;
  Format format_;
  std::vector<float> buf_;
};

// Lowers the first letter so the decoder's message reads on after the "kind: " prefix.
std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<std::unique_ptr<DecodedStream>> decode_audio(std::unique_ptr<SoundSource> source, std::string_view name) {
  std::string ext = fs::ext(name);
  // The extension is compared lower-cased, so "BELL.WAV" picks the wav kind. An unknown extension
  // fails before anything is read.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (k.ext == ext) kind = &k;
  if (!kind) return fail(Error("unsupported audio format: " + ext, ErrorKind::Invalid));

  SF_INFO info{};
  SNDFILE* sf = nullptr;
  {
    // A failed open leaves its reason in one process-wide slot.
    static std::mutex open_mu;
    std::lock_guard lk(open_mu);
    sf = sf_open_virtual(&k_vio, SFM_READ, &info, source.get());
    if (!sf) return failf(ErrorKind::Invalid, "{}: {}", kind->name, lower_first(sf_strerror(nullptr)));
  }
  auto refuse = [&](std::string why) {
    sf_close(sf);
    return fail(Error(fmt::format("{}: {}", kind->name, why), ErrorKind::Invalid));
  };
  // From here the handle is open, so each refusal goes through refuse, which closes it first.
  if (!kind->accepts(info.format)) return refuse("data is not in this format");
  // A rate of 0 or less must never reach the output's opening.
  if (info.samplerate <= 0) return refuse(fmt::format("invalid sample rate {}", info.samplerate));
  if (info.channels <= 0) return refuse(fmt::format("invalid channel count {}", info.channels));
  Format f{info.samplerate, info.channels, precision_of(info.format)};
  return std::unique_ptr<DecodedStream>(std::make_unique<SndStream>(std::move(source), sf, f));
}

}  // namespace zt::alerts
