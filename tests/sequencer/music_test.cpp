#include "sequencer/music.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sequencer_fixture.h"
#include "system/process_state.h"
#include "system/timer.h"

namespace {

using seqtest::clock_now;
using seqtest::SequencerFixture;

// Sample value of channel c at frame f in the test tracks.
int16_t pattern(int64_t f, int c) { return static_cast<int16_t>((f * 37 + c * 1000) % 30000 - 15000); }

// Writes a track through libsndfile; integer formats get the pattern, float
// formats the pattern scaled to -1..1.
void write_track(const std::filesystem::path& path, int format, int rate, int channels, int64_t frames) {
  std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
    std::vector<float> data(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        data[static_cast<size_t>(f * channels + c)] = pattern(f, c) / 32767.0f;
      }
    }
    ASSERT_EQ(sf_writef_float(file, data.data(), frames), frames);
  } else {
    std::vector<short> data(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        data[static_cast<size_t>(f * channels + c)] = pattern(f, c);
      }
    }
    ASSERT_EQ(sf_writef_short(file, data.data(), frames), frames);
  }
  sf_close(file);
}

using MusicTest = SequencerFixture;

struct DecodeCase {
  const char* what;
  int format;
  int rate;
  int channels;
  int64_t frames;
  int tolerance;  // lossless formats: 0
};

TEST_F(MusicTest, DecodesTracksWrittenByLibsndfile) {
  const std::vector<DecodeCase> cases = {
      {"stereo 16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 5000, 0},
      {"mono 16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 3000, 0},
      {"four channels keep the first two", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 4, 2000, 0},
      {"24-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 1000, 0},
      {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 1000, 1},
      {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 9000, 0},
  };
  for (const DecodeCase& tc : cases) {
    const auto path = dir_.path() / "decode" / "track.bin";
    write_track(path, tc.format, tc.rate, tc.channels, tc.frames);
    const std::string bytes = testenv::read_text_file(path);
    DecodedTrack track;
    std::string error;
    ASSERT_TRUE(music_decode(bytes.data(), bytes.size(), &track, &error)) << tc.what << ": " << error;
    EXPECT_EQ(track.sample_rate, tc.rate) << tc.what;
    EXPECT_EQ(track.channels, std::min(tc.channels, 2)) << tc.what;
    ASSERT_EQ(track.frames, tc.frames) << tc.what;
    ASSERT_EQ(track.samples.size(), static_cast<size_t>(tc.frames * track.channels)) << tc.what;
    int worst = 0;
    for (int64_t f = 0; f < tc.frames; ++f) {
      for (int c = 0; c < track.channels; ++c) {
        worst = std::max(worst, std::abs(track.samples[static_cast<size_t>(f * track.channels + c)] - pattern(f, c)));
      }
    }
    EXPECT_LE(worst, tc.tolerance) << tc.what;
  }
}

TEST_F(MusicTest, CompressedFormatsDecode) {
  struct Compressed {
    const char* what;
    int format;
  };
  const std::vector<Compressed> cases = {
      {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const Compressed& tc : cases) {
    SF_INFO probe{};
    probe.samplerate = 44100;
    probe.channels = 2;
    probe.format = tc.format;
    if (!sf_format_check(&probe)) {
      ADD_FAILURE() << tc.what << " is not offered by this libsndfile";
      continue;
    }
    const auto path = dir_.path() / "compressed" / "track.bin";
    write_track(path, tc.format, 44100, 2, 44100);
    const std::string bytes = testenv::read_text_file(path);
    DecodedTrack track;
    std::string error;
    ASSERT_TRUE(music_decode(bytes.data(), bytes.size(), &track, &error)) << tc.what << ": " << error;
    EXPECT_EQ(track.sample_rate, 44100) << tc.what;
    EXPECT_EQ(track.channels, 2) << tc.what;
    // Encoder delay and padding may add a little.
    EXPECT_NEAR(static_cast<double>(track.frames), 44100.0, 4096.0) << tc.what;
  }
}

TEST_F(MusicTest, TheAudioOutputIsUsedWhenThereIsOneAndSilentClockOtherwise) {
  music_restart(MusicTestMode::kAudioDevice);  // the mode under test
  write_track(asset("out.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 4410);
  ASSERT_TRUE(music_init());
  MusicStream s = music_stream_create("out.wav", 0.0);
  ASSERT_NE(s, 0u);
  // Either way a stream that was never played stands where it was put.
  EXPECT_EQ(music_position_samples(s), 0);
  ASSERT_TRUE(music_seek_frame(s, 29, 100));
  EXPECT_EQ(music_position_frame(s, 100), 29);
  if (!music_stream_has_device(s)) {
    EXPECT_NE(log_text().find("the music plays on a silent clock"), std::string::npos);
    // Reported once, not per stream.
    music_stream_create("out.wav", 0.0);
    const std::string log = log_text();
    EXPECT_EQ(log.find("silent clock"), log.rfind("silent clock"));
  }
  EXPECT_TRUE(music_play(s));
  EXPECT_TRUE(music_pause(s));
  EXPECT_GE(music_position_frame(s, 100), 29);
}

// SDL's disk audio driver stands in for a sound card: it writes what the device
// is fed into a file, so the playback path can be checked sample by sample.
class ScopedDiskAudio {
 public:
  explicit ScopedDiskAudio(const std::filesystem::path& file) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
  }
  ~ScopedDiskAudio() {
    music_restart(MusicTestMode::kSilentClockOnly);  // off the disk driver before it goes
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
  }
};

TEST_F(MusicTest, TheDevicePlaysTheTrackThenSilence) {
  const auto raw = dir_.path() / "device.raw";
  ScopedDiskAudio disk(raw);
  // The position follows the process clock between device callbacks: the
  // device runs in real time here.
  System::Timer::timerSetClockSource(nullptr);
  constexpr int64_t kFrames = 4410;
  write_track(asset("dev.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, kFrames);
  music_restart(MusicTestMode::kAudioDevice);  // the mode under test
  ASSERT_TRUE(music_init());
  MusicStream s = music_stream_create("dev.wav", 0.0);
  ASSERT_TRUE(music_stream_has_device(s));
  music_seek_frame(s, 5, 100);  // frame 5: sample 2205
  const int64_t start = music_position_samples(s);
  ASSERT_EQ(start, 2205);
  ASSERT_TRUE(music_play(s));
  // Wait (bounded) until the device has taken the rest of the track and as much silence.
  const int64_t wanted = start + 2 * (kFrames - start);
  for (int i = 0; i < 20000 && music_position_samples(s) < wanted; ++i) {
    SDL_Delay(1);
  }
  ASSERT_GE(music_position_samples(s), wanted);
  ASSERT_TRUE(music_pause(s));
  const int64_t played = music_position_samples(s);
  music_restart(MusicTestMode::kSilentClockOnly);  // closes the device and its file

  // While paused, SDL feeds the device silence of its own; the buffers our
  // callback filled start at the first sound.
  const std::string bytes = testenv::read_text_file(raw);
  const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
  const int64_t file_frames = static_cast<int64_t>(bytes.size()) / 4;
  int64_t first = 0;
  while (first < file_frames && samples[first * 2] == 0 && samples[first * 2 + 1] == 0) {
    ++first;
  }
  ASSERT_GE(file_frames - first, played - start) << "the position never passes the samples handed to the device";
  int64_t mismatches = 0;
  for (int64_t f = 0; f < file_frames - first; ++f) {
    for (int c = 0; c < 2; ++c) {
      const int16_t want = start + f < kFrames ? pattern(start + f, c) : 0;
      mismatches += samples[(first + f) * 2 + c] != want ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0) << "the track from the sought frame, then silence";
}

TEST_F(MusicTest, FloatSamplesBeyondFullScaleAreClamped) {
  const auto path = dir_.path() / "loud.wav";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  const float loud[4] = {1.5f, -3.0f, 1.0f, -0.5f};
  sf_writef_float(file, loud, 4);
  sf_close(file);
  const std::string bytes = testenv::read_text_file(path);
  DecodedTrack track;
  std::string error;
  ASSERT_TRUE(music_decode(bytes.data(), bytes.size(), &track, &error)) << error;
  ASSERT_EQ(track.samples.size(), 4u);
  EXPECT_EQ(track.samples[0], 32767);
  EXPECT_EQ(track.samples[1], -32768);
  EXPECT_EQ(track.samples[2], 32767);
  EXPECT_EQ(track.samples[3], -16384);
}

TEST_F(MusicTest, RefusesWhatIsNotATrack) {
  const std::vector<std::string> inputs = {
      "",
      "this is not audio at all, just some text that goes on for a while......",
      std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16),  // a WAV header cut short
  };
  for (const std::string& bytes : inputs) {
    DecodedTrack track;
    track.frames = 5;
    std::string error;
    EXPECT_FALSE(music_decode(bytes.data(), bytes.size(), &track, &error)) << bytes.size();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(track.frames, 0);
    EXPECT_TRUE(track.samples.empty());
  }
}

TEST_F(MusicTest, StreamsNeedTheModuleStarted) {
  EXPECT_EQ(music_stream_create("x.wav", 10.0), 0u);
  EXPECT_TRUE(music_init());
  EXPECT_TRUE(music_initialised());
  EXPECT_NE(music_stream_create("x.wav", 10.0), 0u);
  music_restart(MusicTestMode::kFailInit);  // a new start that fails
  EXPECT_FALSE(music_init());
  EXPECT_FALSE(music_initialised());
}

// The module's streams and start go with the release of the process's module
// state (each fixture's reset, the program's end); every new state starts in the
// start mode, which the releases leave as it is.
TEST_F(MusicTest, TheReleaseClosesTheStreamsAndTheNextStartTakesTheStartMode) {
  write_track(asset("dev.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 4410);
  ASSERT_TRUE(music_init());
  const MusicStream stream = music_stream_create("dev.wav", 0.0);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(music_play(stream));
  EXPECT_FALSE(music_stream_has_device(stream)) << "this program starts the music on the silent clock";
  process_state_release();
  EXPECT_FALSE(music_initialised());
  EXPECT_FALSE(music_is_playing(stream));
  EXPECT_EQ(music_position_samples(stream), -1) << "the handle names no stream any more";

  struct StartMode {
    explicit StartMode(MusicTestMode mode) { music_set_start_mode(mode); }
    ~StartMode() { music_set_start_mode(MusicTestMode::kSilentClockOnly); }
  } stand_in(MusicTestMode::kFakeDevice);
  TearDown();
  SetUp();
  write_track(asset("dev.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 4410);
  ASSERT_TRUE(music_init());
  EXPECT_TRUE(music_stream_has_device(music_stream_create("dev.wav", 0.0)));
  process_state_release();  // the stand-in device goes before the start mode is put back
}

TEST_F(MusicTest, ATrackUnderTheAssetFolderPlaysAtItsOwnRate) {
  write_track(asset("music/song.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000);
  ASSERT_TRUE(music_init());
  MusicStream s = music_stream_create("music/song.wav", 500.0);
  ASSERT_NE(s, 0u);
  EXPECT_FALSE(music_stream_is_silence(s));
  EXPECT_FALSE(music_stream_has_device(s));
  EXPECT_EQ(music_sample_rate(s), 48000);
  EXPECT_DOUBLE_EQ(music_length_seconds(s), 1.0);
  EXPECT_FALSE(music_is_playing(s));
  advance(5.0);
  EXPECT_EQ(music_position_samples(s), 0) << "a new stream stands at 0 until played";
  music_play(s);
  advance(0.25);
  EXPECT_EQ(music_position_samples(s), 12000);
  advance(2.0);
  EXPECT_DOUBLE_EQ(music_position_seconds(s), 2.25) << "time goes on past the end of the track";
}

TEST_F(MusicTest, AMissingTrackPlaysSilenceOfTheAskedLength) {
  ASSERT_TRUE(music_init());
  for (const char* name : {"music/none.ogg", ""}) {
    MusicStream s = music_stream_create(name, 328.3);
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(music_stream_is_silence(s));
    EXPECT_EQ(music_sample_rate(s), kMusicSilenceRate);
    EXPECT_NEAR(music_length_seconds(s), 328.3, 1e-4);
    music_play(s);
    advance(1.5);
    EXPECT_DOUBLE_EQ(music_position_seconds(s), 1.5) << name;
  }
  EXPECT_NE(log_text().find("not playable"), std::string::npos);
}

// A track named from outside the asset folder is refused before it is opened,
// however the name leads there, although the file would play: silence plays in
// its place and the message says why.
TEST_F(MusicTest, ATrackOutsideTheAssetFolderIsNotOpened) {
  write_track(dir_.path() / "outside/song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000);
  std::filesystem::create_directories(dir_.path() / "assets");
  std::filesystem::create_directory_symlink(dir_.path() / "outside", asset("linked"));
  std::string climb;
  for (int i = 0; i < 12; ++i) climb += "../";
  ASSERT_TRUE(music_init());
  for (const std::string& name :
       {(dir_.path() / "outside/song.wav").string(), std::string("../outside/song.wav"),
        climb + (dir_.path() / "outside/song.wav").relative_path().string(), std::string("linked/song.wav")}) {
    SCOPED_TRACE(name);
    MusicStream s = music_stream_create(name, 10.0);
    ASSERT_NE(s, 0u);
    EXPECT_TRUE(music_stream_is_silence(s));
    EXPECT_NE(
        log_text().find("Music <" + name + "> not playable (the audio track is not a file inside the asset folder"),
        std::string::npos)
        << log_text();
  }
  std::string asked;
  if (std::filesystem::exists(dir_.path() / "resources_used.txt")) {
    asked = testenv::read_text_file(dir_.path() / "resources_used.txt");
  }
  EXPECT_EQ(asked.find("song.wav"), std::string::npos) << asked;
  // The same file inside plays.
  write_track(asset("music/song.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000);
  EXPECT_FALSE(music_stream_is_silence(music_stream_create("music/song.wav", 10.0)));
}

struct ClockStep {
  const char* op;  // "play", "pause", "seek", "wait"
  double amount;   // seek target or wait seconds
  double expected_seconds;
  bool expected_playing;
};

TEST_F(MusicTest, SilentClockPlaysPausesAndSeeks) {
  ASSERT_TRUE(music_init());
  MusicStream s = music_stream_create("missing.wav", 100.0);
  const std::vector<ClockStep> steps = {
      {"wait", 3.0, 0.0, false},   {"play", 0, 0.0, true},      {"wait", 2.5, 2.5, true},
      {"play", 0, 2.5, true},      {"wait", 0.5, 3.0, true},    {"pause", 0, 3.0, false},
      {"wait", 10.0, 3.0, false},  {"pause", 0, 3.0, false},    {"seek", 1.0, 1.0, false},
      {"wait", 1.0, 1.0, false},   {"play", 0, 1.0, true},      {"wait", 0.5, 1.5, true},
      {"seek", 10.0, 10.0, true},  {"wait", 0.25, 10.25, true}, {"seek", -4.0, 0.0, true},
      {"wait", 200.0, 200.0, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const ClockStep& st = steps[i];
    const std::string op = st.op;
    if (op == "play") {
      EXPECT_TRUE(music_play(s));
    } else if (op == "pause") {
      EXPECT_TRUE(music_pause(s));
    } else if (op == "seek") {
      EXPECT_TRUE(music_seek_seconds(s, st.amount));
    } else {
      advance(st.amount);
    }
    EXPECT_NEAR(music_position_seconds(s), st.expected_seconds, 1e-9) << "step " << i << " " << op;
    EXPECT_EQ(music_is_playing(s), st.expected_playing) << "step " << i;
  }
}

TEST_F(MusicTest, SeekingToAFrameReadsBackAsThatFrame) {
  ASSERT_TRUE(music_init());
  for (int rate : {44100, 48000, 22050, 11025, 96000, 44056}) {
    write_track(asset("rate.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, 10);
    MusicStream s = music_stream_create("rate.wav", 0.0);
    ASSERT_EQ(music_sample_rate(s), rate);
    for (int32_t frame = 0; frame < 3000; ++frame) {
      ASSERT_TRUE(music_seek_frame(s, frame, 100));
      ASSERT_EQ(music_position_frame(s, 100), frame) << "rate " << rate;
    }
    // A frame boundary is the first sample of the frame: one sample earlier is the frame before.
    music_seek_frame(s, 29, 100);
    const int64_t first = music_position_samples(s);
    music_seek_seconds(s, static_cast<double>(first - 1) / rate);
    EXPECT_EQ(music_position_frame(s, 100), 28) << "rate " << rate;
  }
}

TEST_F(MusicTest, UnknownHandlesAreRefused) {
  ASSERT_TRUE(music_init());
  for (MusicStream h : {0u, 1u, 99u}) {
    EXPECT_FALSE(music_play(h));
    EXPECT_FALSE(music_pause(h));
    EXPECT_FALSE(music_seek_seconds(h, 1.0));
    EXPECT_FALSE(music_seek_frame(h, 1, 100));
    EXPECT_EQ(music_position_samples(h), -1);
    EXPECT_LT(music_position_seconds(h), 0.0);
    EXPECT_EQ(music_position_frame(h, 100), -1);
    EXPECT_FALSE(music_is_playing(h));
  }
  MusicStream s = music_stream_create("", 1.0);
  EXPECT_FALSE(music_seek_seconds(s, std::nan("")));
  EXPECT_FALSE(music_seek_frame(s, 5, 0));
}

// A device that asks for 1024 sample frames per callback and plays them 2048
// frames (about 46 ms) later: the position is what is heard, moved on by the
// process clock between callbacks, not the samples handed out so far (which
// moves in steps of a buffer and runs ahead of the sound by the latency).
class MusicDeviceClockTest : public MusicTest {
 protected:
  static constexpr int32_t kRate = 44100;
  static constexpr int32_t kCallback = 1024;
  static constexpr int32_t kLatency = 2048;

  void SetUp() override {
    MusicTest::SetUp();
    music_restart(MusicTestMode::kFakeDevice);  // the mode under test
    music_test_set_fake_device({kCallback, kLatency});
    write_track(asset("clock.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2, kRate * 4);
    ASSERT_TRUE(music_init());
    stream_ = music_stream_create("clock.wav", 0.0);
    ASSERT_TRUE(music_stream_has_device(stream_));
  }
  // The callbacks of `seconds` of playing, every kCallback frames of the
  // clock, with the position read `reads` times between two of them.
  // Returns the largest distance from `heard(t)` (in sample frames) and
  // whether the readings ever went back.
  struct Run {
    int64_t worst = 0;
    bool backwards = false;
    int64_t last = 0;
  };
  template <class Heard>
  Run play_for(double seconds, int reads, Heard heard) {
    Run run;
    run.last = music_position_samples(stream_);
    const double period = static_cast<double>(kCallback) / kRate;
    const double end = clock_now() + seconds;
    while (clock_now() < end) {
      EXPECT_TRUE(music_test_device_callback(stream_));
      for (int r = 0; r < reads; ++r) {
        const int64_t position = music_position_samples(stream_);
        run.worst = std::max(run.worst, std::abs(position - heard(clock_now())));
        run.backwards |= position < run.last;
        run.last = position;
        advance(period / reads);
      }
    }
    return run;
  }

  MusicStream stream_ = 0;
};

TEST_F(MusicDeviceClockTest, ThePositionIsWhatIsHeardMovingSmoothlyBetweenCallbacks) {
  const double t0 = clock_now();
  ASSERT_TRUE(music_play(stream_));
  auto heard = [&](double t) {
    return std::max<int64_t>(static_cast<int64_t>(std::floor((t - t0) * kRate)) - kLatency, 0);
  };
  const Run run = play_for(1.0, 8, heard);
  EXPECT_LE(run.worst, 1) << "within a sample of the sound, at every reading";
  EXPECT_FALSE(run.backwards);
  EXPECT_GT(run.last, kRate / 2);
}

TEST_F(MusicDeviceClockTest, ALateCallbackHoldsThePositionInsteadOfRunningAheadOrBack) {
  ASSERT_TRUE(music_play(stream_));
  const double period = static_cast<double>(kCallback) / kRate;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(music_test_device_callback(stream_));
    advance(period);
  }
  // Ten buffers were handed out; the newest is heard up to its end less the
  // latency, and no further however long the next callback takes.
  const int64_t limit = 10 * kCallback - kLatency;
  advance(5 * period);
  EXPECT_EQ(music_position_samples(stream_), limit);
  // The late callback: the device starts again where the sound stopped.
  ASSERT_TRUE(music_test_device_callback(stream_));
  EXPECT_EQ(music_position_samples(stream_), limit);
  advance(period / 2);
  EXPECT_NEAR(static_cast<double>(music_position_samples(stream_)), limit + kCallback / 2, 1.0);
}

TEST_F(MusicDeviceClockTest, SeekingAndPausingReadBackWhereTheyWereLeft) {
  ASSERT_TRUE(music_play(stream_));
  const double period = static_cast<double>(kCallback) / kRate;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(music_test_device_callback(stream_));
    advance(period);
  }
  // A seek reads back at once, and stays there while the device's queue of
  // the old position plays out.
  ASSERT_TRUE(music_seek_frame(stream_, 100, 100));
  EXPECT_EQ(music_position_samples(stream_), kRate);
  const double seek_time = clock_now();
  auto heard_after_seek = [&](double t) {
    return kRate + std::max<int64_t>(static_cast<int64_t>(std::floor((t - seek_time) * kRate)) - kLatency, 0);
  };
  Run run = play_for(0.5, 4, heard_after_seek);
  EXPECT_LE(run.worst, kCallback) << "the first callback after the seek comes up to a buffer late";
  EXPECT_FALSE(run.backwards);

  // Paused, the position stands; resumed, it carries on from there.
  ASSERT_TRUE(music_pause(stream_));
  const int64_t paused_at = music_position_samples(stream_);
  advance(1.0);
  EXPECT_FALSE(music_test_device_callback(stream_)) << "a paused device asks for nothing";
  EXPECT_EQ(music_position_samples(stream_), paused_at);
  ASSERT_TRUE(music_play(stream_));
  const double resume_time = clock_now();
  auto heard_after_resume = [&](double t) {
    return paused_at + std::max<int64_t>(static_cast<int64_t>(std::floor((t - resume_time) * kRate)) - kLatency, 0);
  };
  run = play_for(0.5, 4, heard_after_resume);
  EXPECT_LE(run.worst, 1);
  EXPECT_FALSE(run.backwards);
}

}  // namespace
