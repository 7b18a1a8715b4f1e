// Particle buffer sets on the software device: sizes by capacity with the floor of
// 64 slots, the previous-positions buffer only with history, fresh zero-filled
// buffers at every reallocation, capacities from stored values clamped, the
// bindings by GLSL name and the step's group count.
#include "engine/renderer/particle_buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "support/gpu_test_env.h"

namespace {

// Drives one ParticleBufferSet through allocate, bind, swap and release, and checks its fields
// after each call. Buffer contents are judged on the device: scribble dirties the current buffers,
// the next allocation replaces them, and all_zero reads the new ones back. The set carries over
// from call to call, so the order of the steps matters. The conversion of stored values and the
// group count are plain calculations, checked as tables of inputs and results.
class ParticleBuffersTest : public GpuTest {};

// The 0xAB fill makes a read that reports success without writing any bytes fail the check.
bool all_zero(GpuBuffer* buffer) {
  std::vector<uint8_t> bytes(buffer->size, 0xAB);
  if (!gpu_buffer_read(buffer, 0, buffer->size, bytes.data())) return false;
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Null is accepted because prev_positions is null whenever the set has no history.
void scribble(GpuBuffer* buffer) {
  if (!buffer) return;
  std::vector<uint8_t> bytes(buffer->size, 0x5A);
  gpu_buffer_write(buffer, 0, bytes.size(), bytes.data());
}

TEST_F(ParticleBuffersTest, ReallocationTable) {
  // The capacity kept in the set and the slots that size its buffers differ below the floor: 10
  // stays 10, but the buffers hold 64 slots, so positions take 768 bytes and states 1024.
  struct Step {
    int32_t capacity;
    bool history;
    int32_t expected_capacity;
    uint64_t slots;
  };
  // Applied in order to one set: every step replaces every buffer.
  const std::vector<Step> steps = {
      {30000, false, 30000, 30000},  // the factory's default
      {0, false, 0, 64},             // nothing simulated, buffers of the floor
      {10, true, 10, 64},            // history on: previous positions appear
      {65, true, 65, 65},
      {100, false, 100, 100},        // history off again: previous positions go
      {-7, false, 0, 64},            // negative counts are 0
      {kParticleMaxCapacity + 5, false, kParticleMaxCapacity, static_cast<uint64_t>(kParticleMaxCapacity)},
  };
  ParticleBufferSet set;
  std::vector<int32_t> previous_ids;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "capacity " << s.capacity << " history " << s.history);
    scribble(set.positions);
    scribble(set.prev_positions);
    scribble(set.states);
    ASSERT_TRUE(particle_buffers_allocate(&set, s.capacity, s.history, "test"));
    EXPECT_EQ(set.capacity, s.expected_capacity);
    EXPECT_EQ(particle_slot_count(set.capacity), s.slots);
    ASSERT_NE(set.positions, nullptr);
    ASSERT_NE(set.states, nullptr);
    EXPECT_EQ(set.positions->size, 12 * s.slots);
    EXPECT_EQ(set.states->size, 16 * s.slots);
    EXPECT_EQ(set.prev_positions != nullptr, s.history);
    if (set.prev_positions) {
      EXPECT_EQ(set.prev_positions->size, 12 * s.slots);
    }
    std::vector<int32_t> ids;
    for (GpuBuffer* b : {set.positions, set.prev_positions, set.states}) {
      if (!b) continue;
      EXPECT_NE(b->id, 0);
      ids.push_back(b->id);
      // Ids are compared, not pointers, since a new object may get the address of a freed one.
      for (int32_t old : previous_ids) EXPECT_NE(b->id, old) << "a reallocation makes new buffers";
      // Larger buffers are not read back; at 100000 slots the states alone are 1.6 MB.
      if (s.slots <= 100000) {
        EXPECT_TRUE(all_zero(b)) << "all particle state is lost";
      }
    }
    previous_ids = ids;
  }
  particle_buffers_release(&set);
  EXPECT_EQ(set.positions, nullptr);
  EXPECT_EQ(set.prev_positions, nullptr);
  EXPECT_EQ(set.states, nullptr);
  gputest::advance_frames(3);
}

TEST_F(ParticleBuffersTest, CapacityFromStoredValues) {
  struct Case {
    float value;
    int32_t capacity;
  };
  // Fractions are cut towards zero, so 10.9 gives 10. Infinity and NaN give 0, yet the finite 1e30
  // gives the maximum. Converting a float outside the int32 range is undefined in C++, so the
  // limits must be applied before the cast.
  const std::vector<Case> cases = {
      {30000.0f, 30000}, {10.9f, 10}, {0.5f, 0}, {-3.0f, 0}, {-0.0f, 0},
      {2.0e6f, kParticleMaxCapacity}, {std::numeric_limits<float>::infinity(), 0},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {1e30f, kParticleMaxCapacity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(particle_capacity_from_value(c.value, "test"), c.capacity) << c.value;
  }
}

TEST_F(ParticleBuffersTest, BindingsHistorySwapAndGroups) {
  ParticleBufferSet set;
  ASSERT_TRUE(particle_buffers_allocate(&set, 100, false, "test"));
  BindingMap map = particle_buffer_bindings(&set);
  // All three names are present even without history, so a shader that declares the previous
  // positions still gets a buffer.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map["ParticlePositionsData"].buffer, set.positions);
  EXPECT_EQ(map["ParticlePrevPositionsData"].buffer, set.positions) << "without history: the positions";
  EXPECT_EQ(map["ParticleStatesData"].buffer, set.states);
  EXPECT_EQ(map["ParticleStatesData"].size, set.states->size);
  GpuBuffer* positions = set.positions;
  particle_buffers_swap_history(&set);
  EXPECT_EQ(set.positions, positions) << "no swap without history";

  ASSERT_TRUE(particle_buffers_allocate(&set, 100, true, "test"));
  // The second allocation replaced the buffers, so the pointer taken earlier is stale.
  positions = set.positions;
  GpuBuffer* prev = set.prev_positions;
  map = particle_buffer_bindings(&set);
  EXPECT_EQ(map["ParticlePrevPositionsData"].buffer, prev);
  // The swap exchanges the two pointers. A map built before it still names the old roles and has
  // to be built again.
  particle_buffers_swap_history(&set);
  EXPECT_EQ(set.positions, prev);
  EXPECT_EQ(set.prev_positions, positions);
  particle_buffers_release(&set);
  EXPECT_TRUE(particle_buffer_bindings(static_cast<const ParticleBufferSet*>(nullptr)).empty());

  struct Groups {
    int32_t capacity;
    uint32_t group;
    uint32_t groups;
  };
  // Every slot below the capacity is stepped, the last group possibly partial.
  for (const Groups& g : std::vector<Groups>{
           {0, 64, 0}, {10, 64, 1}, {64, 64, 1}, {65, 64, 2}, {30000, 64, 469}, {100, 0, 0}, {-5, 64, 0}}) {
    // The division rounds up: 30000 / 64 is 468.75 and gives 469, and 65 gives 2. A group size of
    // 0 gives 0 groups instead of a division by zero, and a negative capacity counts as 0.
    EXPECT_EQ(particle_lifecycle_groups(g.capacity, g.group), g.groups) << g.capacity << " / " << g.group;
  }
  gputest::advance_frames(3);
}

}  // namespace
