// A small deterministic synthesiser for the production's track: drums, bass, pad
// and arpeggio voices rendered from the score in song.h, mixed to 16-bit stereo
// and written as a RIFF/WAVE file (PCM), which the music layer decodes.
//
// Everything is a pure function of the score: noise comes from an integer hash
// of the sample position, voices are rendered one after another on one thread,
// so two runs give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace music_gen {

// Interleaved 16-bit stereo samples of the first `samples` sample frames of the
// track (the whole track by default; shorter renders are the same prefix).
std::vector<int16_t> render_track(int64_t samples);
std::vector<int16_t> render_track();

// The bytes of a canonical 44-byte-header PCM WAVE file holding the samples.
std::vector<uint8_t> wav_bytes(const std::vector<int16_t>& interleaved, int32_t sample_rate, int32_t channels);

// Writes the bytes to `path` through a temporary file renamed over it. False with
// a message on standard error when the write failed.
bool write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace music_gen
