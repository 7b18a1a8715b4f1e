// The particle container on the software device: its parameters and pins, the
// rebuild that stitches connected snippets, the lifecycle step checked by reading
// the particle buffers back (a fixed emitter, particles moving by velocity x time
// step and dying past the maximum lifetime), the once-per-frame rule and a refused
// rebuild that keeps the previous program stepping.
#include "fx/particles/particlecontainerfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "engine/renderer/node_bindings.h"
#include "system/vulkan/VulkanDevice.h"
#include "engine/shaders/program.h"
#include "engine/shaders/res_watch.h"
#include "particle_snippet_test_env.h"
#include "support/render_test_env.h"

namespace {

using prttest::FixedEmitterRecord;
using prttest::SnippetStandIn;

using prttest::Slot;

// The particle suites' fixture, with the container's own helpers (which hide the
// fixture's overloads of the same names).
class ParticleContainerTest : public prttest::ParticleSnippetTest {
 protected:
  // Leaves every parameter at its default, so a test that wants few slots has to set the capacity
  // itself. Returns null when the type cannot be created.
  particlecontainerfx* container(const std::string& name) {
    auto* node = dynamic_cast<particlecontainerfx*>(node_type_create(node_type_find("ParticleContainer"), name));
    if (node) {
      project_->components->push_back(node);
      graph_structure_changed();
    }
    return node;
  }
  // The texts can be replaced to make a broken or oversized snippet; the buffer keeps the size of
  // the fixed emitter's record either way.
  SnippetStandIn* emitter(const std::string& name, const std::string& call = prttest::kFixedEmitterCall,
                          const std::string& params = prttest::kFixedEmitterParams) {
    auto* node = new SnippetStandIn(name, call, params, sizeof(FixedEmitterRecord));
    project_->components->push_back(node);
    graph_structure_changed();
    return node;
  }
  static void connect(particlecontainerfx* c, SnippetStandIn* s) {
    ASSERT_TRUE(component_connect_from_editor(c, c->modifier_input, s->output->id));
  }
  // The notification is what lets the container react, for instance by reallocating. Tests that
  // write value[0] directly skip that reaction on purpose or trigger it themselves.
  static void set(particlecontainerfx* c, Cvar* cvar, float value) {
    cvar->value[0] = value;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // One frame: Process, then a consumer's call.
  static void frame(particlecontainerfx* c, Timestep step, bool force_reset = false) {
    // Process takes in the frame's time step and UpdateForRendering does the stepping, so the two
    // must be called in this order.
    c->Process(nullptr, step);
    c->UpdateForRendering(force_reset);
    gputest::advance_frames(1);
  }
  static std::vector<Slot> read(particlecontainerfx* c) { return prttest::read_slots(c); }
};

TEST_F(ParticleContainerTest, AFreshContainerHasItsParametersPinsBuffersAndPrograms) {
  particlecontainerfx* c = container("Sparks");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type_index, 12);
  EXPECT_EQ(c->GetCvarTree()->name, "Sparks");
  struct Param {
    const char* name;
    float value;
  };
  for (const Param& p : std::vector<Param>{{"max particles", 30000.0f},
                                           {"max lifetime", 10.0f},
                                           {"Position History", 0.0f},
                                           {"External Update", 0.0f},
                                           {"Reset On Rewind", 0.0f}}) {
    Cvar* cvar = CvarTreeNodeFindCvar(p.name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << p.name;
    EXPECT_EQ(cvar->value[0], p.value) << p.name;
    EXPECT_FALSE(cvar->keyable) << p.name;
  }
  ASSERT_NE(c->modifier_input, nullptr);
  EXPECT_EQ(c->modifier_input->accepted_types, (std::vector<int32_t>{11, 22}));
  EXPECT_NE(c->modifier_input->multi, 0);
  ASSERT_NE(c->particles_output, nullptr);
  EXPECT_EQ(c->particles_output->type, 9);
  auto* record = static_cast<ParticlesResource*>(c->particles_output->record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, 9);
  EXPECT_EQ(record->name, "Sparks/internal/output");
  // The record leads back to the container, which lets a consumer holding only the pin's record
  // reach it.
  EXPECT_EQ(record->container, c);
  EXPECT_EQ(c->buffers.capacity, 30000);
  // The second pair of position buffers exists only while Position History is on.
  EXPECT_EQ(c->buffers.prev_positions, nullptr);
  // A rebuild is already due although the program below exists: the snippets are stitched in by
  // that later rebuild.
  EXPECT_EQ(c->rebuild_countdown, 1);
  ASSERT_NE(c->program, nullptr);
  EXPECT_EQ(c->program->invalid, 0);
  ASSERT_NE(particle_statistics_program(), nullptr) << "built, though nothing dispatches it";
  EXPECT_EQ(particle_statistics_program()->invalid, 0);
  EXPECT_NE(particle_statistics_program()->compute, nullptr);
}

TEST_F(ParticleContainerTest, WithoutItsShaderTheContainerIsStillANodeThatStepsNothing) {
  // The shaders have to be gone before the container is made, because it builds its program on
  // creation.
  std::filesystem::remove_all(asset("shaders/particles"));
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->program, nullptr);
  EXPECT_EQ(particle_statistics_program(), nullptr);
  // Buffers do not depend on the program, so nodes reading the container's output still find them.
  ASSERT_NE(c->buffers.positions, nullptr);
  SnippetStandIn* e = emitter("E");
  connect(c, e);
  frame(c, Timestep{0.5f, 0.5f, false});
  EXPECT_EQ(c->steps, 0);
  EXPECT_TRUE(c->updated_this_frame) << "no other consumer retries in the frame";
  EXPECT_EQ(c->rebuild_countdown, 0);
  EXPECT_EQ(c->chain.records.size(), 1u) << "the rebuild still stitches";
  EXPECT_NE(event_log_text().find("Rebuild shader. Inject particle modifiers\n"), std::string::npos);
}

// Covers the two ways a capacity arrives, from a project file and by an edit, and shows that a
// rebuild already scheduled is not moved.
TEST_F(ParticleContainerTest, LoadedAndEditedCapacitiesReallocateClampedAndScheduleARebuild) {
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  c->rebuild_countdown = 0;
  c->RefreshInputs();
  EXPECT_EQ(c->rebuild_countdown, 1) << "initialisation schedules a rebuild when none is due";
  // A countdown that is already running must survive RefreshInputs; only a value of 0 is replaced
  // by 1.
  c->rebuild_countdown = 7;
  c->RefreshInputs();
  EXPECT_EQ(c->rebuild_countdown, 7);

  struct Case {
    float stored;
    bool loaded;  // from a project file, else edited
    int32_t capacity;
    uint64_t bytes;  // of the positions buffer
  };
  // The positions buffer takes 12 bytes a slot and has at least 64 slots: a capacity of 10 still
  // gives 64 * 12 = 768 bytes, 65 gives 780 and 500 gives 6000. Negative values become 0 and
  // fractions are cut.
  for (const Case& k : std::vector<Case>{{500.0f, true, 500, 6000},
                                         {-20.0f, true, 0, 768},
                                         {10.7f, false, 10, 768},
                                         {-1.0f, false, 0, 768},
                                         {5.0e6f, true, kParticleMaxCapacity, 12ull * kParticleMaxCapacity},
                                         {65.0f, false, 65, 780}}) {
    SCOPED_TRACE(::testing::Message() << k.stored << (k.loaded ? " loaded" : " edited"));
    // Cleared for each case, so that the 1 expected after loading can only come from this load.
    c->rebuild_countdown = 0;
    c->param(ContainerParam::MaxParticles)->value[0] = k.stored;
    if (k.loaded) {
      c->ConfigurationLoaded();
      EXPECT_EQ(c->rebuild_countdown, 1);
    } else {
      CvarTreeNotifyOwner(c->GetCvarTree(), c->param(ContainerParam::MaxParticles));
    }
    EXPECT_EQ(c->buffers.capacity, k.capacity);
    // Clamped where it is used; the parameter keeps what was stored, so a save writes
    // back what the file said.
    EXPECT_EQ(c->param(ContainerParam::MaxParticles)->value[0], k.stored);
    ASSERT_NE(c->buffers.positions, nullptr);
    EXPECT_EQ(c->buffers.positions->size, k.bytes);
    gputest::advance_frames(1);
  }
}

// Follows particles from emission to death and compares them with a closed formula. The capacity
// of 100 leaves 30 slots empty, so both used and unused slots are covered.
TEST_F(ParticleContainerTest, EmittedParticlesMoveByVelocityTimesStepAndDiePastTheirLifetime) {
  // 100 slots (one full group and a partial one) and 70 particles to emit.
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 100.0f);
  set(c, c->param(ContainerParam::MaxLifetime), 0.9f);
  SnippetStandIn* e = emitter("E");
  connect(c, e);
  FixedEmitterRecord r;
  r.pending = 70;
  r.spacing = 0.25f;
  r.start[0] = -3.0f;
  r.start[1] = 1.0f;
  r.start[2] = 2.0f;
  r.velocity[0] = 1.5f;
  r.velocity[1] = -0.5f;
  r.velocity[2] = 2.0f;
  prttest::fill_emitter(e, r);

  // A power of two, so the summed times and ages carry no rounding of their own.
  const float dt = 0.125f;
  float time = 0.0f;
  for (int k = 1; k <= 9; ++k) {
    time += dt;
    frame(c, Timestep{time, dt, false});
    // Step 3 is an ordinary one, step 8 the last with living particles and step 9 the one that
    // kills them.
    if (k != 3 && k != 8 && k != 9) continue;
    SCOPED_TRACE(::testing::Message() << "after " << k << " steps");
    const std::vector<Slot> slots = read(c);
    int alive = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      // Which 70 of the 100 slots win the budget depends on the order of the atomic decrements, so
      // the test takes whatever slots are alive and uses their index in the formula.
      if (!s.alive) continue;
      ++alive;
      EXPECT_LT(i, 100u) << "slots past the capacity are never stepped";
      // Slot 4 after three steps: x = -3 + 4 * 0.25 + 0.375 * 1.5 = -1.4375, y = 0.8125 and z =
      // 2.75.
      const float expected[3] = {r.start[0] + static_cast<float>(i) * r.spacing + k * dt * r.velocity[0],
                                 r.start[1] + k * dt * r.velocity[1], r.start[2] + k * dt * r.velocity[2]};
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(s.pos[a], expected[a], 1e-4f) << "slot " << i << " axis " << a;
      // Exact equality works here because 1.5, -0.5 and 2.0 survive the trip through half floats
      // unchanged.
      for (int a = 0; a < 3; ++a) EXPECT_EQ(s.velocity[a], r.velocity[a]) << "slot " << i;
      // The age lags one step behind the motion: a particle moves in the step that emits it but
      // ends that step with an age of 0.
      EXPECT_NEAR(s.age, (k - 1) * dt, 1e-5f) << "slot " << i;
    }
    // After step 8 the age is 7 * 0.125 = 0.875, still below 0.9; the next step takes it to 1.0.
    // Nothing returns, because the counter is at or below zero and a claim needs a positive value.
    EXPECT_EQ(alive, k < 9 ? 70 : 0) << "alive until the age passes 0.9 s, and nothing emitted again";
  }
  EXPECT_EQ(c->steps, 9);
  // The placeholder {Name} has become VM0, the chain name of the first snippet.
  EXPECT_NE(c->chain.transform_text.find("atomicAdd(VM0_params.pending, -1)"), std::string::npos);
  EXPECT_NE(event_log_text().find("Rebuild program initiated\n"), std::string::npos);
  EXPECT_NE(event_log_text().find("Rebuild shader. Inject particle modifiers\n"), std::string::npos);
}

// One container goes through four rules in turn; each part relies on the particles left by the one
// before.
TEST_F(ParticleContainerTest, StepsOncePerFrameHonoursExternalUpdateResetAndHistory) {
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* e = emitter("E");
  connect(c, e);
  FixedEmitterRecord r;
  r.pending = 64;
  r.velocity[0] = 1.0f;
  prttest::fill_emitter(e, r);

  // Two consumers in one frame: one step.
  c->Process(nullptr, Timestep{0.5f, 0.5f, false});
  c->UpdateForRendering(false);
  c->UpdateForRendering(false);
  gputest::advance_frames(1);
  EXPECT_EQ(c->steps, 1);
  // The emitter's spacing is 0, so every particle starts at the origin and one step of 0.5 s puts
  // it at 0.5. A second step in the same frame would have shown 1.0.
  EXPECT_NEAR(read(c)[5].pos[0], 0.5f, 1e-5f);

  // External update: Process marks the frame as stepped.
  set(c, c->param(ContainerParam::ExternalUpdate), 1.0f);
  frame(c, Timestep{1.0f, 0.5f, false});
  EXPECT_EQ(c->steps, 1);
  EXPECT_NEAR(read(c)[5].pos[0], 0.5f, 1e-5f) << "nothing moved";
  set(c, c->param(ContainerParam::ExternalUpdate), 0.0f);

  struct ResetCase {
    float reset_on_rewind;
    bool backwards;
    bool force;
    int reset;
  };
  // A reset needs either a force or the parameter together with backward time; running backwards
  // alone is not enough, nor is the parameter alone.
  for (const ResetCase& rc : std::vector<ResetCase>{
           {0, false, false, 0}, {0, true, false, 0}, {1, true, false, 1}, {1, false, false, 0}, {0, false, true, 1}}) {
    c->param(ContainerParam::ResetOnRewind)->value[0] = rc.reset_on_rewind;
    c->timestep = Timestep{1.0f, 0.1f, rc.backwards};
    // Only computes the step's parameters, so no row of the table disturbs the particles.
    EXPECT_EQ(particle_container_lifecycle_params(c, rc.force).reset, rc.reset)
        << rc.reset_on_rewind << " " << rc.backwards << " " << rc.force;
  }
  c->param(ContainerParam::ResetOnRewind)->value[0] = 0.0f;

  // A forced reset kills every particle (the emitter's budget is spent).
  frame(c, Timestep{1.5f, 0.5f, false}, true);
  int alive = 0;
  for (const Slot& s : read(c)) alive += s.alive ? 1 : 0;
  EXPECT_EQ(alive, 0);

  // Position history: a new pair of buffers; the step reads the last positions and
  // writes the older buffer, a zero delta does not swap.
  // (Buffers are compared by id: a new handle may reuse a released one's address.)
  const int32_t old_states = c->buffers.states->id;
  set(c, c->param(ContainerParam::PositionHistory), 1.0f);
  // Turning the history on replaces the state buffer as well, so the particles start over and the
  // emitter is refilled below.
  ASSERT_NE(c->buffers.prev_positions, nullptr);
  EXPECT_NE(c->buffers.states->id, old_states);
  r.pending = 64;
  prttest::fill_emitter(e, r);
  frame(c, Timestep{2.0f, 0.25f, false});
  // After a step `positions` names the buffer just written, which is the handle to compare with
  // after the paused frame.
  GpuBuffer* written = c->buffers.positions;
  frame(c, Timestep{2.0f, 0.0f, false});
  EXPECT_EQ(c->buffers.positions, written) << "paused: no swap";
  frame(c, Timestep{2.25f, 0.25f, false});
  EXPECT_NE(c->buffers.positions, written);
  // Two moves of 0.25 at a velocity of 1; the paused frame in between adds nothing.
  EXPECT_NEAR(read(c)[3].pos[0], 0.5f, 1e-5f);
  std::vector<float> older(3);
  // Slot 3 begins at byte 3 * 3 * 4 = 36, and its three floats take 12 bytes.
  ASSERT_TRUE(gpu_buffer_read(c->buffers.prev_positions, 3 * 3 * 4, 12, older.data()));
  EXPECT_NEAR(older[0], 0.25f, 1e-5f) << "the previous step's positions";
}

// Reloading a changed lifecycle shader must not lose the snippets that were stitched into the
// earlier build.
TEST_F(ParticleContainerTest, AnEditedLifecycleShaderIsRebuiltWithTheStitchedSnippets) {
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* e = emitter("E");
  connect(c, e);
  FixedEmitterRecord r;
  r.pending = 64;
  r.velocity[0] = 1.0f;
  prttest::fill_emitter(e, r);
  frame(c, Timestep{0.5f, 0.5f, false});
  const Shader* before = c->program->compute;
  // Without an edit these updates must leave the shader alone; otherwise the change of pointer
  // checked later would prove nothing.
  for (int i = 0; i < 3; ++i) resUpdateAll();
  ASSERT_EQ(c->program->compute, before);

  // The edit doubles every move.
  const std::string path = "shaders/particles/particle_buffer_lifecycle.comp";
  std::string text = testenv::read_text_file(asset(path));
  const std::string move = "p.pos += p.velocity * lifecycle_params.time_step;";
  const std::size_t at = text.find(move);
  // Stops the test when the shader no longer contains this exact statement, since the replacement
  // below needs a valid position.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, move.size(), "p.pos += 2.0 * p.velocity * lifecycle_params.time_step;");
  edit_asset(path, text);
  for (int i = 0; i < 3; ++i) resUpdateAll();
  ASSERT_NE(c->program->compute, before);
  EXPECT_EQ(c->program->invalid, 0);
  EXPECT_NE(c->program->compute->source.find("atomicAdd(VM0_params.pending, -1)"), std::string::npos)
      << "the rebuild keeps the stitched snippets";
  frame(c, Timestep{1.0f, 0.5f, false});
  // The first step ran the original text and moved 0.5; the second runs the edited one and moves 2
  // * 0.5, which gives 1.5.
  EXPECT_NEAR(read(c)[4].pos[0], 0.5f + 2.0f * 0.5f, 1e-5f);
}

// Swapping emitters between two frames must bring in the new snippet while the living particles
// and their buffers stay.
TEST_F(ParticleContainerTest, ConnectionChangesRebuildBeforeTheStepWithoutReallocating) {
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* first = emitter("First");
  connect(c, first);
  FixedEmitterRecord r;
  r.pending = 10;
  r.velocity[1] = 1.0f;
  prttest::fill_emitter(first, r);
  frame(c, Timestep{0.5f, 0.5f, false});
  const int32_t positions_id = c->buffers.positions->id;

  // The first emitter goes (its buffer released) and a second one comes in the same
  // frame: the rebuild runs before the step, so the step binds only live buffers.
  ASSERT_TRUE(component_disconnect_from_editor(c, c->modifier_input, first->output->id));
  auto& list = *project_->components;
  // The project holds plain pointers and its teardown deletes what is in the list, so the node
  // leaves the list before it is deleted here.
  list.erase(std::find(list.begin(), list.end(), first));
  delete first;
  SnippetStandIn* second = emitter("Second");
  connect(c, second);
  r.pending = 5;
  r.velocity[1] = 0.0f;
  r.velocity[2] = 2.0f;
  // The first emitter's particles stay at x = 0, so a start at x = 100 tells the two groups apart
  // below.
  r.start[0] = 100.0f;
  prttest::fill_emitter(second, r);
  // The changed connections have only scheduled the rebuild; it happens inside the next frame.
  EXPECT_EQ(c->rebuild_countdown, 1);
  frame(c, Timestep{1.0f, 0.5f, false});
  EXPECT_EQ(c->buffers.positions->id, positions_id) << "connections do not reallocate";
  EXPECT_EQ(c->steps, 2);
  int moved_up = 0, new_ones = 0;
  for (const Slot& s : read(c)) {
    if (!s.alive) continue;
    if (s.pos[0] >= 100.0f) {
      ++new_ones;
      // One step of 0.5 s at a velocity of 2 along z. The older group has made two steps at
      // velocity 1 along y, so it reaches the same distance.
      EXPECT_NEAR(s.pos[2], 1.0f, 1e-5f);
    } else {
      ++moved_up;
      EXPECT_NEAR(s.pos[1], 1.0f, 1e-5f) << "the first emitter's particles keep their velocity";
    }
  }
  EXPECT_EQ(moved_up, 10);
  EXPECT_EQ(new_ones, 5);
}

// A modifier factor that scales the running factor by `scale`.
prttest::FactorStandIn* scaling_factor(const std::string& node_name, float scale) {
  // The block and its member both take the chain name, so two factors in one chain do not clash in
  // the stitched text.
  auto* f = new prttest::FactorStandIn(node_name, "\n\tmodifier_factor.factor *= {Name}_scale;\n",
                                       "\nlayout (std430) buffer {Name}\n{\n\tfloat {Name}_scale;\n};\n", 16);
  // Only the first float is read by the shader; the other three fill up the 16 bytes.
  const float bytes[4] = {scale, 0.0f, 0.0f, 0.0f};
  gpu_buffer_write(f->buffer, 0, sizeof(bytes), bytes);
  return f;
}

// A factor acts on what follows it in the chain, and it uses up a chain number like any snippet.
// The push placed after it should therefore be VM2 and move half as far.
TEST_F(ParticleContainerTest, AModifierFactorBetweenSnippetsTakesItsOwnNumberAndScalesTheOnesAfterIt) {
  particlecontainerfx* c = container("C");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* e = emitter("Emitter");
  auto* factor = scaling_factor("Half", 0.5f);
  project_->components->push_back(factor);
  // A push by a fixed vector, scaled by the running factor; its vector reaches it
  // through an extra binding named after its chain name.
  auto* push = new SnippetStandIn("Push",
                                  "\n\tif (prt_is_alive(p.state)) p.pos += {Name}_extra.push.xyz * "
                                  "lifecycle_params.time_step * modifier_factor.factor;\n",
                                  "", 0);
  project_->components->push_back(push);
  graph_structure_changed();
  GpuBuffer* extra = gpu_buffer_create_storage("push", 16);
  const float push_vector[4] = {0.0f, 4.0f, 0.0f, 0.0f};
  gpu_buffer_write(extra, 0, sizeof(push_vector), push_vector);
  // The binding's name carries the same placeholder as the text, so both resolve to VM2Extra once
  // the chain numbers are given.
  push->record.extra_bindings["{Name}Extra"] = buffer_binding_whole(extra);
  push->record.params_template = "\nlayout (std430) buffer {Name}Extra\n{\n\tvec4 push;\n} {Name}_extra;\n";
  // Connected in the order they are meant to run: the emitter becomes VM0, the factor VM1 and the
  // push VM2.
  connect(c, e);
  ASSERT_TRUE(component_connect_from_editor(c, c->modifier_input, factor->output->id));
  connect(c, push);
  FixedEmitterRecord r;
  r.pending = 64;
  r.start[2] = 3.0f;
  prttest::fill_emitter(e, r);

  frame(c, Timestep{0.25f, 0.25f, false});
  EXPECT_NE(c->chain.transform_text.find("VM1_scale"), std::string::npos);
  EXPECT_NE(c->chain.transform_text.find("VM2_extra.push"), std::string::npos) << c->chain.transform_text;
  EXPECT_EQ(c->steps, 1);
  const std::vector<Slot> slots = read(c);
  for (std::size_t i : {0u, 31u, 63u}) {
    ASSERT_TRUE(slots[i].alive) << i;
    // The push sees the particles in the very step that emits them: 4 * 0.25 * 0.5 = 0.5. Without
    // the factor y would be 1.0.
    EXPECT_NEAR(slots[i].pos[1], 4.0f * 0.25f * 0.5f, 1e-5f) << "slot " << i;
    EXPECT_NEAR(slots[i].pos[2], 3.0f, 1e-5f) << "slot " << i;
  }
  gpu_buffer_release(extra);
}

// Remembers the status messages the graph's listeners are told.
class StatusLog : public ComponentStatusListener {
 public:
  // Keeps only messages of status 2, so an empty list means that no error was reported.
  void OnComponentStatus(uint64_t, int32_t status, const std::string& text) override {
    if (status == 2) errors.push_back(text);
  }
  std::vector<std::string> errors;
};

// A snippet that does not compile must not stop the effect. The container goes on with the earlier
// program and with the buffers that program was stitched for.
TEST_F(ParticleContainerTest, ARefusedRebuildKeepsThePreviousProgramSteppingAndIsRetriedAtTheNextChange) {
  StatusLog status;
  component_status_listener_add(&status);
  particlecontainerfx* c = container("Fire");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* good = emitter("Good");
  // The vertical position in the editor decides the order in the chain, which lets the broken node
  // be placed ahead of this one later.
  good->editor_y = 10.0f;
  connect(c, good);
  FixedEmitterRecord r;
  r.pending = 32;
  r.velocity[0] = 1.0f;
  prttest::fill_emitter(good, r);
  frame(c, Timestep{0.5f, 0.5f, false});
  EXPECT_TRUE(c->refusal.empty());
  EXPECT_TRUE(status.errors.empty());

  // The broken snippet sorts first: the stitching that fails numbers it VM0 and the
  // good emitter VM1, while the program that keeps running knows the emitter as VM0.
  SnippetStandIn* broken = emitter("Broken", "\n{ this is not glsl; }\n", "");
  broken->editor_y = -10.0f;
  connect(c, broken);
  ASSERT_EQ(c->modifier_input->connections.front(), broken->output->id);
  // The first batch filled 32 of the 64 slots, so 32 dead ones remain, just enough for the second
  // batch.
  r.pending = 32;
  r.start[1] = 5.0f;  // a second batch, emitted by the old program through VM0
  prttest::fill_emitter(good, r);
  frame(c, Timestep{1.0f, 0.5f, false});
  ASSERT_FALSE(c->refusal.empty());
  ASSERT_FALSE(status.errors.empty());
  EXPECT_NE(status.errors.back().find("Fire"), std::string::npos) << status.errors.back();
  // The message maps chain numbers to snippet names, so the failing node can be found from a
  // compiler error that mentions only VM0.
  EXPECT_NE(status.errors.back().find("VM0=standin/Broken"), std::string::npos) << status.errors.back();
  EXPECT_EQ(c->program->defines.at(kParticleTransformSlot).find("not glsl"), std::string::npos)
      << "the program keeps its last good texts";
  EXPECT_EQ(c->steps, 2) << "the previous program keeps stepping";
  int first_batch = 0, second_batch = 0;
  for (const Slot& s : read(c)) {
    if (!s.alive) continue;
    // The batches differ in their starting y, and with no velocity along y the value stays exactly
    // 5.
    if (s.pos[1] == 5.0f) {
      ++second_batch;
      // The second batch has moved for one step, 0.5, and the first for two, 1.0.
      EXPECT_NEAR(s.pos[0], 0.5f, 1e-5f);
    } else {
      ++first_batch;
      EXPECT_NEAR(s.pos[0], 1.0f, 1e-5f);
    }
  }
  EXPECT_EQ(first_batch, 32);
  EXPECT_EQ(second_batch, 32) << "the old program's VM0 is still the good emitter's buffer";

  const std::size_t reported = status.errors.size();
  frame(c, Timestep{1.5f, 0.5f, false});
  EXPECT_GT(status.errors.size(), reported) << "reported at every step while refused";

  // Any parameter change retries; with the broken snippet mended the new program runs.
  broken->record.call_template = "\n";
  set(c, c->param(ContainerParam::MaxLifetime), 20.0f);
  frame(c, Timestep{2.0f, 0.5f, false});
  EXPECT_TRUE(c->refusal.empty());
  // The records in use change only with a successful rebuild. Now the mended snippet comes first
  // and the emitter second, at index 1.
  ASSERT_EQ(c->running_records.size(), 2u);
  EXPECT_EQ(c->running_records[1], &good->record);
}

// Refusal by device limits has to behave like refusal by the compiler: an error that names the
// snippet, and the old program still running.
TEST_F(ParticleContainerTest, AStitchedProgramBeyondTheDevicesPerStageLimitsIsRefusedAndTheOldOneKeepsRunning) {
  StatusLog status;
  component_status_listener_add(&status);
  particlecontainerfx* c = container("Smoke");
  ASSERT_NE(c, nullptr);
  set(c, c->param(ContainerParam::MaxParticles), 64.0f);
  SnippetStandIn* good = emitter("Good");
  connect(c, good);
  FixedEmitterRecord r;
  r.pending = 64;
  r.velocity[0] = 1.0f;
  prttest::fill_emitter(good, r);
  frame(c, Timestep{0.5f, 0.5f, false});
  ASSERT_TRUE(c->refusal.empty());

  // One storage block more in the stage than the device allows (params blocks are
  // declared as storage blocks, and the lifecycle program has its own).
  const uint32_t limit =
      GFXAPI::GetDeviceContext().device->properties.limits.maxPerStageDescriptorStorageBuffers;
  ASSERT_LT(limit, 1000u) << "a device this generous cannot be pushed past its limit here";
  std::string params, call = "\n\tif (prt_is_alive(p.state))\n\t{\n";
  // The upper bound is included, which gives limit + 1 blocks: a limit of 16 would produce U0 to
  // U16, 17 in all. Each block is also read in the call text.
  for (uint32_t i = 0; i <= limit; ++i) {
    params += "layout (std140) uniform {Name}U" + std::to_string(i) + " { float v; } {Name}_u" + std::to_string(i) + ";\n";
    call += "\t\tp.pos.y += {Name}_u" + std::to_string(i) + ".v;\n";
  }
  call += "\t}\n";
  SnippetStandIn* wide = emitter("Wide", call, params);
  connect(c, wide);
  frame(c, Timestep{1.0f, 0.5f, false});
  ASSERT_FALSE(c->refusal.empty());
  // Checks the reason as well, since a failure to compile the generated text would also set a
  // refusal.
  EXPECT_NE(c->refusal.find("device allows"), std::string::npos) << c->refusal;
  ASSERT_FALSE(status.errors.empty());
  EXPECT_NE(status.errors.back().find("Smoke"), std::string::npos);
  EXPECT_NE(status.errors.back().find("VM1=standin/Wide"), std::string::npos);
  EXPECT_EQ(c->program->defines.at(kParticleParamsSlot).find("VM1U0"), std::string::npos);
  EXPECT_EQ(c->steps, 2) << "the previous program keeps stepping";
  // Two steps of 0.5 s at velocity 1, both made by the program without the wide snippet.
  EXPECT_NEAR(read(c)[9].pos[0], 1.0f, 1e-5f);
}

}  // namespace
