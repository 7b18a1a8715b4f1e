// Linked into the test programs of the layers that play music: their tests never
// open an audio device. Every new state of the music module (each fixture's
// release makes the next one) starts on the silent clock; a test that needs a
// device or a stand-in says so with music_restart.
#include "sequencer/music.h"

namespace {

[[maybe_unused]] const bool silent_music_chosen = [] {
  music_set_start_mode(MusicTestMode::kSilentClockOnly);
  return true;
}();

}  // namespace
