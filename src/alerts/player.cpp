#include "alerts/player.h"

#include "alerts/decode.h"
#include "alerts/output.h"
#include "common/log.h"

namespace zt::alerts {

Player::Player(config::ConfigManager& config, std::unique_ptr<FileCollection> sounds, PlayerOptions options)
    : config_(config), sounds_(std::move(sounds)), options_(std::move(options)), rng_(std::random_device{}()) {}

Player::~Player() { Close(); }

Result<ResolvedSound> Player::resolveSound(std::string_view reference) const {
  return ResolveSound(*sounds_, reference, options_.system_dirs);
}

int Player::sampleRate() const {
  std::lock_guard lk(mu_);
  return initialized_ ? sampleRate_ : 0;
}

std::string Player::pick(const std::vector<std::string>& sounds) {
  if (sounds.empty()) return {};
  std::lock_guard lk(rng_mu_);
  return sounds[std::uniform_int_distribution<size_t>(0, sounds.size() - 1)(rng_)];
}

void Player::PlaySound(const std::string& event, const std::optional<std::string>& project) {
  const std::string name = project.value_or("");
  if (!config_.SoundsEnabled(name)) {
    log::logf("[sound] sounds disabled for project={}", quote(name));
    return;
  }
  auto mapping = config_.FindMapping(event, name);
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
  if (auto st = Play(ref, mapping->volume); !st) log::logf("[sound] play error: {}", st.error().message());
}

Status Player::Play(const std::string& reference, double volume) {
  auto resolved = resolveSound(reference);
  if (!resolved) return fail(wrap(resolved.error(), "resolve " + quote(reference)));
  auto decoded = decodeAudio(std::move(resolved->source), resolved->name);
  if (!decoded) return fail(wrap(decoded.error(), "decode " + quote(reference)));
  std::unique_ptr<DecodedStream> stream = std::move(*decoded);
  const int soundRate = stream->format().sampleRate;

  int outRate = 0;
  {
    std::lock_guard lk(mu_);
    if (initialized_ && out_->failed()) {
      // A sound server that went away and came back: start over as if closed.
      log::logf("[sound] audio output failed, reopening");
      out_->Close();
      out_.reset();
      initialized_ = false;
    }
    if (!initialized_) {
      auto out = AudioOutput::Open(options_.device, soundRate, soundRate / 10);
      if (!out) {
        stream->Close();
        return fail(wrap(out.error(), "speaker init"));
      }
      out_ = std::move(*out);
      sampleRate_ = soundRate;
      initialized_ = true;
    }
    outRate = sampleRate_;
  }

  DecodedStream* raw = stream.get();
  std::unique_ptr<Streamer> s = std::move(stream);
  if (soundRate != outRate)
    s = std::make_unique<Resampler>(4, static_cast<double>(soundRate) / outRate, std::move(s));
  std::vector<std::unique_ptr<Streamer>> parts;
  parts.push_back(std::make_unique<Volume>(std::move(s), volume));
  // Runs on the output thread when the frames run out: release the decoder and the file.
  parts.push_back(std::make_unique<Callback>([raw] { raw->Close(); }));
  auto seq = std::make_unique<Sequence>(std::move(parts));

  std::lock_guard lk(mu_);
  if (!initialized_) return fail("speaker init: output closed", ErrorKind::Io);
  out_->Play(std::move(seq));
  return {};
}

void Player::Close() {
  std::lock_guard lk(mu_);
  if (!initialized_) return;
  out_->Close();
  out_.reset();
  initialized_ = false;
  sampleRate_ = 0;
}

}  // namespace zt::alerts
