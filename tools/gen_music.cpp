// Writes the bundled production's track, music/production.wav, into an asset
// folder: the score of music_gen/song.h rendered by the synthesiser (44.1 kHz,
// 16-bit stereo PCM). Deterministic; the build runs it when the tool changes or
// the file is missing.
//
// Usage: gen_music <asset folder>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "music_gen/song.h"
#include "music_gen/synth.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <asset folder>\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path path = std::filesystem::path(argv[1]) / "music" / "production.wav";
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);  // a fresh checkout has no music/ folder
  if (made) {
    std::fprintf(stderr, "gen_music: cannot make %s: %s\n", path.parent_path().string().c_str(),
                 made.message().c_str());
    return 1;
  }
  const std::vector<int16_t> samples = music_gen::render_track();
  if (!music_gen::write_file_atomic(path.string(),
                                    music_gen::wav_bytes(samples, song::kSampleRate, song::kChannels))) {
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("gen_music: %s, %.1f s of music at %d bpm in %.1f s\n", path.string().c_str(),
              static_cast<double>(song::kLengthSamples) / song::kSampleRate, song::kBeatsPerMinute, seconds);
  return 0;
}
