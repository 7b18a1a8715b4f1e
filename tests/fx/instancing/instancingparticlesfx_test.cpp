// Particle instancing: the node's parameters, pins, record and counts, the status
// message without a container, and instances made on the software device from a
// container whose particle buffers hold known particles: one instance per live
// particle picked by "First Particle" and "Skip Particle", read back and compared
// with a CPU evaluation (position, fade-in size, colour, hash).
#include "fx/instancing/instancingparticlesfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/renderer/particle_buffers.h"
#include "engine/renderer/render_pass.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particles_nodes.h"
#include "instancing_test_env.h"

namespace instancingparticlesfx_test {

namespace {

class ParticleStatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    seen[uuid].push_back({status, text});
  }
  std::map<uint64_t, std::vector<std::pair<int32_t, std::string>>> seen;
};

uint32_t pcg(uint32_t v) {
  const uint32_t state = v * 747796405u + 2891336453u;
  const uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

class ParticlesTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/particles", asset("")));
    register_particles_nodes();
    component_status_listener_add(&status_);
  }
  instancingparticlesfx* make(const std::string& name = "Parts") {
    return node<instancingparticlesfx>("InstancingParticles", name);
  }
  // A container of 8 slots; slot k holds a particle at (k, 2k, 3) of age k / 4 and
  // colour (k / 8, 1, 0, 1), alive unless k is 2 or 5. It does not step this frame.
  particlecontainerfx* container() {
    auto* c = node<particlecontainerfx>("ParticleContainer", "Container");
    if (!c) return nullptr;
    c->AllocateBuffers(8);
    std::vector<float> positions(3 * particle_slot_count(8), 0.0f);
    std::vector<uint32_t> states(4 * particle_slot_count(8), 0u);
    for (uint32_t k = 0; k < 8; ++k) {
      positions[3 * k] = float(k);
      positions[3 * k + 1] = 2.0f * k;
      positions[3 * k + 2] = 3.0f;
      if (k == 2 || k == 5) continue;
      states[4 * k + 1] = 1u << 16;  // alive, no velocity
      const float age = k / 4.0f;
      std::memcpy(&states[4 * k + 2], &age, 4);
      states[4 * k + 3] = uint32_t(k * 255 / 8) | (255u << 8) | (255u << 24);
    }
    gpu_buffer_write(c->buffers.positions, 0, positions.size() * 4, positions.data());
    gpu_buffer_write(c->buffers.states, 0, states.size() * 4, states.data());
    c->rebuild_countdown = 0;
    c->updated_this_frame = true;
    gputest::wait_idle();
    return c;
  }
  struct Got {
    uint32_t hash;
    std::vector<float> rows;
    float red;
  };
  std::vector<Got> generate(instancingparticlesfx* n) {
    instancing_particles_generate(n);
    gputest::wait_idle();
    const uint32_t count = std::min(read_u32(n->set->params_buffer, 4)[3], n->set->capacity);
    std::vector<Got> out;
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    const std::vector<uint32_t> colours = read_u32(n->set->colors, count * 2);
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back({hashes[i], std::vector<float>(rows.begin() + 12 * i, rows.begin() + 12 * i + 12),
                     half_to_float(static_cast<uint16_t>(colours[2 * i] & 0xFFFF))});
    }
    std::sort(out.begin(), out.end(), [](const Got& a, const Got& b) { return a.rows[3] < b.rows[3]; });
    return out;
  }
  ParticleStatusLog status_;
};

TEST_F(ParticlesTest, ANewNodeHasItsParametersPinsRecordAndCounts) {
  instancingparticlesfx* n = make("P1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 43);
  std::vector<std::string> names;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    EXPECT_FALSE(c->keyable);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Instances", "First Particle", "Skip Particle", "Fade InOut Lifetime",
                                             "seed", "Debug"}));
  EXPECT_TRUE(n->param(InstancingParticlesParam::Debug)->display_only);
  ASSERT_EQ(n->static_inputs.size(), 3u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->static_inputs[1]->name, "im");
  EXPECT_EQ(n->static_inputs[2]->name, "particles");
  EXPECT_EQ(n->record.name, "P1/internal");
  EXPECT_EQ(n->set->count, 1000u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);

  set(n, "seed", {42.9f});
  set(n, "First Particle", {3.5f});
  set(n, "Skip Particle", {0});
  set(n, "Fade InOut Lifetime", {2.5f});
  const auto record = instancing_particles_record(n, 77);
  int32_t ints[4];
  float fade = 0;
  std::memcpy(ints, record.data(), 16);
  std::memcpy(&fade, record.data() + 16, 4);
  EXPECT_EQ(std::vector<int32_t>(ints, ints + 4), (std::vector<int32_t>{42, 3, 0, 77})) << "a skip of 0 stays 0";
  EXPECT_EQ(fade, 2.5f);
  for (auto [value, count] : std::vector<std::pair<float, uint32_t>>{{0, 0}, {-4, 0}, {2.0e6f, 1048576}, {9.7f, 9}}) {
    n->param(InstancingParticlesParam::Instances)->value[0] = value;
    EXPECT_EQ(instancing_particles_count(n), count) << value;
  }
  // Any input change arms the rebuild only for the chain inputs, and always tells
  // the consumers.
  n->rebuild_countdown = 0;
  n->OnInputChanged(n->particles_input->id);
  EXPECT_EQ(n->rebuild_countdown, 1) << "through RefreshInputs";
  n->rebuild_countdown = 3;
  n->OnInputChanged(n->spawn_input->id);
  EXPECT_EQ(n->rebuild_countdown, 1);
}

TEST_F(ParticlesTest, OneInstancePerLiveParticlePickedAsTheCpuSays) {
  instancingparticlesfx* n = make();
  ASSERT_NE(n, nullptr);
  // Without a container: the message every step, nothing dispatched.
  set(n, "Instances", {16});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_TRUE(generate(n).empty());
  int messages = 0;
  for (const auto& [status, text] : status_.seen[n->uuid]) messages += status == 1 && text == kNoParticleContainer;
  EXPECT_EQ(messages, 2);
  EXPECT_EQ(n->set->count, 16u);

  particlecontainerfx* c = container();
  ASSERT_NE(c, nullptr);
  input_connections_set(n->particles_input, {c->particles_output->id});
  n->OnInputChanged(n->particles_input->id);
  set(n, "Fade InOut Lifetime", {1});
  set(n, "seed", {3});
  struct Case {
    float instances, first, skip;
    std::vector<uint32_t> particles;  // live particles picked, by position
  };
  const std::vector<Case> cases = {
      {16, 0, 1, {0, 1, 3, 4, 6, 7}},  // slots past the capacity pick nothing
      {3, 1, 2, {1, 3}},               // 1, 3, 5 (dead)
      {4, 6, 0, {6, 6, 6, 6}},         // a skip of 0 repeats the particle
      {4, -2, 1, {0, 1}},              // -2, -1 give nothing
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.instances << " from " << k.first << " by " << k.skip);
    set(n, "Instances", {k.instances});
    set(n, "First Particle", {k.first});
    set(n, "Skip Particle", {k.skip});
    c->updated_this_frame = true;
    const std::vector<Got> got = generate(n);
    ASSERT_EQ(got.size(), k.particles.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const uint32_t p = k.particles[i];
      const float size = std::min(p / 4.0f, 1.0f);
      EXPECT_NEAR(got[i].rows[3], float(p), 1e-5f);
      EXPECT_NEAR(got[i].rows[7], 2.0f * p, 1e-5f);
      EXPECT_NEAR(got[i].rows[11], 3.0f, 1e-5f);
      EXPECT_NEAR(got[i].rows[0], size, 1e-5f) << "grown over its first second";
      EXPECT_NEAR(got[i].rows[10], size, 1e-5f);
      EXPECT_NEAR(got[i].red, (p * 255 / 8) / 255.0f, 2e-3f);
      EXPECT_EQ(got[i].hash, pcg(p ^ (3u * 2654435761u)));
    }
  }
  EXPECT_EQ(c->steps, 0) << "the container had been stepped this frame already";
  // The count reaches "Debug" once the frame slot of its step comes round again.
  gputest::advance_frames(kFrameSlotCount);
  generate(n);
  EXPECT_EQ(n->param(InstancingParticlesParam::Debug)->text, "Instances:2");
}

// Factors on "spawn_mf" see each particle's slot as the instance index: an
// instance-id factor of slot / 4 scales the instance of particle k by k / 4, and the
// particle in slot 0 (factor 0) gives none.
TEST_F(ParticlesTest, SpawnFactorsReadTheParticlesSlotAsTheInstanceIndex) {
  register_modifiers_nodes();
  instancingparticlesfx* n = make();
  particlecontainerfx* c = container();
  auto* f = node<SnippetNode>("ModifierFactorInstanceID", "Id");
  ASSERT_TRUE(n && c && f);
  input_connections_set(n->particles_input, {c->particles_output->id});
  n->OnInputChanged(n->particles_input->id);
  input_connections_set(n->spawn_input, {f->output->id});
  n->OnInputChanged(n->spawn_input->id);
  set(n, "Instances", {16});
  set(n, "Fade InOut Lifetime", {0});  // full size from birth
  set(f, "Modifier Function", {1});
  set(f, "Multiplier", {0.25f});
  set(f, "Range", {10});
  RenderPassRequestList list;
  const Timestep step{0.0f, 0.0f, false};
  f->Process(&list, step);
  for (RenderPassRequest& r : list.requests) r.callback(nullptr, &r.transform, Renderer::Geometry, step);
  const std::vector<Got> got = generate(n);
  EXPECT_FALSE(n->rebuild_failed);
  EXPECT_EQ(n->chain.program_error, 0) << n->chain.program_error_text;
  const std::vector<uint32_t> particles = {1, 3, 4, 6, 7};
  ASSERT_EQ(got.size(), particles.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const uint32_t p = particles[i];
    SCOPED_TRACE(p);
    EXPECT_NEAR(got[i].rows[3], float(p), 1e-5f);
    // Full size (1) times the factor.
    EXPECT_NEAR(got[i].rows[0], p * 0.25f, 1e-5f);
    EXPECT_NEAR(got[i].rows[10], p * 0.25f, 1e-5f);
  }
}

}  // namespace

}  // namespace instancingparticlesfx_test
