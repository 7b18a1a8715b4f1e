// The ribbon particle renderer: the history bookkeeping as tables (segments from
// stored values, the snapshot clock, ring offsets and wrap, the index pattern),
// the ring read back after known frames, and ribbons of particles moving on known
// lines checked pixel by pixel against the camera's projection of those lines.
#include "fx/particles/particlerendererribbonfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fx/particles/particle_renderer.h"
#include "fx/particles/ribbon_history.h"
#include "ribbon_test_env.h"

namespace particlerendererribbonfx_test {

namespace {

using ribbontest::KnownParticle;
using ribbontest::kHeight;
using ribbontest::kWidth;

// A fractional count rounds up, so 2.2 gives 3 segments, while zero and negative values give none.
// NaN and infinity also give 0, which makes infinity differ from a merely huge value: 1e9 is cut
// to kRibbonMaxSegments. The last row pins the bound as inclusive.
TEST(RibbonHistory, SegmentsFromStoredValuesAreRoundedUpAndBounded) {
  struct Case {
    float stored;
    int32_t segments;
  };
  for (const Case& c : std::vector<Case>{{16.0f, 16},
                                         {2.2f, 3},
                                         {1.0f, 1},
                                         {0.0f, 0},
                                         {-4.0f, 0},
                                         {NAN, 0},
                                         {INFINITY, 0},
                                         {1e9f, kRibbonMaxSegments},
                                         {static_cast<float>(kRibbonMaxSegments), kRibbonMaxSegments}}) {
    EXPECT_EQ(ribbon_segments_from_value(c.stored, "R"), c.segments) << c.stored;
  }
}

// One slot stores a 12-byte position for each particle of the capacity, and the kept count is the
// largest number of whole slots within the limit, never more than were asked for. With 100
// particles a slot is 1200 bytes, so 2400 bytes keep 2 of the 4 slots and 1199 bytes keep none. A
// capacity of 0 takes no room, so the 8 requested segments come back unchanged instead of causing
// a division by zero.
TEST(RibbonHistory, TheRingIsKeptWithinOneStorageBuffer) {
  struct Case {
    int32_t capacity;
    int32_t segments;
    uint64_t limit;
    int32_t kept;
  };
  const uint64_t lavapipe = 128ull << 20;
  for (const Case& c : std::vector<Case>{{30000, 16, lavapipe, 16},
                                         {1048576, 16, lavapipe, 10},  // 10 x 12 MiB fit in 128 MiB
                                         {1048576, 1024, lavapipe, 10},
                                         {100, 1024, lavapipe, 1024},
                                         {100, 4, 2400, 2},
                                         {100, 4, 1199, 0},
                                         {100, 0, lavapipe, 0},
                                         {0, 8, lavapipe, 8}}) {
    EXPECT_EQ(ribbon_segments_fitting(c.capacity, c.segments, c.limit), c.kept)
        << c.capacity << " x " << c.segments << " in " << c.limit;
  }
}

TEST(RibbonHistory, TheClockOpensOneSlotPerSamplingIntervalAndTheRingWraps) {
  // Each row: the call's delta and force; then the expected flag, counter, slot of
  // a ring of 3 slots, and first index of a container at offset 5 in C = 8.
  struct Step {
    float delta;
    bool force;
    bool new_slot;
    int32_t counter;
    int32_t slot;
    int64_t first_index;
  };
  // Slightly below 1/30, so two steps of 1/60 s add up to a full interval (0.0333333) and the
  // second one opens a slot. A value rounded upwards could leave the pair just short and shift the
  // expected rows by one call.
  const float sampling = 0.0333333f;
  RibbonClock clock;
  const std::vector<Step> steps = {
      {1.0f / 60.0f, false, false, 0, 0, 5},   // half an interval: the current slot is overwritten
      {1.0f / 60.0f, false, true, 1, 1, 13},   // the second half opens slot 1
      {1.0f / 60.0f, false, false, 1, 1, 13},
      {1.0f / 60.0f, false, true, 2, 2, 21},
      {0.5f, false, true, 3, 0, 5},            // a long frame opens one slot only (the ring wraps)
      {0.5f, false, true, 4, 1, 13},
      {0.0f, false, false, 4, 1, 13},          // paused: the current slot again
      {0.0f, true, true, 5, 2, 21},            // forced
      {0.001f, true, true, 6, 0, 5},           // forced with little time: nothing owed later
      {1.0f / 60.0f, false, false, 6, 0, 5},
      {1.0f / 60.0f, false, true, 7, 1, 13},
  };
  // One clock runs through the whole table, so each row depends on the time left over by the rows
  // before it; inserting or reordering rows changes the later expectations. The first index is
  // slot * 8 + 5, for example 2 * 8 + 5 = 21.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "call " << i);
    EXPECT_EQ(ribbon_clock_advance(&clock, s.delta, sampling, s.force), s.new_slot);
    EXPECT_EQ(clock.counter, s.counter);
    // The leftover time has to stay in [0, sampling) even after the 0.5 s frames, which span about
    // fifteen intervals but advance the counter by one. The phase checks below rely on the same
    // range, since a larger remainder would push the phase to 1 or beyond.
    EXPECT_GE(clock.accumulator, 0.0f);
    EXPECT_LT(clock.accumulator, sampling);
    const int32_t slot = ribbon_current_slot(clock, 3);
    EXPECT_EQ(slot, s.slot);
    EXPECT_EQ(ribbon_snapshot_first_index(slot, 8, 5), s.first_index);
    EXPECT_GE(ribbon_phase(clock, sampling), 0.0f);
    EXPECT_LT(ribbon_phase(clock, sampling), 1.0f);
  }
  EXPECT_EQ(ribbon_current_slot(clock, 0), 0) << "no segments: no division";
  // A sampling time of zero must not reach a division. With the 0.01 s minimum in its place, a
  // delta of 0.02 s is past one interval and opens a slot, and the phase stays finite.
  RibbonClock zero_sampling;
  EXPECT_TRUE(ribbon_clock_advance(&zero_sampling, 0.02f, 0.0f, false)) << "used as the 0.01 s minimum";
  EXPECT_TRUE(std::isfinite(ribbon_phase(zero_sampling, 0.0f)));
}

// A ribbon of S samples has two vertices per sample and S - 1 segments, each made of two
// triangles, so 6 indices. Three samples give 6 vertices and 12 indices. With fewer than two
// samples there is no segment to draw, and the pattern is empty.
TEST(RibbonHistory, TheIndexPatternOfOneAndOf64Ribbons) {
  // One ribbon of 3 samples: vertices 0..5, two segments.
  EXPECT_EQ(ribbon_index_pattern(1, 3), (std::vector<uint32_t>{0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}));
  EXPECT_TRUE(ribbon_index_pattern(1, 1).empty());
  EXPECT_TRUE(ribbon_index_pattern(64, 0).empty());

  // 64 ribbons * 15 segments * 6 indices = 5760. The size is asserted before the loop below
  // because its iterator ranges would run past the end of a shorter pattern.
  const std::vector<uint32_t> pattern = ribbon_index_pattern(kRibbonsPerInstance, 16);
  ASSERT_EQ(pattern.size(), 5760u);
  EXPECT_EQ(ribbon_index_count(16), 5760u);
  EXPECT_EQ(ribbon_index_count(1), 0u);
  EXPECT_EQ(ribbon_index_count(0), 0u);
  struct Segment {
    int ribbon;
    int segment;
    uint32_t a;
  };
  // The first vertex of a segment is ribbon * 32 + segment * 2, as 16 samples use 32 vertices. For
  // ribbon 63, segment 14 that is 2016 + 28 = 2044, and its six indices start at (63 * 15 + 14) *
  // 6 = 5754, the last six of the pattern.
  for (const Segment& s : std::vector<Segment>{{0, 0, 0}, {0, 14, 28}, {1, 0, 32}, {63, 0, 2016}, {63, 14, 2044}}) {
    const std::size_t at = (static_cast<std::size_t>(s.ribbon) * 15 + s.segment) * 6;
    EXPECT_EQ(std::vector<uint32_t>(pattern.begin() + at, pattern.begin() + at + 6),
              (std::vector<uint32_t>{s.a, s.a + 1, s.a + 3, s.a, s.a + 3, s.a + 2}))
        << "ribbon " << s.ribbon << " segment " << s.segment;
  }
  // The highest index is 2047, the last vertex of ribbon 63. A larger one would reach into the
  // vertices of the next instance.
  EXPECT_EQ(*std::max_element(pattern.begin(), pattern.end()), 64u * 32u - 1u) << "every ribbon stays in its vertices";

  struct Instances {
    int32_t capacity;
    uint32_t instances;
  };
  // One instance draws up to 64 ribbons, so the count is the capacity divided by 64 and rounded
  // up: 65 needs a second instance, and 30000 / 64 = 468.75 needs 469. Zero and negative
  // capacities draw nothing.
  for (const Instances& c : std::vector<Instances>{{0, 0}, {-3, 0}, {1, 1}, {64, 1}, {65, 2}, {30000, 469}}) {
    EXPECT_EQ(ribbon_instances(c.capacity), c.instances) << c.capacity;
  }
}

class RibbonRendererTest : public ribbontest::RibbonTest {
 protected:
  // Creates the node and, if a container is given, wires the container's particle output to the
  // node's input. A null container leaves the node unconnected, which the default-state test uses.
  // The result can be null, so callers assert on it before using it.
  particlerendererribbonfx* ribbon(const std::string& name, particlecontainerfx* container) {
    auto* r = create<particlerendererribbonfx>("ParticleRendererRibbon", name);
    if (r && container) {
      EXPECT_TRUE(component_connect_from_editor(r, r->particles_input, container->particles_output->id));
    }
    return r;
  }
};

TEST_F(RibbonRendererTest, AFreshNodeDeclaresItsParametersPinsAndMaterial) {
  auto* r = ribbon("Trails", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type_index, 20);
  struct Param {
    const char* name;
    float value;
    bool keyable;
  };
  // The names are looked up as strings in the node's cvar tree, so renaming a parameter fails
  // here. Thickness is the one keyable entry in the table.
  for (const Param& p : std::vector<Param>{{"segments", 16.0f, false},
                                           {"sampling time", 0.0333333f, false},
                                           {"thickness", 1.0f, true},
                                           {"transparent", 0.0f, false},
                                           {"conservative raster", 0.0f, false},
                                           {"shadow casting", 1.0f, false},
                                           {"shadow receiving", 1.0f, false},
                                           {"render as strips (debug)", 1.0f, false},
                                           {"external update", 0.0f, false},
                                           {"wireframe", 0.0f, false}}) {
    Cvar* cvar = CvarTreeNodeFindCvar(p.name, r->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << p.name;
    EXPECT_FLOAT_EQ(cvar->value[0], p.value) << p.name;
    EXPECT_EQ(cvar->keyable, p.keyable) << p.name;
  }
  ASSERT_NE(r->particles_input, nullptr);
  EXPECT_EQ(r->particles_input->accepted_types, std::vector<int32_t>{9});
  EXPECT_EQ(r->particles_input->multi, 0);
  ASSERT_NE(r->vm_input, nullptr);
  EXPECT_EQ(r->vm_input->accepted_types, (std::vector<int32_t>{16, 22}));
  EXPECT_NE(r->vm_input->multi, 0);
  ASSERT_NE(r->child_input, nullptr);
  ASSERT_NE(r->block.material, nullptr);
  // The snapshot program comes from a free function and not from the node, and it has to exist and
  // be valid even while this node has no history to write.
  ASSERT_NE(ribbon_snapshot_program(), nullptr);
  EXPECT_EQ(ribbon_snapshot_program()->invalid, 0);
  EXPECT_EQ(r->capacity, 0) << "no history before a container is connected";
  EXPECT_TRUE(r->GetRibbonBindings().empty());
}

// The container is given its capacity of 100 before the renderer is connected. After that,
// changing the segment count alone has to resize the history at once: the buffers are checked
// right after set(), with no frame run in between.
TEST_F(RibbonRendererTest, SegmentCountsSizeTheHistoryAndZeroSegmentsDoNothing) {
  auto* c = create<particlecontainerfx>("ParticleContainer", "C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 100.0f);
  auto* r = ribbon("R", c);
  ASSERT_NE(r, nullptr);
  struct Case {
    float segments;
    int32_t slots;
    uint64_t position_bytes;
    uint64_t index_bytes;  // 0: no index buffer
  };
  // Positions take capacity * slots * 12 bytes. The index buffer covers 64 ribbons at 4 bytes per
  // index: 3 slots give 64 * 2 * 6 = 768 indices. A single slot still keeps its positions but has
  // no segment, hence no index buffer. The rows share one node, so the sequence also covers
  // growing again after the history was dropped.
  for (const Case& k : std::vector<Case>{{16.0f, 16, 100 * 16 * 12, 5760 * 4},
                                         {2.5f, 3, 100 * 3 * 12, 768 * 4},
                                         {1.0f, 1, 100 * 12, 0},
                                         {0.0f, 0, 0, 0},
                                         {-7.0f, 0, 0, 0},
                                         {5000.0f, kRibbonMaxSegments, 100ull * kRibbonMaxSegments * 12,
                                          384ull * (kRibbonMaxSegments - 1) * 4}}) {
    SCOPED_TRACE(::testing::Message() << "segments " << k.segments);
    set(r, r->param(RibbonRendererParam::Segments), k.segments);
    EXPECT_EQ(r->slot_count, k.slots);
    EXPECT_EQ(r->snapshot_positions ? r->snapshot_positions->size : 0, k.position_bytes);
    EXPECT_EQ(r->indices ? r->indices->size : 0, k.index_bytes);
    if (k.slots > 0) {
      EXPECT_EQ(r->capacity, 100);
      ASSERT_NE(r->snapshot_states, nullptr);
      // Two 32-bit words for each of the 100 particles, whatever the number of slots: the state
      // describes a particle's life and not a single sample.
      EXPECT_EQ(r->snapshot_states->size, 800u);
      const BindingMap bindings = r->GetRibbonBindings();
      for (const char* name : {"RibbonPositionsData", "RibbonStatesData", "ParticlePositionsData",
                               "ParticleStatesData", "RibbonRenderParamsBuffer"}) {
        EXPECT_EQ(bindings.count(name), 1u) << name;
      }
      // The parameter block lives in this frame's constant ring, where no other
      // frame's work reads it.
      const BufferBinding& params = bindings.at("RibbonRenderParamsBuffer");
      // The kind, the buffer and its mapping are asserted first because the block is then copied
      // straight out of mapped memory at the binding's offset.
      ASSERT_EQ(params.kind, 1);
      ASSERT_NE(params.buffer, nullptr);
      const GpuBufferRecord* ring = gpu_buffer_record(params.buffer->id);
      ASSERT_NE(ring, nullptr);
      ASSERT_NE(ring->mapped, nullptr);
      EXPECT_EQ(params.buffer, gpu_buffer_ring(GpuRingKind::kConstant).buffers[gpu_buffer_ring(GpuRingKind::kConstant).current]);
      RibbonRenderParams block;
      std::memcpy(&block, static_cast<const uint8_t*>(ring->mapped) + params.offset, sizeof(block));
      EXPECT_EQ(block.segments, k.slots);
      EXPECT_EQ(block.capacity, 100);
      EXPECT_EQ(block.container_offset, 0);
      EXPECT_EQ(block.container_capacity, 100);
      // No snapshot has been written to this history, so the current slot is the first. In the
      // last row this also shows that the forced calls made in the two zero-segment rows left no
      // advanced slot behind.
      EXPECT_EQ(block.current_slot, 0);
    } else {
      EXPECT_EQ(r->snapshot_positions, nullptr);
      EXPECT_TRUE(r->GetRibbonBindings().empty());
      const int32_t before = r->snapshots;
      // The snapshot is forced, so too little elapsed time cannot be the reason that nothing is
      // counted; the absent history has to stop it.
      r->TakeSnapshot(Timestep{1.0f, 0.1f, false}, true);
      EXPECT_EQ(r->snapshots, before) << "no history: no snapshot";
    }
  }
}

TEST_F(RibbonRendererTest, TheRingHoldsThePositionsOfTheLastFramesAndCountsEachLife) {
  auto* c = create<particlecontainerfx>("ParticleContainer", "C");
  auto* r = ribbon("R", c);
  ASSERT_NE(r, nullptr);
  set(r, r->param(RibbonRendererParam::Segments), 4.0f);
  // Written directly into the cvar, while Segments goes through set(). A new segment count needs
  // the node to react and resize its buffers; the sampling time is just a number for the clock. At
  // 0.1 s it equals the frame delta used below, and a delta of exactly one interval already opens
  // a slot.
  r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
  // The third particle is dead from the start. It still takes an element in each slot, as the ring
  // is laid out by capacity and not by the number of living particles.
  const std::vector<KnownParticle> particles = {{{0.0f, 0.0f, 10.0f}, {1.0f, 0.0f, 0.0f}},
                                                {{1.0f, 2.0f, 10.0f}, {0.0f, -2.0f, 0.5f}},
                                                {{-3.0f, 1.0f, 10.0f}, {0.0f, 0.0f, 0.0f}, false}};
  fill(c, particles);
  ASSERT_EQ(r->capacity, 3);
  ASSERT_EQ(r->slot_count, 4);
  player({c, r}, {Renderer::Geometry});

  // Expected position at time t: a living particle moves linearly from its start, a dead one stays
  // there.
  auto at = [&](const KnownParticle& p, float t) { return p.alive ? p.start + p.velocity * t : p.start; };
  // Six frames of 0.1 s open a slot each: counter f after frame f, slot f mod 4.
  for (int f = 1; f <= 6; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  // The counter keeps growing past the four slots and is wrapped only to find the slot, so after
  // six frames it is 6 and the newest slot is 6 mod 4 = 2.
  EXPECT_EQ(r->clock.counter, 6);
  EXPECT_EQ(r->snapshots, 6);
  EXPECT_EQ(c->steps, 6) << "the snapshot steps the container first";

  // Takes the time at which each slot was last written and compares the whole ring with the
  // particles' lines. The layout is slot by slot, then particle, then x, y, z: slot 1 of particle
  // 1 starts at float (1 * 3 + 1) * 3 = 12, and for time 0.5 it should hold (1, 2 - 1, 10 + 0.25)
  // = (1, 1, 10.25). Dead particles are skipped, so nothing is promised about their stored
  // positions.
  auto check_ring = [&](const std::vector<float>& expected_time_of_slot) {
    const std::vector<float> ring = read_floats(r->snapshot_positions);
    ASSERT_EQ(ring.size(), 4u * 3u * 3u);
    for (int slot = 0; slot < 4; ++slot) {
      for (std::size_t i = 0; i < particles.size(); ++i) {
        if (!particles[i].alive) continue;
        const vec3 want = at(particles[i], expected_time_of_slot[static_cast<std::size_t>(slot)]);
        const float* got = &ring[(static_cast<std::size_t>(slot) * 3 + i) * 3];
        EXPECT_NEAR(got[0], want.x, 1e-4f) << "slot " << slot << " particle " << i;
        EXPECT_NEAR(got[1], want.y, 1e-4f) << "slot " << slot << " particle " << i;
        EXPECT_NEAR(got[2], want.z, 1e-4f) << "slot " << slot << " particle " << i;
      }
    }
  };
  // Slot 2 <- frame 6, 1 <- 5, 0 <- 4, 3 <- 3.
  check_ring({0.4f, 0.5f, 0.6f, 0.3f});
  // Each particle has two words, the first being its number of samples. It reads 6 although the
  // ring has 4 slots, so it is not capped by the ring size and anything that walks back through
  // the history has to bound it. The second word is 1 for the first particle and 0 for the dead
  // one.
  std::vector<uint32_t> states = read_words(r->snapshot_states);
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0], 6u) << "six samples of this life";
  EXPECT_EQ(states[1], 1u);
  EXPECT_EQ(states[2], 6u);
  EXPECT_EQ(states[4], 0u) << "a dead particle holds no samples";
  EXPECT_EQ(states[5], 0u);

  // Half an interval: the newest slot is overwritten, no slot opens.
  frame(0.65f, 0.05f);
  // The particle has moved on to time 0.65 and slot 2 follows it, while the counter and the number
  // of samples stay at 6. This keeps the head of the ribbon on the particle between two sampling
  // times.
  EXPECT_EQ(r->clock.counter, 6);
  check_ring({0.4f, 0.5f, 0.65f, 0.3f});
  states = read_words(r->snapshot_states);
  EXPECT_EQ(states[0], 6u);

  // "external update": the node takes no snapshot of its own.
  set(r, r->param(RibbonRendererParam::ExternalUpdate), 1.0f);
  frame(0.75f, 0.1f);
  // Seven and not six: the half-interval frame counted as a snapshot although it opened no slot.
  // The external-update frame adds none, and the ring keeps its contents from time 0.65.
  EXPECT_EQ(r->snapshots, 7);
  check_ring({0.4f, 0.5f, 0.65f, 0.3f});
}

// Distance from q to the segment a..b in the plane, and the parameter of its foot.
float segment_distance(const vec3& q, const vec3& a, const vec3& b, float* u) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float length2 = dx * dx + dy * dy;
  float t = length2 > 0.0f ? ((q.x - a.x) * dx + (q.y - a.y) * dy) / length2 : 0.0f;
  *u = t;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = a.x + t * dx - q.x, ey = a.y + t * dy - q.y;
  return std::sqrt(ex * ex + ey * ey);
}

TEST_F(RibbonRendererTest, ParticlesMovingOnKnownLinesLeaveRibbonsAlongThoseLinesAndNothingElse) {
  struct Mode {
    const char* name;
    float strips;
    float wireframe;  // only the triangles' edges: some pixels of each ribbon, none outside
    float conservative;  // the software device has none: plain rasterization, the same pixels
  };
  // The same four ribbons are drawn through each path and held to the same geometric rules, so
  // strips and indexed triangles have to cover the same area. Wireframe alone has its own
  // expectation for the interior.
  for (const Mode& mode : std::vector<Mode>{{"strips", 1.0f, 0.0f, 0.0f},
                                            {"indexed", 0.0f, 0.0f, 0.0f},
                                            {"indexed, conservative raster asked", 0.0f, 0.0f, 1.0f},
                                            {"indexed wireframe", 0.0f, 1.0f, 0.0f}}) {
    SCOPED_TRACE(mode.name);
    // Each mode starts from an emptied project with new nodes, so neither history nor material
    // state carries over from the mode before.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
    auto* c = create<particlecontainerfx>("ParticleContainer", "C");
    auto* r = ribbon("R", c);
    ASSERT_NE(r, nullptr);
    const float width = 0.5f;
    set(r, r->param(RibbonRendererParam::RenderAsStrips), mode.strips);
    set(r, r->param(RibbonRendererParam::Wireframe), mode.wireframe);
    set(r, r->param(RibbonRendererParam::ConservativeRaster), mode.conservative);
    r->param(RibbonRendererParam::Thickness)->value[0] = width;
    r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
    r->block[MaterialSlot::Diffuse].value[0] = 0.9f;
    r->block[MaterialSlot::Diffuse].value[1] = 0.5f;
    r->block[MaterialSlot::Diffuse].value[2] = 0.25f;
    r->block[MaterialSlot::Transparency].value[0] = 0.0f;
    // Four lines in the plane z = 10: horizontal, vertical and two slanted ones.
    const std::vector<KnownParticle> particles = {{{-5.0f, 3.0f, 10.0f}, {5.0f, 0.0f, 0.0f}},
                                                  {{2.0f, 1.0f, 10.0f}, {0.0f, 2.5f, 0.0f}},
                                                  {{-4.0f, -1.0f, 10.0f}, {2.5f, -2.5f, 0.0f}},
                                                  {{1.0f, -2.0f, 10.0f}, {5.0f, -1.25f, 0.0f}}};
    fill(c, particles);
    player({c, r}, {Renderer::Geometry, Renderer::Deferred});
    for (int f = 1; f <= 8; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
    EXPECT_EQ(r->snapshots, 8);

    const std::vector<uint8_t> mask = covered_albedo();
    // The plane z = 10 maps affinely to pixels; invert that map per pixel.
    float x0, y0, x1, y1;
    // Two projected points are enough because the plane is parallel to the image: x and y each
    // need just an offset and a scale. The assertion on the x scale guards the per-pixel division
    // below.
    project(vec3{0.0f, 0.0f, 10.0f}, &x0, &y0);
    project(vec3{1.0f, 1.0f, 10.0f}, &x1, &y1);
    ASSERT_GT(std::fabs(x1 - x0), 1.0f);
    // The ribbon of particle i runs from its first sample (frame 1) to its newest (frame 8).
    std::vector<std::pair<vec3, vec3>> lines;
    // The start position itself is not part of the ribbon, as the first snapshot comes after the
    // first 0.1 s step. The horizontal particle starts at x = -5 and its ribbon spans -4.5 to -1.
    for (const KnownParticle& p : particles) lines.push_back({p.start + p.velocity * 0.1f, p.start + p.velocity * 0.8f});
    int inside = 0, inside_covered = 0, outside = 0, outside_covered = 0, covered_near = 0;
    for (int py = 0; py < kHeight; ++py) {
      for (int px = 0; px < kWidth; ++px) {
        // The pixel's centre, hence the 0.5, is taken back into the world plane, so distances can
        // be compared with the ribbon width in world units.
        const vec3 q{(px + 0.5f - x0) / (x1 - x0), (py + 0.5f - y0) / (y1 - y0), 10.0f};
        float nearest = 1e9f;
        bool in_body = false;
        for (const auto& [a, b] : lines) {
          float u = 0.0f;
          const float d = segment_distance(q, a, b, &u);
          nearest = std::min(nearest, d);
          // With a half width of 0.25, a pixel is inside below 0.16 and outside above 0.35. The
          // band between is left out of both counts because coverage at an edge depends on
          // rasterization. The limits on u trim the ends of the ribbon for the same reason.
          if (d < width * 0.5f - 0.09f && u > 0.05f && u < 0.95f) in_body = true;
        }
        const bool covered = mask[static_cast<std::size_t>(py * kWidth + px)] != 0;
        if (in_body) {
          ++inside;
          inside_covered += covered ? 1 : 0;
        } else if (nearest > width * 0.5f + 0.1f) {
          ++outside;
          outside_covered += covered ? 1 : 0;
        }
        // Counts covered pixels up to the outer limit, including the band that belongs to neither
        // group. Wireframe needs this, since its long edges lie about 0.25 from the centre line
        // and so fall in that band.
        if (nearest <= width * 0.5f + 0.1f) covered_near += covered ? 1 : 0;
      }
    }
    // These two counts keep the coverage checks from passing on empty sets, for example if the
    // projection placed the ribbons off screen.
    EXPECT_GT(inside, 4 * 20) << "each ribbon spans tens of pixels";
    EXPECT_GT(outside, kWidth * kHeight / 2);
    EXPECT_EQ(outside_covered, 0) << "nothing is drawn away from the ribbons";
    if (mode.wireframe > 0.5f) {
      EXPECT_GT(covered_near, 4 * 20) << "the edges of every segment";
      EXPECT_LT(inside_covered, inside) << "not filled";
    } else {
      EXPECT_EQ(inside_covered, inside) << "every pixel well inside a ribbon is drawn";
    }
  }
}

TEST_F(RibbonRendererTest, ATransparentRibbonIsAddedIntoTheParticleTargetWithItsFlagAndTarget) {
  auto* c = create<particlecontainerfx>("ParticleContainer", "C");
  auto* r = ribbon("R", c);
  ASSERT_NE(r, nullptr);
  set(r, r->param(RibbonRendererParam::Transparent), 1.0f);
  // Switching transparency schedules a material rebuild instead of doing it on the spot. The
  // defines are therefore looked at further down, after Process has run.
  EXPECT_EQ(r->rebuild_countdown, 1);
  r->param(RibbonRendererParam::Thickness)->value[0] = 0.5f;
  r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
  r->block[MaterialSlot::Diffuse].value[0] = 0.25f;
  r->block[MaterialSlot::Diffuse].value[1] = 0.125f;
  r->block[MaterialSlot::Diffuse].value[2] = 0.0625f;
  r->block[MaterialSlot::Transparency].value[0] = 0.0f;
  fill(c, {{{-3.0f, 0.0f, 10.0f}, {5.0f, 0.0f, 0.0f}}});

  RenderPassRequestList list;
  r->Process(&list, Timestep{0.0f, 0.0f, false});
  ASSERT_EQ(list.requests.size(), 1u);
  EXPECT_EQ(list.requests[0].target, kRenderTargetParticles);
  // The draw index selects the record on the next line, so a negative one has to stop the test
  // here.
  ASSERT_GE(r->draw_index, 0);
  EXPECT_EQ(draw_material_records()[static_cast<std::size_t>(r->draw_index)].transparent, 1);
  ASSERT_NE(r->block.material, nullptr);
  EXPECT_EQ(r->block.material->main_program->defines.count(kBlendedParticlesDefine), 1u);
  EXPECT_EQ(r->block.material->main_program->defines.count(kRibbonTransparentDefine), 1u);

  // The shadow pass is part of the player although the ribbon is transparent, so the node is
  // exercised with the full set of passes.
  player({c, r}, {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap});
  for (int f = 1; f <= 8; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  GFXAPI::Framebuffer* target = deferred_particles_framebuffer();
  ASSERT_NE(target, nullptr);
  const std::vector<uint8_t> pixels = read_level(target->slots[kFramebufferSlotColour0].texture);
  // Eight bytes per pixel: four 16-bit half floats, which rgb_at decodes after projecting a world
  // point to its pixel.
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  auto rgb_at = [&](const vec3& p, float out[3]) {
    float x, y;
    project(p, &x, &y);
    const std::size_t at = static_cast<std::size_t>(static_cast<int>(y) * kWidth + static_cast<int>(x));
    uint16_t h[4];
    std::memcpy(h, pixels.data() + at * 8, 8);
    for (int k = 0; k < 3; ++k) out[k] = half_to_float(h[k]);
  };
  // Blending adds into the target, so a pixel covered twice would show double the diffuse colour,
  // 0.5 in red instead of 0.25. Expecting it exactly once proves that neighbouring segments do not
  // overlap along the ribbon.
  const float once[3] = {0.25f, 0.125f, 0.0625f};
  struct Probe {
    vec3 at;
    float times;
  };
  // The ribbon runs from x = -2.5 (frame 1) to x = 1 (frame 8) along y = 0.
  for (const Probe& probe : std::vector<Probe>{{{-2.0f, 0.0f, 10.0f}, 1.0f},
                                               {{0.0f, 0.05f, 10.0f}, 1.0f},
                                               {{0.7f, -0.05f, 10.0f}, 1.0f},
                                               {{0.0f, 0.6f, 10.0f}, 0.0f},
                                               {{-3.2f, 0.0f, 10.0f}, 0.0f},
                                               {{1.6f, 0.0f, 10.0f}, 0.0f}}) {
    float rgb[3];
    rgb_at(probe.at, rgb);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(rgb[k], once[k] * probe.times, 0.004f) << "at " << probe.at.x << ", " << probe.at.y << " channel " << k;
    }
  }
  // Nothing went into the G-buffer.
  int opaque = 0;
  // Sums the coverage mask, so one opaque pixel anywhere is enough to fail.
  for (uint8_t m : covered_albedo()) opaque += m;
  EXPECT_EQ(opaque, 0);
}

// A vertex modifier that lifts every vertex by one unit.
class LiftModifier : public EngineComponent {
 public:
  // The pin holds a plain pointer to the record stored inside this object. The shader text is
  // filled in before the pin is published, so a connected node finds a complete record.
  LiftModifier() : EngineComponent(0, "Lift"), record(ResourceType::VertexModifier, "lift") {
    record.call_template = "\n  vtx_input.pos.y += 1.0;\n";
    output = EngineComponentAddPin(this, "vm", ResourceType::VertexModifier);
    output->record = &record;
  }
  // The record is a member and is destroyed with this object, so the pin's pointer to it is
  // cleared first and cannot dangle.
  ~LiftModifier() override { output->record = nullptr; }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ModifierResource record;
  OutputPin* output = nullptr;
};

TEST_F(RibbonRendererTest, VertexModifiersOnVmAreStitchedIntoTheRibbonMaterial) {
  auto* c = create<particlecontainerfx>("ParticleContainer", "C");
  auto* r = ribbon("R", c);
  ASSERT_NE(r, nullptr);
  auto* lift = new LiftModifier;
  // The connection is made by pin id, so the modifier joins the project's component list and the
  // graph is told of the change before the id is used.
  project_->components->push_back(lift);
  graph_structure_changed();
  ASSERT_TRUE(component_connect_from_editor(r, r->vm_input, lift->output->id));
  EXPECT_EQ(r->rebuild_countdown, 1);
  r->param(RibbonRendererParam::Thickness)->value[0] = 0.5f;
  r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
  r->block[MaterialSlot::Diffuse].value[0] = 1.0f;
  fill(c, {{{-3.0f, 0.0f, 10.0f}, {5.0f, 0.0f, 0.0f}}});
  player({c, r}, {Renderer::Geometry, Renderer::Deferred});
  for (int f = 1; f <= 8; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  EXPECT_FALSE(r->vertex_chain.build_error);
  // The modifier's code has to arrive inside the define for local vertex transforms. If that
  // define is absent, at() throws and the test fails as well.
  EXPECT_NE(r->block.material->main_program->defines.at("INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK").find(
                "vtx_input.pos.y += 1.0"),
            std::string::npos);
  const std::vector<uint8_t> mask = covered_albedo();
  auto covered_at = [&](const vec3& p) {
    float x, y;
    project(p, &x, &y);
    return mask[static_cast<std::size_t>(static_cast<int>(y) * kWidth + static_cast<int>(x))] != 0;
  };
  // The lift of one unit is four times the half width of 0.25, so the moved ribbon covers about y
  // = 0.75 to 1.25 and leaves y = 0 empty. Checking both places tells a shifted ribbon from one
  // drawn twice.
  for (float x : {-2.0f, -0.5f, 0.5f}) {
    EXPECT_TRUE(covered_at(vec3{x, 1.0f, 10.0f})) << "lifted, at x " << x;
    EXPECT_FALSE(covered_at(vec3{x, 0.0f, 10.0f})) << "not where the particle went, at x " << x;
  }
}

TEST_F(RibbonRendererTest, OpaqueRibbonsCastShadowsUnlessSwitchedOffOrTransparent) {
  auto* c = create<particlecontainerfx>("ParticleContainer", "C");
  auto* r = ribbon("R", c);
  ASSERT_NE(r, nullptr);
  r->param(RibbonRendererParam::Thickness)->value[0] = 1.0f;
  r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
  fill(c, {{{-2.0f, 0.0f, 10.0f}, {5.0f, 0.0f, 0.0f}}});
  Light* light = light_create_directional(8.0f, 8.0f, true, 16, 16);
  ASSERT_NE(light, nullptr);
  light->cull_mode = kCullNone;
  matrix_identity(light->view);  // at the origin, looking along +z like the camera
  matrix_orthographic(light->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
  ASSERT_NE(light->shadow_targets[0], nullptr);
  // The untouched depth map, read before any frame runs, is the reference for all three phases
  // below.
  const std::vector<uint8_t> fresh = read_level(fb_depth_attachment(light->shadow_targets[0]));
  player({c, r}, {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap}, light);

  set(r, r->param(RibbonRendererParam::Transparent), 1.0f);
  // The two cases without a shadow come first because both are compared with the untouched map;
  // the casting case, which changes it, has to be last. Time runs on across the phases, and at 0.9
  // s the particle is at x = 2.5, z = 10, still within the light's 4-unit half extent and its
  // depth range.
  for (int f = 1; f <= 3; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  EXPECT_EQ(read_level(fb_depth_attachment(light->shadow_targets[0])), fresh) << "transparent: no shadow";
  set(r, r->param(RibbonRendererParam::Transparent), 0.0f);
  set(r, r->param(RibbonRendererParam::ShadowCasting), 0.0f);
  for (int f = 4; f <= 6; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  EXPECT_EQ(read_level(fb_depth_attachment(light->shadow_targets[0])), fresh) << "switched off: no shadow";
  set(r, r->param(RibbonRendererParam::ShadowCasting), 1.0f);
  for (int f = 7; f <= 9; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
  EXPECT_NE(read_level(fb_depth_attachment(light->shadow_targets[0])), fresh) << "the ribbon is in the shadow map";
  graphtest::delete_components(project_);
  light_destroy_after_frame(light);
  gputest::advance_frames(3);
}

// Each ribbon takes its particle's colour (set by the emitter, changed by the
// colour modifiers) times the material's: into the G-buffer's albedo when opaque,
// scaled by the alpha into the particle target when transparent.
TEST_F(RibbonRendererTest, EachRibbonIsTintedByItsParticlesColour) {
  struct Mode {
    const char* name;
    float strips;
    float transparent;
  };
  // (1, 0.25, 0, 1) and (0, 0.5, 1, 0.5) as bytes.
  const std::vector<uint32_t> colours = {0xFF0040FFu, 0x80FF8000u};
  const float rgba[2][4] = {{1.0f, 64.0f / 255.0f, 0.0f, 1.0f}, {0.0f, 128.0f / 255.0f, 1.0f, 128.0f / 255.0f}};
  const float diffuse[3] = {0.5f, 1.0f, 0.75f};
  int k = 0;
  for (const Mode& mode : std::vector<Mode>{{"strips", 1.0f, 0.0f}, {"indexed", 0.0f, 0.0f}, {"transparent", 1.0f, 1.0f}}) {
    SCOPED_TRACE(mode.name);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
    auto* c = create<particlecontainerfx>("ParticleContainer", "C" + std::to_string(k));
    // The counter is raised here, after the container has used it, so both nodes of a mode share a
    // number and no name repeats between modes.
    auto* r = ribbon("R" + std::to_string(k++), c);
    ASSERT_NE(r, nullptr);
    set(r, r->param(RibbonRendererParam::RenderAsStrips), mode.strips);
    set(r, r->param(RibbonRendererParam::Transparent), mode.transparent);
    r->param(RibbonRendererParam::Thickness)->value[0] = 0.5f;
    r->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
    for (int ch = 0; ch < 3; ++ch) r->block[MaterialSlot::Diffuse].value[ch] = diffuse[ch];
    r->block[MaterialSlot::Transparency].value[0] = 0.0f;
    // Two ribbons along y = 1.5 and y = -1.5 from x = -2.5 (frame 1) to x = 1 (frame 8).
    fill(c, {{{-3.0f, 1.5f, 10.0f}, {5.0f, 0.0f, 0.0f}}, {{-3.0f, -1.5f, 10.0f}, {5.0f, 0.0f, 0.0f}}}, colours);
    player({c, r}, {Renderer::Geometry, Renderer::Deferred});
    for (int f = 1; f <= 8; ++f) frame(0.1f * static_cast<float>(f), 0.1f);
    ASSERT_EQ(r->snapshots, 8);
    const bool blended = mode.transparent > 0.5f;
    GFXAPI::Framebuffer* particles = deferred_particles_framebuffer();
    ASSERT_NE(particles, nullptr);
    // Transparent ribbons are read from the particle target and opaque ones from the G-buffer.
    // Both have four half floats per pixel, so the decoding below serves either.
    const std::vector<uint8_t> pixels = blended ? read_level(particles->slots[kFramebufferSlotColour0].texture)
                                                : read_level(context_->colour_targets[context_->depth_index]);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
    for (int i = 0; i < 2; ++i) {
      for (float x : {-1.5f, 0.0f}) {
        SCOPED_TRACE(::testing::Message() << "ribbon " << i << " at x " << x);
        float px, py;
        project(vec3{x, i == 0 ? 1.5f : -1.5f, 10.0f}, &px, &py);
        const std::size_t at = static_cast<std::size_t>(static_cast<int>(py) * kWidth + static_cast<int>(px));
        uint16_t h[4];
        std::memcpy(h, pixels.data() + at * 8, 8);
        for (int ch = 0; ch < 3; ++ch) {
          const float tinted = rgba[i][ch] * diffuse[ch];
          // For the second ribbon's green channel the tint is 128 / 255 * 1 = 0.502. Opaque output
          // keeps that value, while transparent output is scaled once more by the alpha, giving
          // about 0.252.
          EXPECT_NEAR(half_to_float(h[ch]), blended ? tinted * rgba[i][3] : tinted, 4e-3f) << "channel " << ch;
        }
        // An opaque ribbon stores the particle's alpha next to the albedo without scaling the
        // colour by it, so the second ribbon is expected to hold about 0.502 here.
        if (!blended) {
          EXPECT_NEAR(half_to_float(h[3]), rgba[i][3], 4e-3f) << "alpha";
        }
      }
    }
  }
}

}  // namespace

}  // namespace particlerendererribbonfx_test
