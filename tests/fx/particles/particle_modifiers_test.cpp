// The particle modifiers on the software device: their records, and what they do
// to particles, read back from the container's buffers against CPU references.
// Particles come from the fixed stand-in emitter (a row along x); regions come
// from a stand-in snippet that sets the running factor to 1 inside a sphere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/resource_registry.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/standard_textures.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "fx/particles/particlemodifieralongpathfx.h"
#include "fx/particles/particlemodifierattractorfx.h"
#include "sequencer/keyframes.h"
#include "fx/particles/particlemodifiercolorizefx.h"
#include "fx/particles/particlemodifiercurlfx.h"
#include "fx/particles/particlemodifierkillfx.h"
#include "fx/particles/particlemodifiernoisekillfx.h"
#include "fx/particles/particlemodifierprimitiveconstraintfx.h"
#include "fx/particles/particlemodifierswirlfx.h"
#include "fx/particles/particlemodifiervelocityfx.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "particle_snippet_test_env.h"

namespace {

using prttest::F;
using prttest::FixedEmitterRecord;
using prttest::I;
using prttest::PackingCase;
using prttest::Slot;
using prttest::SnippetStandIn;

// Sets the factor to 1 inside the sphere of radius 1.5 round (2, 0, 0), else 0.
constexpr const char* kSphereFactorCall =
    "\n\n{\n\tmodifier_factor.factor = length(p.pos - vec3(2.0, 0.0, 0.0)) < 1.5 ? 1.0 : 0.0;\n}\n\n";

// Shared setup for the tests below. The base class supplies containers, nodes, runs and readback;
// this class adds the two pieces reused here, a curve texture for falloff lookups and a row of
// motionless particles whose start positions can be computed from the slot index.
class ParticleModifierTest : public prttest::ParticleSnippetTest {
 protected:
  // Called at the top of a test that samples falloff curves. The source is a lambda, so the
  // texture id is looked up when it is asked for and reads 0 while no curve texture exists. The
  // ASSERT inside returns from this helper alone; the calling test goes on after a failure.
  void use_curve_texture() {
    curve_texture_gpu_install();
    ASSERT_NE(curve_texture_binding_id(), 0);
    standard_texture_source_set("s_Curves", [] { return curve_texture() ? curve_texture()->id : 0; });
  }
  // A fixed emitter that makes `count` still particles at (x0 + i * spacing, y, z).
  SnippetStandIn* row_emitter(int count, float x0, float spacing, float y = 0.0f, float z = 0.0f) {
    SnippetStandIn* e = standin("E", prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                sizeof(FixedEmitterRecord));
    // Fields not set here keep the record's own defaults. A spacing of 0 is allowed and stacks the
    // whole row on one point, which the attractor and swirl tests use.
    FixedEmitterRecord r;
    r.pending = count;
    r.spacing = spacing;
    r.start[0] = x0;
    r.start[1] = y;
    r.start[2] = z;
    prttest::fill_emitter(e, r);
    return e;
  }
};

// Packs nodes through their records and compares bytes at fixed offsets, so a reordered field or a
// changed alignment shows up here before it shows as wrong particle motion. The swirl axis is
// checked separately at the end because its sign is left open.
TEST_F(ParticleModifierTest, RecordsPackAsTheirStructsReadThem) {
  // The translation sits in elements 3, 7 and 11, the last column of a row-major matrix. A record
  // that takes its position from the request therefore starts with 4, -2, 0.5, while one that
  // reads its own parameter does not.
  Matrix moved = prttest::identity_matrix();
  moved.m[3] = 4.0f;
  moved.m[7] = -2.0f;
  moved.m[11] = 0.5f;
  // A row holds the type key, a label, the parameter edits, the request's matrix, the expected
  // values by byte offset, byte ranges that no field fills, and the total size. For the attractor
  // the last float at 16 ends at 20, so 20 to 32 is the gap up to its 32 bytes. Swirl velocity is
  // entered in degrees and packed in radians: 180 becomes 3.1415927. An Inverse Falloff of 0.6
  // packs as 1, so it is not cut down to an integer.
  const std::vector<PackingCase> cases = {
      {"ParticleModifierAttractor", "defaults", {}, prttest::identity_matrix(),
       {F(0, 0), F(4, 0), F(8, 0), F(12, 0), F(16, 1)}, {{20, 32}}, 32},
      {"ParticleModifierAttractor", "position from the request's matrix, not the parameter",
       {{"Position", {9, 9, 9}}, {"Radius", {2.5f}}, {"Velocity", {-3}}}, moved,
       {F(0, 4), F(4, -2), F(8, 0.5f), F(12, 2.5f), F(16, -3)}, {{20, 32}}, 32},
      {"ParticleModifierSwirl", "defaults (delta 0.5 from Process)", {}, moved,
       {F(0, 4), F(4, -2), F(8, 0.5f), I(12, 0), F(16, 1), F(20, 1), F(24, 1), I(28, 0),
        F(32, static_cast<float>(3.141592653589793 / 180.0)), F(36, 1), F(40, 0.5f), F(44, 0), F(48, 0), F(52, 0),
        F(56, 1), F(64, 1), F(68, 1), F(72, 1)},
       {{60, 64}, {76, 80}},
       80},
      {"ParticleModifierSwirl", "edited",
       {{"Radius", {2, 3, 4}}, {"Inverse Falloff", {0.6f}}, {"Scale", {0.5f, 2, 1}}, {"Velocity", {180}},
        {"Velocity Randomness", {0.25f}}, {"Angle Randomness", {0.75f}}},
       prttest::identity_matrix(),
       {F(16, 2), F(20, 3), F(24, 4), I(28, 1), F(32, 3.1415927f), F(36, 0.25f), F(44, 0.75f), F(64, 0.5f),
        F(68, 2), F(72, 1)},
       {},
       80},
      {"ParticleModifierVelocity", "the parameter's position, not the matrix's",
       {{"Position", {1, 2, 3}}, {"Radius", {4, 5, 6}}, {"Falloff", {2}}, {"Inverse Falloff", {1}},
        {"Velocity", {-1, 0.5f, 7}}},
       moved,
       {F(0, 1), F(4, 2), F(8, 3), I(12, 2), F(16, 4), F(20, 5), F(24, 6), I(28, 1), F(32, -1), F(36, 0.5f),
        F(40, 7), F(44, 0.5f)},
       {},
       48},
      {"ParticleModifierNoiseKill", "defaults", {}, moved,
       {F(0, 0), F(4, 0), F(8, 0), I(12, 0), F(16, 1), F(20, 1), F(24, 1), I(28, 0), F(32, 0.001f), F(36, 0.001f),
        F(40, 0.001f), F(44, 0.5f)},
       {},
       48},
      {"ParticleModifierNoiseKill", "edited",
       {{"Position", {1, 2, 3}}, {"Falloff", {1}}, {"noise scale", {2, 3, 4}}, {"noise kill range", {0.25f}}},
       moved,
       {F(0, 1), F(4, 2), F(8, 3), I(12, 1), F(32, 2), F(36, 3), F(40, 4), F(44, 0.25f)},
       {},
       48},
      {"ParticleModifierCurl", "scalar layout, position from the matrix",
       {{"Position", {9, 9, 9}}, {"Radius", {2, 3, 4}}, {"Falloff", {1}}, {"Inverse Falloff", {1}},
        {"noise scale", {5, 6, 7}}, {"noise speed", {0.5f}}, {"strength", {-1, -2, -3}}, {"Fast", {1}}},
       moved,
       {F(0, 4), F(4, -2), F(8, 0.5f), I(12, 1), F(16, 2), F(20, 3), F(24, 4), I(28, 1), F(32, -1), F(36, -2),
        F(40, -3), F(44, 0.5f), F(48, 5), F(52, 6), F(56, 7)},
       {{60, 64}},
       64},
      {"ParticleModifierAlongPath", "defaults: 150 samples, its buffer's device address after them",
       {},
       prttest::identity_matrix(),
       {F(0, 1), F(4, 0), F(8, 5), I(12, 150)},
       {{24, 32}},
       32},
      {"ParticleModifierKill", "defaults", {}, prttest::identity_matrix(),
       {F(0, 1), F(4, 0.01f), F(8, 0), F(12, 10)}, {}, 16},
      {"ParticleModifierKill", "edited",
       {{"Factor Base", {0.25f}}, {"Factor Range", {0.5f}}, {"Min Lifetime", {1}}, {"Max Lifetime", {2}}},
       prttest::identity_matrix(), {F(0, 0.25f), F(4, 0.5f), F(8, 1), F(12, 2)}, {}, 16},
  };
  for (const PackingCase& c : cases) check_packing(c);

  // The swirl's axis is the rotation of "Angle" applied to +z.
  auto* swirl = node<SnippetNode>("ParticleModifierSwirl", "Axis");
  ASSERT_NE(swirl, nullptr);
  set(swirl, "Angle", {90, 0, 0});
  const Matrix identity = prttest::identity_matrix();
  const std::span<uint8_t> bytes = snippet_pack(swirl, &identity);
  float axis[3];
  // The axis is three floats at offset 48, the same place where the defaults case expects (0, 0,
  // 1). Copying avoids reading floats through a byte pointer.
  std::memcpy(axis, bytes.data() + 48, 12);
  EXPECT_NEAR(axis[2], 0.0f, 1e-6f);
  // Turning +z by 90 degrees about x leaves it along y. Only the magnitude is checked, so either
  // turning direction passes.
  EXPECT_NEAR(std::fabs(axis[1]), 1.0f, 1e-6f);
}

// Checks what the editor and the renderer see of a modifier before any particle is involved: its
// output and record, the parameters its gizmo would move, and how many pass requests one Process
// call adds.
TEST_F(ParticleModifierTest, RegionModifiersHaveGizmosAndTheirRequestsAsTheirUpdatesSay) {
  struct Case {
    const char* type_key;
    bool gizmo;
    std::size_t requests;
  };
  // The two columns are independent: the kill modifier has no gizmo but still adds a request, and
  // colorize has neither.
  const Case cases[] = {
      {"ParticleModifierAttractor", true, 1}, {"ParticleModifierSwirl", true, 1},
      {"ParticleModifierVelocity", true, 1},  {"ParticleModifierCurl", true, 1},
      {"ParticleModifierNoiseKill", true, 1}, {"ParticleModifierKill", false, 1},
      {"ParticleModifierColorize", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_key);
    auto* n = node<SnippetNode>(c.type_key, std::string("G") + c.type_key);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->output, nullptr);
    EXPECT_EQ(n->output->name, "modifier");
    EXPECT_EQ(n->record.type, ResourceType::ParticleModifier);
    EXPECT_EQ(n->record.name, std::string(n->cls.class_name) + "/G" + c.type_key);
    // Started at null so that a pointer GetTransformCvars leaves alone compares as null. That is
    // the expected result for the rotation, and for the attractor's scale.
    Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
    EXPECT_EQ(n->GetTransformCvars(&position, &rotation, &scale), c.gizmo);
    if (c.gizmo) {
      EXPECT_EQ(position, n->param("Position"));
      EXPECT_EQ(rotation, nullptr);
      // The attractor's Radius is a single number, so it is not offered as a scale; the other
      // gizmo types have a three-component Radius and hand it out.
      EXPECT_EQ(scale, std::string(c.type_key) == "ParticleModifierAttractor" ? nullptr : n->param("Radius"));
    }
    RenderPassRequestList list;
    n->Process(&list, Timestep{0.1f, 0.1f, false});
    EXPECT_EQ(list.requests.size(), c.requests);
  }
}

TEST_F(ParticleModifierTest, AChangeOnTheChildInputMakesTheConsumingContainersRebuild) {
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  auto* a = node<particlemodifierattractorfx>("ParticleModifierAttractor", "A");
  ASSERT_NE(a, nullptr);
  connect(c, a);
  // One run has to bring the countdown to 0 first. Without that settled state the check at the end
  // would pass on a countdown left over from the first build.
  run(c, {a}, 1, 0.1f);
  ASSERT_EQ(c->rebuild_countdown, 0);
  InputPin* child = component_add_child_input(a);
  ASSERT_NE(child, nullptr);
  // The notification is called directly with the new pin's id and nothing is wired to the pin, so
  // the rebuild must come from the modifier passing the change on to the container it feeds.
  a->OnInputConnected(child->id);
  EXPECT_GT(c->rebuild_countdown, 0);
}

// The record stores a gradient as an integer row at offset 24. The lookup goes by name through the
// registry, and whatever does not resolve to a gradient must give -1.
TEST_F(ParticleModifierTest, ColorizeRecordsNameTheGradientsRowOrMinusOne) {
  Gradient ramp;
  ramp.entries = {{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}};
  // Assigned by hand, since packing needs only the number; no gradient texture is built in this
  // test.
  ramp.row = 3;
  registry_add_gradient("ramp", &ramp);
  // A registered resource of another type. Its name is found, but it must be treated like a
  // missing one and not be read as a gradient.
  auto* mesh = new Resource(ResourceType::Object, "not a gradient");
  registry_insert("mesh", mesh);
  // Modes are floats in the parameters and integers in the record, cut toward zero: 2.7 packs as
  // 2, not 3. With no gradient named, the row is -1 in both cases.
  const std::vector<PackingCase> cases = {
      {"ParticleModifierColorize", "defaults", {}, prttest::identity_matrix(),
       {F(0, 1), F(4, 1), F(8, 1), F(12, 1), I(16, 0), I(20, 0), I(24, -1), F(28, 0.1f), F(32, 1)}, {{36, 48}}, 48},
      {"ParticleModifierColorize", "edited",
       {{"Operation Mode", {2.7f}}, {"Blend Mode", {3}}, {"Randomness", {0.5f}}, {"Blend From Previous", {0.25f}},
        {"Color", {0.5f, 0.25f, 0.125f, 0.75f}}},
       prttest::identity_matrix(),
       {F(0, 0.5f), F(4, 0.25f), F(8, 0.125f), F(12, 0.75f), I(16, 2), I(20, 3), I(24, -1), F(28, 0.5f), F(32, 0.25f)},
       {{36, 48}},
       48},
  };
  for (const PackingCase& c : cases) check_packing(c);
  struct Named {
    const char* name;
    int32_t row;
  };
  for (const Named& n : {Named{"ramp", 3}, Named{"missing", -1}, Named{"mesh", -1}}) {
    auto* c = node<SnippetNode>("ParticleModifierColorize", std::string("Named") + n.name);
    ASSERT_NE(c, nullptr);
    c->param(ColorizeParam::ColorGradient)->text = n.name;
    const Matrix identity = prttest::identity_matrix();
    const std::span<uint8_t> bytes = snippet_pack(c, &identity);
    // Starts at 0, which is none of the expected rows, so a copy that did not happen could not
    // pass.
    int32_t row = 0;
    std::memcpy(&row, bytes.data() + 24, 4);
    EXPECT_EQ(row, n.row) << n.name;
  }
  // Taken out of the registry before the delete, so that the registry does not keep a pointer to
  // freed memory.
  registry_remove_resource(mesh);
  delete mesh;
}

// Follows the distance to the attractor step by step against a closed formula, then reverses the
// velocity to show that the stop at the radius holds only for pulling.
TEST_F(ParticleModifierTest, TheAttractorPullsStillParticlesCloserEveryStepAndStopsAtItsRadius) {
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  // Spacing 0 puts all three particles at the origin, so they share one expected distance.
  SnippetStandIn* e = row_emitter(3, 0.0f, 0.0f, 0.0f, 0.0f);
  auto* a = node<particlemodifierattractorfx>("ParticleModifierAttractor", "A");
  ASSERT_NE(a, nullptr);
  set(a, "Position", {3, 4, 0});
  set(a, "Velocity", {2});
  set(a, "Radius", {1});
  connect(c, e->output->id);
  connect(c, a);

  // From (0, 0, 0), 5 away: 2 x 0.25 = 0.5 closer per step until 1 away.
  const float dt = 0.25f;
  // The starting distance from (0, 0, 0) to (3, 4, 0), a 3-4-5 triangle.
  float last = 5.0f;
  // The radius is reached at step 8, as 5 - 8 x 0.5 = 1. Steps 9 to 12 check that the particles
  // stay there and neither overshoot nor swing back.
  for (int k = 1; k <= 12; ++k) {
    run(c, {a}, 1, dt);
    const std::vector<Slot> slots = read(c);
    ASSERT_EQ(alive_count(slots), 3);
    for (const Slot& s : slots) {
      if (!s.alive) continue;
      const float d = std::hypot(s.pos[0] - 3.0f, s.pos[1] - 4.0f, s.pos[2]);
      // Particles are moved in the same run that emits them, so step 1 already expects 4.5 and not
      // 5.
      const float expected = std::max(1.0f, 5.0f - 0.5f * static_cast<float>(k));
      EXPECT_NEAR(d, expected, 1e-4f) << "step " << k;
      // Straight toward the point: still on the line from the origin.
      EXPECT_NEAR(s.pos[0] * 4.0f - s.pos[1] * 3.0f, 0.0f, 1e-4f);
      EXPECT_LE(d, last + 1e-5f) << "never farther than the step before";
    }
    // Taken from the formula and not from the measured distance, so rounding in one step does not
    // loosen the bound for the next.
    last = std::max(1.0f, 5.0f - 0.5f * static_cast<float>(k));
  }

  // A negative velocity pushes them away again.
  set(a, "Velocity", {-4});
  // One step moves by -4 x 0.25 = -1, from distance 1 out to 2.
  run(c, {a}, 1, dt);
  for (const Slot& s : read(c)) {
    if (s.alive) {
      EXPECT_NEAR(std::hypot(s.pos[0] - 3.0f, s.pos[1] - 4.0f, s.pos[2]), 2.0f, 1e-4f);
    }
  }
}

// Combines the two conditions of a kill: the factor left by an earlier snippet, and the particle's
// age. The particles are read after one run, while their age is still 0.
TEST_F(ParticleModifierTest, KillRemovesTheParticlesInsideTheFactorsRegionWithinItsAgeWindow) {
  struct Case {
    const char* label;
    float min_lifetime, max_lifetime;
    bool kills;
  };
  const Case cases[] = {
      {"ages 0 within [0, 10]", 0.0f, 10.0f, true},
      {"ages 0 before a window starting at 1", 1.0f, 10.0f, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The label is part of the node names, which keeps the two cases' containers and modifiers
    // apart.
    particlecontainerfx* c = container(std::string("C") + k.label, 64);
    ASSERT_NE(c, nullptr);
    // 20 particles at x = 0, 0.25, ..., 4.75; the region holds 0.5 < x < 3.5.
    SnippetStandIn* e = row_emitter(20, 0.0f, 0.25f);
    SnippetStandIn* region = standin(std::string("R") + k.label, kSphereFactorCall, "", 0);
    auto* kill = node<particlemodifierkillfx>("ParticleModifierKill", std::string("K") + k.label);
    ASSERT_NE(kill, nullptr);
    set(kill, "Min Lifetime", {k.min_lifetime});
    set(kill, "Max Lifetime", {k.max_lifetime});
    connect(c, e->output->id);
    // Connected ahead of the kill, because the kill uses the factor that this snippet sets. In the
    // other order it would not see the sphere.
    connect(c, region->output->id);
    connect(c, kill);

    RenderPassRequestList list;
    // Called once by hand with its own list, only to count the request; the run below drives the
    // particles.
    kill->Process(&list, Timestep{0.1f, 0.1f, false});
    EXPECT_EQ(list.requests.size(), 1u) << "a request that does nothing";
    run(c, {kill}, 1, 0.1f);
    const std::vector<Slot> slots = read(c);
    for (int i = 0; i < 20; ++i) {
      const float x = 0.25f * static_cast<float>(i);
      // The comparison is strict, as in the snippet. Multiples of 0.25 are exact in floats, so x =
      // 0.5 and x = 3.5, exactly 1.5 away, count as outside. Slots 3 to 13 are inside, 11 of the
      // 20.
      const bool inside = std::fabs(x - 2.0f) < 1.5f;
      // Slot i still holds the i-th emitted particle, so survivors can be matched by index; a kill
      // clears the slot's alive flag and does not move the others up.
      EXPECT_EQ(slots[i].alive, !(inside && k.kills)) << "slot " << i << " at x = " << x;
    }
  }
}

// Compares particle colours with the baked gradient texture read on the CPU, not with the
// gradient's entries, so baking error does not count against the modifier.
TEST_F(ParticleModifierTest, ColorizeWritesTheGradientColourByAgeAndBlendsAsItsModesSay) {
  // Takes row 0 so that the gradient under test lands on row 1. A shader or record that ignored
  // the row would then read the wrong colours.
  Gradient spare;
  Gradient ramp;
  ramp.entries = {{1, 0, 0, 1, 0}, {0, 0.5f, 1, 1, 1}};
  registry_add_gradient("ramp", &ramp);
  gradient_texture_gpu_install();
  ASSERT_NE(gradient_texture_binding_id(), 0);
  // Registered before the texture is filled, which works because the lambda asks for the texture
  // only when called and gives 0 until there is one.
  standard_texture_source_set("s_Gradients", [] { return gradient_texture() ? gradient_texture()->id : 0; });
  gradient_texture_update({&spare, &ramp});
  ASSERT_EQ(ramp.row, 1);
  // Lifetime 4 s, steps of 0.5 s: after k steps the age is (k - 1) / 2, so the
  // gradient is read at (k - 1) / 8: the baked row sampled as the include does.
  const CpuImage* image = gradient_texture_cpu_image();
  ASSERT_NE(image, nullptr);
  // Linear filtering done by hand on row 1, which is 128 texels wide. For t = 0.25, x is 31.75, so
  // texels 31 and 32 are mixed with 0.75 of the second.
  const auto ramp_at = [&](float t) {
    const float x = std::clamp(t, 0.0f, 1.0f) * 127.0f;
    const int i0 = static_cast<int>(std::floor(x));
    // Held at 127 so that t = 1 mixes the last texel with itself and does not read past the end of
    // the row.
    const int i1 = std::min(i0 + 1, 127);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
      uint16_t a, b;
      // Texels are four half floats. Row 1 begins at texel 128, so channel c of texel i0 is half
      // number (128 + i0) x 4 + c, and two bytes per half give the byte offset.
      std::memcpy(&a, image->pixels + ((128u + static_cast<std::size_t>(i0)) * 4 + c) * 2, 2);
      std::memcpy(&b, image->pixels + ((128u + static_cast<std::size_t>(i1)) * 4 + c) * 2, 2);
      const float fa = half_to_float(a), fb = half_to_float(b);
      out[static_cast<std::size_t>(c)] = fa + (fb - fa) * (x - static_cast<float>(i0));
    }
    return out;
  };
  struct Case {
    const char* label;
    const char* gradient;
    float blend_mode, blend_from_previous;
    std::array<float, 4> color;
    // The expected rgb after k steps (the emitted colour is white).
    std::function<std::array<float, 3>(int k)> expected;
  };
  // In the last case 0.5 x (0.2, 0.4, 0.6) gives (0.1, 0.2, 0.3) at all steps. A constant result
  // means the blend does not build on the colour stored by the step before, which began as white.
  const Case cases[] = {
      {"gradient by age", "ramp", 0, 1, {1, 1, 1, 1}, [&](int k) { return ramp_at((k - 1) / 8.0f); }},
      {"gradient times colour", "ramp", 0, 1, {0.5f, 1, 0.5f, 1},
       [&](int k) {
         auto c = ramp_at((k - 1) / 8.0f);
         return std::array<float, 3>{c[0] * 0.5f, c[1], c[2] * 0.5f};
       }},
      {"no gradient: the colour", "", 0, 1, {0.2f, 0.4f, 0.6f, 1},
       [](int) { return std::array<float, 3>{0.2f, 0.4f, 0.6f}; }},
      {"half way from black, every step", "", 1, 0.5f, {0.2f, 0.4f, 0.6f, 1},
       [](int) { return std::array<float, 3>{0.1f, 0.2f, 0.3f}; }},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string suffix = std::to_string(++index);
    particlecontainerfx* c = container("C" + suffix, 64, 4.0f);
    ASSERT_NE(c, nullptr);
    SnippetStandIn* e = row_emitter(10, 0.0f, 1.0f);
    auto* colorize = node<particlemodifiercolorizefx>("ParticleModifierColorize", "Z" + suffix);
    ASSERT_NE(colorize, nullptr);
    colorize->param(ColorizeParam::ColorGradient)->text = k.gradient;
    set(colorize, "Randomness", {0});
    set(colorize, "Blend Mode", {k.blend_mode});
    set(colorize, "Blend From Previous", {k.blend_from_previous});
    set(colorize, "Color", {k.color[0], k.color[1], k.color[2], k.color[3]});
    connect(c, e->output->id);
    connect(c, colorize);
    for (int step = 1; step <= 7; ++step) {
      run(c, {colorize}, 1, 0.5f);
      // Reads back on steps 1, 3, 5 and 7, where the gradient position is 0, 0.25, 0.5 and 0.75.
      if (step % 2 == 0) continue;
      const std::vector<Slot> slots = read(c);
      ASSERT_EQ(alive_count(slots), 10);
      const std::array<float, 3> want = k.expected(step);
      for (const Slot& s : slots) {
        if (!s.alive) continue;
        // The tolerance is one and a half steps of an 8-bit channel, wide enough for rounding in
        // storage. Alpha is not compared.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(s.color[a], want[a], 1.5f / 255.0f) << "step " << step << " channel " << a;
      }
    }
  }
}

TEST_F(ParticleModifierTest, TheSwirlTurnsParticlesAboutItsAxisByTheWeightedAngle) {
  // Needed before the run because the swirl's weight comes from a falloff curve sampled from this
  // texture.
  use_curve_texture();
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  // Four particles 1 from the centre (1, 1, 0) along x; region radius 10, so the
  // linear falloff curve gives d = 0.1 and a weight of 0.9.
  SnippetStandIn* e = row_emitter(4, 2.0f, 0.0f, 1.0f, 0.0f);
  auto* swirl = node<particlemodifierswirlfx>("ParticleModifierSwirl", "W");
  ASSERT_NE(swirl, nullptr);
  set(swirl, "Position", {1, 1, 0});
  set(swirl, "Radius", {10, 10, 10});
  set(swirl, "Velocity", {90});
  set(swirl, "Velocity Randomness", {0});
  set(swirl, "Angle Randomness", {0});
  connect(c, e->output->id);
  connect(c, swirl);
  const float dt = 0.25f;
  // A quarter turn per second, in radians, times 0.25 s and the weight 0.9: 20.25 degrees a step,
  // 81 degrees after four.
  const double step_angle = 90.0 * 3.141592653589793 / 180.0 * dt * 0.9;
  for (int k = 1; k <= 4; ++k) {
    curve_texture_reset_rows();
    run(c, {swirl}, 1, dt);
    const std::vector<Slot> slots = read(c);
    ASSERT_EQ(alive_count(slots), 4);
    // Multiplying by k is valid because a turn about the centre keeps the distance at 1, so the
    // weight stays 0.9 in later steps. Both random parameters are set to 0 for the same reason:
    // the angle must be predictable.
    const double a = step_angle * k;
    for (const Slot& s : slots) {
      if (!s.alive) continue;
      EXPECT_NEAR(s.pos[0], 1.0 + std::cos(a), 2e-4) << "step " << k;
      EXPECT_NEAR(s.pos[1], 1.0 + std::sin(a), 2e-4) << "step " << k;
      EXPECT_NEAR(s.pos[2], 0.0f, 1e-5f);
    }
  }
}

// Shows that a factor from an earlier snippet scales the motion linearly and that the steps add
// up, the emitting one included.
TEST_F(ParticleModifierTest, TheVelocityModifierMovesParticlesByVelocityTimesStepTimesFactor) {
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  SnippetStandIn* e = row_emitter(8, -1.0f, 0.5f, 2.0f, 3.0f);
  // A constant factor with no position test, so all particles are scaled alike wherever they are.
  SnippetStandIn* half = standin("Half", "\n{\n\tmodifier_factor.factor = 0.5;\n}\n", "", 0);
  auto* v = node<particlemodifiervelocityfx>("ParticleModifierVelocity", "V");
  ASSERT_NE(v, nullptr);
  set(v, "Velocity", {2, -4, 1});
  connect(c, e->output->id);
  connect(c, half->output->id);
  connect(c, v);
  run(c, {v}, 3, 0.5f);
  const std::vector<Slot> slots = read(c);
  ASSERT_EQ(alive_count(slots), 8);
  // The fixed emitter puts slot i at x = -1 + 0.5 i.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& s = slots[i];
    if (!s.alive) continue;
    // Three steps of 0.5 s at factor 0.5 make 0.75 s of full velocity, which is 1.5 in x, -3 in y
    // and 0.75 in z. Slot 0 ends at (0.5, -1, 3.75).
    EXPECT_NEAR(s.pos[0], -1.0f + 0.5f * static_cast<float>(i) + 3 * 0.5f * 0.5f * 2.0f, 1e-5f) << "slot " << i;
    EXPECT_NEAR(s.pos[1], 2.0f + 3 * 0.5f * 0.5f * -4.0f, 1e-5f) << "slot " << i;
    EXPECT_NEAR(s.pos[2], 3.0f + 3 * 0.5f * 0.5f * 1.0f, 1e-5f) << "slot " << i;
  }
}

// Uses the two ends of the kill range, where the result does not depend on the noise value at a
// particle, so no CPU copy of the noise is needed.
TEST_F(ParticleModifierTest, NoiseKillKillsInsideItsRegionByItsRangeOnly) {
  struct Case {
    const char* label;
    float range;
    bool kills_inside;
  };
  const Case cases[] = {{"range 0 kills nothing", 0.0f, false}, {"range 1 kills the region", 1.0f, true}};
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string suffix = std::to_string(++index);
    particlecontainerfx* c = container("C" + suffix, 64);
    ASSERT_NE(c, nullptr);
    // 20 particles at x = 0 .. 4.75; the region is the sphere of radius 1.5 round (2, 0, 0).
    SnippetStandIn* e = row_emitter(20, 0.0f, 0.25f);
    // No region snippet is connected here: the modifier's own Position and Radius form the sphere,
    // unlike the kill test above.
    auto* n = node<particlemodifiernoisekillfx>("ParticleModifierNoiseKill", "N" + suffix);
    ASSERT_NE(n, nullptr);
    set(n, "Position", {2, 0, 0});
    set(n, "Radius", {1.5f, 1.5f, 1.5f});
    set(n, "noise scale", {0.37f, 0.37f, 0.37f});
    set(n, "noise kill range", {k.range});
    connect(c, e->output->id);
    connect(c, n);
    run(c, {n}, 1, 0.1f);
    const std::vector<Slot> slots = read(c);
    for (int i = 0; i < 20; ++i) {
      const float x = 0.25f * static_cast<float>(i);
      // Strict again, so the particles at x = 0.5 and x = 3.5 on the surface must survive even
      // with range 1.
      const bool inside = std::fabs(x - 2.0f) < 1.5f;
      EXPECT_EQ(slots[i].alive, !(inside && k.kills_inside)) << "slot " << i << " at x = " << x;
    }
  }
}

// The normal field is checked only for its program name and finite results. The fast field has a
// closed form, so its step is compared with a CPU version.
TEST_F(ParticleModifierTest, CurlFollowsItsFieldAndFastSwitchesTheProgram) {
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  SnippetStandIn* e = row_emitter(16, -2.0f, 0.3f, 0.5f, -0.25f);
  auto* curl = node<particlemodifiercurlfx>("ParticleModifierCurl", "U");
  ASSERT_NE(curl, nullptr);
  set(curl, "Radius", {100, 100, 100});
  set(curl, "noise scale", {1, 1, 1});
  set(curl, "noise speed", {0});
  set(curl, "strength", {0.5f, 1, 2});
  connect(c, e->output->id);
  connect(c, curl);
  run(c, {curl}, 1, 0.1f);  // emits; the normal field already moves them
  // The emitter is connected first and the curl second, which is why the curl's parameters carry
  // index 1.
  EXPECT_NE(c->chain.transform_text.find("particle_modifier_curl(VM1_params"), std::string::npos);
  // Kept as the starting point for the fast step. The normal field has already moved the
  // particles, so their emitted positions could not serve.
  std::vector<Slot> before = read(c);
  ASSERT_EQ(alive_count(before), 16);
  for (const Slot& s : before) {
    for (float v : s.pos) EXPECT_TRUE(std::isfinite(v));
  }

  set(curl, "Fast", {1});
  run(c, {curl}, 1, 0.1f);
  // The opening bracket in the earlier search matters: it keeps the fast name from matching the
  // normal one. Changing the parameter alone must swap the call, with no reconnecting in the test.
  EXPECT_NE(c->chain.transform_text.find("particle_modifier_curl_fast(VM1_params"), std::string::npos)
      << "the consumers recompile with the fast field";
  const std::vector<Slot> after = read(c);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!after[i].alive) continue;
    const double x = before[i].pos[0], y = before[i].pos[1], z = before[i].pos[2];
    // Linear falloff from the origin over a radius of 100. A particle 2 away has weight 0.98, so
    // the weight is close to 1 but still measurable.
    const double w = 1.0 - std::sqrt(x * x + y * y + z * z) / 100.0;
    // The field is taken at the position before the step. Noise speed is 0 and noise scale 1, so
    // the coordinates go into the sines and cosines unchanged.
    const double v[3] = {-std::sin(x) * std::sin(y) - std::cos(x) * std::cos(z),
                         -std::sin(y) * std::sin(z) - std::cos(x) * std::cos(y),
                         -std::sin(x) * std::sin(z) - std::cos(y) * std::cos(z)};
    const double strength[3] = {0.5, 1.0, 2.0};
    const double start[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
      // One explicit step: field times strength times weight times the 0.1 s delta, axis by axis.
      EXPECT_NEAR(after[i].pos[a], start[a] + v[a] * strength[a] * w * 0.1, 1e-4) << "slot " << i << " axis " << a;
    }
  }
}

// This modifier works on the container's particles in its own pass and adds no snippet to the
// container's program. The test checks both sides: the pass count and moved particles, and a chain
// that holds only the emitter.
TEST_F(ParticleModifierTest, ThePrimitiveConstraintPullsOutsideParticlesTowardItsSphereWithoutStitching) {
  auto* k = node<particlemodifierprimitiveconstraintfx>("ParticleModifierPrimitiveConstraint", "K");
  ASSERT_NE(k, nullptr);
  ASSERT_NE(primitive_constraint_program(), nullptr);
  // No record on the output is what keeps the container from stitching it in.
  EXPECT_EQ(k->modifier_output->record, nullptr);
  // Nothing downstream: nothing to do.
  k->Process(nullptr, Timestep{0.1f, 0.1f, false});
  EXPECT_EQ(k->passes, 0);

  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  SnippetStandIn* e = row_emitter(8, 0.0f, 0.5f, 0.0f, 0.0f);
  connect(c, e->output->id);
  connect(c, k->modifier_output->id);
  set(k, "size", {1, 1, 1});
  set(k, "strength", {2});
  // The constraint already makes its first pass in this run, but the particles are not there yet
  // for it, so they keep their emitted positions.
  run(c, {k}, 1, 0.25f);  // emits x = 0, 0.5, ..., 3.5
  EXPECT_EQ(c->chain.records.size(), 1u) << "only the emitter is stitched";
  EXPECT_EQ(c->chain.transform_text.find("constraint"), std::string::npos);
  run(c, {k}, 1, 0.25f);  // half way to the unit sphere
  // One pass from either run. The positions below show just one pull, which fits a first pass that
  // came before the emission.
  EXPECT_EQ(k->passes, 2);
  const std::vector<Slot> slots = read(c);
  ASSERT_EQ(alive_count(slots), 8);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].alive) continue;
    const float x = 0.5f * static_cast<float>(i);
    // Strength 2 x 0.25 s closes half the gap to the surface: x = 3.5 goes to 2.25. Particles
    // inside or on the unit sphere, at 0, 0.5 and 1, are left alone.
    const float expected = x <= 1.0f ? x : x + 0.5f * (1.0f - x);
    EXPECT_NEAR(slots[i].pos[0], expected, 1e-5f) << "slot " << i;
    EXPECT_EQ(slots[i].pos[1], 0.0f);
  }
}

// Checks the chain from keys to particles: the sample count, the sampled transforms, the count in
// the parameter record, and the positions read from those samples.
TEST_F(ParticleModifierTest, AlongPathSamplesItsKeyedTrackFivePerSecondAndPullsParticlesOntoThePath) {
  struct Count {
    float stop;
    uint32_t n;
  };
  // Five samples per second of stop time, kept within 1 and 1024: 0.1 s gives half a sample and
  // becomes 1, and 1000 s would give 5000 and becomes 1024. Negative and NaN times also give 1, so
  // there is at least one sample to read.
  for (const Count& c : {Count{30, 150}, Count{0, 1}, Count{0.1f, 1}, Count{120, 600}, Count{1000, 1024},
                         Count{-5, 1}, Count{NAN, 1}}) {
    EXPECT_EQ(along_path_sample_count(c.stop), c.n) << c.stop;
  }

  auto* a = node<particlemodifieralongpathfx>("ParticleModifierAlongPath", "P");
  ASSERT_NE(a, nullptr);
  set(a, "Start Time", {1});
  set(a, "Stop Time", {4});
  set(a, "Attraction", {1});
  set(a, "Velocity", {2});
  set(a, "Position", {7, 7, 7});  // the current value: only the keys make the path
  // Keys: (0, 0, 0) at 0 s, (10, 0, 5) at 10 s.
  AddKeyframeValue(a->param(AlongPathParam::Position), 0, KeyValue{0, 0, 0, 0});
  // Key times are in hundredths of a second, so 1000 is 10 s. The sampling check below uses the
  // same unit when it multiplies by 100.
  AddKeyframeValue(a->param(AlongPathParam::Position), 1000, KeyValue{10, 0, 5, 0});

  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  // The row starts off the path, so particles that end up on it were moved there by the modifier.
  SnippetStandIn* e = row_emitter(6, -3.0f, 1.0f, 2.0f, 1.0f);
  connect(c, e->output->id);
  connect(c, a);
  const float dt = 0.3f;
  for (int k = 1; k <= 5; ++k) {
    run(c, {a}, 1, dt);
    // The samples: 20 (4 s x 5), sample i the keyed position at 1 + i / 5 s.
    const float* shadow = reinterpret_cast<const float*>(a->transforms->shadow);
    // A sample is a 3 x 4 matrix of 12 floats with its translation in elements 3, 7 and 11. Sample
    // 5 is the track at 2 s, time 200. Start Time shifts the sampled times and does not change the
    // count.
    for (uint32_t i = 0; i < 20; ++i) {
      const KeyValue v = EvaluateTrack(a->param(AlongPathParam::Position), 100.0f * (1.0f + i / 5.0f));
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(shadow[i * 12 + r * 4 + 3], v[r], 1e-5f) << "sample " << i;
      EXPECT_NEAR(shadow[i * 12 + 0], 1.0f, 1e-6f);
    }
    int32_t n = 0;
    // Offset 12 is where the packing test expects the sample count.
    std::memcpy(&n, a->params_buffer->shadow + 12, 4);
    EXPECT_EQ(n, 20) << "a device address was found";
    // Every particle is on the path at path time age x 2 (linear between samples).
    const auto path_point = [&](float s) {
      // Path time becomes a sample index at five per second, and the clamp holds a particle at the
      // first or last sample outside that range. The upper neighbour is limited to 19 for the same
      // reason.
      const float x = std::clamp(s * 5.0f, 0.0f, 19.0f);
      const int i0 = static_cast<int>(std::floor(x));
      const int i1 = std::min(i0 + 1, 19);
      std::array<float, 3> out{};
      for (int r = 0; r < 3; ++r) {
        const float p0 = shadow[i0 * 12 + r * 4 + 3], p1 = shadow[i1 * 12 + r * 4 + 3];
        out[r] = p0 + (p1 - p0) * (x - static_cast<float>(i0));
      }
      return out;
    };
    const std::vector<Slot> slots = read(c);
    ASSERT_EQ(alive_count(slots), 6);
    for (const Slot& s : slots) {
      if (!s.alive) continue;
      // With Attraction 1 the particles are fully on the path after any step. An age of 0.3 s is
      // path time 0.6, index 3, the key track at 1.6 s. All six have the same age, so they meet at
      // one point despite their different starts.
      const std::array<float, 3> want = path_point(s.age * 2.0f);
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(s.pos[r], want[r], 1e-4f) << "step " << k << " axis " << r;
    }
  }
}

}  // namespace
