// Modifier-factor nodes in particle programs: every factor type compiles in a
// container's chain (ahead of an attractor) and in a geometry emitter's own chain,
// and the program still steps the particles; factors that read the element being
// processed see the slot as their vertex (position, direction of travel as the
// normal, slot index as the instance index), checked against CPU references of
// the attractor's pull and of the emitter's surface choice, read back from the
// particle buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/standard_textures.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/instancing/partition_test_env.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particleemittergeometryfx.h"
#include "particle_snippet_test_env.h"
#include "support/transformed_geometry_standin.h"

namespace {

using prttest::FixedEmitterRecord;
using prttest::Slot;
using prttest::SnippetStandIn;

using parttest::SurfaceSource;

// Surface 0: the square |x|, |y| <= 1 at z = 2 facing +z; surface 1: a triangle in
// the plane x = 5 facing +x.
std::vector<tgtest::Surface> emitter_surfaces() {
  tgtest::Surface square;
  square.positions = {-1, -1, 2, 1, -1, 2, 1, 1, 2, -1, 1, 2};
  square.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  square.indices = {0, 1, 2, 0, 2, 3};
  tgtest::Surface side;
  side.positions = {5, 0, 0, 5, 1, 0, 5, 0, 1};
  side.normals = {1, 0, 0, 1, 0, 0, 1, 0, 0};
  side.indices = {0, 1, 2};
  return {square, side};
}

// Every modifier-factor type of the family, by its type key.
std::vector<std::string> factor_type_keys() {
  std::vector<std::string> keys;
  for (const NodeClassEntry& e : modifiers_node_classes()) {
    const std::string key = e.type_key;
    if (key.rfind("ModifierFactor", 0) == 0) keys.push_back(key);
  }
  return keys;
}

// The hash factor's integer mix, as the shader computes it.
uint32_t hash_u32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

using Vec3 = std::array<float, 3>;

// One factor node of a chain, with its parameter edits.
struct FactorCase {
  const char* type_key;
  std::vector<std::pair<const char*, std::vector<float>>> edits;
};

class ParticleFactorChainTest : public prttest::ParticleSnippetTest {
 protected:
  void SetUp() override {
    prttest::ParticleSnippetTest::SetUp();
    if (HasFatalFailure()) return;
    register_modifiers_nodes();
    curve_texture_gpu_install();
    ASSERT_NE(curve_texture_binding_id(), 0);
    standard_texture_source_set("s_Curves", [] { return curve_texture() ? curve_texture()->id : 0; });
  }
  void TearDown() override {
    partition_.uninstall();
    prttest::ParticleSnippetTest::TearDown();
  }

  void install_partition(const std::vector<tgtest::Surface>& surfaces) { ASSERT_TRUE(partition_.install(surfaces)); }
  SurfaceSource* source(const std::string& name, std::vector<int32_t> ids) {
    auto* s = new SurfaceSource(name);
    s->ids = std::move(ids);
    project_->components->push_back(s);
    graph_structure_changed();
    return s;
  }
  SnippetNode* factor(const FactorCase& wanted) {
    auto* f = node<SnippetNode>(wanted.type_key, std::string(wanted.type_key) + std::to_string(++made_));
    if (f) {
      for (const auto& [name, values] : wanted.edits) set(f, name, values);
    }
    return f;
  }
  // A fixed emitter making `count` particles at (x0 + slot x spacing, 0, 0) with the velocity.
  SnippetStandIn* row_emitter(const std::string& name, int count, float x0, float spacing, const Vec3& velocity) {
    SnippetStandIn* e = standin(name, prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                sizeof(FixedEmitterRecord));
    FixedEmitterRecord r;
    r.pending = count;
    r.spacing = spacing;
    r.start[0] = x0;
    for (int k = 0; k < 3; ++k) r.velocity[k] = velocity[k];
    prttest::fill_emitter(e, r);
    return e;
  }

  parttest::InstalledPartition partition_;
};

// The attractor's pull point, the particles' row and the steps of the behaviour checks.
constexpr Vec3 kPull = {0.0f, 40.0f, 0.0f};
constexpr float kRowStart = 0.25f, kRowSpacing = 0.5f, kPullVelocity = 2.0f, kDt = 0.25f;
constexpr int kRowCount = 12;

// ----- every factor type compiles

TEST_F(ParticleFactorChainTest, EveryFactorTypeCompilesInAContainerChainAndTheParticlesStillStep) {
  const std::vector<std::string> keys = factor_type_keys();
  ASSERT_EQ(keys.size(), 21u);
  int index = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 64);
    ASSERT_NE(c, nullptr);
    SnippetStandIn* e = row_emitter("E" + n, kRowCount, kRowStart, kRowSpacing, {0.0f, 0.0f, 1.0f});
    SnippetNode* f = factor({key.c_str(), {}});
    auto* a = node<SnippetNode>("ParticleModifierAttractor", "A" + n);
    ASSERT_TRUE(f && a);
    set(a, "Position", {kPull[0], kPull[1], kPull[2]});
    set(a, "Velocity", {0.0f});
    connect(c, e->output->id);
    connect(c, f);
    connect(c, a);
    run(c, {f, a}, 2, kDt);
    ASSERT_EQ(c->chain.records.size(), 3u) << "emitter, factor and attractor are stitched";
    EXPECT_TRUE(c->refusal.empty()) << c->refusal;
    EXPECT_EQ(c->steps, 2) << "the stitched program runs";
    const std::vector<Slot> slots = read(c);
    EXPECT_EQ(alive_count(slots), kRowCount);
    for (const Slot& p : slots) {
      if (p.alive) {
        EXPECT_NEAR(p.pos[2], 2.0f * kDt, 1e-5f) << "moved by its velocity in both steps";
      }
    }
  }
}

TEST_F(ParticleFactorChainTest, EveryFactorTypeCompilesInAGeometryEmittersChain) {
  install_partition(emitter_surfaces());
  const std::vector<std::string> keys = factor_type_keys();
  ASSERT_EQ(keys.size(), 21u);
  int index = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 128);
    auto* e = node<particleemittergeometryfx>("ParticleEmitterGeometry", "GE" + n);
    ASSERT_TRUE(c && e);
    SurfaceSource* s = source("Src" + n, {0, 1});
    ASSERT_TRUE(component_connect_from_editor(e, e->source_input, s->entity_output->id));
    set(e, "emission rate", {40});
    set(e, "lifetime", {50});
    SnippetNode* f = factor({key.c_str(), {}});
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(component_connect_from_editor(e, e->mf_input, f->output->id));
    connect(c, e);
    run(c, {f, e}, 2, kDt);
    EXPECT_TRUE(c->refusal.empty()) << c->refusal;
    EXPECT_EQ(c->steps, 2) << "the stitched program runs";
    // A factor without params buffer (one without parameters) is left out of an
    // emitter's chain; the others are in it under their entry's name.
    const bool stitched = c->program->defines["INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_VM0"].find("modifier_factor") !=
                          std::string::npos;
    EXPECT_EQ(stitched, f->params_buffer != nullptr);
  }
}

// ----- what the factors see of a slot

// Chains ahead of an attractor whose pull is scaled by the chain's factor: the
// particles are made in the first step (the attractor still), pulled in the second;
// the CPU reference gives the factor of each slot from its index, position and
// velocity at the start of the second step.
TEST_F(ParticleFactorChainTest, FactorsReadTheSlotsPositionIndexAndDirectionOfTravel) {
  using FactorFn = std::function<float(uint32_t id, const Vec3& pos, const Vec3& velocity)>;
  struct Case {
    const char* label;
    std::vector<FactorCase> chain;
    Vec3 velocity;
    FactorFn expected;
  };
  const FactorCase from_position{"ModifierFactorFromPosition", {{"Modifier Function", {1}}}};
  const FactorCase quantize{"ModifierFactorQuantizePosition", {{"Step", {2, 2, 2}}}};
  const std::vector<Case> cases = {
      {"from position: the factor is the particle's x",
       {from_position},
       {0, 0, 0},
       [](uint32_t, const Vec3& p, const Vec3&) { return p[0]; }},
      {"quantized position (the control): x snapped to steps of 2",
       {quantize, from_position},
       {0, 0, 0},
       [](uint32_t, const Vec3& p, const Vec3&) { return std::floor(p[0] / 2.0f + 0.5f) * 2.0f; }},
      {"use world position takes the particle's position back",
       {quantize, {"ModifierFactorUseWorldPosition", {}}, from_position},
       {0, 0, 0},
       [](uint32_t, const Vec3& p, const Vec3&) { return p[0]; }},
      {"use local position takes the particle's position back",
       {quantize, {"ModifierFactorUseLocalPosition", {}}, from_position},
       {0, 0, 0},
       [](uint32_t, const Vec3& p, const Vec3&) { return p[0]; }},
      {"instance id: the slot index",
       {{"ModifierFactorInstanceID", {{"Modifier Function", {1}}, {"Multiplier", {0.5f}}, {"Range", {4}}, {"Base", {0.25f}}}}},
       {0, 0, 0},
       [](uint32_t id, const Vec3&, const Vec3&) { return std::fmod(static_cast<float>(id) * 0.5f, 4.0f) + 0.25f; }},
      {"hash of the slot index",
       {{"ModifierFactorHash", {{"Modifier Function", {1}}, {"Multiplier", {1}}, {"Range", {2}}, {"Base", {-0.5f}}}}},
       {0, 0, 0},
       [](uint32_t id, const Vec3&, const Vec3&) {
         return -0.5f + 2.0f * static_cast<float>(hash_u32(id) >> 8) * (1.0f / 16777216.0f);
       }},
      {"colour: white with alpha 1",
       {{"ModifierFactorFromColor", {{"Modifier Function", {1}}, {"Color Factor", {0.25f, 0.5f, 0.75f, 1.0f}}}}},
       {0, 0, 0},
       [](uint32_t, const Vec3&, const Vec3&) { return 2.5f; }},
      {"custom: 0",
       {{"ModifierFactorFromCustom", {{"Modifier Function", {1}}}}, {"ModifierFactorMulAdd", {{"Add", {0.75f}}}}},
       {0, 0, 0},
       [](uint32_t, const Vec3&, const Vec3&) { return 0.75f; }},
      {"normal: the direction of travel",
       {{"ModifierFactorNormal", {{"Modifier Function", {1}}, {"Direction", {0, 0.6f, 0.8f}}}}},
       {0, 0, 2},
       [](uint32_t, const Vec3&, const Vec3&) { return 0.8f; }},
      {"normal of a particle at rest: up",
       {{"ModifierFactorNormal", {{"Modifier Function", {1}}, {"Direction", {0, 0.6f, 0.8f}}}}},
       {0, 0, 0},
       [](uint32_t, const Vec3&, const Vec3&) { return 0.6f; }},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 64);
    ASSERT_NE(c, nullptr);
    SnippetStandIn* e = row_emitter("E" + n, kRowCount, kRowStart, kRowSpacing, k.velocity);
    connect(c, e->output->id);
    std::vector<EngineComponent*> snippets;
    for (const FactorCase& wanted : k.chain) {
      SnippetNode* f = factor(wanted);
      ASSERT_NE(f, nullptr);
      connect(c, f);
      snippets.push_back(f);
    }
    auto* a = node<SnippetNode>("ParticleModifierAttractor", "A" + n);
    ASSERT_NE(a, nullptr);
    set(a, "Position", {kPull[0], kPull[1], kPull[2]});
    set(a, "Velocity", {0.0f});
    connect(c, a);
    snippets.push_back(a);
    run(c, snippets, 1, kDt);
    const std::vector<Slot> made = read(c);
    set(a, "Velocity", {kPullVelocity});
    run(c, snippets, 1, kDt);
    const std::vector<Slot> got = read(c);
    ASSERT_EQ(alive_count(got), kRowCount);
    for (uint32_t id = 0; id < got.size(); ++id) {
      if (!got[id].alive) continue;
      SCOPED_TRACE(::testing::Message() << "slot " << id);
      // Where the slot stood after the first step: made at its place on the row and
      // moved by its velocity.
      const Vec3 v = {made[id].velocity[0], made[id].velocity[1], made[id].velocity[2]};
      const Vec3 p1 = {kRowStart + static_cast<float>(id) * kRowSpacing + v[0] * kDt, v[1] * kDt, v[2] * kDt};
      for (int ax = 0; ax < 3; ++ax) ASSERT_NEAR(made[id].pos[ax], p1[ax], 1e-5f);
      // The attractor's move toward the point, by velocity x step x factor, then the
      // particle's own velocity.
      const float f = k.expected(id, p1, v);
      Vec3 to = {kPull[0] - p1[0], kPull[1] - p1[1], kPull[2] - p1[2]};
      const float dist = std::sqrt(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
      const float move = std::min(kPullVelocity * kDt * f, dist);
      for (int ax = 0; ax < 3; ++ax) {
        const float want = p1[ax] + to[ax] / dist * move + v[ax] * kDt;
        EXPECT_NEAR(got[id].pos[ax], want, 2e-4f) << "axis " << ax << ", factor " << f;
      }
    }
  }
}

// In a geometry emitter's chain the candidate point is the vertex and the slot being
// filled the instance: a normal factor toward +x keeps only the side facing +x, one
// toward +z only the square, an instance-id factor of slot mod 2 fills only odd
// slots, and one that is 0 for every slot emits nothing.
TEST_F(ParticleFactorChainTest, AGeometryEmittersFactorsSeeTheCandidatePointAndItsSurface) {
  struct Case {
    const char* label;
    std::vector<FactorCase> chain;
    std::function<bool(const Slot&)> where;  // where every particle must be; null: nowhere
    bool odd_slots_only = false;
  };
  const std::vector<Case> cases = {
      {"normal toward +x: only the side emits",
       {{"ModifierFactorNormal", {{"Modifier Function", {1}}, {"Direction", {1, 0, 0}}}}},
       [](const Slot& p) { return std::fabs(p.pos[0] - 5.0f) < 1e-4f; }},
      {"normal toward +z: only the square emits",
       {{"ModifierFactorNormal", {{"Modifier Function", {1}}, {"Direction", {0, 0, 1}}}}},
       [](const Slot& p) { return std::fabs(p.pos[2] - 2.0f) < 1e-4f; }},
      {"instance id of the slot being filled: odd slots only",
       {{"ModifierFactorInstanceID", {{"Modifier Function", {1}}, {"Multiplier", {1}}, {"Range", {2}}}}},
       [](const Slot&) { return true; },
       true},
      {"instance id with a multiplier of 0: nothing",
       {{"ModifierFactorInstanceID", {{"Modifier Function", {1}}, {"Multiplier", {0}}, {"Range", {4}}}}},
       nullptr},
  };
  install_partition(emitter_surfaces());
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 128);
    auto* e = node<particleemittergeometryfx>("ParticleEmitterGeometry", "GE" + n);
    ASSERT_TRUE(c && e);
    SurfaceSource* s = source("Src" + n, {0, 1});
    ASSERT_TRUE(component_connect_from_editor(e, e->source_input, s->entity_output->id));
    set(e, "emission rate", {80});
    set(e, "lifetime", {50});
    std::vector<EngineComponent*> snippets;
    for (const FactorCase& wanted : k.chain) {
      SnippetNode* f = factor(wanted);
      ASSERT_NE(f, nullptr);
      ASSERT_TRUE(component_connect_from_editor(e, e->mf_input, f->output->id));
      snippets.push_back(f);
    }
    snippets.push_back(e);
    connect(c, e);
    run(c, snippets, 3, kDt);
    const std::vector<Slot> slots = read(c);
    const int alive = alive_count(slots);
    if (!k.where) {
      EXPECT_EQ(alive, 0);
      continue;
    }
    EXPECT_GT(alive, 10);
    for (std::size_t id = 0; id < slots.size(); ++id) {
      const Slot& p = slots[id];
      if (!p.alive) continue;
      EXPECT_TRUE(k.where(p)) << "slot " << id << " at " << p.pos[0] << " " << p.pos[1] << " " << p.pos[2];
      if (k.odd_slots_only) {
        EXPECT_EQ(id % 2, 1u) << "slot " << id;
      }
    }
  }
}

}  // namespace
