#pragma once
#ifndef ZT_INTERNAL_ALERTS
#error "alerts/decode.h is internal to zt_alerts"
#endif
// Decoding WAV, MP3, Ogg Vorbis and FLAC (chosen by the name's extension) into frame streams
// that read from their source as they are pulled.
#include <memory>
#include <string_view>

#include "alerts/library.h"
#include "alerts/stream.h"
#include "common/error.h"

namespace zt::alerts {

struct Format {
  int sample_rate = 0;
  int channels = 0;
  int precision = 0;  // bytes per sample
};

class DecodedStream : public Streamer {
 public:
  virtual const Format& format() const = 0;
  // Releases the decoder and then the source; later pulls give no frames.
  virtual void close() = 0;
};

// The decoder for the lower-cased extension of `name` (".wav", ".mp3", ".ogg", ".flac").
// Errors: "unsupported audio format: EXT", or the decoder's own. The stream owns `source`;
// on failure the source is closed.
Result<std::unique_ptr<DecodedStream>> decode_audio(std::unique_ptr<SoundSource> source, std::string_view name);

}  // namespace zt::alerts
