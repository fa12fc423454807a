// The Player: which sound an event gets, Play's errors, and what a real sound server hears.
#include "alerts/player.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

using config::AppConfig;
using zt::testing::LogCapture;
using zt::testing::open_count;
using zt::testing::TempDir;

constexpr const char* kNoDevice = "zentrill-no-such-device";

struct PlayerSetup {
  TempDir tmp;
  std::unique_ptr<config::ConfigManager> store = zt::testing::make_store(tmp.file("config.json"));
  std::unique_ptr<Player> player;
  explicit PlayerSetup(std::string device = kNoDevice, std::vector<std::string> system_dirs = {}) {
    PlayerOptions o;
    o.device = std::move(device);
    o.system_dirs = std::move(system_dirs);
    player = std::make_unique<Player>(*store, embedded_files("sounds"), o);
  }
  void update(const std::function<void(AppConfig&)>& f) { ASSERT_TRUE(store->UpdateConfig(f)); }
};

config::SoundMapping* mapping_of(config::SoundPack& p, const std::string& event) {
  for (auto& m : p.mappings)
    if (m.event == event) return &m;
  return nullptr;
}

// Each case changes the first-start configuration, sends one event and expects the first log line.
TEST(PlaySoundTest, ChoosesTheSoundOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::function<void(AppConfig&)> change;
    std::string event;
    std::optional<std::string> project;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"default pack", [](AppConfig&) {}, "stop", "api", R"([sound] playing "bundle:stop.wav" at volume 0.50)"},
      {"absent project", [](AppConfig&) {}, "question", std::nullopt,
       R"([sound] playing "bundle:question.wav" at volume 1.00)"},
      {"sounds off", [](AppConfig& c) { c.soundsEnabled = false; }, "stop", "api",
       R"([sound] sounds disabled for project="api")"},
      {"project sounds off",
       [](AppConfig& c) { c.projectSettings.push_back({"P1", "api", std::nullopt, false, true}); }, "stop", "api",
       R"([sound] sounds disabled for project="api")"},
      {"other project unaffected",
       [](AppConfig& c) { c.projectSettings.push_back({"P1", "web", std::nullopt, false, true}); }, "stop", "api",
       R"([sound] playing "bundle:stop.wav" at volume 0.50)"},
      {"disabled mapping", [](AppConfig& c) { mapping_of(c.soundPacks[0], "stop")->enabled = false; }, "stop", "api",
       R"([sound] no mapping for event=stop project="api")"},
      // The deployment's test event sounds as the active pack's stop (no pack maps it itself).
      {"installed sounds as stop", [](AppConfig&) {}, "installed", "unknown",
       R"([sound] playing "bundle:stop.wav" at volume 0.50)"},
      {"installed with the active pack's stop off", [](AppConfig& c) { mapping_of(c.soundPacks[0], "stop")->enabled = false; },
       "installed", std::nullopt, R"([sound] no mapping for event=installed project="")"},
      {"installed: the active pack's stop, not the project's pack",
       [](AppConfig& c) { c.projectSettings.push_back({"P1", "api", c.soundPacks[1].id, true, true}); }, "installed",
       "api", R"([sound] playing "bundle:stop.wav" at volume 0.50)"},
      {"empty list uses the active pack's default",
       [](AppConfig& c) {
         mapping_of(c.soundPacks[0], "stop")->sounds.clear();
         c.soundPacks[0].defaultSound = "bundle:nature/stop.wav";
       },
       "stop", "api", R"([sound] playing "bundle:nature/stop.wav" at volume 0.50)"},
      {"empty entry uses the default",
       [](AppConfig& c) { mapping_of(c.soundPacks[0], "question")->sounds = {""}; }, "question", "api",
       R"([sound] playing "bundle:stop.wav" at volume 1.00)"},
      {"project pack falls back to the active pack's default, not its own",
       [](AppConfig& c) {
         auto& nature = c.soundPacks[1];
         mapping_of(nature, "idle_prompt")->sounds.clear();
         mapping_of(nature, "idle_prompt")->volume = 0.25;
         c.projectSettings.push_back({"P1", "api", nature.id, true, true});
       },
       "idle_prompt", "api", R"([sound] playing "bundle:stop.wav" at volume 0.25)"},
      {"project pack's own sound",
       [](AppConfig& c) { c.projectSettings.push_back({"P1", "api", c.soundPacks[1].id, true, true}); }, "start",
       "api", R"([sound] playing "bundle:nature/start.wav" at volume 0.50)"},
      {"no default sound",
       [](AppConfig& c) {
         mapping_of(c.soundPacks[0], "stop")->sounds.clear();
         c.soundPacks[0].defaultSound.reset();
       },
       "stop", "api", "[sound] no sound file for event=stop"},
      {"active pack id names no pack",
       [](AppConfig& c) {
         for (auto& p : c.soundPacks) mapping_of(p, "stop")->sounds.clear();
         c.soundPacks[1].id = "gone";
         c.activePackId = "gone2";
       },
       "stop", "api", "[sound] no mapping for event=stop project=\"api\""},
      {"project name is quoted with escapes", [](AppConfig& c) { c.soundsEnabled = false; }, "stop",
       "a \"b\"\n", R"([sound] sounds disabled for project="a \"b\"\n")"},
  };
  for (const auto& c : cases) {
    PlayerSetup s;
    s.update(c.change);
    LogCapture log;
    s.player->play_sound(c.event, c.project);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
    // A chosen sound goes on to Play, which fails here for want of a device.
    if (c.line.starts_with("[sound] playing")) {
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_TRUE(lines[1].starts_with("[sound] play error: speaker init: ")) << lines[1];
    } else {
      EXPECT_EQ(lines.size(), 1u) << c.name;
    }
  }
}

TEST(PlaySoundTest, RandomChoiceCoversEverySound) {
  PlayerSetup s;
  const std::vector<std::string> refs = {"bundle:start.wav", "bundle:stop.wav", "bundle:nature/stop.wav"};
  s.update([&](AppConfig& c) { mapping_of(c.soundPacks[0], "stop")->sounds = refs; });
  LogCapture log;
  std::set<std::string> seen;
  std::vector<std::string> order;
  for (int i = 0; i < 60; ++i) s.player->play_sound("stop", "api");
  for (const auto& l : log.lines())
    if (l.starts_with("[sound] playing ")) {
      seen.insert(l);
      order.push_back(l);
    }
  EXPECT_EQ(order.size(), 60u);
  EXPECT_EQ(seen.size(), 3u);
  // Not a rotation: some sound repeats back to back, or the cycle breaks.
  bool cyclic = true;
  for (size_t i = 3; i < order.size(); ++i) cyclic = cyclic && order[i] == order[i - 3];
  EXPECT_FALSE(cyclic);
}

TEST(PlayTest, ErrorsNameTheReferenceAndTheCause) {
  TempDir sys;
  ASSERT_TRUE(fs::write_file(sys.file("bell.oga"), "not decoded", 0644));
  zt::testing::make_tone(sys.file("bell.wav"), 44100, 0.1, 440);
  zt::testing::make_tone(sys.file("tone.wav"), 44100, 0.1, 440);
  ASSERT_TRUE(fs::write_file(sys.file("noext"), "x", 0644));
  ASSERT_TRUE(fs::write_file(sys.file("junk.flac"), std::string(200, 'j'), 0644));
  PlayerSetup s(kNoDevice, {sys.path()});
  struct Case {
    std::string ref;
    std::string text;  // "@" stands for the system folder; a trailing "..." means a prefix
  };
  const Case cases[] = {
      {"bundle:nope.wav", R"(resolve "bundle:nope.wav": embedded sound "nope.wav": open nope.wav: file does not exist)"},
      {"nothing", R"(resolve "nothing": sound not found: "nothing")"},
      {"@/missing.wav", R"(resolve "@/missing.wav": file "@/missing.wav": open @/missing.wav: no such file or directory)"},
      // The first name in byte order is .oga, though the .wav would decode.
      {"bell", R"(decode "bell": unsupported audio format: .oga)"},
      {"@/noext", R"(decode "@/noext": unsupported audio format: )"},
      {"@/junk.flac", R"(decode "@/junk.flac": flac: ...)"},
      // It says there is no audio device, and which one ALSA was asked for.
      {"tone", R"(speaker init: no audio output device: ALSA device "zentrill-no-such-device": ...)"},
      {"@/tone.wav", R"(speaker init: no audio output device: ALSA device "zentrill-no-such-device": ...)"},
  };
  for (const auto& c : cases) {
    std::string ref = c.ref, want = c.text;
    for (auto* t : {&ref, &want})
      for (size_t p; (p = t->find('@')) != std::string::npos;) t->replace(p, 1, sys.path());
    auto st = s.player->play(ref, 1.0);
    ASSERT_FALSE(st) << ref;
    if (want.ends_with("...")) EXPECT_TRUE(st.error().message().starts_with(want.substr(0, want.size() - 3))) << st.error().message();
    else EXPECT_EQ(st.error().message(), want);
    // Nothing stays open and the output stays closed, whatever failed.
    for (auto* f : {"bell.oga", "bell.wav", "tone.wav", "noext", "junk.flac"}) EXPECT_EQ(open_count(sys.file(f)), 0) << ref;
    EXPECT_EQ(s.player->sample_rate(), 0);
  }
}

// --- against a real sound server ---

class PlayerAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { player_ = std::make_unique<PlayerSetup>("default"); }
  void TearDown() override { player_.reset(); }
  Player& player() { return *player_->player; }
  TempDir tmp_;
  zt::testing::AudioServer audio_;
  std::unique_ptr<PlayerSetup> player_;
};

TEST_F(PlayerAudioTest, BuiltInSoundHeardAtItsLevelAndLength) {
  auto bytes = embedded_files("sounds")->read("stop.wav");
  ASSERT_TRUE(bytes);
  const float file_peak = zt::testing::wav_peak(*bytes);
  const size_t length = (bytes->size() - 44) / 2;
  for (double volume : {1.0, 0.5}) {
    zt::testing::Recorder rec(audio_);
    ASSERT_TRUE(player().play("bundle:stop.wav", volume));
    std::this_thread::sleep_for(1000ms);
    auto heard = rec.stop();
    auto [a, b] = zt::testing::loud_span(heard, 0.02f * static_cast<float>(volume));
    ASSERT_NE(a, std::string::npos) << "nothing heard at volume " << volume;
    EXPECT_NEAR(zt::testing::peak(heard), file_peak * volume, 0.05 * file_peak) << volume;
    // All of it, once: the quiet tail is below the threshold, so a little less than the file
    // (the upper bound leaves room for a late frame or two on a loaded machine).
    EXPECT_GT(b - a, length * 6 / 10) << volume;
    EXPECT_LT(b - a, length + 2205) << volume;
  }
  EXPECT_EQ(player().sample_rate(), 44100);
}

TEST_F(PlayerAudioTest, SoundsQueuedMillisecondsApartOverlap) {
  std::string low = zt::testing::make_tone(tmp_.file("low.wav"), 44100, 0.6, 440, 0.3);
  std::string high = zt::testing::make_tone(tmp_.file("high.flac"), 44100, 0.6, 1000, 0.3);
  zt::testing::Recorder rec(audio_);
  ASSERT_TRUE(player().play(low, 1.0));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(player().play(high, 1.0));
  // Each file is closed when its sound has run out.
  EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(low) + open_count(high) == 0; }, 5s));
  std::this_thread::sleep_for(300ms);
  auto heard = rec.stop();
  auto [a, b] = zt::testing::loud_span(heard);
  ASSERT_NE(a, std::string::npos);
  // Both tones at full strength in the middle, and their sum above either one.
  size_t mid = a + 8000;
  EXPECT_NEAR(zt::testing::tone_amplitude(heard, mid, 8820, 440), 0.3, 0.03);
  EXPECT_NEAR(zt::testing::tone_amplitude(heard, mid, 8820, 1000), 0.3, 0.03);
  EXPECT_GT(zt::testing::peak(heard, mid, mid + 8820), 0.5f);
  // Played together, they end together: far less than the 1.2 s of one after the other.
  EXPECT_LT(b - a, static_cast<size_t>(0.75 * zt::testing::kRate));
}

TEST_F(PlayerAudioTest, FirstSoundFixesTheRateAndLaterOnesAreResampled) {
  std::string slow = zt::testing::make_tone(tmp_.file("slow.wav"), 22050, 0.3, 880, 0.3);
  std::string fast = zt::testing::make_tone(tmp_.file("fast.wav"), 44100, 0.5, 1000, 0.3);
  zt::testing::Recorder rec(audio_);
  ASSERT_TRUE(player().play(slow, 1.0));
  EXPECT_EQ(player().sample_rate(), 22050);
  EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(slow) == 0; }, 5s));
  std::this_thread::sleep_for(300ms);
  size_t mark = static_cast<size_t>(std::chrono::duration<double>(std::chrono::steady_clock::now() - rec.started()).count() *
                                    zt::testing::kRate);
  ASSERT_TRUE(player().play(fast, 1.0));
  EXPECT_EQ(player().sample_rate(), 22050);
  EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(fast) == 0; }, 5s));
  std::this_thread::sleep_for(300ms);
  auto heard = rec.stop();
  auto [a, b] = zt::testing::loud_span(std::vector<float>(heard.begin() + static_cast<long>(std::min(mark, heard.size())), heard.end()));
  ASSERT_NE(a, std::string::npos) << "the second sound was not heard";
  a += mark;
  b += mark;
  // Same pitch and length after resampling, and no leftover of the 22050 tone.
  EXPECT_NEAR(zt::testing::tone_amplitude(heard, a + 4410, 13230, 1000), 0.3, 0.03);
  EXPECT_LT(zt::testing::tone_amplitude(heard, a + 4410, 13230, 500), 0.02);
  EXPECT_NEAR(static_cast<double>(b - a), 0.5 * zt::testing::kRate, 0.05 * zt::testing::kRate);
}

TEST_F(PlayerAudioTest, EveryFormatIsHeard) {
  struct Case {
    std::string file;
    double freq;
  };
  const Case cases[] = {{"a.wav", 500}, {"b.mp3", 700}, {"c.ogg", 900}, {"d.flac", 1100}};
  zt::testing::Recorder rec(audio_);
  for (const auto& c : cases) {
    std::string f = zt::testing::make_tone(tmp_.file(c.file), 44100, 0.25, c.freq, 0.3);
    auto st = player().play(f, 1.0);
    ASSERT_TRUE(st) << c.file << ": " << st.error().message();
    EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s)) << c.file;
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(200ms);
  auto heard = rec.stop();
  // Each tone somewhere in the recording: the strongest 0.1 s window of each frequency.
  for (const auto& c : cases) {
    double best = 0;
    for (size_t at = 0; at + 4410 < heard.size(); at += 1102)
      best = std::max(best, zt::testing::tone_amplitude(heard, at, 4410, c.freq));
    EXPECT_NEAR(best, 0.3, 0.04) << c.file;
  }
}

TEST_F(PlayerAudioTest, SilentVolumePlaysForTheLengthAndThenClosesTheFile) {
  std::string f = zt::testing::make_tone(tmp_.file("quiet.wav"), 44100, 0.4, 600, 0.5);
  for (double volume : {0.0, -1.0}) {
    zt::testing::Recorder rec(audio_);
    auto queued = std::chrono::steady_clock::now();
    ASSERT_TRUE(player().play(f, volume));
    EXPECT_EQ(open_count(f), 1) << "the file is read as it plays, volume " << volume;
    // Released when its last frames are pulled: the sound's 400 ms less the output's 100 ms
    // buffer that is filled ahead (a loaded machine may end it late, never much earlier).
    EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s)) << volume;
    EXPECT_GE(std::chrono::steady_clock::now() - queued, 250ms) << volume;
    std::this_thread::sleep_for(300ms);
    auto heard = rec.stop();
    EXPECT_LT(zt::testing::peak(heard), 0.001f) << volume;
  }
}

TEST_F(PlayerAudioTest, CloseCutsOffAndReleasesEverything) {
  std::string f = zt::testing::make_tone(tmp_.file("long.ogg"), 44100, 3, 600, 0.3);
  ASSERT_TRUE(player().play(f, 1.0));
  EXPECT_EQ(open_count(f), 1);
  player().close();
  EXPECT_EQ(open_count(f), 0);
  EXPECT_EQ(player().sample_rate(), 0);
  player().close();  // nothing left to close
  // Opens again on the next sound.
  ASSERT_TRUE(player().play("bundle:start.wav", 1.0));
  EXPECT_EQ(player().sample_rate(), 44100);
}

// No sound server at first: the opening fails, and the next Play tries again.
TEST(PlayerNoDeviceTest, FailsThenRetriesWhenAServerAppears) {
  TempDir run;
  zt::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().c_str());
  zt::testing::ScopedEnv pulse("PULSE_SERVER", nullptr);
  PlayerSetup s("default");
  auto st = s.player->play("bundle:stop.wav", 1.0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("speaker init: ")) << st.error().message();
  EXPECT_EQ(s.player->sample_rate(), 0);

  zt::testing::AudioServer audio;
  zt::testing::Recorder rec(audio);
  st = s.player->play("bundle:stop.wav", 1.0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.player->sample_rate(), 44100);
  std::this_thread::sleep_for(1000ms);
  EXPECT_GT(zt::testing::peak(rec.stop()), 0.2f);
}

// The start's check: no device says so (and which device), a sound server makes it pass.
TEST(PlayerNoDeviceTest, CheckOutputSaysWhetherThereIsADevice) {
  TempDir run;
  zt::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().c_str());
  zt::testing::ScopedEnv pulse("PULSE_SERVER", nullptr);
  PlayerSetup s("default");
  auto st = s.player->check_output();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("no audio output device: ALSA device \"default\": "))
      << st.error().message();
  EXPECT_EQ(s.player->sample_rate(), 0) << "a check opens nothing for long";

  zt::testing::AudioServer audio;
  EXPECT_TRUE(s.player->check_output());
  ASSERT_TRUE(s.player->play("bundle:stop.wav", 1.0));
  EXPECT_TRUE(s.player->check_output()) << "open already";
}

// Closing while a sound plays does not wait for the sound server to take the frames in hand (it
// takes them in large steps, about a second apart, which held the program's end that long).
TEST(PlayerNoDeviceTest, CloseWhileASoundPlaysEndsAtOnce) {
  TempDir tmp;
  std::string f = zt::testing::make_tone(tmp.file("long.wav"), 44100, 3.0, 500, 0.3);
  zt::testing::AudioServer audio;
  PlayerSetup s("default");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.player->play(f, 1.0));
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    s.player->close();
    auto took = std::chrono::steady_clock::now() - t0;
    // A bound against the old wait (0.9 to 1.4 s here), not a measurement: bench/stop.py is one.
    EXPECT_LT(took, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s)) << "the file stays open";
  }
}

// The sound server goes away while the output is open and comes back: the next sounds are heard.
TEST(PlayerNoDeviceTest, ReopensAfterTheSoundServerRestarts) {
  TempDir tmp;
  std::string f = zt::testing::make_tone(tmp.file("t.wav"), 44100, 0.3, 700, 0.3);
  auto first = std::make_unique<zt::testing::AudioServer>();
  PlayerSetup s("default");
  ASSERT_TRUE(s.player->play(f, 1.0));
  ASSERT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s));
  first.reset();
  LogCapture log;
  // With the server gone, a sound is either queued on the dead output (where it runs out unheard
  // and releases its file) or, once the output has noticed, refused while reopening fails.
  auto middle = s.player->play(f, 1.0);
  if (!middle) {
    EXPECT_TRUE(middle.error().message().starts_with("speaker init: ")) << middle.error().message();
  }
  EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s));

  zt::testing::AudioServer second;
  zt::testing::Recorder rec(second);
  auto st = s.player->play(f, 1.0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(zt::testing::wait_until([&] { return open_count(f) == 0; }, 5s));
  std::this_thread::sleep_for(300ms);
  auto heard = rec.stop();
  EXPECT_NEAR(zt::testing::peak(heard), 0.3, 0.03);
  // Reopened once, at whichever call first saw the failure.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[sound] audio output failed, reopening"});
}

// Many threads play, close and read the configuration at once (run under ThreadSanitizer).
TEST(PlayerConcurrentTest, PlayAndCloseFromManyThreads) {
  PlayerSetup s("null");
  // GLib allocates its resource lock lazily with atomics ThreadSanitizer cannot see; one lookup
  // before the threads start keeps that out of the report.
  ASSERT_TRUE(s.player->resolve_sound("bundle:stop.wav"));
  TempDir tmp;
  std::string f = zt::testing::make_tone(tmp.file("t.wav"), 22050, 0.05, 440);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t == 0 && i % 5 == 4) s.player->close();
        else if (t % 2) s.player->play_sound(i % 2 ? "stop" : "start", "p" + std::to_string(t));
        else if (s.player->play(i % 3 ? "bundle:nature/stop.wav" : f, 0.5)) ++ok;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.store->UpdateConfig([](AppConfig& c) { c.soundsEnabled = !c.soundsEnabled; }));
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  s.player->close();
  EXPECT_EQ(open_count(f), 0);
}

}  // namespace
}  // namespace zt::alerts
