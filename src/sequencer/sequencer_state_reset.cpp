#include "sequencer/sequencer_state_reset.h"

#include "engine/scene/scene_state_reset.h"
#include "sequencer/keyframes.h"
#include "sequencer/music.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"

void sequencer_layer_test_reset() {
  keyframe_tracks_test_reset();
  sequence_test_reset();
  sequencer_time_test_reset();
  music_test_reset(MusicTestMode::kSilentClockOnly);  // tests never open an audio device
  // The layers below go after this one: its modules still release into them.
  scene_layer_test_reset();
}
