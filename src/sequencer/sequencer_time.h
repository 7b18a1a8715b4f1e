// Timeline time: the switches that decide where production time comes from, the
// music (started, paused, sought), the clock step that moves the timeline's
// current frame with the music or the frame clock and loops it, and what the
// frame driver asks every frame. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "sequencer/music.h"

// The last second of the production in player mode; a track that cannot be read
// plays at least this long as silence.
inline constexpr double kProductionSeconds = 328.3;

struct SequencerTime {
  MusicStream music_stream = 0;            // 0: none
  bool preview_selected_project = false;   // "Preview Selected Project" / "preview_selected_layer"
  bool paused = false;                     // the music is paused
  bool stream_playing = false;             // a stream exists and was started (stays on while paused)
  bool export_variables = false;           // "Export Variables": evaluated tracks are written
  bool sync_to_audio = false;              // "Sync To Audio": time follows the music
  bool auto_keyframes = false;             // "Auto Keyframes" / "auto_keyframe_enabled"
  std::string audio_track_name;            // relative to the asset base path ("audio_track_name")
  bool music_initialised = false;          // the music module was started in this run
  int32_t published_frame = 0;             // current frame as last published by the clock step
};

// The process-wide time state.
SequencerTime& sequencer_time();

// The timeline's current frame as the frame driver reads it in editor mode when
// the timeline does not export its time (the published frame).
inline int32_t timeline_shown_frame() { return sequencer_time().published_frame; }

// Starts the music module once (failure: die), opens the audio track when no
// stream is open yet (a missing track plays as silence of the production's
// length) and plays it.
void StartAudio();

// Whether the timeline window offers "Start": while no music plays, and while
// the stream is only the silence standing in for a track that could not be
// read, so that a corrected track name can be started.
bool sequencer_start_offered();

// Fatal end when the music module cannot start: logs "Failed to init bass!" and
// ends the process with exit code 10.
[[noreturn]] void die();

// Re-bases the frame clock so it reads `seconds` now.
void timeline_rebase(float seconds);

// The clock step, once per editor frame after the timeline window: the current
// frame follows the music ("Sync To Audio" with a stream) or the frame clock and
// loops between loop start and loop end. Returns the published frame.
int32_t SequencerClockStep();

// The editor's Space key: pauses or resumes the music (when there is a stream)
// together with the frame clock.
void sequencer_toggle_pause();
// The timeline window's "Pause/Resume": toggles the music only.
void sequencer_toggle_music_pause();

// Music position in seconds, or a negative value when there is no stream.
double sequencer_music_seconds();

// Production time of this frame: the frame clock's `clock_seconds` unless the
// timeline exports its time; then the music position + 0.005 s with "Sync To
// Audio" (the frame clock when there is no stream), else (current frame + 0.5) / 100.
float sequencer_frame_time(float clock_seconds);
// The frame whose projects are rendered: time x 100 truncated when the timeline
// exports its time or in record mode, else the published frame.
int32_t sequencer_active_frame(float time, bool record);

// Player start-up: "Export Variables" on; with `record` "Sync To Audio" and
// "Export Time To Global" off (the caller has switched the frame clock to
// frame-number time), else both on and the music started.
void sequencer_player_mode_setup(bool record);
// Prewarm: "Export Time To Global", "Export Variables" and "Sync To Audio" on.
void sequencer_prewarm_switches();
// A new project's timeline (one begun in the editor, which has no timeline file
// yet): "Export Time To Global" and "Export Variables" on, as every bundled
// production has them, so that its keys drive its parameters and its first save
// writes the switches on. A timeline file that leaves them out still reads them
// as off.
void sequencer_new_project_switches();

// Test hook: the time state as at process start, the rest of the process state
// kept (the music module has its own).
void sequencer_time_test_clear();

