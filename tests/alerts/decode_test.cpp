// Decoders, the resampler and the stream stages, on small generated fixtures.
#include "alerts/decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "alerts/stream.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace zt::alerts {
namespace {

using zt::testing::make_tone;
using zt::testing::TempDir;

// Calls `stream` into a buffer of `chunk` frames and appends what each call returns; a short read
// ends the loop. For example, 2500 frames with chunk 1000 come back as 1000, 1000, then 500. A
// length that is an exact multiple of `chunk` needs one more call that returns 0.
std::vector<Frame> drain(Streamer& s, size_t chunk = 1000) {
  std::vector<Frame> all;
  std::vector<Frame> buf(chunk);
  for (;;) {
    size_t n = s.stream(buf);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (n < chunk) return all;
  }
}

// Amplitude of `freq` in the left channel over the middle half (Goertzel).
double tone_in(const std::vector<Frame>& x, double rate, double freq) {
  // Reads only the middle half, so edge effects at either end don't reach the result. For example,
  // 17640 frames give from = 4410 and n = 8820.
  size_t from = x.size() / 4, n = x.size() / 2;
  // `w` is the tone's angle per sample, and `c` is the Goertzel recurrence coefficient 2cos(w).
  double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = x[from + i].l + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude is s1²+s2²−c·s1·s2, and the max with 0 keeps rounding from giving a
  // negative root. Scaling by 2/n turns it into a sine amplitude, so a 0.5 tone reads about 0.5.
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(n);
}

// The bytes come from `path`, but `name` picks the decoder by its extension; the refusal cases use
// that split. A failure to open is returned without decoding.
Result<std::unique_ptr<DecodedStream>> decode_file(const std::string& path, const std::string& name) {
  auto src = open_file_source(path);
  if (!src) return fail(src.error());
  return decode_audio(std::move(*src), name);
}

TEST(DecodeAudioTest, EachFormatDecodesToItsTone) {
  TempDir tmp;
  struct Case {
    std::string file;
    int rate;
    double freq;
    size_t slack;  // lossy formats pad or trim a little
  };
  // E.WAV checks that an upper-case extension still selects the WAV decoder.
  const Case cases[] = {
      {"a.wav", 44100, 500, 0}, {"b.flac", 22050, 700, 0}, {"c.ogg", 44100, 900, 0},
      {"d.mp3", 44100, 1100, 2400}, {"E.WAV", 16000, 300, 0},
  };
  for (const auto& c : cases) {
    std::string path = make_tone(tmp.file(c.file), c.rate, 0.4, c.freq, 0.5);
    auto d = decode_file(path, path);
    ASSERT_TRUE(d) << c.file << ": " << d.error().message();
    EXPECT_EQ((*d)->format().sample_rate, c.rate) << c.file;
    EXPECT_EQ((*d)->format().channels, 1) << c.file;
    auto frames = drain(**d);
    // The expected frame count is seconds × rate, so 44100 Hz gives 17640; only the mp3 case may
    // differ by up to 2400 frames.
    size_t want = static_cast<size_t>(0.4 * c.rate);
    EXPECT_LE(frames.size(), want + c.slack) << c.file;
    EXPECT_GE(frames.size() + c.slack, want) << c.file;
    EXPECT_NEAR(tone_in(frames, c.rate, c.freq), 0.5, 0.03) << c.file;
    // Near-silence at 1.5× the frequency shows the decoded energy is the tone itself, not noise.
    EXPECT_LT(tone_in(frames, c.rate, c.freq * 1.5), 0.02) << c.file;
    // A one-channel file sounds the same on both sides.
    EXPECT_EQ(frames[frames.size() / 2].l, frames[frames.size() / 2].r) << c.file;
  }
}

TEST(DecodeAudioTest, StereoKeepsItsSides) {
  TempDir tmp;
  std::string path = tmp.file("s.wav");
  // The test expects sox to put the 400 Hz sine on the left and the 1200 Hz sine on the right.
  auto r = run_cmd(Command{"sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "0.2", "sine", "400",
                                   "sine", "1200", "vol", "0.5"}});
  ASSERT_TRUE(r) << r.error().message();
  auto d = decode_file(path, path);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->format().channels, 2);
  auto frames = drain(**d);
  std::vector<Frame> right(frames.size());
  // `tone_in` reads only `.l`, so the right channel is copied into both sides to be measured.
  for (size_t i = 0; i < frames.size(); ++i) right[i] = {frames[i].r, frames[i].r};
  EXPECT_NEAR(tone_in(frames, 44100, 400), 0.5, 0.03);
  EXPECT_NEAR(tone_in(right, 44100, 1200), 0.5, 0.03);
  EXPECT_LT(tone_in(right, 44100, 400), 0.02);
}

TEST(DecodeAudioTest, RefusesWhatItCannotDecode) {
  TempDir tmp;
  std::string wav = make_tone(tmp.file("t.wav"), 44100, 0.1, 440);
  ASSERT_TRUE(fs::write_file(tmp.file("junk.wav"), std::string(300, 'x'), 0644));
  // The same tone with its header's sample rate set to 0.
  std::string zero = fs::read_file(wav).value();
  // Bytes 24–27 of the 44-byte WAV header hold the sample rate; zeroing them leaves the rest of
  // the file valid.
  zero.replace(24, 4, std::string(4, '\0'));
  ASSERT_TRUE(fs::write_file(tmp.file("zero.wav"), zero, 0644));
  struct Case {
    std::string path, name, text;
  };
  const Case cases[] = {
      {wav, "t.oga", "unsupported audio format: .oga"},
      {wav, "t", "unsupported audio format: "},
      {wav, "dir.mp3/t", "unsupported audio format: "},
      {wav, "t.Wave", "unsupported audio format: .wave"},
      // The extension picks the decoder: WAV data is not FLAC.
      {wav, "t.flac", "flac: data is not in this format"},
      {tmp.file("junk.wav"), "junk.wav", "wav: "},
      {tmp.file("zero.wav"), "zero.wav", "wav: "},
  };
  for (const auto& c : cases) {
    auto d = decode_file(c.path, c.name);
    ASSERT_FALSE(d) << c.name;
    // Only the prefix is compared, since the detail after "wav: " may vary.
    EXPECT_TRUE(d.error().message().starts_with(c.text)) << c.name << ": " << d.error().message();
    // The source is closed on every failure.
    EXPECT_EQ(zt::testing::open_count(c.path), 0) << c.name;
  }
}

TEST(DecodeAudioTest, CloseReleasesTheFileAndEndsTheStream) {
  TempDir tmp;
  std::string wav = make_tone(tmp.file("t.wav"), 44100, 0.5, 440);
  auto d = decode_file(wav, wav);
  ASSERT_TRUE(d);
  std::vector<Frame> buf(100);
  // Reading 100 frames keeps the file open, which the count of 1 confirms before `close`.
  EXPECT_EQ((*d)->stream(buf), 100u);
  EXPECT_EQ(zt::testing::open_count(wav), 1);
  (*d)->close();
  EXPECT_EQ(zt::testing::open_count(wav), 0);
  // After `close`, `stream` returns 0 even though the buffer has room.
  EXPECT_EQ((*d)->stream(buf), 0u);
}

TEST(DecodeAudioTest, BuiltInSoundsHaveTheirFormatAndSize) {
  auto sounds = embedded_files("sounds");
  const std::pair<const char*, size_t> cases[] = {
      {"start.wav", 17682}, {"stop.wav", 15918}, {"question.wav", 42380}, {"permission_prompt.wav", 51200},
      {"idle_prompt.wav", 30914}, {"pre_compact.wav", 70604}, {"nature/start.wav", 22094},
      {"nature/stop.wav", 18566}, {"nature/question.wav", 32678}, {"nature/permission_prompt.wav", 23856},
      {"nature/idle_prompt.wav", 24740}, {"nature/pre_compact.wav", 56492},
  };
  for (auto [name, size] : cases) {
    auto bytes = sounds->read(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(bytes->size(), size) << name;
    auto d = decode_audio(memory_source(*bytes), name);
    ASSERT_TRUE(d) << name << ": " << d.error().message();
    EXPECT_EQ((*d)->format().sample_rate, 44100) << name;
    EXPECT_EQ((*d)->format().channels, 1) << name;
    EXPECT_EQ((*d)->format().precision, 2) << name;
    auto frames = drain(**d);
    // The 44-byte header is followed by 2 bytes per mono 16-bit frame: start.wav's 17682 bytes
    // give 8819 frames.
    EXPECT_EQ(frames.size(), (size - 44) / 2) << name;
    double p = 0;
    for (auto& f : frames) p = std::max(p, std::fabs(f.l));
    EXPECT_GT(p, 0.1) << name << " is nearly silent";
    // The peak must lie between 0.1 and 0.9, so each sound is audible yet leaves headroom when
    // mixed.
    EXPECT_LT(p, 0.9) << name << " is too loud to mix";
  }
}

// A source of a known sine at `rate`.
class Sine final : public Streamer {
 public:
  Sine(double rate, double freq, size_t n) : rate_(rate), freq_(freq), n_(n) {}
  size_t stream(std::span<Frame> out) override {
    size_t k = 0;
    // `i_` persists across calls, so each chunk continues the phase where the last one stopped;
    // once `n_` frames are out, the call returns fewer than asked.
    for (; k < out.size() && i_ < n_; ++k, ++i_) {
      double v = 0.5 * std::sin(2 * M_PI * freq_ * static_cast<double>(i_) / rate_);
      // The right side is the negated left, so a swapped or merged channel shows up in the checks.
      out[k] = {v, -v};
    }
    return k;
  }

 private:
  double rate_, freq_;
  size_t n_, i_ = 0;
};

TEST(ResamplerTest, KeepsFrequencyAndLength) {
  struct Case {
    double from, to, freq;
  };
  const Case cases[] = {{44100, 22050, 3000}, {22050, 44100, 3000}, {44100, 48000, 5000}, {48000, 44100, 5000},
                        {44100, 44100, 5000}};
  for (const auto& c : cases) {
    const size_t n = 20000;
    double ratio = c.from / c.to;
    // `ratio` is source rate over target rate: 44100→22050 gives 2, so 20000 input frames should
    // yield about 10000.
    Resampler r(4, ratio, std::make_unique<Sine>(c.from, c.freq, n));
    auto out = drain(r, 777);
    EXPECT_NEAR(static_cast<double>(out.size()), n / ratio, 1.0) << c.from << "->" << c.to;
    // Away from the edges, eight-point interpolation is far closer than linear (~1e-2 here).
    double worst = 0;
    // Ten frames at each end are skipped, because there the interpolation has fewer neighbours.
    for (size_t k = 10; k + 10 < out.size(); ++k) {
      double want = 0.5 * std::sin(2 * M_PI * c.freq * static_cast<double>(k) / c.to);
      // The right side is compared with +want because `Sine` writes −v there.
      worst = std::max({worst, std::fabs(out[k].l - want), std::fabs(out[k].r + want)});
    }
    EXPECT_LT(worst, 2e-4) << c.from << "->" << c.to;
  }
}

TEST(StreamStagesTest, VolumeScalesOrSilencesForTheWholeLength) {
  // Each pair is a volume and the factor expected; −1.0 is expected to silence, like 0.
  const std::pair<double, double> cases[] = {{1.0, 1.0}, {0.5, 0.5}, {2.0, 2.0}, {0.0, 0.0}, {-1.0, 0.0}};
  for (auto [volume, factor] : cases) {
    auto plain = drain(*std::make_unique<Sine>(44100, 440, 5000));
    Volume v(std::make_unique<Sine>(44100, 440, 5000), volume);
    auto out = drain(v);
    ASSERT_EQ(out.size(), plain.size()) << volume;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_DOUBLE_EQ(out[i].l, plain[i].l * factor) << volume;
      ASSERT_DOUBLE_EQ(out[i].r, plain[i].r * factor) << volume;
    }
  }
}

TEST(StreamStagesTest, SequenceRunsTheEndActionOnceAfterTheFrames) {
  int ran = 0;
  size_t seen_before = 0;
  std::vector<std::unique_ptr<Streamer>> parts;
  auto sine = std::make_unique<Sine>(44100, 440, 2500);
  parts.push_back(std::move(sine));
  parts.push_back(std::make_unique<Callback>([&] { ++ran; }));
  Sequence seq(std::move(parts));
  std::vector<Frame> buf(1000);
  while (seq.stream(buf) == buf.size()) seen_before += buf.size();
  EXPECT_EQ(seen_before, 2000u);
  EXPECT_EQ(ran, 1);
  // A further call returns nothing and must not run the callback again.
  EXPECT_EQ(seq.stream(buf), 0u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zt::alerts
