#include "sequencer/music.h"

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "system/data.h"
#include "system/log.h"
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

  // Audio device: the callback advances device_position under the device lock.
  SDL_AudioDeviceID device = 0;
  int64_t device_position = 0;
};

struct ModuleState {
  MusicTestMode mode = MusicTestMode::kAudioDevice;
  bool initialised = false;
  bool audio_subsystem = false;
  bool silent_reported = false;
  // Never freed: the device thread may still read a stream while the process
  // ends, so streams outlive every static destructor.
  std::vector<Stream*>* streams = new std::vector<Stream*>;
};

ModuleState& state() {
  static ModuleState* s = new ModuleState;
  return *s;
}

Stream* find(MusicStream handle) {
  std::vector<Stream*>& list = *state().streams;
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
  if (stream.device) {
    SDL_LockAudioDevice(stream.device);
    const int64_t position = stream.device_position;
    SDL_UnlockAudioDevice(stream.device);
    return position;
  }
  return clock_position(stream);
}

void set_position(Stream& stream, int64_t position) {
  position = std::max<int64_t>(position, 0);
  if (stream.device) {
    SDL_LockAudioDevice(stream.device);
    stream.device_position = position;
    SDL_UnlockAudioDevice(stream.device);
    return;
  }
  stream.clock_base = position;
  stream.clock_started = System::Timer::timerGetTime();
}

void open_device(Stream& stream) {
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
  }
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
    if (s.audio_subsystem) {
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
  s.streams->push_back(stream);
  return static_cast<MusicStream>(s.streams->size());
}

bool music_play(MusicStream handle) {
  Stream* stream = find(handle);
  if (!stream) {
    return false;
  }
  if (!stream->playing) {
    stream->playing = true;
    if (stream->device) {
      SDL_PauseAudioDevice(stream->device, 0);
    } else {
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
    if (stream->device) {
      SDL_PauseAudioDevice(stream->device, 1);
    } else {
      stream->clock_base = clock_position(*stream);
    }
    stream->playing = false;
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
  return stream && stream->device != 0;
}

bool music_stream_is_silence(MusicStream handle) {
  Stream* stream = find(handle);
  return stream && stream->silence;
}

void music_test_reset(MusicTestMode mode) {
  ModuleState& s = state();
  for (Stream* stream : *s.streams) {
    if (stream->device) {
      SDL_CloseAudioDevice(stream->device);
    }
    delete stream;
  }
  s.streams->clear();
  if (s.audio_subsystem) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  s.audio_subsystem = false;
  s.initialised = false;
  s.silent_reported = false;
  s.mode = mode;
}
