// The particle accelerator on the software device: its counts as tables (the
// bounds on steps per snapshot and on extra iterations), a frame of N x K steps
// read back against the same number of single steps of a twin container and
// against the emitted particles' straight lines, the ring of the ribbon renderer
// it drives, and the frames in which it must do nothing.
#include "fx/particles/particleacceleratorfx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/particles/particle_renderer.h"
#include "fx/particles/ribbon_history.h"
#include "ribbon_test_env.h"

namespace {

using prttest::FixedEmitterRecord;
using prttest::SnippetStandIn;

// Checks that the accelerator turns one frame into N snapshots of K fixed steps each, and that N
// and K stay bounded whatever the parameters hold. The count functions are tested alone as tables;
// the other tests use a fixture with an emitter, a container and a ribbon renderer. Container and
// renderer are set to external update, so the accelerator is what advances them. Results are read
// back from the particle buffers and the ribbon's ring and compared with a closed formula for
// straight-line motion. The emitter's budget is used up by a run, so it has to be refilled before
// a run that resets the container.
TEST(AcceleratorCounts, StepsPerSnapshotAndSnapshotsAreBounded) {
  struct Steps {
    float stored;
    int32_t k;
  };
  // Fractions are cut and the result stays within 1 to 16. A negative value lands on 16 rather
  // than on 1, while zero and NaN give a single step.
  for (const Steps& s : std::vector<Steps>{{1.0f, 1}, {5.0f, 5}, {16.0f, 16}, {0.0f, 1}, {0.7f, 1}, {20.0f, 16},
                                           {-3.0f, 16}, {NAN, 1}}) {
    EXPECT_EQ(accelerator_steps_per_snapshot(s.stored), s.k) << s.stored;
  }
  struct Snapshots {
    float segments;
    float extra;
    int32_t n;
    bool clamped;
  };
  // N is the whole part of the segments, at least 1, plus the extra count held between 0 and 64:
  // 16 + 65 gives 16 + 64 = 80. The flag reports only a cut of the extra count; segments cut to
  // kRibbonMaxSegments leave it false.
  for (const Snapshots& s : std::vector<Snapshots>{{16.0f, 0.0f, 16, false},
                                                   {16.0f, 3.0f, 19, false},
                                                   {0.0f, 0.0f, 1, false},
                                                   {1.0f, 0.0f, 1, false},
                                                   {-4.0f, 0.0f, 1, false},
                                                   {2.9f, 0.0f, 2, false},
                                                   {16.0f, -5.0f, 16, false},
                                                   {16.0f, 64.0f, 80, false},
                                                   {16.0f, 65.0f, 80, true},
                                                   {16.0f, 1e12f, 80, true},
                                                   {1e9f, 0.0f, kRibbonMaxSegments, false},
                                                   {NAN, NAN, 1, false}}) {
    // Starts as the opposite of the expected flag, so a function that left it unwritten would fail
    // in each row.
    bool clamped = !s.clamped;
    EXPECT_EQ(accelerator_snapshot_count(s.segments, s.extra, &clamped), s.n) << s.segments << " + " << s.extra;
    EXPECT_EQ(clamped, s.clamped) << s.segments << " + " << s.extra;
  }
}

// Fixture with a fed container and a ribbon renderer already joined. The accelerator is left
// unconnected, so a test can choose which of its inputs to wire.
class AcceleratorTest : public ribbontest::RibbonTest {
 protected:
  SnippetStandIn* emitter(const std::string& name) {
    auto* node = new SnippetStandIn(name, prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                    sizeof(FixedEmitterRecord));
    project_->components->push_back(node);
    graph_structure_changed();
    return node;
  }
  // Slots 0 to 3 start at x = -2, -1, 0 and 1, with y = -1 and z = 10, and share one velocity, so
  // a particle's slot can be told from its position.
  static FixedEmitterRecord four_particles() {
    FixedEmitterRecord r;
    r.pending = 4;
    r.spacing = 1.0f;
    r.start[0] = -2.0f;
    r.start[1] = -1.0f;
    r.start[2] = 10.0f;
    r.velocity[0] = 0.5f;  // halves hold these exactly
    r.velocity[1] = 2.0f;
    return r;
  }
  // A container of four slots fed by its own emitter, stepped only by whoever
  // clears its per-frame flag.
  particlecontainerfx* fed_container(const std::string& name, SnippetStandIn** feeder) {
    // The container takes its particles from its own emitter, so a twin made by a second call
    // shares no budget with the first. The feeder is handed back because a test may have to refill
    // it.
    auto* c = create<particlecontainerfx>("ParticleContainer", name);
    SnippetStandIn* e = emitter(name + "Emitter");
    EXPECT_TRUE(component_connect_from_editor(c, c->modifier_input, e->output->id));
    set(c, c->param(ContainerParam::MaxParticles), 4.0f);
    set(c, c->param(ContainerParam::ExternalUpdate), 1.0f);
    prttest::fill_emitter(e, four_particles());
    *feeder = e;
    return c;
  }
  // Where emitted slot i is after n steps of h.
  static vec3 expected(int slot, int n, float h) {
    // Straight-line motion from the emission point, with the emitting step counted as a move. Slot
    // 1 after 18 steps of 0.05 is at x = -2 + 1 + 0.9 * 0.5 = -0.55 and y = -1 + 0.9 * 2 = 0.8.
    const FixedEmitterRecord r = four_particles();
    return vec3{r.start[0] + slot * r.spacing + n * h * r.velocity[0], r.start[1] + n * h * r.velocity[1], r.start[2]};
  }

  void SetUp() override {
    RibbonTest::SetUp();
    container_ = fed_container("C", &emitter_);
    ribbon_ = create<particlerendererribbonfx>("ParticleRendererRibbon", "R");
    ASSERT_NE(ribbon_, nullptr);
    ASSERT_TRUE(component_connect_from_editor(ribbon_, ribbon_->particles_input, container_->particles_output->id));
    set(ribbon_, ribbon_->param(RibbonRendererParam::Segments), 4.0f);
    set(ribbon_, ribbon_->param(RibbonRendererParam::ExternalUpdate), 1.0f);
    // Written straight into the value, without notifying the renderer as the two settings above
    // do.
    ribbon_->param(RibbonRendererParam::SamplingTime)->value[0] = 0.1f;
    accelerator_ = create<particleacceleratorfx>("ParticleAccelerator", "A");
    ASSERT_NE(accelerator_, nullptr);
    ASSERT_NE(ribbon_->entity_output, nullptr);
  }
  void connect_both() {
    ASSERT_TRUE(component_connect_from_editor(accelerator_, accelerator_->particles_input,
                                              container_->particles_output->id));
    ASSERT_TRUE(component_connect_from_editor(accelerator_, accelerator_->ribbon_input, ribbon_->entity_output->id));
  }

  particlecontainerfx* container_ = nullptr;
  SnippetStandIn* emitter_ = nullptr;
  particlerendererribbonfx* ribbon_ = nullptr;
  particleacceleratorfx* accelerator_ = nullptr;
};

TEST_F(AcceleratorTest, AFreshNodeDeclaresItsParametersAndPins) {
  EXPECT_EQ(accelerator_->type_index, 13);
  // The node has to take part in the frame update, because that is where it does its stepping.
  EXPECT_FALSE(accelerator_->SkipFrameUpdate());
  struct Param {
    const char* name;
    float value;
  };
  for (const Param& p : std::vector<Param>{{"Time Step", 0.1f}, {"Steps Per Snapshot", 1.0f},
                                           {"Additional Iterations", 0.0f}}) {
    Cvar* cvar = CvarTreeNodeFindCvar(p.name, accelerator_->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << p.name;
    EXPECT_FLOAT_EQ(cvar->value[0], p.value) << p.name;
    EXPECT_FALSE(cvar->keyable) << p.name;
  }
  ASSERT_NE(accelerator_->particles_input, nullptr);
  // Type 9 is what a container's particle output carries.
  EXPECT_EQ(accelerator_->particles_input->accepted_types, std::vector<int32_t>{9});
  ASSERT_NE(accelerator_->ribbon_input, nullptr);
  EXPECT_EQ(accelerator_->ribbon_input->accepted_types, std::vector<int32_t>{21});
  EXPECT_TRUE(accelerator_->outputs.empty());
}

TEST_F(AcceleratorTest, NTimesKStepsMatchAsManySingleStepsAndFillTheRibbonRing) {
  connect_both();
  const float h = 0.05f;
  accelerator_->param(AcceleratorParam::TimeStep)->value[0] = h;
  accelerator_->param(AcceleratorParam::StepsPerSnapshot)->value[0] = 3.0f;
  accelerator_->param(AcceleratorParam::AdditionalIterations)->value[0] = 2.0f;  // N = 4 + 2, K = 3: 18 steps
  // The accelerator comes last in the list, after the two nodes it drives.
  player({container_, ribbon_, accelerator_}, {Renderer::Geometry});
  frame(2.0f, 1.0f / 60.0f);
  EXPECT_EQ(container_->steps, 18);
  EXPECT_EQ(ribbon_->snapshots, 6) << "one forced snapshot per group; none of the renderer's own";
  EXPECT_EQ(ribbon_->clock.counter, 6);

  // The twin: the same emitter and container, stepped 18 times one by one.
  SnippetStandIn* twin_emitter = nullptr;
  particlecontainerfx* twin = fed_container("Twin", &twin_emitter);
  for (int n = 0; n < 18; ++n) {
    // Step n gets the time 2.0 + n * h, starting at the accelerated frame's own time, with h in
    // place of the frame's delta.
    twin->timestep = Timestep{2.0f + static_cast<float>(n) * h, h, false};
    // A step marks the container as updated, and a marked container ignores further calls, so the
    // mark is cleared before each of the 18 steps.
    twin->updated_this_frame = false;
    // Only the first step resets; a reset at a later one would kill the particles after the
    // emitter's budget was spent.
    twin->UpdateForRendering(n == 0);
  }
  gputest::wait_idle();
  EXPECT_EQ(twin->steps, 18);
  const std::vector<float> positions = read_floats(container_->buffers.positions);
  // Compared bit for bit, not within a tolerance: both containers are meant to run the same
  // sequence of steps.
  EXPECT_EQ(positions, read_floats(twin->buffers.positions));
  EXPECT_EQ(read_words(container_->buffers.states), read_words(twin->buffers.states));
  for (int i = 0; i < 4; ++i) {
    const vec3 want = expected(i, 18, h);
    EXPECT_NEAR(positions[i * 3], want.x, 1e-4f) << "slot " << i;
    EXPECT_NEAR(positions[i * 3 + 1], want.y, 1e-4f) << "slot " << i;
    EXPECT_NEAR(positions[i * 3 + 2], want.z, 1e-4f) << "slot " << i;
  }

  // Snapshot i went to ring slot (i + 1) mod 4 after (i + 1) x 3 steps: slot 0 holds
  // step 12, slot 1 step 15 (over step 3), slot 2 step 18, slot 3 step 9.
  const std::vector<float> ring = read_floats(ribbon_->snapshot_positions);
  ASSERT_EQ(ring.size(), 4u * 4u * 3u);
  const int steps_of_slot[4] = {12, 15, 18, 9};
  for (int slot = 0; slot < 4; ++slot) {
    for (int i = 0; i < 4; ++i) {
      const vec3 want = expected(i, steps_of_slot[slot], h);
      // Ring slots follow one another, each with four particles of three floats: particle 1 of
      // slot 2 begins at float (2 * 4 + 1) * 3 = 27.
      const float* got = &ring[static_cast<std::size_t>((slot * 4 + i) * 3)];
      EXPECT_NEAR(got[0], want.x, 1e-4f) << "slot " << slot << " particle " << i;
      EXPECT_NEAR(got[1], want.y, 1e-4f) << "slot " << slot << " particle " << i;
    }
  }
  // Two words for each of the four particles. The first equals the counter, 6, and so is not
  // capped at the four segments of the ring.
  EXPECT_EQ(read_words(ribbon_->snapshot_states), (std::vector<uint32_t>{6, 1, 6, 1, 6, 1, 6, 1}));

  // The next frame starts again with a forced reset: refilled, the emitter gives the
  // same trajectory, whatever the frame's time.
  prttest::fill_emitter(emitter_, four_particles());
  frame(7.5f, 1.0f / 60.0f);
  EXPECT_EQ(container_->steps, 36);
  EXPECT_EQ(read_floats(container_->buffers.positions), positions);
  // Counter 12 now: the same trajectory, one slot further round (slot 0 the newest).
  const std::vector<float> ring2 = read_floats(ribbon_->snapshot_positions);
  ASSERT_EQ(ring2.size(), ring.size());
  const int rotated[4] = {18, 9, 12, 15};
  for (int slot = 0; slot < 4; ++slot) {
    // Six more snapshots turn the ring by 6 mod 4 = 2 slots, hence the offset of 2. Slot 0 now
    // matches the former slot 2, which held step 18; twelve floats make up one slot.
    const std::size_t from = static_cast<std::size_t>(((slot + 2) % 4) * 12);  // the slot with the same step before
    EXPECT_EQ(std::vector<float>(ring2.begin() + slot * 12, ring2.begin() + slot * 12 + 12),
              std::vector<float>(ring.begin() + from, ring.begin() + from + 12))
        << "slot " << slot << " holds step " << rotated[slot];
  }

  // Paused: nothing runs and the history stays.
  frame(7.5f, 0.0f);
  EXPECT_EQ(container_->steps, 36);
  EXPECT_EQ(ribbon_->snapshots, 12);
  EXPECT_EQ(read_floats(ribbon_->snapshot_positions), ring2);
}

// Accelerate is called directly and returns the number of steps it scheduled, so each incomplete
// wiring can be told by a 0.
TEST_F(AcceleratorTest, WithoutBothInputsOrWithAnotherNodeAsRendererNothingRuns) {
  const Timestep step{1.0f, 0.1f, false};
  EXPECT_EQ(accelerator_->Accelerate(step), 0) << "nothing connected";
  ASSERT_TRUE(component_connect_from_editor(accelerator_, accelerator_->particles_input,
                                            container_->particles_output->id));
  EXPECT_EQ(accelerator_->Accelerate(step), 0) << "no renderer";
  // Its entity output is accepted by the ribbon pin, so the connection succeeds and the kind of
  // renderer has to be found out by Accelerate itself.
  auto* other = create<ParticleRendererNode>("ParticleRendererInstanced", "NotARibbon");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->entity_output, nullptr);
  ASSERT_TRUE(component_connect_from_editor(accelerator_, accelerator_->ribbon_input, other->entity_output->id));
  EXPECT_EQ(accelerator_->Accelerate(step), 0) << "an entity that is not a ribbon renderer";
  ASSERT_TRUE(component_connect_from_editor(accelerator_, accelerator_->ribbon_input, ribbon_->entity_output->id));
  ASSERT_TRUE(component_disconnect_from_editor(accelerator_, accelerator_->particles_input,
                                               container_->particles_output->id));
  EXPECT_EQ(accelerator_->Accelerate(step), 0) << "no container";
  // The refused calls must not have stepped the container halfway before giving up.
  EXPECT_EQ(container_->steps, 0);
  EXPECT_EQ(ribbon_->snapshots, 0);
}

// Extreme parameters must still lead to a finite amount of work: here 65 snapshots of 16 steps,
// 1040 in all, and afterwards the minimum of a single step.
TEST_F(AcceleratorTest, UnboundedIterationsAndZeroSegmentsScheduleBoundedWork) {
  connect_both();
  set(ribbon_, ribbon_->param(RibbonRendererParam::Segments), 0.0f);
  accelerator_->param(AcceleratorParam::AdditionalIterations)->value[0] = 1e9f;
  accelerator_->param(AcceleratorParam::StepsPerSnapshot)->value[0] = -3.0f;
  const Timestep step{1.0f, 0.1f, false};
  // One snapshot for zero segments plus 64 extra, 16 steps each; the renderer has
  // no history, so its snapshots do nothing.
  EXPECT_EQ(accelerator_->Accelerate(step), (1 + kAcceleratorMaxExtraIterations) * 16);
  gputest::wait_idle();
  EXPECT_EQ(container_->steps, (1 + kAcceleratorMaxExtraIterations) * 16);
  EXPECT_EQ(ribbon_->snapshots, 0);

  set(ribbon_, ribbon_->param(RibbonRendererParam::Segments), 1.0f);
  accelerator_->param(AcceleratorParam::AdditionalIterations)->value[0] = -5.0f;
  accelerator_->param(AcceleratorParam::StepsPerSnapshot)->value[0] = 0.0f;
  // The long run above has spent the emitter's budget, and a new run starts with a reset, so
  // without a refill there would be no particles to compare.
  prttest::fill_emitter(emitter_, four_particles());
  EXPECT_EQ(accelerator_->Accelerate(step), 1) << "one snapshot of one step";
  gputest::wait_idle();
  EXPECT_EQ(ribbon_->snapshots, 1);
  const std::vector<float> ring = read_floats(ribbon_->snapshot_positions);
  ASSERT_EQ(ring.size(), 4u * 3u);
  for (int i = 0; i < 4; ++i) {
    // One step of the default 0.1 s moves slot 0 from x = -2 to -1.95.
    EXPECT_NEAR(ring[i * 3], expected(i, 1, 0.1f).x, 1e-4f) << "particle " << i;
  }
}

}  // namespace
