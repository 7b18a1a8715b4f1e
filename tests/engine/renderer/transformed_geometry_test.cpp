// The transformed-geometry layout shared by the CPU and the shaders: the normal
// encoding both ways, the surface ranges and triangles the shader helpers read
// from a packed set of surfaces, and the empty partition's buffers, where every
// slot reads as holding no faces.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/api/binding.h"
#include "engine/renderer/transformed_geometry.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "support/transformed_geometry_standin.h"

namespace {

// The encoding is lossy, so each component may come back up to 2e-4 off. The axes put zeros in two
// components, and the mixed vectors cover both signs of z.
TEST(TransformedNormal, EncodingRoundTripsUnitVectorsInEveryOctant) {
  const float s = 1.0f / std::sqrt(3.0f);
  const std::vector<std::array<float, 3>> cases = {
      {0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0},
      {s, s, s}, {-s, s, -s}, {s, -s, -s}, {-s, -s, s}, {0.6f, 0, -0.8f}, {0, -0.28f, -0.96f}};
  for (const auto& n : cases) {
    SCOPED_TRACE(testing::Message() << n[0] << " " << n[1] << " " << n[2]);
    float back[3];
    transformed_normal_decode(transformed_normal_encode(n.data()), back);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], n[k], 2e-4f);
  }
}

class TransformedGeometryTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // The probe shader includes raytrace_commons.glsl from this directory, so the copy has to be
    // in the test's assets before run() compiles it.
    ASSERT_TRUE(testenv::copy_source_asset("shaders/geometry_partitioning", asset("")));
  }
  void TearDown() override {
    gputest::wait_idle();
    standin_.release();
    RenderTest::TearDown();
  }

  // Per slot 0..7: first face and count; per face 0..7: valid, slot, then the
  // three positions, the first normal and the first colour.
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kFaces = 8;
  // Valid flag and slot, three positions, one normal, one colour: 18 words. The shader text
  // repeats this as the literal 18u, and the tests slice by 18, so a change here has to be made in
  // all three.
  static constexpr uint32_t kFaceWords = 2 + 9 + 3 + 4;
  // Dispatches a probe that calls the shader helpers and writes their answers as floats: words 0
  // to 15 hold the slot ranges, 16 and 17 the combined range, and face f starts at 18 + 18 * f.
  // The result has 162 words.
  std::vector<float> run(const RaytracerPartitionBuffers& partition) {
    Program* program = compute("transformed_geometry_probe", R"(#version 460
#include <shaders/geometry_partitioning/raytrace_commons.glsl>
layout(local_size_x = 1) in;
layout(std430) buffer ProbeOut { float words[]; };
void main() {
  for (uint s = 0u; s < 8u; ++s) {
    const uvec2 r = transformed_surface_faces(s);
    words[2u * s] = float(r.x);
    words[2u * s + 1u] = float(r.y);
  }
  const uvec2 all_faces = transformed_surfaces_faces(0, 3);
  words[16] = float(all_faces.x);
  words[17] = float(all_faces.y);
  for (uint f = 0u; f < 8u; ++f) {
    const TransformedTriangle t = transformed_triangle(f);
    uint at = 18u + f * 18u;
    words[at++] = t.valid ? 1.0 : 0.0;
    words[at++] = float(t.slot);
    for (int k = 0; k < 3; ++k) { words[at++] = t.p[k].x; words[at++] = t.p[k].y; words[at++] = t.p[k].z; }
    words[at++] = t.n[0].x; words[at++] = t.n[0].y; words[at++] = t.n[0].z;
    words[at++] = t.color[0].r; words[at++] = t.color[0].g; words[at++] = t.color[0].b; words[at++] = t.color[0].a;
  }
}
)");
    EXPECT_NE(program, nullptr);
    EXPECT_EQ(program ? program->invalid : 1, 0) << log_text();
    // The size is in bytes, four for each float, while read_f32 below counts floats.
    GpuBuffer* out = storage("ProbeOut", (18 + kFaces * kFaceWords) * 4);
    RenderContext ctx;
    EXPECT_TRUE(BeginRenderCompute(&ctx, program));
    // The partition's own bindings come first and the output is added to the same map, so one
    // BindBuffers call covers everything the probe reads and writes.
    BindingMap map = voxel_occlusion_bindings(&partition);
    map["ProbeOut"] = buffer_binding_whole(out);
    BindBuffers(&ctx, &map);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_end(&ctx);
    // The dispatch has to finish before its output is read back on the CPU.
    gputest::wait_idle();
    return read_f32(out, 18 + kFaces * kFaceWords);
  }

  tgtest::StandIn standin_;
};

TEST_F(TransformedGeometryTest, ShaderHelpersReadTheSurfacesTheCpuPacked) {
  // Slot 0: two triangles; slot 1: empty; slot 2: one triangle with its own
  // normals and colours. Slots 3..7 are empty.
  tgtest::Surface quad;
  quad.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  quad.indices = {0, 1, 2, 0, 2, 3};
  tgtest::Surface empty;
  tgtest::Surface tri;
  tri.positions = {5, 0, 0, 6, 0, 0, 5, 0, 1};
  tri.normals = {0, -1, 0, 0, -1, 0, 0, -1, 0};
  // Red sits in the lowest byte: 0xFF0000FF is expected back as (1, 0, 0, 1).
  tri.colors = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
  // The order 0, 2, 1 differs from the vertex order, so the positions show whether the indices
  // were followed: the second corner must be (5, 0, 1).
  tri.indices = {0, 2, 1};
  ASSERT_TRUE(standin_.build({quad, empty, tri}, kSlots));

  const std::vector<float> w = run(standin_.buffers);
  // The first face is the running sum of the counts before the slot, even for an empty one: slot 1
  // starts at 2 with none, slot 2 also at 2 with one, and the rest at 3.
  const std::vector<std::pair<float, float>> ranges = {{0, 2}, {2, 0}, {2, 1}, {3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}};
  for (uint32_t s = 0; s < kSlots; ++s) {
    EXPECT_EQ(w[2 * s], ranges[s].first) << "slot " << s;
    EXPECT_EQ(w[2 * s + 1], ranges[s].second) << "slot " << s;
  }
  EXPECT_EQ(w[16], 0.0f);
  EXPECT_EQ(w[17], 3.0f);

  const auto face = [&](uint32_t f) { return std::vector<float>(w.begin() + 18 + f * 18, w.begin() + 36 + f * 18); };
  // The quad's second triangle, corners 0, 2 and 3. The quad was given no normals or colours, and
  // its face reads back (0, 0, 1) and opaque white.
  EXPECT_EQ(face(1), (std::vector<float>{1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1}));
  const std::vector<float> f2 = face(2);
  // Flag, slot and positions are compared exactly; the normal has been through the lossy encoding
  // and gets a tolerance.
  EXPECT_EQ(std::vector<float>(f2.begin(), f2.begin() + 11), (std::vector<float>{1, 2, 5, 0, 0, 5, 0, 1, 6, 0, 0}));
  EXPECT_NEAR(f2[11], 0.0f, 1e-4f);
  EXPECT_NEAR(f2[12], -1.0f, 1e-4f);
  EXPECT_NEAR(f2[13], 0.0f, 1e-4f);
  EXPECT_EQ(std::vector<float>(f2.begin() + 14, f2.end()), (std::vector<float>{1, 0, 0, 1}));
}

TEST_F(TransformedGeometryTest, TheEmptyPartitionHoldsNoFaceInAnySlot) {
  const RaytracerPartitionBuffers* empty = transformed_geometry_empty_partition();
  ASSERT_NE(empty, nullptr);
  // A second call must return the same object, not build another set of buffers.
  EXPECT_EQ(transformed_geometry_empty_partition(), empty);
  const std::vector<float> w = run(*empty);
  // Only the counts are checked, since the first face of a slot with no faces carries no meaning
  // for a reader.
  for (uint32_t s = 0; s < kSlots; ++s) EXPECT_EQ(w[2 * s + 1], 0.0f) << "slot " << s;
  EXPECT_EQ(w[17], 0.0f);
}

}  // namespace
