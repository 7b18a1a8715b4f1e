/*
 * Holds the CPU arithmetic of the ribbon ring: its size, its clock, and the indices of samples and
 * triangles. The clock's counter selects the slot, its accumulator gives the phase within a
 * sampling interval. Apart from the clock passed to ribbon_clock_advance, no state is changed.
 */
#include "fx/particles/ribbon_history.h"

#include <algorithm>
#include <cmath>

#include "system/log.h"

// Rounds up, so 15.2 gives 16; non-finite values and those not above zero give no segments.
int32_t ribbon_segments_from_value(float value, const std::string& owner) {
  if (!std::isfinite(value)) return 0;
  const double rounded = std::ceil(static_cast<double>(value));
  if (rounded <= 0.0) return 0;
  if (rounded > kRibbonMaxSegments) {
    LOG_WARN("Ribbon renderer <%s>: %g segments lowered to %d", owner.c_str(), static_cast<double>(value),
             kRibbonMaxSegments);
    return kRibbonMaxSegments;
  }
  return static_cast<int32_t>(rounded);
}

int32_t ribbon_segments_fitting(int32_t capacity, int32_t segments, uint64_t max_buffer_bytes) {
  if (capacity <= 0 || segments <= 0) return std::max(segments, 0);
  const uint64_t per_slot = static_cast<uint64_t>(capacity) * kRibbonPositionBytes;
  const uint64_t fitting = max_buffer_bytes / per_slot;
  // With 100000 ribbons a slot takes 1200000 bytes, so a limit of 134217728 holds 111 slots.
  return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(segments), fitting));
}

bool ribbon_clock_advance(RibbonClock* clock, float delta, float sampling_time, bool force) {
  const float sampling = std::max(sampling_time, kRibbonMinSamplingTime);
  // Capped at one interval, so a long frame opens one slot at most.
  const float step = std::min(std::max(delta, 0.0f), sampling);
  clock->accumulator += step;
  if (clock->accumulator >= sampling || force) {
    clock->counter = clock->counter == INT32_MAX ? 0 : clock->counter + 1;
    // The remainder carries over: 0.05 at a sampling time of 0.03 leaves 0.02. A forced early slot
    // leaves 0.
    clock->accumulator = std::max(clock->accumulator - sampling, 0.0f);
    return true;
  }
  return false;
}

int32_t ribbon_current_slot(const RibbonClock& clock, int32_t segments) {
  if (segments <= 0) return 0;
  const int32_t slot = clock.counter % segments;
  return slot < 0 ? slot + segments : slot;
}

float ribbon_phase(const RibbonClock& clock, float sampling_time) {
  const float sampling = std::max(sampling_time, kRibbonMinSamplingTime);
  return std::max(clock.accumulator / sampling, 0.0f);
}

int64_t ribbon_snapshot_first_index(int32_t slot, int32_t capacity, int32_t container_offset) {
  // Slot 3 of 1500 ribbons at offset 1000 starts at 5500.
  return static_cast<int64_t>(slot) * capacity + container_offset;
}

std::vector<uint32_t> ribbon_index_pattern(int32_t ribbons, int32_t segments) {
  std::vector<uint32_t> indices;
  if (ribbons <= 0 || segments < 2) return indices;
  indices.reserve(static_cast<std::size_t>(ribbons) * static_cast<std::size_t>(segments - 1) * 6u);
  for (int32_t r = 0; r < ribbons; ++r) {
    for (int32_t j = 0; j + 1 < segments; ++j) {
      // With 16 segments, ribbon 1 starts at vertex 32 and its first quad is 32, 33, 35 and 32,
      // 35, 34.
      const uint32_t a = static_cast<uint32_t>(2 * segments * r + 2 * j);
      indices.insert(indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
    }
  }
  return indices;
}

uint64_t ribbon_index_count(int32_t segments) {
  return segments < 2 ? 0 : 6ull * kRibbonsPerInstance * static_cast<uint64_t>(segments - 1);
}

uint32_t ribbon_instances(int32_t capacity) {
  if (capacity <= 0) return 0;
  // Widened before rounding up, so a capacity near the int32 limit can't overflow.
  return static_cast<uint32_t>((static_cast<int64_t>(capacity) + kRibbonsPerInstance - 1) / kRibbonsPerInstance);
}
