// A pack exported and imported again plays the same sounds through the real player, heard on a
// PulseAudio null sink.
#include <gtest/gtest.h>

#include <thread>

#include "alerts/fixtures.h"
#include "alerts/harness.h"
#include "alerts/player.h"
#include "soundpack/archive.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::soundpack {
namespace {

using zt::testing::TempDir;

TEST(PackRoundTrip, ImportedPackPlaysTheExportedSounds) {
  struct Tone {
    std::string event, file;
    double freq;
  };
  const Tone tones[] = {{"stop", "stop.wav", 600}, {"question", "question.flac", 900},
                        {"permission_prompt", "ask.ogg", 1300}};
  TempDir tmp;
  config::SoundPack original;
  original.id = "ORIGINAL";
  original.name = "Tones";
  for (const auto& t : tones) {
    std::string f = zt::testing::make_tone(tmp.file(t.file), 44100, 0.3, t.freq, 0.3);
    original.mappings.push_back({config::new_uuid(), t.event, {f}, true, 1.0});
  }
  original.ensure_all_events();
  std::string zip = tmp.file("tones.zip");
  ASSERT_TRUE(export_pack(zip, *embedded_files("sounds"), original, {}));
  // The imported pack must not lean on the files it was made from.
  for (const auto& t : tones) ASSERT_TRUE(fs::remove_all(tmp.file(t.file)));

  auto imported = import_pack(zip, tmp.file("config"));
  ASSERT_TRUE(imported) << imported.error().message();
  auto store = zt::testing::make_store(tmp.file("config/config.json"));
  ASSERT_TRUE(store->UpdateConfig([&](config::AppConfig& c) {
    c.soundPacks.push_back(*imported);
    c.activePackId = imported->id;
  }));

  zt::testing::AudioServer audio;
  alerts::PlayerOptions o;
  o.device = "default";
  o.system_dirs = {};
  alerts::Player player(*store, embedded_files("sounds"), o);
  // One recording of the three events in turn; a busy machine may delay each sound, so what counts
  // is that every tone is heard, whole, in the order of the events.
  zt::testing::Recorder rec(audio);
  for (const auto& t : tones) {
    player.play_sound(t.event, "api");
    std::this_thread::sleep_for(700ms);
  }
  std::this_thread::sleep_for(500ms);
  auto heard = rec.stop();
  size_t last = 0;
  for (const auto& t : tones) {
    double best = 0;
    size_t where = 0;
    for (size_t at = 0; at + 4410 < heard.size(); at += 1102) {
      double a = zt::testing::tone_amplitude(heard, at, 4410, t.freq);
      if (a > best) best = a, where = at;
    }
    EXPECT_NEAR(best, 0.3, 0.04) << t.event;
    EXPECT_GT(where, last) << t.event << " was not heard after the event before it";
    last = where;
  }
  player.close();
}

}  // namespace
}  // namespace zt::soundpack
