#include "system/audio_capture.h"

#include <SDL.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/log.h"
#include "system/process_state.h"

namespace {

// The PulseAudio fallback: a record stream of the default output's monitor, read
// by a thread of this module (the only writer of the ring then).
struct PulseCapture {
  pa_simple* stream = nullptr;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};  // the reader has returned
};

struct CaptureState;
void release_device(CaptureState& s);

// The capture module's process state; going, it stops the device if one is open.
struct CaptureState {
  CaptureState() = default;
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;
  ~CaptureState() { release_device(*this); }

  bool attempted = false;
  bool audio_subsystem = false;  // this module holds one reference on SDL's audio
  SDL_AudioDeviceID device = 0;
  std::unique_ptr<PulseCapture> pulse;
  std::shared_ptr<AudioRing> ring;  // shared with the PulseAudio reader
  // Set by tests: the SDL driver and the PulseAudio server to try (empty: the default).
  std::string sdl_driver;
  std::string pulse_server;
};

CaptureState& state() { return process_state<CaptureState>(); }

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

void release_pulse(CaptureState& s) {
  if (!s.pulse) return;
  s.pulse->stop.store(true);
  // A read returns after one block (about 23 ms). A monitor whose output was
  // suspended delivers nothing and its read never returns: after a while the
  // reader is let go, with its stream and its share of the ring, so that the
  // program can still end.
  for (int i = 0; i < 50 && !s.pulse->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s.pulse->done.load()) {
    LOG_WARN("Audio loopback: the PulseAudio stream does not answer; its reader is left to the end of the process");
    s.pulse->reader.detach();
    static_cast<void>(s.pulse.release());
    return;
  }
  if (s.pulse->reader.joinable()) s.pulse->reader.join();
  if (s.pulse->stream) pa_simple_free(s.pulse->stream);
  s.pulse.reset();
}

void release_device(CaptureState& s) {
  release_pulse(s);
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

namespace {

// The SDL capture of the monitor; false with the reason when there is none.
bool open_sdl_monitor(CaptureState& s, std::string* failure) {
  audio_capture_set_hints();
  // A driver named by a test goes in as a hint: it is read while the subsystem starts
  // and does not stay for later starts.
  if (!s.sdl_driver.empty()) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, s.sdl_driver.c_str(), SDL_HINT_OVERRIDE);
  const int init = SDL_InitSubSystem(SDL_INIT_AUDIO);
  if (!s.sdl_driver.empty()) SDL_ResetHint(SDL_HINT_AUDIODRIVER);
  if (init != 0) {
    *failure = std::string("no audio system through SDL (") + SDL_GetError() + ")";
    return false;
  }
  s.audio_subsystem = true;
  const std::string monitor = default_monitor_name();
  if (monitor.empty()) {
    *failure = std::string("no monitor of the default output among SDL's capture devices (driver ") +
               (SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "none") + ")";
    release_device(s);
    return false;
  }
  // The ring exists, zeroed, before the device can call into it.
  auto ring = std::make_shared<AudioRing>();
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
    *failure = "could not open <" + monitor + "> through SDL (" + SDL_GetError() + ")";
    release_device(s);
    return false;
  }
  s.ring = std::move(ring);
  SDL_PauseAudioDevice(s.device, 0);
  LOG_INFO("Audio loopback: capturing <%s> (driver %s)", monitor.c_str(), SDL_GetCurrentAudioDriver());
  return true;
}

// The PulseAudio record stream of the default output's monitor (the server named
// by the environment or the client configuration); false with the reason when the
// server cannot be reached or refuses.
bool open_pulse_monitor(CaptureState& s, std::string* failure) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, 2};
  constexpr uint32_t kBlockFrames = 1024;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.fragsize = kBlockFrames * 2 * sizeof(float);
  int error = 0;
  const char* server = s.pulse_server.empty() ? nullptr : s.pulse_server.c_str();
  pa_simple* stream = pa_simple_new(server, "kestrune", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "audio loopback",
                                    &spec, nullptr, &attributes, &error);
  if (!stream) {
    *failure = std::string("no monitor through PulseAudio either (") + pa_strerror(error) + ")";
    return false;
  }
  s.ring = std::make_shared<AudioRing>();
  s.pulse = std::make_unique<PulseCapture>();
  s.pulse->stream = stream;
  PulseCapture* pulse = s.pulse.get();
  pulse->reader = std::thread([pulse, target = s.ring] {
    std::vector<float> block(kBlockFrames * 2);
    while (!pulse->stop.load()) {
      int read_error = 0;
      if (pa_simple_read(pulse->stream, block.data(), block.size() * sizeof(float), &read_error) < 0) break;
      audio_ring_write_stereo(*target, block.data(), kBlockFrames);
    }
    pulse->done.store(true);
  });
  LOG_INFO("Audio loopback: capturing the default output's monitor through PulseAudio");
  return true;
}

}  // namespace

const AudioRing* audio_capture_start() {
  CaptureState& s = state();
  if (s.attempted) return s.ring.get();
  s.attempted = true;
  std::string sdl_failure;
  if (open_sdl_monitor(s, &sdl_failure)) return s.ring.get();
  std::string pulse_failure;
  if (open_pulse_monitor(s, &pulse_failure)) return s.ring.get();
  LOG_WARN("Audio loopback: %s; %s; the spectrum stays black", sdl_failure.c_str(), pulse_failure.c_str());
  return nullptr;
}

const AudioRing* audio_capture_ring() { return state().ring.get(); }

bool audio_capture_attempted() { return state().attempted; }

void audio_capture_stop() {
  CaptureState& s = state();
  if (s.device != 0 || s.pulse) LOG_INFO("Audio loopback: capture stopped");
  release_device(s);
}

AudioRing* audio_capture_test_install_ring() {
  CaptureState& s = state();
  release_device(s);
  s.attempted = true;
  s.ring = std::make_unique<AudioRing>();
  return s.ring.get();
}

void audio_capture_test_set_backends(const std::string& sdl_driver, const std::string& pulse_server) {
  CaptureState& s = state();
  s.sdl_driver = sdl_driver;
  s.pulse_server = pulse_server;
}
