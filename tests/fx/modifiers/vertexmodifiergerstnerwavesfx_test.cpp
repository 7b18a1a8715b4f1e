// The Gerstner-waves vertex modifier: its direction table (fixed pseudo-random
// sequence, the same at every packing), its gizmo, and the waved sphere at two
// times on the software device against a CPU evaluation of the same sum.
#include "fx/modifiers/vertexmodifiergerstnerwavesfx.h"

#include <gtest/gtest.h>

#include "system/half_float.h"
#include "vertex_modifier_reference.h"

namespace {

using modtest::ModifierTest;
using modtest::VertexModifierRenderTest;

TEST(GerstnerDirections, TableFollowsTheFixedSequence) {
  // Entries worked out independently (xorshift96 from its fixed start, angles
  // in single precision, halves of cos and sin).
  struct Entry {
    float randomization;
    int index;
    uint32_t value;
  };
  // Each value packs two half floats, cos a in the high 16 bits and sin a in the low 16. The first
  // one, 0x3aa63874, splits into 0x3aa6 (about 0.831) and 0x3874 (about 0.557), whose squares add
  // up to about 1.
  const Entry entries[] = {
      {1.0f, 0, 0x3aa63874u},  {1.0f, 1, 0xbb1eb750u},  {1.0f, 2, 0xb0183befu},  {1.0f, 63, 0xac7c3bfbu},
      {0.25f, 0, 0x3bea30b4u}, {0.25f, 1, 0x3a49b8f3u}, {0.25f, 2, 0x3b4a3698u}, {0.25f, 63, 0x3b563662u},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(gerstner_direction_table(e.randomization)[e.index], e.value) << e.randomization << " entry " << e.index;
  }
  // The exact entries above pin a few values; this loop checks properties that must hold for the
  // whole table at several spreads, including both ends of the range.
  for (float r : {0.0f, 0.1f, 0.5f, 1.0f}) {
    SCOPED_TRACE(r);
    const auto table = gerstner_direction_table(r);
    EXPECT_EQ(table, gerstner_direction_table(r)) << "the same table every time";
    for (uint32_t entry : table) {
      const float c = half_to_float(static_cast<uint16_t>(entry >> 16));
      const float s = half_to_float(static_cast<uint16_t>(entry & 0xFFFFu));
      // A half float carries about three decimal digits, so the length of a unit direction is only
      // restored to within roughly 1e-3. The tolerance leaves room for the rounding of both
      // components.
      EXPECT_NEAR(c * c + s * s, 1.0f, 2e-3f);
      // Randomization 0.1, for example, allows angles up to about 0.314 radians to either side of
      // the x axis, plus the rounding of the halves.
      EXPECT_LE(std::fabs(std::atan2(s, c)), r * 3.1415927f + 2e-3f) << "spread within r pi to either side";
      // Without randomization every angle is zero, so the entry must be exactly cos 0 = 1 (0x3C00)
      // above sin 0 = 0, with no tolerance.
      if (r == 0.0f) {
        EXPECT_EQ(entry, 0x3C000000u);
      }
    }
  }
}

TEST_F(ModifierTest, GerstnerRecordsDifferOnlyInTheirMatricesAndTheGizmoBoxIsTheUnitCube) {
  SnippetNode* a = snippet("VertexModifierGerstnerWaves");
  SnippetNode* b = snippet("VertexModifierGerstnerWaves");
  ASSERT_TRUE(a && b);
  set(a, "Position", {1.0f, 2.0f, 3.0f});
  set(a, "Scale", {4.0f, 5.0f, 6.0f});
  set(b, "Rotation", {10.0f, 20.0f, 30.0f});
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(a->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, a->param("Position"));
  EXPECT_EQ(r, a->param("Rotation"));
  EXPECT_EQ(s, a->param("Scale"));
  RenderPassRequestList list;
  // Process only queues a request; the params buffer is filled when the request's callback runs
  // below, so both nodes are updated first and packed afterwards.
  a->Process(&list, Timestep{});
  b->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 2u);
  std::vector<uint8_t> bytes[2];
  for (int i = 0; i < 2; ++i) {
    list.requests[i].callback(&camera_, &list.requests[i].transform, Renderer::Geometry, Timestep{});
    SnippetNode* n = i == 0 ? a : b;
    // The shadow is the CPU copy of the packed record. It is copied out so that both records can
    // be compared byte by byte after the loop.
    bytes[i].assign(n->params_buffer->shadow, n->params_buffer->shadow + n->params_buffer->size);
  }
  // Past the matrices only the position differs (688..700).
  for (uint32_t o = kTransformBlockBytes; o < 736; ++o) {
    // Three floats take 12 bytes, so the skipped range ends before byte 700 and the field that
    // follows is still compared.
    if (o >= 688 && o < 700) continue;
    EXPECT_EQ(bytes[0][o], bytes[1][o]) << "byte " << o;
  }
  ASSERT_EQ(ui_requests().size(), 2u);
  const float box[6] = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  // Request 0 belongs to node a, whose Scale is (4, 5, 6). A box that took in Scale would show
  // bounds such as -4 here instead of -1.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ui_requests()[0].bounds[i], box[i]) << "Scale does not enter the box";
}

// The GLSL sum on the CPU, in region space.
vec3 gerstner_offset(const SnippetNode* node, vec3 q) {
  auto value = [&](const char* name, int i = 0) { return node->param(name)->value[i]; };
  const auto table = gerstner_direction_table(value("Wave Direction Randomization"));
  // Domain Scale stretches only the point at which the waves are sampled; the offset is not scaled
  // by it.
  const vec3 x = modtest::mul3(q, {value("Domain Scale", 0), value("Domain Scale", 1), value("Domain Scale", 2)});
  vec3 offset{0, 0, 0};
  float wave_length = value("Wave Length");
  const int octaves = gerstner_octave_count(value("Wave Octaves"));
  for (int i = 0; i < octaves; ++i) {
    // The mask wraps the octave index into the table's 64 directions, so octave 64 uses entry 0
    // again.
    const uint32_t entry = table[static_cast<std::size_t>(i & 63)];
    const float dx = half_to_float(static_cast<uint16_t>(entry >> 16));   // cos a
    const float dz = half_to_float(static_cast<uint16_t>(entry & 0xFFFF));  // sin a
    // The wave number is two pi over the length, about 4.19 for a length of 1.5. The lower bound
    // avoids a division by zero when the length is zero.
    const float k = 6.2831853f / std::max(wave_length, 1e-6f);
    // Phase plays the part of time. Its factor grows with the square root of k, so short waves run
    // through their cycle faster than long ones.
    const float theta = k * (dx * x.x + dz * x.z) - value("Phase") * std::sqrt(9.81f * k);
    // Dividing by k ties the height to the wave length: steepness 0.8 at length 2 gives k = 3.14
    // and an amplitude of about 0.25. Shorter octaves therefore get lower on their own.
    const float a = value("Wave Steepness") / k;
    // The cosine moves the point along the wave direction and the sine moves it up, so each octave
    // carries the point round a circle of radius a.
    offset = offset + vec3{dx * a * std::cos(theta), a * std::sin(theta), dz * a * std::cos(theta)};
    // This comes last so that the first octave uses Wave Length unchanged. With 1.5 and a scale of
    // 0.7 the three lengths are 1.5, 1.05 and 0.735.
    wave_length *= value("Wave Octave Scale");
  }
  return modtest::mul3(offset, {value("Strength", 0), value("Strength", 1), value("Strength", 2)});
}

TEST_F(VertexModifierRenderTest, GerstnerWavesMatchTheCpuSumAtTimeT) {
  use_curve_texture();
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::vector<float>>> edits;
  };
  // The first two cases differ only in Phase, so an evaluation that ignored it could not match
  // both. The last one runs past the table's end, where octaves 64 to 69 take entries 0 to 5
  // again.
  const std::vector<Case> cases = {
      {"three octaves at phase 0.4",
       {{"Wave Length", {1.5f}}, {"Wave Octaves", {3}}, {"Wave Octave Scale", {0.7f}},
        {"Wave Direction Randomization", {0.3f}}, {"Strength", {0.5f, 0.5f, 0.5f}}, {"Phase", {0.4f}}}},
      {"the same waves at phase 1.7",
       {{"Wave Length", {1.5f}}, {"Wave Octaves", {3}}, {"Wave Octave Scale", {0.7f}},
        {"Wave Direction Randomization", {0.3f}}, {"Strength", {0.5f, 0.5f, 0.5f}}, {"Phase", {1.7f}}}},
      {"region turned to face the camera, domain scale and strength per axis",
       {{"Position", {0.3f, 0, 0}}, {"Rotation", {90, 0, 0}}, {"Wave Length", {2.0f}}, {"Wave Octaves", {2}},
        {"Domain Scale", {1, 1, 2}}, {"Strength", {0.2f, 0.5f, 0.1f}}, {"Wave Steepness", {0.8f}},
        {"Phase", {0.9f}}, {"Wave Direction Randomization", {0.6f}}}},
      {"70 octaves: the table repeats after 64",
       {{"Wave Length", {2.5f}}, {"Wave Octaves", {70}}, {"Wave Octave Scale", {0.97f}},
        {"Wave Steepness", {0.15f}}, {"Wave Direction Randomization", {1.0f}}, {"Strength", {0.4f, 0.4f, 0.4f}},
        {"Phase", {3.0f}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* waves = snippet("VertexModifierGerstnerWaves");
    ASSERT_NE(waves, nullptr);
    for (const auto& [name, values] : c.edits) set(waves, name, values);
    meshrendererfx* node = chain_on_sphere({waves});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    const Matrix g = waves->GizmoMatrix();
    Matrix g_inverse;
    matrix_inverse_affine(g, g_inverse);
    const auto reference = reference_depths(deformed_sphere([&](vec3 p, vec3) {
      // The wave sum is defined in region space, so the vertex goes through the inverse of the
      // gizmo matrix first.
      const vec3 q = modtest::transform_point(g_inverse, p);
      // The offset is a displacement and not a point, so it is transformed as a vector. Adding the
      // region's position with it would shift the whole sphere.
      return p + modtest::transform_vector(g, gerstner_offset(waves, q));
    }));
    const auto result = expect_depths(reference, 0.01f);
    EXPECT_GT(result.compared, 300);
    // A match alone would also pass if the waves hardly moved anything; this makes sure the
    // reference and the plain sphere really differ.
    EXPECT_GT(result.changed, 40) << "the waves must move the surface visibly";
    // Removes this case's nodes so that the next case builds its chain in an empty project.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
