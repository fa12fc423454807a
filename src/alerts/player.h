#pragma once
// Player: turns a hook event into a sound from the applicable pack, and plays sounds on demand.
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alerts/library.h"
#include "common/embedded.h"
#include "config/manager.h"

namespace zt::alerts {

class AudioOutput;

struct PlayerOptions {
  std::string device = "default";                     // ALSA playback device
  std::vector<std::string> system_dirs{system_sound_dirs().begin(), system_sound_dirs().end()};
};

class Player {
 public:
  Player(config::ConfigManager& config, std::unique_ptr<FileCollection> sounds, PlayerOptions options = {});
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Plays the sound mapped to the event for the project (absent project: empty); only logs.
  void play_sound(const std::string& event, const std::optional<std::string>& project);
  // Resolves, decodes and queues one sound; returns once it is queued.
  Status play(const std::string& reference, double volume);
  Status preview(const std::string& reference, double volume) { return play(reference, volume); }
  // Closes the output if open; sounds still playing are cut off.
  void close();
  // Whether the audio output can be had: open already, or the device opens now. The error says
  // why not ("no audio output device: ...").
  Status check_output();

  Result<ResolvedSound> resolve_sound(std::string_view reference) const;
  // The output's rate, 0 while closed.
  int sample_rate() const;

 private:
  std::string pick(const std::vector<std::string>& sounds);

  config::ConfigManager& config_;
  std::unique_ptr<FileCollection> sounds_;
  PlayerOptions options_;

  mutable std::mutex mu_;  // initialized_, sampleRate_, opening and closing of out_
  bool initialized_ = false;
  int sample_rate_ = 0;
  std::unique_ptr<AudioOutput> out_;

  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

}  // namespace zt::alerts
