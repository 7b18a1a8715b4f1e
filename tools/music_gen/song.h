// The bundled production's track as a score: a fixed tempo, a bar grid and the
// sections the projects follow. The synthesiser renders it (synth.h) and the
// production generator keys the projects' ranges and keyframes to the same grid,
// so pictures and music meet on the beat.
//
// Time on the timeline is counted in hundredths of a second; at 120 beats per
// minute a beat is exactly 50 timeline frames and a bar of four beats 200, so
// every beat falls on a whole timeline frame and a whole sample.
#pragma once

#include <array>
#include <cstdint>

namespace song {

inline constexpr int32_t kSampleRate = 44100;
inline constexpr int32_t kChannels = 2;
inline constexpr int32_t kBeatsPerMinute = 120;
inline constexpr int32_t kBeatsPerBar = 4;
inline constexpr int32_t kTimelineFramesPerSecond = 100;
// The production ends after 328.3 s of music.
inline constexpr int32_t kLengthTimelineFrames = 32830;
inline constexpr int64_t kLengthSamples = int64_t{kLengthTimelineFrames} * kSampleRate / kTimelineFramesPerSecond;

inline constexpr int32_t kSamplesPerBeat = kSampleRate * 60 / kBeatsPerMinute;  // 22050
inline constexpr int32_t kFramesPerBeat = kTimelineFramesPerSecond * 60 / kBeatsPerMinute;  // 50
inline constexpr int32_t kFramesPerBar = kFramesPerBeat * kBeatsPerBar;  // 200
static_assert(kSampleRate * 60 % kBeatsPerMinute == 0, "a beat must be a whole number of samples");
static_assert(kTimelineFramesPerSecond * 60 % kBeatsPerMinute == 0, "a beat must be a whole timeline frame");

// Timeline frame of the start of a beat (beats counted from 0).
constexpr int32_t beat_frame(int32_t beat) { return beat * kFramesPerBeat; }
constexpr int32_t bar_frame(int32_t bar) { return bar * kFramesPerBar; }
constexpr double bar_seconds(double bar) { return bar * kBeatsPerBar * 60.0 / kBeatsPerMinute; }

// Which parts play in a section.
struct Section {
  const char* project;  // the project shown during the section
  int32_t first_bar;
  int32_t bars;         // the last section runs on to the end of the track
  bool kick, snare, hats, bass, pad, arp;
  int32_t chords;       // index into kProgressions
};

inline constexpr int32_t kBarsPerSection = 18;  // 36 s

// The default project list in its order, one section each. The track opens with
// the kick, the bass and the pad from its first beat, so the first seconds of a
// recording already move with it.
inline constexpr std::array<Section, 9> kSections{{
    {"opening", 0 * kBarsPerSection, kBarsPerSection, true, false, false, true, true, false, 0},
    {"drift", 1 * kBarsPerSection, kBarsPerSection, true, false, true, true, true, false, 0},
    {"lattice", 2 * kBarsPerSection, kBarsPerSection, true, true, true, true, false, true, 1},
    {"ember", 3 * kBarsPerSection, kBarsPerSection, true, true, true, true, true, true, 1},
    {"tide", 4 * kBarsPerSection, kBarsPerSection, false, false, true, true, true, true, 0},
    {"prism", 5 * kBarsPerSection, kBarsPerSection, true, true, true, false, true, true, 2},
    {"canopy", 6 * kBarsPerSection, kBarsPerSection, true, false, true, true, true, false, 2},
    {"pulse", 7 * kBarsPerSection, kBarsPerSection, true, true, true, true, true, true, 1},
    {"finale", 8 * kBarsPerSection, 21, true, true, true, true, true, true, 0},
}};

// The timeline frames a section's project covers: from its first bar to the frame
// before the next section (the last one to the end of the track), ends included.
struct FrameSpan {
  int32_t start;
  int32_t end;
};
constexpr FrameSpan section_frames(std::size_t index) {
  const int32_t start = bar_frame(kSections[index].first_bar);
  const int32_t end = index + 1 < kSections.size() ? bar_frame(kSections[index + 1].first_bar) - 1
                                                   : kLengthTimelineFrames;
  return {start, end};
}

// Four chords a progression, one bar each, as MIDI note numbers (root, third, fifth).
inline constexpr int32_t kProgressionCount = 3;
inline constexpr std::array<std::array<std::array<int32_t, 3>, 4>, kProgressionCount> kProgressions{{
    {{{57, 60, 64}, {53, 57, 60}, {48, 52, 55}, {55, 59, 62}}},  // Am F C G
    {{{50, 53, 57}, {53, 57, 60}, {57, 60, 64}, {52, 55, 59}}},  // Dm F Am Em
    {{{53, 57, 60}, {55, 59, 62}, {57, 60, 64}, {57, 61, 64}}},  // F G Am A
}};

}  // namespace song
