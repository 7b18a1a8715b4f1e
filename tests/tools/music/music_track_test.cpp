// The production's track from the synthesiser: what the build writes must decode
// through the music layer at the score's rate and length, come out the same on
// every run, and carry its beats where the score puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "music_gen/song.h"
#include "music_gen/synth.h"
#include "sequencer/music.h"

namespace {

double rms(const std::vector<int16_t>& interleaved, int64_t from, int64_t count) {
  double sum = 0.0;
  for (int64_t i = from; i < from + count; ++i) {
    for (int c = 0; c < 2; ++c) {
      const double v = interleaved[static_cast<size_t>(i * 2 + c)] / 32768.0;
      sum += v * v;
    }
  }
  return std::sqrt(sum / (2.0 * static_cast<double>(count)));
}

TEST(MusicTrack, TheWholeTrackDecodesAtTheScoreRateAndLengthAndIsTheSameEveryRun) {
  const std::vector<int16_t> first = music_gen::render_track();
  const std::vector<uint8_t> bytes = music_gen::wav_bytes(first, song::kSampleRate, song::kChannels);
  // A second run (of the first 20 s, to keep the suite quick) gives the same bytes,
  // and a shorter render is the start of the whole track.
  const int64_t prefix_frames = song::kSampleRate * 20;
  const std::vector<uint8_t> second =
      music_gen::wav_bytes(music_gen::render_track(prefix_frames), song::kSampleRate, song::kChannels);
  const std::vector<uint8_t> third =
      music_gen::wav_bytes(music_gen::render_track(prefix_frames), song::kSampleRate, song::kChannels);
  EXPECT_TRUE(second == third) << "two renders of the track differ";
  ASSERT_EQ(second.size(), static_cast<size_t>(44 + prefix_frames * 4));
  EXPECT_TRUE(std::equal(second.begin() + 44, second.end(), bytes.begin() + 44))
      << "a shorter render is not the start of the track";

  DecodedTrack track;
  std::string error;
  ASSERT_TRUE(music_decode(bytes.data(), bytes.size(), &track, &error)) << error;
  EXPECT_EQ(track.sample_rate, 44100);
  EXPECT_EQ(track.channels, 2);
  EXPECT_EQ(track.frames, int64_t{14478030});  // 328.3 s, the production's length
  ASSERT_EQ(track.samples.size(), first.size());
  EXPECT_TRUE(track.samples == first) << "16-bit PCM must decode to the rendered samples exactly";

  // Music all the way, not silence nor a clipped square: loud enough in every
  // section, with headroom, and faded out at the end.
  for (const song::Section& section : song::kSections) {
    const int64_t start = int64_t{section.first_bar} * song::kBeatsPerBar * song::kSamplesPerBeat;
    const double level = rms(first, start, song::kSampleRate * 8);
    EXPECT_GT(level, 0.03) << section.project;
    EXPECT_LT(level, 0.5) << section.project;
  }
  EXPECT_LT(rms(first, song::kLengthSamples - 441, 441), 0.01) << "the end is faded out";
}

TEST(MusicTrack, BeatsFallOnTheTimelineGrid) {
  // 120 beats per minute: a beat every 50 timeline frames and 22050 samples.
  EXPECT_EQ(song::kFramesPerBeat, 50);
  EXPECT_EQ(song::kSamplesPerBeat, 22050);
  // The kick plays from the first beat: the 30 ms after each beat start are much
  // louder than the 30 ms before it, and a point half-way between beats is not.
  const std::vector<int16_t> track = music_gen::render_track(song::kSampleRate * 8);
  const int64_t window = song::kSampleRate * 3 / 100;
  for (int beat = 1; beat < 15; ++beat) {
    const int64_t at = int64_t{beat} * song::kSamplesPerBeat;
    EXPECT_GT(rms(track, at, window), 1.5 * rms(track, at - window, window)) << "beat " << beat;
    const int64_t off = at + song::kSamplesPerBeat / 2 - window / 2;
    EXPECT_LT(rms(track, off, window), rms(track, at, window)) << "between beats " << beat;
  }
}

TEST(MusicTrack, SectionsCoverTheProductionWithoutGapsOnBarLines) {
  ASSERT_EQ(song::kSections.size(), 9u);
  int32_t next = 0;
  for (size_t i = 0; i < song::kSections.size(); ++i) {
    const song::FrameSpan span = song::section_frames(i);
    EXPECT_EQ(span.start, next) << song::kSections[i].project;
    EXPECT_EQ(span.start % song::kFramesPerBar, 0) << song::kSections[i].project;
    EXPECT_GT(span.end, span.start);
    next = span.end + 1;
  }
  EXPECT_EQ(next, song::kLengthTimelineFrames + 1) << "the last section runs to the end";
}

}  // namespace
