// The noise factor: its call templates by "Type", its params matrix and gizmo
// relative to the renderer downstream, and a sphere displaced by the noise
// factor compared with the same noise evaluated on the CPU at every vertex.
#include "fx/modifiers/modifierfactornoisefx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "mesh_reference_env.h"

namespace {

using modtest::MeshReferenceTest;
using modtest::transform_point;

// ----- the include's noises on the CPU (same integer hash, same float steps)

uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed) {
  // The casts to unsigned make negative cell coordinates wrap modulo 2^32, so the products and
  // shifts are well defined and cell -1 hashes as repeatably as cell 1. The seed goes in before
  // the mixing rounds, which gives independent values for one cell.
  uint32_t h = seed ^ (static_cast<uint32_t>(x) * 0x8da6b343u) ^ (static_cast<uint32_t>(y) * 0xd8163841u) ^
               (static_cast<uint32_t>(z) * 0xcb1ab31fu);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// The remainder 0 to 11 picks one of twelve directions with two non-zero components: 0-3 lie in
// xy, 4-7 in xz, 8-11 in yz. Bits 0 and 1 give the signs. For h = 6, bit 0 is clear and bit 1 set,
// so a = 1, b = -1 and the result is {1, 0, -1}.
vec3 gradient(uint32_t h) {
  const uint32_t i = h % 12u;
  const float a = (i & 1u) ? -1.0f : 1.0f, b = (i & 2u) ? -1.0f : 1.0f;
  if (i < 4u) return {a, b, 0};
  if (i < 8u) return {a, 0, b};
  return {0, a, b};
}

// Contribution of one lattice corner, where x is the offset from that corner to the sample. It
// fades with the fourth power of 0.6 minus the squared distance.
float corner(int32_t cx, int32_t cy, int32_t cz, vec3 x, uint32_t seed) {
  float t = 0.6f - (x.x * x.x + x.y * x.y + x.z * x.z);
  // This return must come before the squaring: a negative t would turn positive again and distant
  // corners would add to the sum.
  if (t <= 0.0f) return 0.0f;
  t *= t;
  const vec3 g = gradient(hash3(cx, cy, cz, seed));
  return t * t * (g.x * x.x + g.y * x.y + g.z * x.z);
}

float simplex(vec3 v, uint32_t seed) {
  const float F3 = 1.0f / 3.0f, G3 = 1.0f / 6.0f;
  const float k = (v.x + v.y + v.z) * F3;
  // Floor rounds towards minus infinity, so cells keep the same size on both sides of zero; a
  // plain cast to int would merge the two cells around it.
  const vec3 s{std::floor(v.x + k), std::floor(v.y + k), std::floor(v.z + k)};
  const float u = (s.x + s.y + s.z) * G3;
  const vec3 x0{v.x - (s.x - u), v.y - (s.y - u), v.z - (s.z - u)};
  // The pairwise comparisons rank the components without branches. i1 steps along the largest one,
  // i2 along the two largest. For x0 = (0.5, 0.3, 0.1), g is (1, 1, 0) and l is (0, 0, 1), which
  // gives i1 = (1, 0, 0) and i2 = (1, 1, 0).
  const float g[3] = {x0.x >= x0.y ? 1.0f : 0.0f, x0.y >= x0.z ? 1.0f : 0.0f, x0.z >= x0.x ? 1.0f : 0.0f};
  const float l[3] = {1 - g[0], 1 - g[1], 1 - g[2]};
  const float i1[3] = {std::min(g[0], l[2]), std::min(g[1], l[0]), std::min(g[2], l[1])};
  const float i2[3] = {std::max(g[0], l[2]), std::max(g[1], l[0]), std::max(g[2], l[1])};
  const int32_t cx = static_cast<int32_t>(s.x), cy = static_cast<int32_t>(s.y), cz = static_cast<int32_t>(s.z);
  float n = corner(cx, cy, cz, x0, seed);
  // Each lattice step subtracts its integer offset and adds back G3 once per axis stepped, because
  // the offsets are measured in unskewed space. For the last corner this comes to x0 - 1 + 0.5.
  n += corner(cx + int32_t(i1[0]), cy + int32_t(i1[1]), cz + int32_t(i1[2]),
              {x0.x - i1[0] + G3, x0.y - i1[1] + G3, x0.z - i1[2] + G3}, seed);
  n += corner(cx + int32_t(i2[0]), cy + int32_t(i2[1]), cz + int32_t(i2[2]),
              {x0.x - i2[0] + 2 * G3, x0.y - i2[1] + 2 * G3, x0.z - i2[2] + 2 * G3}, seed);
  n += corner(cx + 1, cy + 1, cz + 1, {x0.x - 1 + 3 * G3, x0.y - 1 + 3 * G3, x0.z - 1 + 3 * G3}, seed);
  return std::clamp(32.0f * n, -1.0f, 1.0f);
}

// Rotates the domain before sampling the same simplex lattice, with a fixed seed of its own. The
// rotation keeps lengths, so feature size does not change: (0, 0, 1) becomes about (-0.577,
// -0.577, 0.577), still of length 1.
float simplex2(vec3 v) {
  const float xy = v.x + v.y;
  const float s2 = xy * -0.211324865405187f;
  const float zz = v.z * 0.577350269189626f;
  return simplex({v.x + s2 - zz, v.y + s2 - zz, xy * 0.577350269189626f + zz}, 0x9e3779b9u);
}

// Distance to the nearest feature point, with one point per cell, searched over the sample's cell
// and its 26 neighbours.
float voronoi(vec3 v) {
  const vec3 cell{std::floor(v.x), std::floor(v.y), std::floor(v.z)};
  const vec3 f{v.x - cell.x, v.y - cell.y, v.z - cell.z};
  // Squared distance. The point in the sample's own cell is always nearer than this, since its
  // squared distance is below 3, so the start value never survives the loop.
  float best = 4.0f;
  for (int z = -1; z <= 1; ++z) {
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) {
        const int32_t kx = int32_t(cell.x) + x, ky = int32_t(cell.y) + y, kz = int32_t(cell.z) + z;
        // The low 24 bits of a hash fit a float exactly, and dividing by 2^24 puts the point's
        // coordinate in [0, 1). Seeds 1, 2 and 3 keep x, y and z independent.
        const float s = 1.0f / 16777216.0f;
        const vec3 d{x + float(hash3(kx, ky, kz, 1u) & 0xffffffu) * s - f.x,
                     y + float(hash3(kx, ky, kz, 2u) & 0xffffffu) * s - f.y,
                     z + float(hash3(kx, ky, kz, 3u) & 0xffffffu) * s - f.z};
        best = std::min(best, d.x * d.x + d.y * d.y + d.z * d.z);
      }
    }
  }
  // The root is taken once, after the search, since squared distances order the same way.
  // Distances of 1 or more saturate, then 0..1 is stretched to -1..1: a distance of 0.25 gives
  // -0.5.
  return std::clamp(std::sqrt(best), 0.0f, 1.0f) * 2.0f - 1.0f;
}

// ----- the node

TEST_F(MeshReferenceTest, NoiseTypeSelectsTheCallTemplateAndTellsConsumers) {
  auto* noise = dynamic_cast<modifierfactornoisefx*>(snippet("ModifierFactorNoise"));
  ASSERT_NE(noise, nullptr);
  EXPECT_EQ(noise->output->name, "mf");
  EXPECT_EQ(noise->record.kind(), ResourceType::ModifierFactor);
  std::vector<std::string> items;
  // The item list ends with a null pointer, which stops the loop.
  for (const char* const* item = noise->cls.params[NoiseFactorParam::Type].items; *item; ++item) items.push_back(*item);
  EXPECT_EQ(items, (std::vector<std::string>{"Simplex", "Simplex2", "Voronoi"}));
  EXPECT_EQ(noise->record.call_template, modifier_factor_noise_call_template(0)) << "the factory's template";
  meshrendererfx* consumer = chain_on_sphere({noise});
  ASSERT_NE(consumer, nullptr);
  struct Case {
    float type;
    const char* function;
  };
  // Values outside the three items, 3 and -1, must fall back to the default function. The fraction
  // in 2.7 is dropped, giving item 2; rounding would give 3 and so the default.
  const std::vector<Case> cases = {{1, "modifier_factor_noise_simplex2("}, {2, "modifier_factor_noise_voronoi("},
                                   {0, "modifier_factor_noise_default("},  {3, "modifier_factor_noise_default("},
                                   {-1, "modifier_factor_noise_default("}, {2.7f, "modifier_factor_noise_voronoi("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Cleared before each edit, so a countdown above zero can only come from this change of type
    // and not from an earlier one.
    consumer->rebuild_countdown = 0;
    set(noise, "Type", {c.type});
    EXPECT_GT(consumer->rebuild_countdown, 0) << "consumers rebuild";
    RenderPassRequestList list;
    // The template is read only after Process, because a connected node publishes its new template
    // in its update.
    noise->Process(&list, Timestep{});
    EXPECT_EQ(list.requests.size(), 1u);
    EXPECT_NE(
        noise->record.call_template.find(std::string(c.function) + "{Name}_params, modifier_factor, cs_transforms);"),
        std::string::npos);
  }
  consumer->rebuild_countdown = 0;
  set(noise, "Noise Value Scale", {5});
  set(noise, "Position", {1, 2, 3});
  EXPECT_EQ(consumer->rebuild_countdown, 0) << "values do not rebuild";
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(noise->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, noise->param("Position"));
  EXPECT_EQ(r, noise->param("Rotation"));
  // The gizmo offers position and rotation only, so the scale pointer has to stay null.
  EXPECT_EQ(s, nullptr);
}

TEST_F(MeshReferenceTest, NoiseMatrixFollowsTheRendererDownstream) {
  auto* noise = dynamic_cast<modifierfactornoisefx*>(snippet("ModifierFactorNoise"));
  ASSERT_NE(noise, nullptr);
  set(noise, "Position", {0.5f, -1.0f, 2.0f});
  set(noise, "Rotation", {10, 20, 30});
  const Matrix g = noise->GizmoMatrix();
  Matrix renderer_world;
  matrix_identity(renderer_world);
  renderer_world.m[3] = 3.0f;
  renderer_world.m[11] = 5.0f;
  auto params_matrix = [&] {
    Matrix m;
    // The matrix is the first 64 bytes of the buffer's CPU copy, sixteen floats.
    std::memcpy(m.m, noise->params_buffer->shadow, 64);
    return m;
  };
  // Compares what two matrices do to sample points, within a tolerance, because inverses and
  // products pick up rounding. The bytewise comparisons are kept for matrices that must be passed
  // on unchanged.
  auto expect_maps = [&](const Matrix& got, const Matrix& want, const char* what) {
    for (const vec3 p : {vec3{0, 0, 0}, vec3{1, -2, 0.5f}, vec3{-0.3f, 0.7f, 4}}) {
      const vec3 a = transform_point(got, p), b = transform_point(want, p);
      EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
      EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
      EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
    }
  };
  RenderPassRequestList list;
  noise->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  RenderPassRequest& request = list.requests[0];
  EXPECT_EQ(std::memcmp(request.transform.m, g.m, 64), 0) << "the request carries G";
  Matrix g_inverse;
  matrix_inverse_affine(g, g_inverse);

  // No renderer downstream: the params take positions into the frame of M.
  Matrix m = g;
  request.callback(&camera_, &m, Renderer::Geometry, Timestep{});
  expect_maps(params_matrix(), g_inverse, "no renderer: inverse M");
  ASSERT_EQ(ui_requests().size(), 1u);
  EXPECT_EQ(std::memcmp(ui_requests()[0].world_matrix.m, m.m, 64), 0);
  EXPECT_EQ(std::memcmp(ui_requests()[0].local_matrix.m, g.m, 64), 0);
  EXPECT_EQ(ui_requests()[0].mode, 1);
  const float circle[6] = {-1, -1, 0, 1, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ui_requests()[0].bounds[i], circle[i]);

  // A renderer downstream placed in the scene: the gizmo frame sits in its object
  // space and the params take object-space positions into it (inverse G).
  // Three renderers downstream, in list order: one not in this frame's scene
  // (skipped), the one that counts, and a later one (ignored).
  meshrendererfx* unplaced = chain_on_sphere({noise});
  meshrendererfx* consumer = chain_on_sphere({noise});
  meshrendererfx* later = chain_on_sphere({noise});
  ASSERT_TRUE(unplaced && consumer && later);
  scene_hierarchy_node(consumer).world = renderer_world;
  Matrix elsewhere;
  matrix_identity(elsewhere);
  elsewhere.m[7] = -4.0f;
  scene_hierarchy_node(later).world = elsewhere;
  // M still equals G here, so the params match those of the case without a renderer. What tells
  // the two apart is the gizmo's world matrix in the Geometry pass below, which gains the
  // renderer's offset of (3, 0, 5).
  request.callback(&camera_, &m, Renderer::Deferred, Timestep{});
  expect_maps(params_matrix(), g_inverse, "unparented: inverse G");
  EXPECT_EQ(ui_requests().size(), 1u) << "the gizmo only in Geometry";
  ui_requests().clear();  // only the next pass's requests
  request.callback(&camera_, &m, Renderer::Geometry, Timestep{});
  ASSERT_EQ(ui_requests().size(), 1u);
  Matrix world;
  // The result is the middle argument, and the first matrix is applied first: gizmo frame to
  // object space, then object space to world.
  matrix_multiply(g, world, renderer_world);
  expect_maps(ui_requests()[0].world_matrix, world, "gizmo at the renderer's world x G");

  // Parented (here to the renderer itself): the request's M is already a world
  // matrix; the params take object space to world and then into the frame.
  ASSERT_NE(component_add_entity_output(noise), nullptr);
  input_connection_append(consumer->child_input, noise->entity_output->id);
  Matrix parented = world;
  // One unit in y beyond the renderer's world x G, so using that product in place of the request's
  // own matrix would fail the checks.
  parented.m[7] += 1.0f;
  ui_requests().clear();  // only the next pass's requests
  request.callback(&camera_, &parented, Renderer::Geometry, Timestep{});
  Matrix parented_inverse, want;
  matrix_inverse_affine(parented, parented_inverse);
  // The renderer's translation cancels out, leaving only the extra unit in y: the object-space
  // point (0, 1, 0) must land where inverse G takes the origin.
  matrix_multiply(renderer_world, want, parented_inverse);  // V[0] first, then inverse M
  expect_maps(params_matrix(), want, "parented: inverse M x V[0]");
  ASSERT_EQ(ui_requests().size(), 1u);
  EXPECT_EQ(std::memcmp(ui_requests()[0].world_matrix.m, parented.m, 64), 0) << "the gizmo at its own world";
}

TEST_F(MeshReferenceTest, NoiseFactorWeightsADisplaceLikeTheCpuNoise) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::vector<float>>> edits;
    std::function<float(vec3 d)> noise;
    // Takes the incoming factor f and the scaled, offset noise v, and mirrors the chosen Modifier
    // Function: 1 overrides, 2 adds, and the last case leaves the default, which keeps f.
    std::function<float(float f, float v)> combine;
  };
  auto override_value = [](float, float v) { return v; };
  const std::vector<Case> cases = {
      {"simplex, overriding",
       {{"Modifier Function", {1}}, {"Noise Domain Scale", {2, 2, 2}}, {"Noise Domain Offset", {0.3f, 0.1f, 0.7f}}},
       [](vec3 d) { return simplex(d, 0u); },
       override_value},
      {"simplex2 in a turned, shifted gizmo frame",
       {{"Modifier Function", {1}},
        {"Type", {1}},
        {"Noise Domain Scale", {1.5f, 2.5f, 1.5f}},
        {"Position", {0.5f, 0, 0}},
        {"Rotation", {0, 0, 40}}},
       simplex2,
       override_value},
      {"voronoi, value scaled and offset",
       {{"Modifier Function", {1}},
        {"Type", {2}},
        {"Noise Domain Scale", {3, 3, 3}},
        {"Noise Value Scale", {0.5f}},
        {"Noise Value Offset", {0.5f}}},
       voronoi,
       override_value},
      {"simplex added to the incoming factor",
       {{"Modifier Function", {2}}, {"Noise Domain Scale", {1.7f, 1.7f, 1.7f}}, {"Noise Value Scale", {0.5f}}},
       [](vec3 d) { return simplex(d, 0u); },
       [](float f, float v) { return f + v; }},
      {"keep leaves the factor",
       {{"Noise Domain Scale", {2, 2, 2}}},
       [](vec3 d) { return simplex(d, 0u); },
       [](float f, float) { return f; }},
  };
  const modtest::CpuMesh mesh = modtest::unit_sphere_mesh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto* noise = dynamic_cast<modifierfactornoisefx*>(snippet("ModifierFactorNoise"));
    ASSERT_NE(noise, nullptr);
    for (const auto& [name, values] : c.edits) set(noise, name, values);
    // Connected after the edit: the record holds the chosen noise's template
    // as after a graph load (a connected node publishes it in its next update).
    noise->ConfigurationLoaded();
    SnippetNode* displace = snippet("VertexModifierDisplace");
    ASSERT_NE(displace, nullptr);
    set(displace, "Normal Displacement", {0.3f, 0.3f, 0.3f});
    meshrendererfx* node = chain_on_sphere({noise, displace});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // The domain as the include computes it, from the sphere's own positions.
    Matrix to_frame;
    // The noise node has no parent here, so inverse G alone takes the sphere's object-space
    // positions into the gizmo frame.
    matrix_inverse_affine(noise->GizmoMatrix(), to_frame);
    const Cvar& scale = *noise->param("Noise Domain Scale");
    const Cvar& offset = *noise->param("Noise Domain Offset");
    const float value_scale = noise->param("Noise Value Scale")->value[0];
    const float value_offset = noise->param("Noise Value Offset")->value[0];
    float lowest = 10.0f, highest = -10.0f;
    // The callback runs on the undisplaced position and normal, and records the range of factors
    // on the way for the check that follows.
    const std::vector<vec3> world = placed(mesh, [&](vec3 p, vec3 n) {
      const vec3 q = transform_point(to_frame, p);
      const vec3 d{q.x * scale.value[0] + offset.value[0], q.y * scale.value[1] + offset.value[1],
                   q.z * scale.value[2] + offset.value[2]};
      // The factor enters the chain as 1. In the voronoi case, scale 0.5 and offset 0.5 map -1..1
      // to 0..1, so vertices move between 0 and 0.3 along their normals.
      const float f = c.combine(1.0f, c.noise(d) * value_scale + value_offset);
      lowest = std::min(lowest, f);
      highest = std::max(highest, f);
      return vec3{p.x + n.x * 0.3f * f, p.y + n.y * 0.3f * f, p.z + n.z * 0.3f * f};
    });
    // The keep case is the one with a single edit. Its factor is 1 at every vertex, so it has no
    // spread to check.
    if (c.edits.size() > 1) {
      EXPECT_GT(highest - lowest, 0.3f) << "the reference itself varies";
    }
    // The lower limit on the returned count stops a case from passing with next to nothing
    // compared.
    EXPECT_GT(expect_depths(ray_cast(world, mesh.triangles), 0.01f), 100);
    // The nodes of this case have to go before the next one builds its own sphere, or both would
    // be in the scene together.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

// The noises stay within -1..1 and are not constant.
TEST(NoiseFunctions, AreBoundedAndVary) {
  const std::vector<std::pair<const char*, std::function<float(vec3)>>> noises = {
      {"simplex", [](vec3 v) { return simplex(v, 0u); }}, {"simplex2", simplex2}, {"voronoi", voronoi}};
  for (const auto& [name, noise] : noises) {
    // Both start outside -1..1, so the first sample replaces them.
    float lo = 2.0f, hi = -2.0f;
    for (int i = 0; i < 4000; ++i) {
      // The path crosses zero on all three axes, with z running from -20 to about 32, so negative
      // cells and the floor steps are exercised too.
      const vec3 v{std::sin(i * 0.37f) * 7.0f, std::cos(i * 0.11f) * 5.0f - 3.0f, i * 0.013f - 20.0f};
      const float n = noise(v);
      lo = std::min(lo, n);
      hi = std::max(hi, n);
    }
    EXPECT_GE(lo, -1.0f) << name;
    EXPECT_LE(hi, 1.0f) << name;
    // A constant function would pass both bounds; the spread rules that out.
    EXPECT_GT(hi - lo, 0.8f) << name;
  }
}

}  // namespace
