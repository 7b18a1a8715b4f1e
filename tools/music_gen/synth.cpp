/*
 * Drum, bass, pad and pluck voices add their samples into a stereo bus, and a master stage turns
 * the bus into 16-bit samples. render_track walks the score's sections bar by bar, sending
 * arpeggio notes to a bus of their own so that the echo, mixed in after the last section, touches
 * nothing else. Voices take an absolute start position and leave bounds to Bus::add, so note tails
 * may run past the end. wav_bytes and write_file_atomic then take the finished samples to disk and
 * depend on no render state.
 */
#include "music_gen/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "music_gen/song.h"

namespace music_gen {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = song::kSampleRate;

// Two channels of floats being mixed; writes past the end are dropped, so a
// shorter render is the same prefix of the whole track.
struct Bus {
  std::vector<float> left;
  std::vector<float> right;
  // Both channels start silent. The count must not be negative, since it becomes an unsigned size;
  // render_track clamps it first.
  explicit Bus(int64_t samples) : left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples)) {}
  int64_t size() const { return static_cast<int64_t>(left.size()); }
  void add(int64_t at, double value, double pan) {
    if (at < 0 || at >= size()) return;
    // Equal-power pan, -1 left .. 1 right.
    const double angle = (pan + 1.0) * 0.25 * kPi;
    // Pan 0 gives an angle of 45 degrees, so a centred voice reaches each channel at about 0.707;
    // pan -0.5 gives about 0.92 left and 0.38 right.
    left[static_cast<size_t>(at)] += static_cast<float>(value * std::cos(angle));
    right[static_cast<size_t>(at)] += static_cast<float>(value * std::sin(angle));
  }
};

// White noise in -1..1 from an integer hash of the position and a salt.
double noise(int64_t position, uint32_t salt) {
  uint64_t x = static_cast<uint64_t>(position) * 0x9E3779B97F4A7C15ull ^ (uint64_t{salt} << 32 | salt);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 33;
  // The top 53 bits, all that a double holds exactly, divided by 2^52 give 0 up to but not
  // including 2, hence -1 up to but not including 1.
  return static_cast<double>(x >> 11) / static_cast<double>(uint64_t{1} << 52) - 1.0;
}

double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Coefficient of a one-pole low-pass at the cutoff frequency.
double one_pole(double cutoff_hz) { return 1.0 - std::exp(-2.0 * kPi * cutoff_hz / kRate); }

void kick(Bus& bus, int64_t start) {
  const int64_t length = static_cast<int64_t>(0.45 * kRate);
  double phase = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    const double t = i / kRate;
    const double hz = 44.0 + 90.0 * std::exp(-t / 0.035);
    // The pitch falls from 134 Hz towards 44 Hz, so the phase is summed sample by sample;
    // multiplying t by the current hz would bend the sweep.
    phase += hz / kRate;
    const double body = std::sin(2.0 * kPi * phase) * std::exp(-t / 0.16);
    const double click = noise(start + i, 7) * std::exp(-t / 0.002) * 0.3;
    bus.add(start + i, 0.8 * (body + click), 0.0);
  }
}

void snare(Bus& bus, int64_t start) {
  const int64_t length = static_cast<int64_t>(0.3 * kRate);
  double previous = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    const double t = i / kRate;
    const double n = noise(start + i, 11);
    const double bright = n - previous;  // a first difference: the hiss without the rumble
    previous = n;
    const double tone = std::sin(2.0 * kPi * 185.0 * t) * std::exp(-t / 0.04);
    bus.add(start + i, 0.22 * bright * std::exp(-t / 0.08) + 0.25 * tone, 0.05);
  }
}

void hat(Bus& bus, int64_t start, double pan, double level) {
  const int64_t length = static_cast<int64_t>(0.12 * kRate);
  double p1 = 0.0, p2 = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    const double t = i / kRate;
    const double n = noise(start + i, 23);
    const double d1 = n - p1;
    const double d2 = d1 - p2;  // a second difference: only the top of the spectrum
    // Both differences must be taken before this state moves on. p2 keeps the last first
    // difference, not the sample before last.
    p1 = n;
    p2 = d1;
    bus.add(start + i, level * 0.09 * d2 * std::exp(-t / 0.022), pan);
  }
}

// A saw bass note with a closing filter.
void bass(Bus& bus, int64_t start, int64_t length, double note) {
  const double hz = midi_hz(note);
  double phase = 0.0, low = 0.0, low2 = 0.0;
  // The note sounds for 10 ms beyond its length, fading to zero so that the cut does not click.
  const int64_t release = static_cast<int64_t>(0.01 * kRate);
  for (int64_t i = 0; i < length + release; ++i) {
    const double t = i / kRate;
    phase += hz / kRate;
    phase -= std::floor(phase);
    const double saw = 2.0 * phase - 1.0;
    // The cutoff slides from 1580 Hz towards 180 Hz, about 695 Hz after 60 ms, so the coefficient
    // is worked out anew for each sample.
    const double a = one_pole(180.0 + 1400.0 * std::exp(-t / 0.06));
    low += a * (saw - low);
    // A second pass through the same low-pass doubles the steepness of the roll-off.
    low2 += a * (low - low2);
    double env = std::min(1.0, t / 0.004);
    if (i >= length) env *= 1.0 - static_cast<double>(i - length) / release;
    bus.add(start + i, 0.42 * low2 * env, 0.0);
  }
}

// A slow pad tone: two detuned saws, softened, spread across the stereo field.
void pad(Bus& bus, int64_t start, int64_t length, double note, double spread) {
  const int64_t attack = static_cast<int64_t>(0.35 * kRate);
  const int64_t release = static_cast<int64_t>(0.6 * kRate);
  // The two saws lie 0.14 semitone apart: for note 69 about 438.2 and 441.8 Hz, which beat slowly
  // against each other.
  const double hz_a = midi_hz(note - 0.07);
  const double hz_b = midi_hz(note + 0.07);
  double pa = 0.25, pb = 0.5, la = 0.0, lb = 0.0;
  const double a = one_pole(900.0);
  // The 0.6 s release runs into the following bar, so it overlaps the 0.35 s attack of a pad
  // starting there and the chords crossfade.
  for (int64_t i = 0; i < length + release; ++i) {
    pa += hz_a / kRate;
    pa -= std::floor(pa);
    pb += hz_b / kRate;
    pb -= std::floor(pb);
    la += a * ((2.0 * pa - 1.0) - la);
    lb += a * ((2.0 * pb - 1.0) - lb);
    double env = std::min(1.0, static_cast<double>(i) / attack);
    if (i >= length) env *= 1.0 - static_cast<double>(i - length) / release;
    bus.add(start + i, 0.055 * la * env, -spread);
    bus.add(start + i, 0.055 * lb * env, spread);
  }
}

// A plucked triangle note of the arpeggio.
void pluck(Bus& bus, int64_t start, double note, double pan) {
  const int64_t length = static_cast<int64_t>(0.4 * kRate);
  const double hz = midi_hz(note);
  double phase = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    const double t = i / kRate;
    phase += hz / kRate;
    phase -= std::floor(phase);
    // Phase 0 gives -1, 0.25 gives 0 and 0.5 gives 1, then the value falls back.
    const double triangle = 1.0 - 4.0 * std::abs(phase - 0.5);
    const double env = std::min(1.0, t / 0.002) * std::exp(-t / 0.11);
    bus.add(start + i, 0.09 * triangle * env, pan);
  }
}

// A ping-pong echo of a bus into the mix: `delay` samples, left and right crossed.
void echo_into(const Bus& source, Bus& mix, int64_t delay, double feedback, double level) {
  // The delay lines are as long as the source, so no wrap-around is needed. The mix must be at
  // least as long as the source, as it is indexed without a check, and the delay must be positive.
  std::vector<float> dl(source.left.size()), dr(source.right.size());
  for (int64_t i = 0; i < source.size(); ++i) {
    const size_t k = static_cast<size_t>(i);
    double in_l = source.left[k], in_r = source.right[k];
    if (i >= delay) {
      const size_t j = static_cast<size_t>(i - delay);
      // Each side feeds on the other. With feedback 0.35 and level 0.45, a left pulse of 1 returns
      // on the right at 0.45 after one delay and on the left at 0.1575 after two. Feedback below 1
      // makes the repeats die away.
      in_l += feedback * dr[j];
      in_r += feedback * dl[j];
    }
    dl[k] = static_cast<float>(in_l);
    dr[k] = static_cast<float>(in_r);
    mix.left[k] += source.left[k];
    mix.right[k] += source.right[k];
    if (i >= delay) {
      const size_t j = static_cast<size_t>(i - delay);
      mix.left[k] += static_cast<float>(level * dr[j]);
      mix.right[k] += static_cast<float>(level * dl[j]);
    }
  }
}

}  // namespace

std::vector<int16_t> render_track() { return render_track(song::kLengthSamples); }

std::vector<int16_t> render_track(int64_t samples) {
  samples = std::clamp<int64_t>(samples, 0, song::kLengthSamples);
  Bus mix(samples);
  Bus arp(samples);
  const int64_t beat = song::kSamplesPerBeat;
  const int64_t bar = beat * song::kBeatsPerBar;
  const int64_t eighth = beat / 2;
  const int64_t sixteenth = beat / 4;
  // Bass line over a bar in eighths: semitones above the chord root, two octaves down.
  constexpr int kBassLine[8] = {0, 0, 12, 0, 0, 7, 12, 0};
  constexpr int kArpLine[16] = {0, 1, 2, 4, 2, 1, 3, 5, 0, 2, 4, 5, 4, 2, 1, 3};

  for (const song::Section& section : song::kSections) {
    for (int32_t b = 0; b < section.bars; ++b) {
      const int64_t bar_start = static_cast<int64_t>(section.first_bar + b) * bar;
      // This leaves just the current section; later sections start further on and stop at their
      // first bar in the same way.
      if (bar_start >= samples) break;
      const auto& chord = song::kProgressions[static_cast<size_t>(section.chords)][static_cast<size_t>(b % 4)];
      // The last two bars of a section build up into the next one.
      const bool fill = b >= section.bars - 2;
      for (int32_t q = 0; q < song::kBeatsPerBar; ++q) {
        const int64_t at = bar_start + q * beat;
        if (section.kick) kick(mix, at);
        if (section.snare && (q % 2 == 1)) snare(mix, at);
        if (section.snare && fill && b == section.bars - 1) snare(mix, at + eighth);
      }
      // Eight eighths here and sixteen sixteenths below fill a bar of four beats; these counts do
      // not follow song::kBeatsPerBar.
      for (int32_t e = 0; e < 8; ++e) {
        const int64_t at = bar_start + e * eighth;
        if (section.hats) hat(mix, at, (e % 4 < 2) ? -0.35 : 0.35, (e % 2 == 1) ? 1.0 : 0.45);
        // The bass holds for 80% of an eighth, leaving a gap that separates repeated notes.
        if (section.bass) bass(mix, at, eighth * 8 / 10, chord[0] - 24 + kBassLine[e]);
      }
      if (section.pad) {
        for (size_t n = 0; n < chord.size(); ++n) {
          // The first chord note drops an octave as a foundation, and each further note sits
          // wider: 0.25, 0.45, 0.65.
          pad(mix, bar_start, bar, chord[n] - (n == 0 ? 12 : 0), 0.25 + 0.2 * static_cast<double>(n));
        }
      }
      if (section.arp) {
        for (int32_t s = 0; s < 16; ++s) {
          const int step = kArpLine[s];
          // Steps count up through the first three chord notes and on into the next octave: step 4
          // is chord[1] raised by 12 for the octave and 12 for the register, 24 in all.
          const double note = chord[static_cast<size_t>(step % 3)] + 12 * (step / 3) + 12;
          pluck(arp, bar_start + s * sixteenth, note, (s % 2 == 0) ? -0.5 : 0.5);
        }
      }
    }
  }
  // The echo falls one and a half beats later. It must run once all notes are in the arpeggio bus,
  // and before the master stage reads the mix.
  echo_into(arp, mix, eighth * 3, 0.35, 0.45);

  // Master: a soft limiter, and a fade over the last three seconds.
  std::vector<int16_t> out(static_cast<size_t>(samples) * 2);
  const int64_t fade = static_cast<int64_t>(3.0 * kRate);
  for (int64_t i = 0; i < samples; ++i) {
    // Measured from the end of the full track rather than of this render, so a short render is not
    // faded early and stays an exact prefix.
    const int64_t to_end = song::kLengthSamples - i;
    const double gain = to_end < fade ? static_cast<double>(to_end) / fade : 1.0;
    const size_t k = static_cast<size_t>(i);
    for (int c = 0; c < 2; ++c) {
      const double x = c == 0 ? mix.left[k] : mix.right[k];
      // tanh stays within 1, so peaks stay within 0.9 of full scale, about 29490; an input of 1.0
      // comes out near 0.72.
      const double y = std::tanh(1.1 * x) * 0.9 * gain;
      out[k * 2 + c] = static_cast<int16_t>(std::clamp<long>(std::lrint(y * 32767.0), -32767, 32767));
    }
  }
  return out;
}

std::vector<uint8_t> wav_bytes(const std::vector<int16_t>& interleaved, int32_t sample_rate, int32_t channels) {
  std::vector<uint8_t> bytes;
  // The size fields of the format are 32 bits wide, so the samples plus the header must fit in
  // that range.
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  bytes.reserve(44 + data_bytes);
  // Bytes go out lowest first, as RIFF requires, whatever the byte order of the host: 0x12345678
  // becomes 78 56 34 12.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(t[i]));
  };
  tag("RIFF");
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36.
  u32(36 + data_bytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(sample_rate));
  // Bytes per second, then bytes per frame: 48000 Hz in stereo gives 192000 and 4.
  u32(static_cast<uint32_t>(sample_rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  tag("data");
  u32(data_bytes);
  for (int16_t s : interleaved) u16(static_cast<uint16_t>(s));
  return bytes;
}

bool write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // The temporary sits beside the target, so the rename stays within one directory.
  const fs::path temporary = target.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open ends up here too, including one caused by a directory that could not be
    // created; the target is left untouched.
    if (!file) {
      std::fprintf(stderr, "music: could not write %s\n", temporary.string().c_str());
      return false;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::fprintf(stderr, "music: could not rename %s to %s: %s\n", temporary.string().c_str(), path.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace music_gen
