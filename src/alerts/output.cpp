#include "alerts/output.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace zt::alerts {

namespace {

// The longest the mixing thread waits for room in the device before it looks whether it is to stop.
constexpr int kWaitSliceMs = 20;

short to_sample(double v) {
  if (!(v == v)) return 0;  // NaN from a broken float file
  return static_cast<short>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
}

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

Error alsa_error(int err, const std::string& what) {
  std::string text = snd_strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(what + ": " + text, ErrorKind::Io, -err);
}

// A device that will not open: busy, or (whatever ALSA's reason: no card, no sound server) none.
Error open_error(int err, const std::string& device) {
  if (err == -EBUSY || err == -EAGAIN) return wrap(alsa_error(err, "ALSA device " + quote(device)), "the audio output device is busy");
  return wrap(alsa_error(err, "ALSA device " + quote(device)), "no audio output device");
}

}  // namespace

Status AudioOutput::probe(const std::string& device) {
  snd_lib_error_set_handler(quiet_alsa);
  snd_config_update_free_global();
  snd_pcm_t* pcm = nullptr;
  if (int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0)
    return fail(open_error(err, device));
  snd_pcm_close(pcm);
  return {};
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open(const std::string& device, int rate, int buffer_frames) {
  // The library would otherwise print its own complaints on standard error.
  snd_lib_error_set_handler(quiet_alsa);
  // Re-read the configuration so that a sound server started since the last try is seen.
  snd_config_update_free_global();

  snd_pcm_t* pcm = nullptr;
  // Opened non-blocking: a device held by another program fails at once instead of holding the
  // request until it is free. Writes block as usual.
  // Writes stay non-blocking too: the mixing thread waits for room itself, a slice at a time, so
  // that closing never waits for a sound server that takes its frames only every second or so.
  if (int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0)
    return fail(open_error(err, device));
  auto bad = [&](int err, const char* what) {
    snd_pcm_close(pcm);
    return fail(alsa_error(err, what));
  };

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err;
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return bad(err, "hardware parameters");
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return bad(err, "access");
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0) return bad(err, "sample format");
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0) return bad(err, "channels");
  unsigned r = static_cast<unsigned>(rate);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, r, 0)) < 0) return bad(err, "sample rate");
  snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(buffer_frames);
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return bad(err, "buffer size");
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(buffer / 4, 1);
  int dir = 0;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0) return bad(err, "period size");
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return bad(err, "hardware parameters");
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return bad(err, "software parameters");
  // Start as soon as one period is in, so a sound is heard within a period of being queued.
  snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return bad(err, "software parameters");

  std::unique_ptr<AudioOutput> out(new AudioOutput(pcm, rate, static_cast<int>(buffer), static_cast<int>(period)));
  out->thread_ = std::thread([o = out.get()] { o->run(); });
  return out;
}

AudioOutput::AudioOutput(snd_pcm_t* pcm, int rate, int buffer_frames, int period_frames)
    : pcm_(pcm), rate_(rate), buffer_frames_(buffer_frames), period_frames_(period_frames) {}

AudioOutput::~AudioOutput() { close(); }

void AudioOutput::play(std::unique_ptr<Streamer> s) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    playing_.push_back(std::move(s));
  }
  wake_.notify_one();
}

void AudioOutput::close() {
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<Streamer>> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(playing_);
  }
  dropped.clear();
  if (pcm_) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
}

bool AudioOutput::mix_locked(std::vector<Frame>& mix) {
  std::fill(mix.begin(), mix.end(), Frame{});
  if (playing_.empty()) {
    if (tail_ <= 0) return false;
    tail_ -= static_cast<long long>(mix.size());
    return true;
  }
  std::vector<Frame> one(mix.size());
  for (size_t i = 0; i < playing_.size();) {
    size_t n = playing_[i]->stream(one);
    for (size_t k = 0; k < n; ++k) {
      mix[k].l += one[k].l;
      mix[k].r += one[k].r;
    }
    if (n < one.size()) playing_.erase(playing_.begin() + static_cast<long>(i));
    else ++i;
  }
  // Silence after the last sound pushes its end out of the device buffer before pausing.
  tail_ = buffer_frames_ + period_frames_;
  return true;
}

bool AudioOutput::write(const std::vector<short>& pcm) {
  const short* p = pcm.data();
  snd_pcm_uframes_t left = pcm.size() / 2;
  while (left > 0) {
    if (stopping_) return true;  // what is left is dropped with the device
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
    if (n == -EAGAIN) {
      // No room yet: wait for it, but only a slice at a time, looking at `stopping_` in between.
      if (int w = snd_pcm_wait(pcm_, kWaitSliceMs); w < 0 && snd_pcm_recover(pcm_, w, 1) < 0) return false;
      continue;
    }
    if (n < 0) {
      if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
      continue;
    }
    p += n * 2;
    left -= static_cast<snd_pcm_uframes_t>(n);
  }
  return true;
}

void AudioOutput::run() {
  std::vector<Frame> mix(static_cast<size_t>(period_frames_));
  std::vector<short> pcm(mix.size() * 2);
  bool running = false;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!closing_ && playing_.empty() && tail_ <= 0) {
        if (running) {
          // Paused, not writing silence: an idle output costs nothing.
          lk.unlock();
          snd_pcm_drop(pcm_);
          running = false;
          lk.lock();
        }
        wake_.wait(lk, [&] { return closing_ || !playing_.empty(); });
      }
      if (closing_) return;
      if (!mix_locked(mix)) continue;
    }
    for (size_t i = 0; i < mix.size(); ++i) {
      pcm[2 * i] = to_sample(mix[i].l);
      pcm[2 * i + 1] = to_sample(mix[i].r);
    }
    if (!running) {
      if (snd_pcm_prepare(pcm_) < 0) failed_ = true;
      running = true;
    }
    if (failed_ || !write(pcm)) {
      // The device is gone; keep time so the streams still end and release their files.
      failed_ = true;
      std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * period_frames_ / rate_));
    }
  }
}

}  // namespace zt::alerts
