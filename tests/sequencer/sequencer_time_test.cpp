#include "sequencer/sequencer_time.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/backups.h"
#include "sequencer/sequence.h"
#include "sequencer_fixture.h"
#include "system/timer.h"

namespace {

using seqtest::SequencerFixture;
using System::Timer::frame_clock;
using System::Timer::timerGetFrameTime;

void write_second_of_audio(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  std::vector<short> data(44100, 100);
  sf_writef_short(file, data.data(), 44100);
  sf_close(file);
}

using TimelineTimeTest = SequencerFixture;

TEST_F(TimelineTimeTest, SeekingBelowZeroGivesFrameZero) {
  Sequence& s = sequence_get();
  s.SeekToFrame(-5);
  EXPECT_EQ(s.current_frame, 0);
  EXPECT_EQ(SequencerClockStep(), 0);
}

TEST_F(TimelineTimeTest, WithoutMusicSeekingRebasesTheFrameClock) {
  Sequence& s = sequence_get();
  advance(7.0);
  s.SeekToFrame(250);
  EXPECT_NEAR(timerGetFrameTime(1.0f), 2.505f, 1e-5);
  EXPECT_EQ(SequencerClockStep(), 250);
  EXPECT_EQ(timeline_shown_frame(), 250);
  advance(1.234);
  EXPECT_EQ(SequencerClockStep(), 373);
  EXPECT_EQ(s.current_frame, 373);
}

// Backups follow the frame clock, not the wall clock: while the timeline is paused
// none is made however long it stays paused, but a seek moves the clock, paused
// or not, and one that puts it more than the interval past the last backup's
// time makes a backup at once after an edit (what editing.md says of backups).
TEST_F(TimelineTimeTest, WhilePausedOnlyASeekPastTheIntervalMakesABackup) {
  Sequence& s = sequence_get();
  const auto backups = [this] { return testenv::count_of(log_text(), "Creating projects backup"); };
  // A backup follows an edit: each turn comes after one.
  const auto backup_turn = [] {
    backups_note_edit();
    UpdateBackups({});
  };
  advance(62.0);  // played 62 s
  backup_turn();
  sequencer_toggle_pause();
  ASSERT_TRUE(frame_clock().paused);
  advance(1000.0);  // paused far longer than the interval
  backup_turn();
  EXPECT_EQ(backups(), 0u) << "the paused clock stands still";
  s.SeekToFrame((kBackupIntervalSeconds + 20) * s.frames_per_second);  // a click on the timeline
  backup_turn();
  EXPECT_EQ(backups(), 1u) << "the seek moved the clock past the interval";
  EXPECT_TRUE(frame_clock().paused);
  // Back before the last backup and paused again: the next one waits for the
  // clock to pass that backup's time by the interval.
  s.SeekToFrame(100 * s.frames_per_second);
  advance(1000.0);
  backup_turn();
  s.SeekToFrame((2 * kBackupIntervalSeconds + 10) * s.frames_per_second);
  backup_turn();
  EXPECT_EQ(backups(), 1u);
  s.SeekToFrame((2 * kBackupIntervalSeconds + 30) * s.frames_per_second);
  backup_turn();
  EXPECT_EQ(backups(), 2u);
}

TEST_F(TimelineTimeTest, StartAudioOpensTheTrackOnceAndPlaysIt) {
  write_second_of_audio(asset("music/track.wav"));
  sequencer_time().audio_track_name = "music/track.wav";
  StartAudio();
  SequencerTime& t = sequencer_time();
  EXPECT_TRUE(t.music_initialised);
  ASSERT_NE(t.music_stream, 0u);
  EXPECT_FALSE(music_stream_is_silence(t.music_stream));
  EXPECT_TRUE(t.stream_playing);
  EXPECT_FALSE(t.paused);
  const MusicStream first = t.music_stream;
  advance(0.5);
  StartAudio();
  EXPECT_EQ(t.music_stream, first) << "a second start keeps the stream";
  EXPECT_DOUBLE_EQ(sequencer_music_seconds(), 0.5);
}

TEST_F(TimelineTimeTest, AMissingTrackPlaysSilenceAndACorrectedNameIsPickedUp) {
  sequencer_time().audio_track_name = "music/later.wav";
  sequence_get().frame_max = 50000;  // 500 s: longer than the production
  StartAudio();
  SequencerTime& t = sequencer_time();
  ASSERT_NE(t.music_stream, 0u);
  EXPECT_TRUE(music_stream_is_silence(t.music_stream));
  EXPECT_TRUE(t.stream_playing);
  EXPECT_NEAR(music_length_seconds(t.music_stream), 500.0, 1e-6);
  advance(2.0);
  EXPECT_DOUBLE_EQ(sequencer_music_seconds(), 2.0) << "time advances on silence";

  // Still missing: the silence carries on.
  const MusicStream silence = t.music_stream;
  StartAudio();
  EXPECT_EQ(t.music_stream, silence);

  // The track appears: the next start plays it from where the silence was.
  write_second_of_audio(asset("music/later.wav"));
  StartAudio();
  EXPECT_NE(t.music_stream, silence);
  EXPECT_FALSE(music_stream_is_silence(t.music_stream));
  EXPECT_DOUBLE_EQ(sequencer_music_seconds(), 2.0);
  EXPECT_FALSE(music_is_playing(silence));
}

// A track that cannot be read plays as silence, which counts as a stream:
// "Start" must still be offered, so the corrected track can be started.
TEST_F(TimelineTimeTest, StartIsOfferedUntilTheRealTrackPlays) {
  SequencerTime& t = sequencer_time();
  EXPECT_TRUE(sequencer_start_offered()) << "nothing started yet";
  t.audio_track_name = "music/empty.wav";
  std::filesystem::create_directories(asset("music"));
  testenv::write_text_file(asset("music/empty.wav"), "");
  StartAudio();
  ASSERT_TRUE(music_stream_is_silence(t.music_stream));
  EXPECT_TRUE(sequencer_start_offered()) << "silence for an empty track";
  t.audio_track_name = "music/missing.wav";
  StartAudio();
  EXPECT_TRUE(sequencer_start_offered()) << "silence for a missing track";
  write_second_of_audio(asset("music/missing.wav"));
  StartAudio();
  EXPECT_FALSE(music_stream_is_silence(t.music_stream));
  EXPECT_FALSE(sequencer_start_offered()) << "the track plays";
}

// Seeks move the timeline in every state: with or without a stream, synced to
// it or not, paused or playing; the next clock step reads the sought frame.
TEST_F(TimelineTimeTest, SeeksHoldInEveryState) {
  struct Case {
    const char* what;
    bool stream;
    bool sync;
    bool pause;
  };
  const Case cases[] = {
      {"no stream", false, false, false},
      {"no stream, synced", false, true, false},
      {"stream, not synced", true, false, false},
      {"stream, synced", true, true, false},
      {"stream, not synced, paused", true, false, true},
      {"stream, synced, paused", true, true, true},
      {"no stream, paused", false, false, true},
  };
  write_second_of_audio(asset("music/track.wav"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh time state without music.
    sequencer_time_test_clear();
    music_restart(MusicTestMode::kSilentClockOnly);
    System::Timer::timerResume();
    SequencerTime& t = sequencer_time();
    if (c.stream) {
      t.audio_track_name = "music/track.wav";
      StartAudio();
    }
    t.sync_to_audio = c.sync;
    Sequence& s = sequence_get();
    advance(0.3);
    SequencerClockStep();
    if (c.pause) {
      sequencer_toggle_pause();
    }
    s.SeekToFrame(250);
    EXPECT_EQ(SequencerClockStep(), 250);
    advance(0.2);
    EXPECT_EQ(SequencerClockStep(), c.pause ? 250 : 270);
    s.SeekToFrame(40);
    EXPECT_EQ(SequencerClockStep(), 40);
    if (c.pause) {
      sequencer_toggle_pause();
    }
  }
}

TEST_F(TimelineTimeTest, MusicThatCannotStartEndsTheProcess) {
  music_restart(MusicTestMode::kFailInit);  // the failure under test
  EXPECT_EXIT(StartAudio(), ::testing::ExitedWithCode(10), "");
  EXPECT_NE(log_text().find("[die :"), std::string::npos);
  EXPECT_NE(log_text().find("Failed to init bass!"), std::string::npos);
}

TEST_F(TimelineTimeTest, SyncedToMusicTheFrameFollowsTheStreamAndSeeksMoveIt) {
  SequencerTime& t = sequencer_time();
  t.sync_to_audio = true;
  StartAudio();
  Sequence& s = sequence_get();
  advance(1.234);
  EXPECT_EQ(SequencerClockStep(), 123);
  // The frame clock does not matter while synced.
  timeline_rebase(50.0f);
  EXPECT_EQ(SequencerClockStep(), 123);
  s.SeekToFrame(29);
  EXPECT_EQ(SequencerClockStep(), 29) << "a seek lands on the frame, not one before";
  advance(0.015);
  EXPECT_EQ(SequencerClockStep(), 30);
}

TEST_F(TimelineTimeTest, SyncedLoopJumpsBackAndMovesTheMusic) {
  SequencerTime& t = sequencer_time();
  t.sync_to_audio = true;
  StartAudio();
  Sequence& s = sequence_get();
  s.loop_start = 100;
  s.loop_end = 200;
  s.loop_enabled = true;
  music_seek_frame(t.music_stream, 150, 100);
  EXPECT_EQ(SequencerClockStep(), 150);
  advance(0.5);  // frame 200
  EXPECT_EQ(SequencerClockStep(), 100);
  EXPECT_DOUBLE_EQ(sequencer_music_seconds(), 1.0);
  advance(0.25);
  EXPECT_EQ(SequencerClockStep(), 125);

  // Loop start equal to loop end: no loop.
  s.loop_end = 100;
  advance(2.0);
  EXPECT_EQ(SequencerClockStep(), 325);

  // Before the loop start jumps in as well.
  s.loop_end = 400;
  s.loop_start = 350;
  EXPECT_EQ(SequencerClockStep(), 350);
  EXPECT_DOUBLE_EQ(sequencer_music_seconds(), 3.5);

  // While paused nothing moves.
  sequencer_toggle_music_pause();
  EXPECT_TRUE(t.paused);
  s.loop_start = 500;
  s.loop_end = 600;
  advance(1.0);
  EXPECT_EQ(SequencerClockStep(), 350);
}

TEST_F(TimelineTimeTest, UnsyncedLoopRebasesTheFrameClock) {
  Sequence& s = sequence_get();
  s.loop_start = 100;
  s.loop_end = 200;
  s.loop_enabled = true;
  advance(1.5);
  EXPECT_EQ(SequencerClockStep(), 150);
  advance(0.5);
  EXPECT_EQ(SequencerClockStep(), 100);
  EXPECT_NEAR(timerGetFrameTime(1.0f), 1.0f, 1e-6);
  advance(0.37);
  EXPECT_EQ(SequencerClockStep(), 137);

  // A paused frame clock does not loop.
  System::Timer::timerPause();
  advance(5.0);
  s.loop_start = 300;
  s.loop_end = 400;
  EXPECT_EQ(SequencerClockStep(), 137);
  System::Timer::timerResume();
  EXPECT_EQ(SequencerClockStep(), 300);
}

TEST_F(TimelineTimeTest, SyncWithoutAStreamFollowsTheFrameClock) {
  sequencer_time().sync_to_audio = true;
  advance(0.42);
  EXPECT_EQ(SequencerClockStep(), 42);
}

TEST_F(TimelineTimeTest, SpacePausesMusicAndFrameClockTogether) {
  SequencerTime& t = sequencer_time();
  // Without music only the frame clock pauses.
  sequencer_toggle_pause();
  EXPECT_TRUE(frame_clock().paused);
  EXPECT_FALSE(t.paused);
  advance(3.0);
  EXPECT_EQ(SequencerClockStep(), 0);
  sequencer_toggle_pause();
  EXPECT_FALSE(frame_clock().paused);
  advance(0.2);
  EXPECT_EQ(SequencerClockStep(), 20);

  t.sync_to_audio = true;
  StartAudio();
  advance(1.0);
  EXPECT_EQ(SequencerClockStep(), 100);
  sequencer_toggle_pause();
  EXPECT_TRUE(t.paused);
  EXPECT_TRUE(frame_clock().paused);
  EXPECT_FALSE(music_is_playing(t.music_stream));
  advance(4.0);
  EXPECT_EQ(SequencerClockStep(), 100);
  EXPECT_TRUE(t.stream_playing) << "stays on while paused";
  sequencer_toggle_pause();
  EXPECT_FALSE(t.paused);
  EXPECT_FALSE(frame_clock().paused);
  advance(0.5);
  EXPECT_EQ(SequencerClockStep(), 150);
}

TEST_F(TimelineTimeTest, WindowPauseTogglesOnlyTheMusic) {
  SequencerTime& t = sequencer_time();
  StartAudio();
  sequencer_toggle_music_pause();
  EXPECT_TRUE(t.paused);
  EXPECT_FALSE(music_is_playing(t.music_stream));
  EXPECT_FALSE(frame_clock().paused);
  sequencer_toggle_music_pause();
  EXPECT_FALSE(t.paused);
  EXPECT_TRUE(music_is_playing(t.music_stream));
}

struct FrameTimeCase {
  const char* what;
  bool export_time;
  bool sync;
  bool stream;
  float expected;
};

TEST_F(TimelineTimeTest, FrameTimeForTheFrameDriver) {
  const std::vector<FrameTimeCase> cases = {
      {"frame clock", false, false, false, 7.25f},
      {"frame clock even with music", false, true, true, 7.25f},
      {"timeline frame", true, false, true, 3.215f},
      {"music position", true, true, true, 2.005f},
      {"synced without music: frame clock", true, true, false, 7.25f},
  };
  for (const FrameTimeCase& tc : cases) {
    // Each case starts from a fresh time state without music.
    sequencer_time_test_clear();
    music_restart(MusicTestMode::kSilentClockOnly);
    Sequence& s = sequence_get();
    s.export_time_to_global = tc.export_time;
    s.current_frame = 321;
    sequencer_time().sync_to_audio = tc.sync;
    if (tc.stream) {
      StartAudio();
      music_seek_seconds(sequencer_time().music_stream, 2.0);
    }
    EXPECT_NEAR(sequencer_frame_time(7.25f), tc.expected, 1e-5) << tc.what;
  }
  sequence_test_clear();  // no timeline yet
  EXPECT_EQ(sequencer_frame_time(1.5f), 1.5f) << "no timeline yet";
}

TEST_F(TimelineTimeTest, ActiveFrameForTheFrameDriver) {
  sequencer_time().published_frame = 77;
  EXPECT_EQ(sequencer_active_frame(2.505f, false), 77) << "no timeline: the published frame";
  Sequence& s = sequence_get();
  EXPECT_EQ(sequencer_active_frame(2.505f, false), 77);
  EXPECT_EQ(sequencer_active_frame(2.505f, true), 250);
  s.export_time_to_global = true;
  EXPECT_EQ(sequencer_active_frame(2.505f, false), 250);
  EXPECT_EQ(sequencer_active_frame(-0.019f, false), -1);
  EXPECT_EQ(sequencer_active_frame(std::nan(""), false), 0);
  EXPECT_EQ(sequencer_active_frame(1e30f, false), INT32_MAX);
}

TEST_F(TimelineTimeTest, PlayerModeAndPrewarmSwitches) {
  SequencerTime& t = sequencer_time();
  sequencer_player_mode_setup(true);
  EXPECT_TRUE(t.export_variables);
  EXPECT_FALSE(t.sync_to_audio);
  EXPECT_FALSE(sequence_get().export_time_to_global);
  EXPECT_EQ(t.music_stream, 0u) << "no music when recording";

  sequencer_prewarm_switches();
  EXPECT_TRUE(t.export_variables);
  EXPECT_TRUE(t.sync_to_audio);
  EXPECT_TRUE(sequence_get().export_time_to_global);

  // The other mode from a fresh start.
  sequencer_time_test_clear();
  sequence_test_clear();
  sequencer_player_mode_setup(false);
  SequencerTime& fresh = sequencer_time();
  EXPECT_TRUE(fresh.export_variables);
  EXPECT_TRUE(fresh.sync_to_audio);
  EXPECT_TRUE(sequence_get().export_time_to_global);
  EXPECT_NE(fresh.music_stream, 0u);
  EXPECT_TRUE(music_is_playing(fresh.music_stream));
  advance(1.0);
  EXPECT_NEAR(sequencer_frame_time(0.0f), 1.005f, 1e-6);
  EXPECT_EQ(sequencer_active_frame(sequencer_frame_time(0.0f), false), 100);
}

}  // namespace
