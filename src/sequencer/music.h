// The music module: plays the production's track and reports where it is.
//
// libsndfile decodes the whole track (WAV, FLAC, Ogg, MP3, ...) into memory as
// 16-bit samples; SDL2 plays it. The position is the sample frame heard now:
// the device asks for a buffer at a time and plays it after its latency, so
// the position is taken from the newest buffer's first sample less the
// latency, moved on by the process clock (System::Timer::timerGetTime) since
// that buffer was asked for, never past the buffer's end less the latency and
// never backwards except by a seek. When no audio device can be opened (tests,
// servers), a silent clock plays the same track at the same rate from the
// process clock, so time, seeking and pausing behave alike.
//
// Playback does not stop at the end of the track: the position keeps advancing
// through silence, so time always reaches the end of the production. A track
// that cannot be read plays as silence of the length the caller asks for.
//
// Called from the main thread; only the device callback runs elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A decoded track: interleaved 16-bit samples, one or two channels.
struct DecodedTrack {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int64_t frames = 0;            // sample frames (samples per channel)
  std::vector<int16_t> samples;  // frames * channels values
};

// Decodes an audio file held in memory. More than two channels keep the first
// two. False with the decoder's message when the bytes are not a readable track.
bool music_decode(const void* bytes, size_t size, DecodedTrack* out, std::string* error);

// Starts the module once (the audio output is tried here; without one the
// silent clock is used, logged once). False only when the module cannot work
// at all.
bool music_init();
bool music_initialised();

// Music streams are named by handle; 0 is none.
using MusicStream = uint32_t;

// Sample rate and channels of the silence played for a missing track.
inline constexpr int32_t kMusicSilenceRate = 44100;

// Loads and decodes the track (a path relative to the asset base path) and
// prepares it for playback, stopped at 0. A track that is missing or unreadable
// is logged and replaced by `silence_seconds` of silence. 0 only when the module
// is not initialised.
MusicStream music_stream_create(const std::string& relative_path, double silence_seconds);

// Playing continues from the current position; both are no-ops when already so.
bool music_play(MusicStream stream);
bool music_pause(MusicStream stream);
bool music_is_playing(MusicStream stream);

// Position in sample frames and in seconds; -1 for an unknown handle.
int64_t music_position_samples(MusicStream stream);
double music_position_seconds(MusicStream stream);
// The whole timeline frame at `frames_per_second` the position lies in, computed
// in integers so a seek to a frame reads back as that frame; -1 for an unknown handle.
int32_t music_position_frame(MusicStream stream, int32_t frames_per_second);

// Moves the position (negative positions become 0).
bool music_seek_seconds(MusicStream stream, double seconds);
// Moves the position to the first sample of the timeline frame.
bool music_seek_frame(MusicStream stream, int32_t frame, int32_t frames_per_second);

int32_t music_sample_rate(MusicStream stream);
double music_length_seconds(MusicStream stream);
// The stream plays through an audio device (else on the silent clock).
bool music_stream_has_device(MusicStream stream);
// The stream is silence standing in for a track that could not be read.
bool music_stream_is_silence(MusicStream stream);

// What music_init does: the program tries the audio output; test programs use
// the other modes.
enum class MusicTestMode {
  kAudioDevice,      // as the program runs: try the audio output
  kSilentClockOnly,  // never touch an audio device
  kFailInit,         // music_init fails (the module cannot start)
  kFakeDevice,       // every stream of a readable track plays on a stand-in device
};
// The mode every new state of the module starts in; the module's state goes with
// the release of the process's module state, and the next one starts in this mode.
// kAudioDevice unless set; a test program sets kSilentClockOnly once, so that its
// tests never open an audio device.
void music_set_start_mode(MusicTestMode mode);
// Closes every stream and device and forgets the initialisation now, as the
// release does; the next music_init does what `mode` says (a test that needs
// another mode than the start one, until the next release).
void music_restart(MusicTestMode mode);

// The stand-in device of kFakeDevice: the buffer it asks for per callback and
// the latency it has, in sample frames (applies to streams created after).
struct MusicFakeDevice {
  int32_t callback_frames = 1024;
  int32_t latency_frames = 0;
};
void music_test_set_fake_device(const MusicFakeDevice& device);
// Runs one callback of the stand-in device now (on the calling thread), as the
// audio thread would; false when the stream has no stand-in device or is paused.
bool music_test_device_callback(MusicStream stream);
