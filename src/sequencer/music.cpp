#include "sequencer/music.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"

namespace {

// Sample rates outside this range are treated as a broken file.
constexpr int32_t kMaxSampleRate = 768000;
// Longest track decoded; anything after it is cut (with a warning). Keeps a
// broken or hostile file from filling memory.
constexpr double kMaxTrackSeconds = 3600.0;
// Device buffer in sample frames.
constexpr Uint16 kDeviceBufferFrames = 1024;

struct Stream {
  DecodedTrack track;
  bool silence = false;
  int64_t length = 0;  // sample frames
  bool playing = false;

  // Silent clock: position = base + elapsed process-clock time x rate while playing.
  int64_t clock_base = 0;
  double clock_started = 0.0;

  // Audio device (an SDL device, or the tests' stand-in). The callback hands
  // out device_position onwards and moves the anchor, under the device lock.
  SDL_AudioDeviceID device = 0;
  bool fake_device = false;
  int32_t callback_frames = 0;
  // Sample frames the device plays before a sample handed to it now is heard.
  int32_t latency_frames = 0;
  int64_t device_position = 0;  // next sample frame handed to the device
  // What is heard: at anchor_time (process clock) the device plays
  // anchor_position, and it plays on at the sample rate until anchor_limit,
  // the last sample of the newest callback less the latency; the next callback
  // moves the anchor. Unset after a seek, play or pause until a callback.
  bool anchored = false;
  int64_t anchor_position = 0;
  int64_t anchor_limit = 0;
  double anchor_time = 0.0;
  // The position last reported: readings never go back, except by a seek.
  int64_t heard = 0;
};

// What every new state of the module starts with (music_set_start_mode): set
// once by the process, so it outlives the releases of the state.
std::atomic<MusicTestMode> start_mode{MusicTestMode::kAudioDevice};

struct ModuleState {
  MusicTestMode mode = start_mode.load();
  MusicFakeDevice fake_device;
  bool initialised = false;
  bool audio_subsystem = false;
  bool silent_reported = false;
  std::vector<Stream*> streams;

  ModuleState() = default;
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;
  // The device thread reads a stream while its device is open: every device is
  // closed (which waits for a callback that runs) before its stream is freed.
  ~ModuleState() {
    for (Stream* stream : streams) {
      if (stream->device) {
        SDL_CloseAudioDevice(stream->device);
      }
      delete stream;
    }
    if (audio_subsystem) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
  }
};

ModuleState& state() { return process_state<ModuleState>(); }

Stream* find(MusicStream handle) {
  std::vector<Stream*>& list = state().streams;
  if (handle == 0 || handle > list.size()) {
    return nullptr;
  }
  return list[handle - 1];
}

void report_silent_clock(const char* why) {
  if (!state().silent_reported) {
    state().silent_reported = true;
    LOG_WARN("No audio output (%s): the music plays on a silent clock", why);
  }
}

// --- decoding from memory -------------------------------------------------------

struct MemoryFile {
  const unsigned char* data = nullptr;
  sf_count_t size = 0;
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user) { return static_cast<MemoryFile*>(user)->size; }

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t target = offset;
  if (whence == SEEK_CUR) {
    target = file->position + offset;
  } else if (whence == SEEK_END) {
    target = file->size + offset;
  }
  file->position = std::clamp<sf_count_t>(target, 0, file->size);
  return file->position;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t n = std::clamp<sf_count_t>(file->size - file->position, 0, std::max<sf_count_t>(count, 0));
  std::memcpy(destination, file->data + file->position, static_cast<size_t>(n));
  file->position += n;
  return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// --- playback -------------------------------------------------------------------

bool has_output(const Stream& stream) { return stream.device != 0 || stream.fake_device; }

void lock_output(const Stream& stream) {
  if (stream.device) {
    SDL_LockAudioDevice(stream.device);
  }
}

void unlock_output(const Stream& stream) {
  if (stream.device) {
    SDL_UnlockAudioDevice(stream.device);
  }
}

void SDLCALL device_fill(void* user, Uint8* out, int length) {
  auto* stream = static_cast<Stream*>(user);
  const int channels = stream->track.channels;
  const int frames = length / (channels * static_cast<int>(sizeof(int16_t)));
  auto* destination = reinterpret_cast<int16_t*>(out);
  const int64_t position = stream->device_position;
  int available = 0;
  if (position < stream->track.frames) {
    available = static_cast<int>(std::min<int64_t>(frames, stream->track.frames - position));
    std::memcpy(destination, stream->track.samples.data() + position * channels,
                static_cast<size_t>(available) * channels * sizeof(int16_t));
  }
  // Past the end of the track the device plays silence and time goes on.
  std::memset(out + static_cast<size_t>(available) * channels * sizeof(int16_t), 0,
              static_cast<size_t>(length) - static_cast<size_t>(available) * channels * sizeof(int16_t));
  stream->device_position = position + frames;
  // The first sample of this buffer is heard once the device has played what
  // it holds already: the latency.
  stream->anchor_time = System::Timer::timerGetTime();
  stream->anchor_position = position - stream->latency_frames;
  stream->anchor_limit = position + frames - stream->latency_frames;
  stream->anchored = true;
}

// The sample frame heard now (under the device lock): the anchor of the newest
// callback moved on by the process clock, so the position advances smoothly
// between callbacks instead of in steps of a buffer, and trails the samples
// handed out by the device's latency.
int64_t device_heard_position(Stream& stream) {
  if (stream.playing && stream.anchored) {
    const double elapsed = std::max(System::Timer::timerGetTime() - stream.anchor_time, 0.0);
    const int64_t moved = static_cast<int64_t>(std::floor(elapsed * stream.track.sample_rate));
    const int64_t estimate = std::min(stream.anchor_position + moved, stream.anchor_limit);
    stream.heard = std::max(stream.heard, estimate);
  }
  return std::max<int64_t>(stream.heard, 0);
}

int64_t clock_position(const Stream& stream) {
  if (!stream.playing) {
    return stream.clock_base;
  }
  const double elapsed = System::Timer::timerGetTime() - stream.clock_started;
  if (!(elapsed > 0.0)) {
    return stream.clock_base;
  }
  return stream.clock_base + static_cast<int64_t>(std::floor(elapsed * stream.track.sample_rate));
}

int64_t position_of(Stream& stream) {
  if (has_output(stream)) {
    lock_output(stream);
    const int64_t position = device_heard_position(stream);
    unlock_output(stream);
    return position;
  }
  return clock_position(stream);
}

void set_position(Stream& stream, int64_t position) {
  position = std::max<int64_t>(position, 0);
  if (has_output(stream)) {
    // The new position is what the picture shows from now on; the device
    // plays it after its latency, and the reading holds until then.
    lock_output(stream);
    stream.device_position = position;
    stream.heard = position;
    stream.anchored = false;
    unlock_output(stream);
    return;
  }
  stream.clock_base = position;
  stream.clock_started = System::Timer::timerGetTime();
}

void open_device(Stream& stream) {
  if (state().mode == MusicTestMode::kFakeDevice) {
    stream.fake_device = true;
    stream.callback_frames = std::max(state().fake_device.callback_frames, 1);
    stream.latency_frames = std::max(state().fake_device.latency_frames, 0);
    return;
  }
  SDL_AudioSpec want{};
  want.freq = stream.track.sample_rate;
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(stream.track.channels);
  want.samples = kDeviceBufferFrames;
  want.callback = device_fill;
  want.userdata = &stream;
  SDL_AudioSpec have{};
  // No changes allowed: SDL converts to whatever the device wants.
  stream.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (stream.device == 0) {
    report_silent_clock(SDL_GetError());
    return;
  }
  // SDL reports no latency: while the callback fills one buffer, the device
  // plays the one before it, so a sample handed over now is heard about one
  // buffer later.
  stream.callback_frames = have.samples;
  stream.latency_frames = have.samples;
}

}  // namespace

bool music_decode(const void* bytes, size_t size, DecodedTrack* out, std::string* error) {
  *out = {};
  MemoryFile file{static_cast<const unsigned char*>(bytes), static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info{};
  SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
  if (!sound) {
    *error = sf_strerror(nullptr);
    return false;
  }
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(sound, sf_close);
  if (info.channels < 1) {
    *error = "no channels";
    return false;
  }
  if (info.samplerate < 1 || info.samplerate > kMaxSampleRate) {
    *error = "sample rate " + std::to_string(info.samplerate) + " out of range";
    return false;
  }

  const int in_channels = info.channels;
  const int out_channels = std::min(in_channels, 2);
  const int64_t max_frames = static_cast<int64_t>(kMaxTrackSeconds * info.samplerate);
  if (info.frames > 0) {
    out->samples.reserve(static_cast<size_t>(std::min<int64_t>(info.frames, max_frames)) * out_channels);
  }
  constexpr sf_count_t kChunk = 4096;
  // Read as floats in -1..1 whatever the file holds; values beyond full scale
  // (possible in floating-point files) are clamped rather than wrapped.
  std::vector<float> chunk(static_cast<size_t>(kChunk) * in_channels);
  int64_t frames = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(sound, chunk.data(), kChunk);
    if (got <= 0) {
      break;
    }
    const int64_t take = std::min<int64_t>(got, max_frames - frames);
    for (int64_t f = 0; f < take; ++f) {
      for (int c = 0; c < out_channels; ++c) {
        // Integer sources were divided by 32768: this gives 16-bit sources back exactly.
        const long x = std::lrint(chunk[static_cast<size_t>(f * in_channels + c)] * 32768.0f);
        out->samples.push_back(static_cast<int16_t>(std::clamp<long>(x, -32768, 32767)));
      }
    }
    frames += take;
    if (frames >= max_frames) {
      LOG_WARN("Music track longer than %.0f s: the rest is not played", kMaxTrackSeconds);
      break;
    }
  }
  if (sf_error(sound) != SF_ERR_NO_ERROR) {
    *error = sf_strerror(sound);
    *out = {};
    return false;
  }
  if (frames == 0) {
    *error = "no samples";
    *out = {};
    return false;
  }
  out->sample_rate = info.samplerate;
  out->channels = out_channels;
  out->frames = frames;
  return true;
}

bool music_init() {
  ModuleState& s = state();
  if (s.initialised) {
    return true;
  }
  if (s.mode == MusicTestMode::kFailInit) {
    return false;
  }
  if (s.mode == MusicTestMode::kAudioDevice) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
      s.audio_subsystem = true;
    } else {
      report_silent_clock(SDL_GetError());
    }
  }
  s.initialised = true;
  return true;
}

bool music_initialised() { return state().initialised; }

MusicStream music_stream_create(const std::string& relative_path, double silence_seconds) {
  ModuleState& s = state();
  if (!s.initialised) {
    LOG_ERROR("Music stream <%s> requested before the music module was started", relative_path.c_str());
    return 0;
  }
  auto* stream = new Stream;
  std::string why;
  if (relative_path.empty()) {
    why = "no audio track is set";
  } else if (!dataConfinedPath(relative_path)) {
    why = "the audio track is not a file inside the asset folder <" + dataBasePath() + ">; refused, not opened";
  } else if (std::optional<FileData> file = dataLoadFile(relative_path)) {
    if (!music_decode(file->data(), file->size(), &stream->track, &why)) {
      why = "cannot decode: " + why;
    }
  } else {
    why = "cannot read the file";
  }

  if (why.empty()) {
    stream->length = stream->track.frames;
    LOG_INFO("Music <%s>: %d Hz, %d channel(s), %.2f s", relative_path.c_str(), stream->track.sample_rate,
             stream->track.channels, static_cast<double>(stream->length) / stream->track.sample_rate);
    if (s.audio_subsystem || s.mode == MusicTestMode::kFakeDevice) {
      open_device(*stream);
    }
  } else {
    const double seconds = std::isfinite(silence_seconds) ? std::max(silence_seconds, 0.0) : 0.0;
    LOG_WARN("Music <%s> not playable (%s): playing %.2f s of silence", relative_path.c_str(), why.c_str(), seconds);
    stream->track = {};
    stream->track.sample_rate = kMusicSilenceRate;
    stream->track.channels = 2;
    stream->silence = true;
    stream->length = static_cast<int64_t>(std::llround(seconds * kMusicSilenceRate));
  }
  s.streams.push_back(stream);
  return static_cast<MusicStream>(s.streams.size());
}

bool music_play(MusicStream handle) {
  Stream* stream = find(handle);
  if (!stream) {
    return false;
  }
  if (!stream->playing) {
    if (has_output(*stream)) {
      lock_output(*stream);
      stream->anchored = false;
      stream->playing = true;
      unlock_output(*stream);
      if (stream->device) {
        SDL_PauseAudioDevice(stream->device, 0);
      }
    } else {
      stream->playing = true;
      stream->clock_started = System::Timer::timerGetTime();
    }
  }
  return true;
}

bool music_pause(MusicStream handle) {
  Stream* stream = find(handle);
  if (!stream) {
    return false;
  }
  if (stream->playing) {
    if (has_output(*stream)) {
      if (stream->device) {
        SDL_PauseAudioDevice(stream->device, 1);
      }
      // Playing resumes from what was heard: the samples still queued in the
      // device at the pause are handed out again.
      lock_output(*stream);
      stream->heard = device_heard_position(*stream);
      stream->device_position = stream->heard;
      stream->anchored = false;
      stream->playing = false;
      unlock_output(*stream);
    } else {
      stream->clock_base = clock_position(*stream);
      stream->playing = false;
    }
  }
  return true;
}

bool music_is_playing(MusicStream handle) {
  Stream* stream = find(handle);
  return stream && stream->playing;
}

int64_t music_position_samples(MusicStream handle) {
  Stream* stream = find(handle);
  return stream ? position_of(*stream) : -1;
}

double music_position_seconds(MusicStream handle) {
  Stream* stream = find(handle);
  if (!stream) {
    return -1.0;
  }
  return static_cast<double>(position_of(*stream)) / stream->track.sample_rate;
}

int32_t music_position_frame(MusicStream handle, int32_t frames_per_second) {
  Stream* stream = find(handle);
  if (!stream || frames_per_second <= 0) {
    return -1;
  }
  const int64_t frame = position_of(*stream) * frames_per_second / stream->track.sample_rate;
  return static_cast<int32_t>(std::min<int64_t>(frame, INT32_MAX));
}

bool music_seek_seconds(MusicStream handle, double seconds) {
  Stream* stream = find(handle);
  if (!stream || !std::isfinite(seconds)) {
    return false;
  }
  set_position(*stream, static_cast<int64_t>(std::floor(std::max(seconds, 0.0) * stream->track.sample_rate)));
  return true;
}

bool music_seek_frame(MusicStream handle, int32_t frame, int32_t frames_per_second) {
  Stream* stream = find(handle);
  if (!stream || frames_per_second <= 0) {
    return false;
  }
  // The first sample whose frame (position x fps / rate, rounded down) is `frame`.
  const int64_t numerator = static_cast<int64_t>(std::max(frame, 0)) * stream->track.sample_rate;
  set_position(*stream, (numerator + frames_per_second - 1) / frames_per_second);
  return true;
}

int32_t music_sample_rate(MusicStream handle) {
  Stream* stream = find(handle);
  return stream ? stream->track.sample_rate : 0;
}

double music_length_seconds(MusicStream handle) {
  Stream* stream = find(handle);
  return stream ? static_cast<double>(stream->length) / stream->track.sample_rate : 0.0;
}

bool music_stream_has_device(MusicStream handle) {
  Stream* stream = find(handle);
  return stream && has_output(*stream);
}

bool music_stream_is_silence(MusicStream handle) {
  Stream* stream = find(handle);
  return stream && stream->silence;
}

void music_restart(MusicTestMode mode) {
  process_state_drop<ModuleState>();
  state().mode = mode;
}

void music_set_start_mode(MusicTestMode mode) { start_mode.store(mode); }

void music_test_set_fake_device(const MusicFakeDevice& device) { state().fake_device = device; }

bool music_test_device_callback(MusicStream handle) {
  Stream* stream = find(handle);
  if (!stream || !stream->fake_device || !stream->playing) {
    return false;
  }
  std::vector<int16_t> buffer(static_cast<size_t>(stream->callback_frames) * stream->track.channels);
  device_fill(stream, reinterpret_cast<Uint8*>(buffer.data()), static_cast<int>(buffer.size() * sizeof(int16_t)));
  return true;
}
