// The ribbon history of the ribbon particle renderer, as plain data and free
// functions: the snapshot clock that decides when a new ring slot opens, where a
// snapshot writes in the ring, the shared index pattern of 64 ribbons, and the
// parameter blocks the snapshot pass and the ribbon draw bind.
//
// The ring: S slots, each holding C positions (every connected container's
// particles one after another). Slot (counter mod S) holds the newest sample and
// is overwritten at every snapshot; a new slot opens once per sampling interval,
// so the slot after it (mod S) holds the oldest sample.
//
// Counts come from project files: segments are clamped to [0, kRibbonMaxSegments]
// with a warning, and every size is computed in 64 bits. Zero segments means "no
// history": nothing is allocated, snapshotted or drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t kRibbonsPerInstance = 64;
inline constexpr int32_t kRibbonMaxSegments = 1024;
inline constexpr uint32_t kRibbonSnapshotGroup = 64;
inline constexpr uint32_t kRibbonPositionBytes = 12;  // three floats per sample
inline constexpr uint32_t kRibbonStateBytes = 8;      // two words per particle
inline constexpr float kRibbonMinSamplingTime = 0.01f;

// When the history opens slots: the snapshot counter and the time not yet spent.
struct RibbonClock {
  int32_t counter = 0;
  float accumulator = 0.0f;
};

// Segments from the stored "segments" value: rounded up, at least 0, at most
// kRibbonMaxSegments (one warning naming `owner` when lowered); not finite gives 0.
int32_t ribbon_segments_from_value(float value, const std::string& owner);

// Segments a history of `capacity` ribbons can keep when one storage buffer may
// hold at most `max_buffer_bytes`: `segments`, or fewer so that
// capacity x segments x 12 bytes fit (0 when not even one slot fits).
int32_t ribbon_segments_fitting(int32_t capacity, int32_t segments, uint64_t max_buffer_bytes);

// One snapshot's clock step: the step (delta, at most the sampling time) is added,
// and a new slot opens when a whole interval has gathered or `force` is set.
// Returns whether a new slot opened. The accumulator never drops below 0, so
// forced snapshots never owe time to later frames. A sampling time below
// kRibbonMinSamplingTime is used as that minimum.
bool ribbon_clock_advance(RibbonClock* clock, float delta, float sampling_time, bool force);
// The ring slot of the newest sample (counter mod segments); 0 without segments.
int32_t ribbon_current_slot(const RibbonClock& clock, int32_t segments);
// max(accumulator / sampling time, 0).
float ribbon_phase(const RibbonClock& clock, float sampling_time);

// Index of the first sample a snapshot writes: slot x C + the container's offset.
int64_t ribbon_snapshot_first_index(int32_t slot, int32_t capacity, int32_t container_offset);

// Indices of the strip-free ribbon pattern: ribbon r (0..ribbons-1) owns vertices
// 2·S·r .. 2·S·r + 2·S - 1 (vertices 2k and 2k+1 are its sample k); segment j
// (0..S-2) is the two triangles a, a+1, a+3 and a, a+3, a+2 with a = 2·S·r + 2j.
// Empty for fewer than two segments.
std::vector<uint32_t> ribbon_index_pattern(int32_t ribbons, int32_t segments);
// Indices of the shared buffer: 384 x (S - 1), 0 below two segments.
uint64_t ribbon_index_count(int32_t segments);
// Instances of an indexed draw: every particle, the last group of 64 possibly partial.
uint32_t ribbon_instances(int32_t capacity);

// "ParticleSnapshotParamsBuffer": where one container's snapshot writes. The
// fourth word carries the container's offset, so the pass finds each particle's
// state in "RibbonStatesData" without knowing the slot.
struct ParticleSnapshotParams {
  int32_t first_index = 0;
  int32_t count = 0;
  int32_t new_slot = 0;
  int32_t container_offset = 0;
};
static_assert(sizeof(ParticleSnapshotParams) == 16);

// "RibbonRenderParamsBuffer" (48 bytes). The word after the strip switch carries
// the drawn container's capacity, so the vertex stage hides the ribbons of a
// partial last group that have no particle.
struct RibbonRenderParams {
  int32_t segments = 0;
  int32_t container_offset = 0;
  int32_t current_slot = 0;
  int32_t capacity = 0;  // C, ribbons in the history
  float thickness = 1.0f;
  int32_t light_count = 0;
  int32_t draw_index = 0;
  float phase = 0.0f;
  int32_t strips = 0;
  int32_t container_capacity = 0;
  int32_t reserved[2] = {};
};
static_assert(sizeof(RibbonRenderParams) == 48);
