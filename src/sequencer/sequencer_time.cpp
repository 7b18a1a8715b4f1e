#include "sequencer/sequencer_time.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"

namespace {

bool has_stream() { return sequencer_time().music_stream != 0; }

// Silence played for a track that cannot be read: long enough for the whole
// production and for the whole timeline.
double silence_seconds() {
  const Sequence* sequence = sequence_find();
  const double timeline = sequence ? static_cast<double>(sequence->frame_max) / sequence->frames_per_second : 0.0;
  return std::max(kProductionSeconds, timeline);
}

// Truncation toward zero that stays defined for any float.
int32_t truncate_to_frame(float value) {
  if (!(value > static_cast<float>(INT32_MIN))) {
    return std::isnan(value) ? 0 : INT32_MIN;
  }
  if (!(value < static_cast<float>(INT32_MAX))) {
    return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

bool outside_loop(const Sequence& s) {
  return s.current_frame >= s.loop_end || s.current_frame < s.loop_start;
}

}  // namespace

SequencerTime& sequencer_time() { return process_state<SequencerTime>(); }

void sequencer_time_test_clear() { sequencer_time() = SequencerTime{}; }

void die() {
  LOG_ERROR("Failed to init bass!");
  std::fflush(stdout);
  std::_Exit(10);
}

void StartAudio() {
  SequencerTime& t = sequencer_time();
  if (!t.music_initialised) {
    if (!music_init()) {
      die();
    }
    t.music_initialised = true;
  }
  // A stream that is only silence (the track could not be read) is tried again,
  // so a corrected track name takes effect; it carries on where the silence was.
  if (!has_stream() || music_stream_is_silence(t.music_stream)) {
    const MusicStream previous = t.music_stream;
    const MusicStream stream = music_stream_create(t.audio_track_name, silence_seconds());
    if (previous == 0 || (stream != 0 && !music_stream_is_silence(stream))) {
      if (previous != 0) {
        music_seek_seconds(stream, music_position_seconds(previous));
        music_pause(previous);
      }
      t.music_stream = stream;
    }
  }
  t.stream_playing = has_stream();
  if (has_stream()) {
    music_play(t.music_stream);
    t.paused = false;
  }
}

void timeline_rebase(float seconds) {
  System::Timer::FrameClock& clock = System::Timer::frame_clock();
  const double now = System::Timer::timerGetTime();
  clock.clock_last = now;
  clock.pause_start = now;
  clock.frame_base = clock.frame_number;
  clock.base_set = true;
  clock.base_time = now - static_cast<double>(seconds);
}

void Sequence::SeekToFrame(int32_t frame) {
  current_frame = std::max(frame, 0);
  if (sequencer_time().stream_playing && has_stream()) {
    music_seek_frame(sequencer_time().music_stream, current_frame, frames_per_second);
  }
  // The frame clock moves too, whatever plays: with "Sync To Audio" off the
  // clock step reads the frame clock (also while music plays), and a seek that
  // moved the music only would be undone by the next step. Half a frame in, so
  // the next clock step lands on this frame.
  timeline_rebase((static_cast<float>(current_frame) + 0.5f) / static_cast<float>(frames_per_second));
}

bool sequencer_start_offered() {
  return !sequencer_time().stream_playing || !has_stream() || music_stream_is_silence(sequencer_time().music_stream);
}

int32_t SequencerClockStep() {
  Sequence& s = sequence_get();
  SequencerTime& t = sequencer_time();
  const bool clock_paused = System::Timer::frame_clock().paused;
  const bool loop_active = s.loop_enabled && s.loop_start != s.loop_end && !clock_paused;

  // Without a stream there is no music position to follow; the frame clock
  // stands in for it, as if "Sync To Audio" were off.
  if (t.sync_to_audio && has_stream()) {
    if (!t.paused) {
      s.current_frame = music_position_frame(t.music_stream, s.frames_per_second);
    }
    if (!t.paused && loop_active && outside_loop(s)) {
      s.current_frame = s.loop_start;
      if (t.stream_playing) {
        music_seek_frame(t.music_stream, s.loop_start, s.frames_per_second);
      }
    }
  } else {
    const float seconds = System::Timer::timerGetFrameTime(1.0f);
    s.current_frame = truncate_to_frame(seconds * static_cast<float>(s.frames_per_second));
    if (loop_active && outside_loop(s)) {
      s.current_frame = s.loop_start;
      timeline_rebase(static_cast<float>(s.loop_start) / static_cast<float>(s.frames_per_second));
    }
  }
  if (s.current_frame != t.published_frame) {
    keyframe_holds_release();
  }
  t.published_frame = s.current_frame;
  return t.published_frame;
}

void sequencer_toggle_pause() {
  SequencerTime& t = sequencer_time();
  if (has_stream()) {
    if (t.paused) {
      music_play(t.music_stream);
      System::Timer::timerResume();
    } else {
      music_pause(t.music_stream);
      System::Timer::timerPause();
    }
    t.paused = !t.paused;
    return;
  }
  if (System::Timer::frame_clock().paused) {
    System::Timer::timerResume();
  } else {
    System::Timer::timerPause();
  }
}

void sequencer_toggle_music_pause() {
  SequencerTime& t = sequencer_time();
  if (has_stream()) {
    if (t.paused) {
      music_play(t.music_stream);
    } else {
      music_pause(t.music_stream);
    }
  }
  t.paused = !t.paused;
}

double sequencer_music_seconds() { return has_stream() ? music_position_seconds(sequencer_time().music_stream) : -1.0; }

float sequencer_frame_time(float clock_seconds) {
  const Sequence* s = sequence_find();
  if (!s || !s->export_time_to_global) {
    return clock_seconds;
  }
  if (sequencer_time().sync_to_audio) {
    if (!has_stream()) {
      return clock_seconds;
    }
    return static_cast<float>(music_position_seconds(sequencer_time().music_stream) + 0.005);
  }
  return (static_cast<float>(s->current_frame) + 0.5f) / 100.0f;
}

int32_t sequencer_active_frame(float time, bool record) {
  const Sequence* s = sequence_find();
  if (record || (s && s->export_time_to_global)) {
    return truncate_to_frame(time * 100.0f);
  }
  return sequencer_time().published_frame;
}

void sequencer_player_mode_setup(bool record) {
  Sequence& s = sequence_get();
  sequencer_time().export_variables = true;
  if (record) {
    sequencer_time().sync_to_audio = false;
    s.export_time_to_global = false;
    return;
  }
  sequencer_time().sync_to_audio = true;
  s.export_time_to_global = true;
  StartAudio();
}

void sequencer_new_project_switches() {
  sequence_get().export_time_to_global = true;
  sequencer_time().export_variables = true;
}

void sequencer_prewarm_switches() {
  sequence_get().export_time_to_global = true;
  sequencer_time().export_variables = true;
  sequencer_time().sync_to_audio = true;
}

