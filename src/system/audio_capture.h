// The process-wide capture of what the computer plays: the monitor of the default
// audio output, opened as an SDL2 capture device (SDL_HINT_AUDIO_INCLUDE_MONITORS
// lists monitors among the capture devices), 2 channels of 32-bit float at
// 44100 Hz, fed on SDL's audio thread into one AudioRing (audio_spectrum.h). When
// SDL offers no monitor (or cannot open it), the same stream is recorded from
// PulseAudio's "@DEFAULT_MONITOR@" by a reader thread of this module.
//
// The start is attempted once per process, by the first user; without a sound
// server or a monitor (both ways failed) it logs one warning naming both reasons
// and the process stays without a ring.
// The capture stops only through audio_capture_stop, which the program's shutdown
// calls before it exits (never from a static destructor).
//
// Main thread only, except the device callback, which touches only the ring.
#pragma once

#include <string>

#include "system/audio_spectrum.h"

// Sets the hint that lists output monitors among SDL's capture devices. SDL reads
// it when its audio subsystem starts, so the program calls this before anything
// opens audio; the capture start sets it too.
void audio_capture_set_hints();

// The first call starts the capture and returns its ring, or null (one warning)
// when no monitor could be opened; later calls return the same result without a
// second attempt.
const AudioRing* audio_capture_start();
// The ring of a started capture; null before the start or after a failed one.
const AudioRing* audio_capture_ring();
// Whether the start was attempted.
bool audio_capture_attempted();
// Closes the device (SDL joins its audio thread; the PulseAudio reader is
// stopped and joined) and releases the audio subsystem. The ring stays readable, with no writer. Safe to call when nothing
// was started, and twice.
void audio_capture_stop();

// Test hook: a started capture without a device, whose ring the test feeds
// through audio_ring_write_stereo. The process state's release puts the module
// back to "not attempted" (the device, if any, stopped first).
AudioRing* audio_capture_test_install_ring();

// Test hook: the SDL audio driver and the PulseAudio server the next start tries
// instead of SDL's own choice and the server the environment names (an empty name
// keeps that default). Kept until the release of the process state. Tests name the
// backends here and never through the process environment: setenv while the GPU
// driver's threads run may pull the environment from under their getenv.
void audio_capture_test_set_backends(const std::string& sdl_driver, const std::string& pulse_server);
