#include "system/audio_capture.h"

#include <SDL.h>

#include <memory>
#include <string>

#include "system/log.h"

namespace {

struct CaptureState {
  bool attempted = false;
  bool audio_subsystem = false;  // this module holds one reference on SDL's audio
  SDL_AudioDeviceID device = 0;
  std::unique_ptr<AudioRing> ring;
};

CaptureState& state() {
  static CaptureState s;
  return s;
}

// SDL's audio thread: the only writer of the ring.
void SDLCALL capture_callback(void* user, Uint8* stream, int bytes) {
  auto* ring = static_cast<AudioRing*>(user);
  if (!ring || !stream || bytes <= 0) return;
  const auto frames = static_cast<uint32_t>(bytes / static_cast<int>(2 * sizeof(float)));
  audio_ring_write_stereo(*ring, reinterpret_cast<const float*>(stream), frames);
}

// The capture device that monitors the default output: "Monitor of <name>" for the
// default output's name, else the first monitor listed. Empty when there is none.
std::string default_monitor_name() {
  std::string wanted;
#if SDL_VERSION_ATLEAST(2, 24, 0)
  char* default_output = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&default_output, &spec, 0) == 0 && default_output) {
    wanted = std::string("Monitor of ") + default_output;
  }
  SDL_free(default_output);
#endif
  std::string first_monitor;
  const int count = SDL_GetNumAudioDevices(1);
  for (int i = 0; i < count; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 1);
    if (!name) continue;
    const std::string device = name;
    if (!wanted.empty() && device == wanted) return device;
    if (first_monitor.empty() && device.rfind("Monitor of ", 0) == 0) first_monitor = device;
  }
  return first_monitor;
}

void release_device(CaptureState& s) {
  if (s.device != 0) {
    SDL_CloseAudioDevice(s.device);
    s.device = 0;
  }
  if (s.audio_subsystem) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    s.audio_subsystem = false;
  }
}

}  // namespace

void audio_capture_set_hints() { SDL_SetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS, "1"); }

const AudioRing* audio_capture_start() {
  CaptureState& s = state();
  if (s.attempted) return s.ring.get();
  s.attempted = true;
  audio_capture_set_hints();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    LOG_WARN("Audio loopback: no audio system (%s); the spectrum stays black", SDL_GetError());
    return nullptr;
  }
  s.audio_subsystem = true;
  const std::string monitor = default_monitor_name();
  if (monitor.empty()) {
    LOG_WARN(
        "Audio loopback: no monitor of the default output among the capture devices (driver %s); the "
        "spectrum stays black",
        SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "none");
    release_device(s);
    return nullptr;
  }
  // The ring exists, zeroed, before the device can call into it.
  auto ring = std::make_unique<AudioRing>();
  SDL_AudioSpec want{};
  want.freq = 44100;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = capture_callback;
  want.userdata = ring.get();
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts whatever the monitor delivers into this format.
  s.device = SDL_OpenAudioDevice(monitor.c_str(), 1, &want, &have, 0);
  if (s.device == 0) {
    LOG_WARN("Audio loopback: could not open <%s> (%s); the spectrum stays black", monitor.c_str(), SDL_GetError());
    release_device(s);
    return nullptr;
  }
  s.ring = std::move(ring);
  SDL_PauseAudioDevice(s.device, 0);
  LOG_INFO("Audio loopback: capturing <%s> (driver %s)", monitor.c_str(), SDL_GetCurrentAudioDriver());
  return s.ring.get();
}

const AudioRing* audio_capture_ring() { return state().ring.get(); }

bool audio_capture_attempted() { return state().attempted; }

void audio_capture_stop() {
  CaptureState& s = state();
  if (s.device != 0) LOG_INFO("Audio loopback: capture stopped");
  release_device(s);
}

AudioRing* audio_capture_test_install_ring() {
  CaptureState& s = state();
  release_device(s);
  s.attempted = true;
  s.ring = std::make_unique<AudioRing>();
  return s.ring.get();
}

void audio_capture_test_reset() {
  CaptureState& s = state();
  release_device(s);
  s = CaptureState{};
}
