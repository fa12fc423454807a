#pragma once
#ifndef ZT_INTERNAL_ALERTS
#error "alerts/output.h is internal to zt_alerts"
#endif
// The audio output: one ALSA playback device (two channels, signed 16-bit) fed by a mixing thread
// that sums every playing stream. The thread sleeps while nothing plays.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/stream.h"
#include "common/error.h"

typedef struct _snd_pcm snd_pcm_t;

namespace zt::alerts {

class AudioOutput {
 public:
  // Opens `device` at `rate` with a buffer of `buffer_frames` frames and starts mixing.
  // An error that starts "no audio output device" (or "the audio output device is busy") when the
  // device will not open.
  static Result<std::unique_ptr<AudioOutput>> open(const std::string& device, int rate, int buffer_frames);
  // Whether `device` opens for playback now (it is closed again at once); the error as open's.
  static Status probe(const std::string& device);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Adds the stream to the mix; it is pulled on the output thread until it runs short.
  void play(std::unique_ptr<Streamer> s);
  // Stops the thread, drops every queued stream and closes the device.
  void close();

  // The device stopped taking frames (its sound server went away, say); the owner should reopen.
  bool failed() const { return failed_.load(); }

  int rate() const { return rate_; }
  int buffer_frames() const { return buffer_frames_; }
  int period_frames() const { return period_frames_; }

 private:
  AudioOutput(snd_pcm_t* pcm, int rate, int buffer_frames, int period_frames);
  void run();
  // Sums one period of every stream into `mix`; false when nothing is left to write.
  bool mix_locked(std::vector<Frame>& mix);
  bool write(const std::vector<short>& pcm);

  snd_pcm_t* pcm_;
  int rate_, buffer_frames_, period_frames_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Streamer>> playing_;
  bool closing_ = false;
  // Set first thing by close: the mixing thread drops the write under way rather than wait for
  // room in the device (a sound server may take frames only every second or so).
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  long long tail_ = 0;  // frames of silence still to write after the last stream ended
  std::thread thread_;
};

}  // namespace zt::alerts
