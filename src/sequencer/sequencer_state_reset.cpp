#include "sequencer/sequencer_state_reset.h"

#include "engine/scene/scene_state_reset.h"
#include "sequencer/music.h"

void sequencer_layer_test_reset() {
  music_test_reset(MusicTestMode::kSilentClockOnly);  // tests never open an audio device
  // The layers below go after this one: its modules still release into them.
  scene_layer_test_reset();
}
