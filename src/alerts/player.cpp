/*
 * Plays sounds for hook events. play_sound checks the project's sound switch and the event's
 * mapping, picks one of the mapped sounds at random (else the active pack's default) and hands it
 * to play. play resolves and decodes the reference, then opens the audio output lazily at the
 * first sound's rate, under mu_, and reopens it when the output reports failure. A sound at
 * another rate goes through a Resampler. Each queued sound is a Sequence: the volume-scaled
 * stream, then a callback that closes the decoder on the output thread. close and check_output
 * take the same lock as opening.
 */
#include "alerts/player.h"

#include "alerts/decode.h"
#include "alerts/output.h"
#include "common/log.h"

namespace zt::alerts {

Player::Player(config::ConfigManager& config, std::unique_ptr<FileCollection> sounds, PlayerOptions options)
    : config_(config), sounds_(std::move(sounds)), options_(std::move(options)), rng_(std::random_device{}()) {}

Player::~Player() { close(); }

Result<ResolvedSound> Player::resolve_sound(std::string_view reference) const {
  return alerts::resolve_sound(*sounds_, reference, options_.system_dirs);
}

int Player::sample_rate() const {
  std::lock_guard lk(mu_);
  return initialized_ ? sample_rate_ : 0;
}

std::string Player::pick(const std::vector<std::string>& sounds) {
  if (sounds.empty()) return {};
  std::lock_guard lk(rng_mu_);
  // Uniform over indices 0 to size-1 inclusive. rng_mu_ is kept apart from mu_ so that picking
  // never waits on an output being opened.
  return sounds[std::uniform_int_distribution<size_t>(0, sounds.size() - 1)(rng_)];
}

void Player::play_sound(const std::string& event, const std::optional<std::string>& project) {
  const std::string name = project.value_or("");
  if (!config_.sounds_enabled(name)) {
    log::logf("[sound] sounds disabled for project={}", quote(name));
    return;
  }
  // A deployment's test event sounds as the active pack's stop, unless a pack maps it itself.
  auto mapping = config_.find_mapping(event, name);
  if (!mapping && event == config::kInstalledEvent) mapping = config_.find_mapping("stop", "");
  if (!mapping) {
    log::logf("[sound] no mapping for event={} project={}", event, quote(name));
    return;
  }
  std::string ref = pick(mapping->sounds);
  if (ref.empty()) {
    // The globally active pack's default, even when the mapping came from a project's pack.
    config::Snapshot c = config_.snapshot();
    if (c->activePackId) {
      for (const auto& p : c->soundPacks) {
        if (p.id == *c->activePackId && p.defaultSound) {
          ref = *p.defaultSound;
          break;
        }
      }
    }
  }
  if (ref.empty()) {
    log::logf("[sound] no sound file for event={}", event);
    return;
  }
  log::logf("[sound] playing {} at volume {:.2f}", quote(ref), mapping->volume);
  if (auto st = play(ref, mapping->volume); !st) log::logf("[sound] play error: {}", st.error().message());
}

Status Player::play(const std::string& reference, double volume) {
  ResolvedSound resolved = ZT_TRY_WRAP(resolve_sound(reference), "resolve " + quote(reference));
  std::unique_ptr<DecodedStream> stream =
      ZT_TRY_WRAP(decode_audio(std::move(resolved.source), resolved.name), "decode " + quote(reference));
  const int sound_rate = stream->format().sample_rate;

  int out_rate = 0;
  {
    std::lock_guard lk(mu_);
    if (initialized_ && out_->failed()) {
      // A sound server that went away and came back: start over as if closed.
      log::logf("[sound] audio output failed, reopening");
      out_->close();
      out_.reset();
      initialized_ = false;
    }
    if (!initialized_) {
      // The buffer is a tenth of a second at the first sound's rate: 44100 Hz asks for 4410
      // frames. The output may settle near that size, and it takes about a quarter of it as its
      // period.
      auto out = AudioOutput::open(options_.device, sound_rate, sound_rate / 10);
      if (!out) {
        // The stream never reaches the output or its closing callback, so it is closed here.
        stream->close();
        return fail(wrap(out.error(), "speaker init"));
      }
      out_ = std::move(*out);
      sample_rate_ = sound_rate;
      initialized_ = true;
    }
    out_rate = sample_rate_;
  }

  DecodedStream* raw = stream.get();
  std::unique_ptr<Streamer> s = std::move(stream);
  // The ratio is the sound's rate over the output's: a 22050 Hz sound on a 44100 Hz output gives
  // 0.5.
  if (sound_rate != out_rate)
    s = std::make_unique<Resampler>(4, static_cast<double>(sound_rate) / out_rate, std::move(s));
  std::vector<std::unique_ptr<Streamer>> parts;
  parts.push_back(std::make_unique<Volume>(std::move(s), volume));
  // Runs on the output thread when the frames run out: release the decoder and the file.
  parts.push_back(std::make_unique<Callback>([raw] { raw->close(); }));
  auto seq = std::make_unique<Sequence>(std::move(parts));

  // The lock was let go while the chain was built, and close may have run in between, so
  // initialized_ is checked again before out_ is used.
  std::lock_guard lk(mu_);
  if (!initialized_) return fail("speaker init: output closed", ErrorKind::Io);
  out_->play(std::move(seq));
  return {};
}

Status Player::check_output() {
  // Under the lock that opening takes: ALSA's configuration is read again by both.
  std::lock_guard lk(mu_);
  // An open output that still works answers at once. The device is not probed, because this output
  // already holds it.
  if (initialized_ && !out_->failed()) return {};
  return AudioOutput::probe(options_.device);
}

void Player::close() {
  std::lock_guard lk(mu_);
  if (!initialized_) return;
  out_->close();
  out_.reset();
  initialized_ = false;
  sample_rate_ = 0;
}

}  // namespace zt::alerts
