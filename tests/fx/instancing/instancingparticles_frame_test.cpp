// Particle instancing in whole frames: a particle container fed by a fixed emitter
// (particles born at known points, all with one known velocity), "Instancing
// Particles" reading it, and a mesh renderer of a cube drawing those instances,
// parented to a real scene player and rendered through the project's frame. Each
// frame's G-buffer must show a cube at every particle the container holds after
// that frame's step, and nothing elsewhere, compared with a CPU ray cast of the
// same boxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/instancing/instancingparticlesfx.h"
#include "fx/particles/particle_test_env.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particles_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "instancing_test_env.h"

namespace {

using prttest::FixedEmitterRecord;

class ParticleFrameTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/particles", asset("")));
    write_asset("shaders/particles/test/fixed_emitter_inl.comp", prttest::kFixedEmitterInclude);
    register_particles_nodes();
    // The real scene player schedules the frame; the fixture's stand-in stays idle.
    player_->kinds.clear();
    make_cube();
  }

  prttest::SnippetStandIn* emitter(const FixedEmitterRecord& r) {
    auto* e = new prttest::SnippetStandIn("Fixed", prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                          sizeof(FixedEmitterRecord));
    project_->components->push_back(e);
    graph_structure_changed();
    prttest::fill_emitter(e, r);
    return e;
  }

  // The live particles' positions, read back from the container, by slot.
  static std::vector<vec3> live_particles(particlecontainerfx* c) {
    gputest::wait_idle();
    const uint64_t slots = particle_slot_count(c->buffers.capacity);
    const std::vector<float> positions = read_f32(c->buffers.positions, static_cast<uint32_t>(slots * 3));
    const std::vector<uint32_t> states = read_u32(c->buffers.states, static_cast<uint32_t>(slots * 4));
    std::vector<vec3> live;
    for (uint64_t i = 0; i < slots && 3 * i + 2 < positions.size() && 4 * i + 1 < states.size(); ++i) {
      if (((states[4 * i + 1] >> 16) & 1u) == 0) continue;
      live.push_back(vec3{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]});
    }
    return live;
  }

};

// Four particles of a four-slot container are born at x = -4.5, -1.5, 1.5, 4.5
// (y = -2, z = 14) with full size ("Fade InOut Lifetime" 0) and rise at 60 units a
// second, one unit a frame: four cubes of side 2 with gaps between them. Every
// frame, from the first, must show a cube at each live particle where the container
// holds it after that frame's step (not where the frame before left it), and
// nothing elsewhere.
TEST_F(ParticleFrameTest, EveryLiveParticleCarriesACubeInTheScenePlayersFrameFromTheFirst) {
  sceneplayerfx* player = real_scene_player();
  ASSERT_NE(player, nullptr);
  auto* container = node<particlecontainerfx>("ParticleContainer", "Container");
  ASSERT_NE(container, nullptr);
  set(container, "max particles", {4});
  set(container, "max lifetime", {100});
  FixedEmitterRecord r;
  r.pending = 4;
  r.spacing = 3.0f;
  r.start[0] = -4.5f;
  r.start[1] = -2.0f;
  r.start[2] = 14.0f;
  r.velocity[1] = 60.0f;
  prttest::SnippetStandIn* e = emitter(r);
  ASSERT_TRUE(component_connect_from_editor(container, container->modifier_input, e->output->id));

  auto* instancing = node<instancingparticlesfx>("InstancingParticles", "Parts");
  ASSERT_NE(instancing, nullptr);
  set(instancing, "Instances", {16});
  set(instancing, "Fade InOut Lifetime", {0});
  ASSERT_TRUE(component_connect_from_editor(instancing, instancing->particles_input, container->particles_output->id));

  meshrendererfx* renderer = node<meshrendererfx>("Meshrenderer", "Cubes");
  ASSERT_NE(renderer, nullptr);
  Cvar* object = cvar(renderer, "object");
  object->text = "cube";
  CvarTreeNotifyOwner(renderer->GetCvarTree(), object);
  MaterialBlock& block = renderer->blocks[0];
  block[MaterialSlot::Diffuse].value[0] = 0.0f;
  block[MaterialSlot::Diffuse].value[1] = 1.0f;
  block[MaterialSlot::Diffuse].value[2] = 0.0f;
  block[MaterialSlot::Transparency].value[0] = 0.0f;
  block[MaterialSlot::Doublesided].value[0] = 1.0f;
  ASSERT_TRUE(component_connect_from_editor(renderer, renderer->inst_input, instancing->inst_output->id));
  ASSERT_TRUE(component_connect_from_editor(player, player->child_input, renderer->entity_output->id));

  float last_y = -1e9f;
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    timed_frames(1);
    const std::vector<vec3> particles = live_particles(container);
    ASSERT_EQ(particles.size(), 4u) << "the emitter fills the four slots at once";
    std::vector<insttest::Box> boxes;
    for (const vec3& p : particles) boxes.push_back({p, {1.0f, 1.0f, 1.0f}});
    EXPECT_GT(particles[0].y, last_y + 0.5f) << "the particles rise from frame to frame";
    last_y = particles[0].y;

    const std::vector<uint8_t> got = drawn();
    const int want = count(covered(boxes, false));
    ASSERT_GT(want, 100);
    EXPECT_GT(count(got), want * 8 / 10) << "the cubes are drawn";
    EXPECT_LE(best_mismatch(got, boxes), 4) << "a cube at every particle of this frame, nothing elsewhere";
    // Each particle's own column shows its cube (none is dropped).
    for (const vec3& p : particles) {
      const int column = column_of(p.x, p.z);
      int rows = 0;
      for (int y = 0; y < kHeight; ++y) rows += got[static_cast<std::size_t>(y * kWidth + column)];
      EXPECT_GT(rows, 3) << "the cube at x = " << p.x;
    }
  }
  EXPECT_EQ(container->steps, 3) << "stepped once a frame";
}

}  // namespace
