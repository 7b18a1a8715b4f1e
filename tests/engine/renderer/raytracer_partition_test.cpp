// The raytracing partition on the device: cubes drawn and submitted the way the
// geometry renderers do it, then the frame's build; the box, the location records,
// the face buffers and the face grid's cell lists are checked against what the cubes
// are on the CPU. Also the refusal past the slot capacity, the build's gating and
// the indirect draws generated per slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "support/real_partition.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"

namespace {

struct Box {
  float lo[3];
  float hi[3];
};

class PartitionTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    ASSERT_GT(materials_create_builtin_roots(), 0);
    partition_ = raytracer_partition_ensure();
    ASSERT_NE(partition_, nullptr);
    ASSERT_TRUE(partition_programs_load()) << log_text();
    cube_ = realpart::make_cube();
    ASSERT_NE(cube_, nullptr);
    object_ = object_create(cube_);
    ASSERT_NE(object_, nullptr);
    // The frame's material and light tables, as the deferred renderer binds them.
    realpart::bind_frame_tables(storage("MaterialPropertiesData", 49152), storage("LightProperties", 16384));
    settings_.count_material = findRootMaterial("raytrace_partitioning_count");
    settings_.insert_material = findRootMaterial("raytrace_partitioning");
  }
  void TearDown() override {
    gputest::wait_idle();
    object_destroy_after_frame(object_, cube_);
    // The object goes with these frames, before the modules it used are reset.
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    RenderTest::TearDown();
  }

  // The cube drawn at `centre` and submitted (raytraced and voxelized as given).
  int32_t submit_cube(const float centre[3], bool raytraced = true, bool voxelized = false) {
    return realpart::submit(partition_, object_, centre, raytraced, voxelized)[0];
  }

  void build() {
    partition_build(partition_, settings_);
    gputest::wait_idle();
  }

  std::vector<TransformedDataLocation> locations(uint32_t n) {
    std::vector<TransformedDataLocation> out(n);
    EXPECT_TRUE(gpu_buffer_read(partition_->location_buffer, 0, n * sizeof(TransformedDataLocation), out.data()));
    return out;
  }
  Box box() {
    Box b{};
    EXPECT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxMinOffset, 12, b.lo));
    EXPECT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxMaxOffset, 12, b.hi));
    return b;
  }
  // Per cell {first word, words granted, cursor, count}.
  std::vector<std::array<uint32_t, 4>> cells() {
    std::vector<std::array<uint32_t, 4>> out(64 * 64 * 128);
    EXPECT_TRUE(gpu_buffer_read(partition_->face_list_tails_buffer, 0, out.size() * 16, out.data()));
    return out;
  }
  // The face-list words allocated by the last build (one read).
  void read_lists() {
    uint32_t words = 0;
    EXPECT_TRUE(gpu_buffer_read(partition_->bbox_buffer, 8 * 4, 4, &words));
    lists_.assign(words, 0u);
    if (words > 0) {
      EXPECT_TRUE(gpu_buffer_read(partition_->face_list_buffer, 0, 4ull * words, lists_.data()));
    }
  }
  // The faces a cell lists (read_lists first).
  std::vector<uint32_t> cell_faces(const std::array<uint32_t, 4>& cell) const {
    const uint32_t n = std::min(cell[1], cell[2]);
    if (n == 0 || cell[0] + n > lists_.size()) return {};
    return std::vector<uint32_t>(lists_.begin() + cell[0], lists_.begin() + cell[0] + n);
  }
  std::vector<uint32_t> lists_;

  RaytracerPartition* partition_ = nullptr;
  GeometryInformation* cube_ = nullptr;
  Object* object_ = nullptr;
  PartitionBuildSettings settings_;
};

TEST_F(PartitionTest, OneCubeGivesItsBoxFacesVerticesAndFillsTheGrid) {
  const float centre[3] = {10.0f, -2.0f, 3.0f};
  ASSERT_EQ(submit_cube(centre), 0);
  EXPECT_EQ(partition_->surface_count, 1u);
  EXPECT_EQ(partition_->surface_count_2, 1u);
  EXPECT_EQ(partition_->surface_names[0], "cube 0 SRF:0");
  build();

  const Box b = box();
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(b.lo[k], centre[k] - 0.5f) << "axis " << k;
    EXPECT_FLOAT_EQ(b.hi[k], centre[k] + 0.5f) << "axis " << k;
  }
  const TransformedDataLocation l = locations(1)[0];
  EXPECT_EQ(l.last_face, 11u);
  EXPECT_EQ(l.vertex_end, 8u);
  EXPECT_EQ(l.raytraced, 1u);
  EXPECT_EQ(l.voxelized, 0u);
  EXPECT_EQ(l.draw_record, 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(l.grid_min[k], 0) << "axis " << k;
    EXPECT_EQ(l.grid_max[k], k == 2 ? 127 : 63) << "axis " << k;
  }

  // The transformed vertices are the cube's corners in world space, and every face
  // indexes three of them and belongs to slot 0.
  std::vector<TransformedVertex> vertices(8);
  ASSERT_TRUE(gpu_buffer_read(partition_->geometry_buffer, 0, sizeof(TransformedVertex) * 8, vertices.data()));
  std::set<std::array<float, 3>> corners;
  for (const TransformedVertex& v : vertices) {
    corners.insert({v.position[0], v.position[1], v.position[2]});
    EXPECT_EQ(v.slot, 0u);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    const std::array<float, 3> p = {centre[0] + ((i & 1) ? 0.5f : -0.5f), centre[1] + ((i & 2) ? 0.5f : -0.5f),
                                    centre[2] + ((i & 4) ? 0.5f : -0.5f)};
    EXPECT_TRUE(corners.count(p)) << "corner " << i;
  }
  std::vector<uint32_t> indices(36);
  ASSERT_TRUE(gpu_buffer_read(partition_->index_buffer, 0, 36 * 4, indices.data()));
  std::vector<uint32_t> source(36);
  ASSERT_TRUE(gpu_buffer_read(cube_->surfaces[0]->index_buffer, 0, 36 * 4, source.data()));
  EXPECT_EQ(indices, source) << "slot 0 of the frame indexes the object's vertices from 0";
  std::vector<uint32_t> faces(12);
  ASSERT_TRUE(gpu_buffer_read(partition_->faces_buffer, 0, 12 * 4, faces.data()));
  EXPECT_EQ(faces, std::vector<uint32_t>(12, 0u));

  // The cube fills the box: every cell on the box's faces lists some of its faces,
  // and every listed face is one of the 12.
  const auto all = cells();
  read_lists();
  uint32_t listed = 0;
  std::set<uint32_t> seen;
  for (const auto& cell : all) {
    EXPECT_EQ(cell[2], cell[3]) << "the insert pass meets what the count pass counted";
    for (uint32_t f : cell_faces(cell)) {
      EXPECT_LT(f, 12u);
      seen.insert(f);
      ++listed;
    }
  }
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(seen.size(), 12u) << "every face is in some cell";
  // The corner cells lie on three faces of the cube.
  for (const int x : {0, 63}) {
    const auto& corner = all[(0 * 64 + 0) * 64 + x];
    EXPECT_GT(corner[3], 0u) << "corner cell x=" << x;
  }
  // The cube is hollow: a cell in the middle of the box lists nothing.
  EXPECT_EQ(all[(64 * 64) * 64 + 32 * 64 + 32][3], 0u);
}

// A slope in a wide, low box (a floor with a ramp on it: the scene box is 100 x 10 x
// 100): the ramp's faces are listed in the face-grid cells its plane crosses. Each
// face is rasterised along its dominant axis; taken in world space that axis is y,
// along which the slope crosses several cells per pixel in the box's coordinates,
// and many of them got no entry (three quarters were listed).
TEST_F(PartitionTest, ASlopeInAFlatBoxIsListedInTheCellsItCrosses) {
  GeometryInformation* geometry = realpart::make_quads(realpart::ramp_in_a_flat_box());
  ASSERT_NE(geometry, nullptr);
  Object* ramp = object_create(geometry);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  realpart::submit(partition_, ramp, origin);
  build();
  const Box b = box();
  const float expected_lo[3] = {-50.0f, -5.0f, -50.0f};
  const float expected_hi[3] = {50.0f, 5.0f, 50.0f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(b.lo[k], expected_lo[k]);
    EXPECT_FLOAT_EQ(b.hi[k], expected_hi[k]);
  }
  const auto all = cells();
  read_lists();
  const int grid[3] = {64, 64, 128};
  const std::vector<std::array<int, 3>> crossed = realpart::ramp_crossed_cells(b.lo, b.hi, grid);
  ASSERT_GT(crossed.size(), 2000u);
  std::size_t listed = 0;
  for (const auto& c : crossed) {
    const auto faces = cell_faces(all[(static_cast<std::size_t>(c[2]) * 64 + c[1]) * 64 + c[0]]);
    // Faces 2 and 3 are the slope's (0 and 1 the floor's).
    if (std::any_of(faces.begin(), faces.end(), [](uint32_t f) { return f == 2 || f == 3; })) ++listed;
  }
  const double share = static_cast<double>(listed) / static_cast<double>(crossed.size());
  EXPECT_GE(share, 0.97) << listed << " of " << crossed.size() << " crossed cells list the slope";
  gputest::wait_idle();
  object_destroy_after_frame(ramp, geometry);
}

TEST_F(PartitionTest, TwoCubesLandInTheirOwnCells) {
  const float left[3] = {-5.0f, 0.0f, 0.0f};
  const float right[3] = {5.0f, 0.0f, 0.0f};
  ASSERT_EQ(submit_cube(left, true, false), 0);
  ASSERT_EQ(submit_cube(right, false, true), 1);
  build();

  const Box b = box();
  EXPECT_FLOAT_EQ(b.lo[0], -5.5f);
  EXPECT_FLOAT_EQ(b.hi[0], 5.5f);
  const auto l = locations(2);
  EXPECT_EQ(l[0].last_face, 11u);
  EXPECT_EQ(l[1].last_face, 23u);
  EXPECT_EQ(l[0].vertex_end, 8u);
  EXPECT_EQ(l[1].vertex_end, 16u);
  EXPECT_EQ(l[1].raytraced, 0u);
  EXPECT_EQ(l[1].voxelized, 1u);
  // Cube widths of 1 over an 11-unit box: 64 / 11 cells each along x.
  EXPECT_EQ(l[0].grid_min[0], 0);
  EXPECT_LE(l[0].grid_max[0], 6);
  // Only raytraced slots are rasterised into the face grid: the voxelized cube's
  // grid box stays empty.
  EXPECT_GT(l[1].grid_min[0], l[1].grid_max[0]);

  // The second cube's faces index its own vertices (8 .. 15).
  std::vector<uint32_t> indices(72);
  ASSERT_TRUE(gpu_buffer_read(partition_->index_buffer, 0, 72 * 4, indices.data()));
  for (uint32_t i = 0; i < 72; ++i) {
    if (i < 36) {
      EXPECT_LT(indices[i], 8u) << i;
    } else {
      EXPECT_GE(indices[i], 8u) << i;
      EXPECT_LT(indices[i], 16u) << i;
    }
  }

  // Only raytraced slots are rasterised into the face grid: cells near the left cube
  // hold its faces (0 .. 11), the right cube's cells nothing.
  const auto all = cells();
  read_lists();
  for (uint32_t z = 0; z < 128; ++z) {
    for (uint32_t y = 0; y < 64; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        const auto& cell = all[(z * 64 + y) * 64 + x];
        if (cell[3] == 0) continue;
        EXPECT_LE(x, 6u) << "a counted cell far from the raytraced cube";
        for (uint32_t f : cell_faces(cell)) EXPECT_LT(f, 12u);
      }
    }
  }

  // One indexed draw per slot, for the slots of the kind asked for.
  const BufferBinding region = indirect_ring_alloc(2 * kDrawElementsCommandBytes);
  ASSERT_NE(region.buffer, nullptr);
  struct Case {
    bool raytrace;
    std::array<uint32_t, 10> words;
  };
  const Case cases[] = {{true, {36, 1, 0, 0, 0, 0, 0, 36, 0, 0}}, {false, {0, 0, 0, 0, 0, 36, 1, 36, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raytrace ? "raytrace" : "voxelize");
    if (c.raytrace) {
      partition_generate_draw_indirect_raytrace(partition_, region);
    } else {
      partition_generate_draw_indirect_voxelize(partition_, region);
    }
    gputest::wait_idle();
    std::array<uint32_t, 10> words{};
    ASSERT_TRUE(gpu_buffer_read(region.buffer, region.offset, sizeof(words), words.data()));
    EXPECT_EQ(words, c.words);
  }
}

// Quads stacked in one face-grid cell (the box 64 x 64 x 128 makes the cells one
// unit wide; two small quads at its corners set it): n quads over x 10.05..10.95,
// y 20.05..20.95, from z = 30.1 up to 30.9, all in cell (10, 20, 30), in slot order.
struct StackedCell {
  GeometryInformation* geometry = nullptr;
  Object* object = nullptr;
  float step = 0.0f;
  static constexpr int kCell[3] = {10, 20, 30};
  float z(int quad) const { return 30.1f + static_cast<float>(quad) * step; }
  explicit StackedCell(int quads) : step(0.8f / static_cast<float>(quads)) {
    std::vector<realpart::Quad> q;
    for (int i = 0; i < quads; ++i) {
      q.push_back(realpart::Quad{{{10.05f, 20.05f, z(i)}, {10.95f, 20.05f, z(i)}, {10.95f, 20.95f, z(i)},
                                  {10.05f, 20.95f, z(i)}}});
    }
    q.push_back(realpart::Quad{{{0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.0f}}});
    q.push_back(realpart::Quad{{{63.5f, 63.5f, 128.0f}, {64.0f, 63.5f, 128.0f}, {64.0f, 64.0f, 128.0f},
                                {63.5f, 64.0f, 128.0f}}});
    geometry = realpart::make_quads(q);
    if (geometry) object = object_create(geometry);
  }
  void release() {
    gputest::wait_idle();
    if (object) object_destroy_after_frame(object, geometry);
  }
};

// Each face a cell meets is listed there once (one entry per fragment gave a cell
// covered by a face up to 16 entries of it), so a dense cell keeps every face a ray
// must test: with 40 cell-sized quads, a ray down through the cell meets the last,
// nearest one, which lay past the 256 entries a ray reads. A cell listing more faces
// than a ray tests raises its clip flag and a warning.
TEST_F(PartitionTest, ADenseCellListsEachFaceOnceAndARayFindsTheNearest) {
  constexpr int kQuads = 40;
  StackedCell stack(kQuads);
  ASSERT_NE(stack.object, nullptr);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  realpart::submit(partition_, stack.object, origin);
  build();
  const Box b = box();
  EXPECT_FLOAT_EQ(b.hi[0], 64.0f);
  EXPECT_FLOAT_EQ(b.hi[2], 128.0f);

  const auto all = cells();
  read_lists();
  const auto& cell = all[(static_cast<std::size_t>(StackedCell::kCell[2]) * 64 + StackedCell::kCell[1]) * 64 +
                         StackedCell::kCell[0]];
  EXPECT_EQ(cell[3], 2u * kQuads) << "faces counted in the cell";
  std::vector<uint32_t> faces = cell_faces(cell);
  std::sort(faces.begin(), faces.end());
  std::vector<uint32_t> expected(2 * kQuads);
  for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(faces, expected) << "every face of the stack once";
  uint32_t clip = 0;
  ASSERT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxClipFlagsWord * 4, 4, &clip));
  EXPECT_EQ(clip, 0u);

  // A ray straight down through the cell, traced as the raytracer's passes trace.
  Program* tracer = compute("trace one ray", R"(#version 460
layout(local_size_x = 1) in;
#include <shaders/materials/raytrace_trace.glsl>
layout(std430) buffer TraceResult { float values[]; } result;
void main() {
  const RtHit h = rt_trace(vec3(10.5, 20.5, 40.0), vec3(0.0, 0.0, -1.0), 1000.0);
  result.values[0] = h.hit ? 1.0 : 0.0;
  result.values[1] = h.t;
  result.values[2] = float(h.face);
}
)");
  ASSERT_NE(tracer, nullptr) << log_text();
  GpuBuffer* result = storage("TraceResult", 16);
  const uint8_t setup[228] = {};
  BindingMap bindings = global_property_bindings();
  for (const auto& [name, binding] : voxel_occlusion_bindings(&partition_->buffers)) bindings[name] = binding;
  bindings["RTSetupBuffer"] = buffer_binding_inline(setup, sizeof(setup));
  bindings["TraceResult"] = buffer_binding_whole(result);
  // The cell markers, whose coarse level lets the walk cross blocks that list no face.
  TextureBindingMap textures;
  binding_descriptor_init(&textures["s_grid_marker"], partition_->grid_markers, kSamplerNearestMipsBorder);
  {
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderCompute(&ctx, tracer));
    BindBuffers(&ctx, &bindings);
    BindTextures(&ctx, &textures);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
    gputest::wait_idle();
  }
  const std::vector<float> hit = read_f32(result, 3);
  EXPECT_EQ(hit[0], 1.0f);
  EXPECT_NEAR(hit[1], 40.0f - stack.z(kQuads - 1), 1e-4f) << "the nearest quad, not one under it";
  EXPECT_GE(hit[2], 2.0f * (kQuads - 1)) << "a face of the last quad";
  program_destroy(tracer);
  stack.release();

  // 130 quads: 260 faces in the cell, more than a ray tests there.
  raytracer_partition_frame_reset();
  StackedCell dense(130);
  ASSERT_NE(dense.object, nullptr);
  realpart::submit(partition_, dense.object, origin);
  build();
  ASSERT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxClipFlagsWord * 4, 4, &clip));
  EXPECT_EQ(clip & 8u, 8u) << "a cell lists more faces than a ray tests";
  EXPECT_EQ(clip & 4u, 0u) << "the lists themselves fit";
  for (uint32_t frame = 0; frame < kFrameSlotCount; ++frame) {
    gputest::advance_frames(1);
    raytracer_partition_frame_reset();
    build();
  }
  EXPECT_NE(log_text().find("more faces than a ray tests"), std::string::npos) << log_text();
  dense.release();
}

TEST_F(PartitionTest, BuildGating) {
  struct Case {
    float enabled;
    bool counts;
  };
  for (const Case c : {Case{0.0f, false}, Case{0.5f, false}, Case{0.51f, true}, Case{1.0f, true}}) {
    SCOPED_TRACE(c.enabled);
    PartitionBuildSettings s;
    s.enabled = c.enabled;
    EXPECT_EQ(partition_build_counts_faces(s), c.counts);
  }
  for (const auto& [method, conservative] :
       std::vector<std::pair<float, bool>>{{0.0f, false}, {1.99f, false}, {2.0f, true}, {3.0f, true}}) {
    SCOPED_TRACE(method);
    PartitionBuildSettings s;
    s.voxelization_method = method;
    EXPECT_EQ(partition_build_conservative(s), conservative);
  }

  // On the device: "enabled" at 0.5 leaves the grid empty; the box is still made.
  const float centre[3] = {0.0f, 0.0f, 0.0f};
  ASSERT_EQ(submit_cube(centre), 0);
  settings_.enabled = 0.5f;
  build();
  EXPECT_FLOAT_EQ(box().hi[0], 0.5f);
  uint32_t counted = 0;
  for (const auto& cell : cells()) counted += cell[3];
  EXPECT_EQ(counted, 0u);
  // Enabled, with conservative rasterisation asked for (plain where not offered).
  raytracer_partition_frame_reset();
  ASSERT_EQ(submit_cube(centre), 0);
  settings_.enabled = 1.0f;
  settings_.voxelization_method = 2.0f;
  build();
  for (const auto& cell : cells()) counted += cell[3];
  EXPECT_GT(counted, 0u);

  // No surfaces: the manual box, nothing counted.
  raytracer_partition_frame_reset();
  EXPECT_EQ(partition_->previous_surface_count, 1u);
  partition_->bounds[2][0] = partition_->bounds[2][1] = partition_->bounds[2][2] = -2.0f;
  partition_->bounds[3][0] = partition_->bounds[3][1] = partition_->bounds[3][2] = 3.0f;
  build();
  const Box b = box();
  EXPECT_FLOAT_EQ(b.lo[1], -2.0f);
  EXPECT_FLOAT_EQ(b.hi[1], 3.0f);
  counted = 0;
  for (const auto& cell : cells()) counted += cell[3];
  EXPECT_EQ(counted, 0u);
}

TEST_F(PartitionTest, SurfacesPastTheCapacityAreRefusedWithOneWarningPerFrame) {
  partition_->surface_count = kTransformedSlotCapacity;
  partition_->surface_count_2 = kTransformedSlotCapacity;
  EXPECT_EQ(partition_submit_surface(object_, "late SRF:0", 0, partition_, 1, nullptr, true, false), -1);
  EXPECT_EQ(partition_submit_surface(object_, "later SRF:0", 0, partition_, 1, nullptr, true, false), -1);
  EXPECT_EQ(partition_->surface_count, kTransformedSlotCapacity);
  const std::string log = log_text();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("more than 8192 surfaces"); at != std::string::npos;
       at = log.find("more than 8192 surfaces", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("late SRF:0"), std::string::npos);
  // The next frame warns again.
  raytracer_partition_frame_reset();
  partition_->surface_count = kTransformedSlotCapacity;
  EXPECT_EQ(partition_submit_surface(object_, "again SRF:0", 0, partition_, 1, nullptr, true, false), -1);
  EXPECT_NE(log_text().find("again SRF:0"), std::string::npos);
}

TEST_F(PartitionTest, ReadBackIsTakenAfterTheSlotComesRoundWithItsFramesNames) {
  const float centre[3] = {1.0f, 2.0f, 3.0f};
  ASSERT_EQ(submit_cube(centre), 0);
  build();
  EXPECT_FALSE(partition_->readback.valid) << "nothing is read before the slot's fence";
  // Later frames with other names; the slot of the first frame comes round third.
  for (uint32_t frame = 0; frame < kFrameSlotCount; ++frame) {
    gputest::advance_frames(1);
    raytracer_partition_frame_reset();
    build();
  }
  ASSERT_TRUE(partition_->readback.valid);
  EXPECT_EQ(partition_->readback.surface_count, 1u);
  ASSERT_EQ(partition_->readback.names.size(), 1u);
  EXPECT_EQ(partition_->readback.names[0], "cube 0 SRF:0");
  EXPECT_EQ(partition_->readback.locations[0].last_face, 11u);
  EXPECT_FLOAT_EQ(partition_->readback.bbox_max[2], 3.5f);
}

// 4096 vertices and 4096 triangles per instance times 2^20 instances (the instance
// cap) is exactly 2^32: a 32-bit product wraps to 0, so the surface would look
// empty, be written over the frame's first vertices and raise no clip flag. The
// object's own stages run as the real passes run them, with the counts of such a
// surface in its geometry record and instance parameters; only the draw is one
// point (the point of instance 0, vertex 0, that records the slot's vertex range)
// instead of the four billion the record asks for.
TEST_F(PartitionTest, CountProductsPastTwoToThe32AreClippedAndReportedNotWrapped) {
  constexpr uint32_t kPerInstance = 4096;
  constexpr int32_t kInstances = 1 << 20;
  std::vector<uint32_t> info(kGeometryRecordSize / 4);
  ASSERT_TRUE(gpu_buffer_read(cube_->info_buffer, 0, kGeometryRecordSize, info.data()));
  info[0] = kPerInstance;   // vertices per instance
  info[44] = kPerInstance;  // triangles of surface 0 per instance
  GpuBuffer* big_info = storage("huge geometry record", kGeometryRecordSize);
  gpu_buffer_write(big_info, 0, kGeometryRecordSize, info.data());
  InstanceParams instances;
  instances.buffer_capacity = 1;
  instances.stride = 3;
  instances.instance_count = kInstances;
  const std::vector<uint8_t> zeros(sizeof(TransformedDataLocation), 0);
  gpu_buffer_write(partition_->location_buffer, 0, zeros.size(), zeros.data());
  gputest::wait_idle();

  BindingMap bindings = global_property_bindings();
  instance_bindings(&bindings, nullptr);
  geometry_bindings_add(cube_, &bindings, "");
  bindings["GeometryInformationBuffer"] = buffer_binding_whole(big_info);
  bindings["InstanceParamsBuffer"] = buffer_binding_inline(&instances, sizeof(instances));
  bindings["TransformedDataLocationBuffer"] = buffer_binding_whole(partition_->location_buffer);
  bindings["TransformedDataGeometryBuffer"] = buffer_binding_whole(partition_->geometry_buffer);

  // The transformation stage: the object's vertex range of slot 0.
  {
    float transform[132] = {};
    for (int m : {0, 1, 2, 3, 4, 5, 7}) {
      for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
    }
    TransformGeometryParams block{};
    block.has_normals = 1;
    const float base[9] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    BindingMap draw = bindings;
    draw["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
    draw["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
    draw["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(base, sizeof(base));
    RenderState state;
    render_state_default(&state);
    state.cull_mode = kCullNone;
    state.depth_test = 0;
    state.depth_write = 0;
    state.depth_range = 0;
    Program* program = material_program_for_pass(findRootMaterial("flat"), kMaterialPassPartition);
    ASSERT_NE(program, nullptr);
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, program, partition_->framebuffer, &state));
    bind_material_textures(&ctx, material_texture_table());
    BindBuffers(&ctx, &draw);
    render_context_draw_vertices(&ctx, kTopologyPoints, 0, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
    gputest::wait_idle();
  }
  const TransformedDataLocation drawn = locations(1)[0];
  EXPECT_EQ(drawn.working1, 1u) << "the stage recorded the object's vertices";
  EXPECT_GT(drawn.vertex_end, partition_vertex_capacity(partition_))
      << "4096 x 2^20 vertices end past the vertex buffer, not at " << drawn.vertex_end;

  // The submit prolog: the surface's face range and the clip flags.
  {
    TransformGeometryParams block = partition_submit_params(partition_, object_, 0, 1, true, false);
    BindingMap prolog = bindings;
    for (const auto& [name, binding] : voxel_occlusion_bindings(&partition_->buffers)) prolog[name] = binding;
    prolog["GeometryInformationBuffer"] = buffer_binding_whole(big_info);
    prolog["IndexBuffer"] = buffer_binding_whole(cube_->surfaces[0]->index_buffer);
    prolog["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderCompute(&ctx, partition_program(PartitionProgram::kSubmitProlog)));
    BindBuffers(&ctx, &prolog);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
    gputest::wait_idle();
  }
  const TransformedDataLocation submitted = locations(1)[0];
  EXPECT_EQ(submitted.working2, 0u);
  EXPECT_EQ(submitted.last_face, partition_face_capacity(partition_) - 1)
      << "the faces are clipped to the buffer, not wrapped to none";
  uint32_t clip = 0;
  ASSERT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxClipFlagsWord * 4, 4, &clip));
  EXPECT_EQ(clip & 1u, 1u) << "the vertices did not fit";
  EXPECT_EQ(clip & 2u, 2u) << "the faces did not fit";
}

TEST_F(PartitionTest, ThePartitionIsMadeOnceAndClearedAtCreation) {
  EXPECT_EQ(raytracer_partition_ensure(), partition_);
  EXPECT_EQ(raytracer_partition(), partition_);
  for (const auto& b : partition_->bounds) {
    for (float v : b) EXPECT_EQ(v, -0.5f);
  }
  EXPECT_EQ(partition_->bbox_from_raytraced, 1);
  std::vector<uint32_t> words(16);
  ASSERT_TRUE(gpu_buffer_read(partition_->index_buffer, 0, 64, words.data()));
  EXPECT_EQ(words, std::vector<uint32_t>(16, 0u));
  // The two buffers above the storage range are held at the device's limit.
  EXPECT_LE(partition_->geometry_buffer->size, kPartitionGeometryBytes);
  EXPECT_LE(partition_->face_list_buffer->size, kPartitionFaceListBytes);
  EXPECT_EQ(partition_vertex_capacity(partition_), partition_->geometry_buffer->size / 32);
}

}  // namespace
