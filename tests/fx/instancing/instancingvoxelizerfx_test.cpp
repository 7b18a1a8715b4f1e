// Voxelizer instancing: the node's parameters, pins and boundary transform, its
// 96-byte record, the defined empty set (with one warning) while no raytracer
// partition exists, and, over a stand-in partition of known voxel textures,
// instances on the occupied voxels read back and compared with a CPU threshold of
// the same voxels.
#include "fx/instancing/instancingvoxelizerfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/scene/sceneplayerfx.h"
#include "instancing_test_env.h"
#include "support/test_env.h"

namespace instancingvoxelizerfx_test {

namespace {

// A component of the voxelizer node's type (only its presence matters).
class VoxelizerStandIn : public EngineComponent {
 public:
  VoxelizerStandIn() : EngineComponent(5, "Voxelizer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

// File-scope storage, because the partition source is a plain function pointer and can carry no
// state of its own. install_partition fills it and TearDown resets it, so one test's textures and
// buffers do not show up in the next.
InstancingPartition g_partition;
const InstancingPartition* stand_in_partition() { return &g_partition; }

// The stand-in voxel grid: 4 x 4 x 4 voxels over the box (-2, 0, 0) .. (2, 4, 4);
// voxel (x, y, z) is occupied (200 / 255) when x >= 2 and z != 1.
constexpr int kVoxels = 4;
// The y argument is ignored on purpose: whole columns are filled. Two x values, four y values and
// three z values give 24 occupied voxels, and the gap at z = 1 would show up slices that were
// mixed up.
bool occupied(int x, int, int z) { return x >= 2 && z != 1; }

// A test that wants instances calls with_scene_and_voxelizer and install_partition first, then
// generate as often as it likes. Without the first call the node stops for lack of a scene player,
// and without the second for lack of a partition.
class VoxelizerTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
  }
  void TearDown() override {
    instancing_partition_forget();  // lets go of the test's partition before it goes
    gputest::wait_idle();
    for (Texture* t : textures_) txtRelease(t);
    for (GpuBuffer* b : partition_buffers_) gpu_buffer_release(b);
    g_partition = InstancingPartition{};
    InstancingTest::TearDown();
  }
  instancingvoxelizerfx* make(const std::string& name = "Vox") {
    return node<instancingvoxelizerfx>("InstancingVoxelizer", name);
  }
  void with_scene_and_voxelizer() {
    EngineComponent* sp = node_type_create(node_type_find("Sceneplayer"), "SP");
    // A failed assertion here leaves this helper but not the test that called it.
    ASSERT_NE(sp, nullptr);
    project_->components->push_back(sp);
    project_->components->push_back(new VoxelizerStandIn);
  }
  void install_partition() {
    Texture* occupancy = txtCreateWithMips3D("stand-in occupancy", kVoxels, kVoxels, kVoxels, IMAGE_TYPE_R8);
    Texture* colours = txtCreateWithMips3D("stand-in colours", kVoxels, kVoxels, kVoxels, IMAGE_TYPE_RGBA8);
    textures_ = {occupancy, colours};
    texture_clear_color_all_mips_now(occupancy, VkClearColorValue{{0, 0, 0, 0}});
    // One colour for the whole grid, so the expected colour does not depend on the voxel or the
    // mip level that is sampled.
    texture_clear_color_all_mips_now(colours, VkClearColorValue{{0.2f, 0.4f, 0.6f, 1.0f}});
    for (int z = 0; z < kVoxels; ++z) {
      CpuImagePtr slice = imgCreate(kVoxels, kVoxels, IMAGE_TYPE_R8);
      for (int y = 0; y < kVoxels; ++y) {
        for (int x = 0; x < kVoxels; ++x) slice->row(static_cast<uint32_t>(y))[x] = occupied(x, y, z) ? 200 : 0;
      }
      // Each z slice is uploaded by itself from a 4 x 4 image with one byte per voxel.
      texture_upload_region(occupancy->id, z, 0, 0, kVoxels, kVoxels, slice.get());
    }
    GpuBuffer* box = gpu_buffer_create_shadowed("stand-in BBoxBuffer", 224);
    // Two rows of four floats at byte 128: the box's minimum corner, then its maximum corner, with
    // the fourth float of each unused.
    const float bounds[8] = {-2, 0, 0, 0, 2, 4, 4, 0};
    gpu_buffer_write(box, 128, sizeof(bounds), bounds);
    GpuBuffer* other = gpu_buffer_create_shadowed("stand-in partition buffer", 256);
    partition_buffers_ = {box, other};
    // The node needs the box's contents; the other eight entries share one filler buffer. That
    // buffer is listed once in partition_buffers_, so TearDown releases it once.
    g_partition.buffers = RaytracerPartitionBuffers{box, other, other, other, other, other, other, other, other};
    g_partition.voxel_occupancy = occupancy;
    g_partition.voxel_colors = colours;
    // Installed last, when the buffers and textures it points to are in place.
    instancing_partition_source_set(stand_in_partition);
    gputest::wait_idle();
  }
  // The instance count as the GPU left it: the fourth 32-bit word of the set's parameter buffer.
  static uint32_t live(instancingvoxelizerfx* n) { return read_u32(n->set->params_buffer, 4)[3]; }
  // Runs one Deferred generate step and reads the set back as (hash, 15 floats) pairs: twelve
  // floats of transform, then red, green and blue. An empty set gives an empty list before any
  // instance buffer is read.
  std::vector<std::pair<uint32_t, std::vector<float>>> generate(instancingvoxelizerfx* n) {
    Matrix boundary = instancing_voxelizer_boundary(n);
    instancing_voxelizer_generate(n, &camera_, &boundary, Renderer::Deferred);
    gputest::wait_idle();
    // Clamped to the capacity so that the reads below stay inside the set's buffers even if the
    // GPU counted more instances than fit.
    const uint32_t count = std::min(live(n), n->set->capacity);
    std::vector<std::pair<uint32_t, std::vector<float>>> out;
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    const std::vector<uint32_t> colours = read_u32(n->set->colors, count * 2);
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<float> r(rows.begin() + 12 * i, rows.begin() + 12 * i + 12);
      // A colour is four 16-bit halves in two words: red and green in the low and high half of the
      // first, blue in the low half of the second. The fourth half is not returned.
      r.push_back(half_to_float(static_cast<uint16_t>(colours[2 * i] & 0xFFFF)));
      r.push_back(half_to_float(static_cast<uint16_t>(colours[2 * i] >> 16)));
      r.push_back(half_to_float(static_cast<uint16_t>(colours[2 * i + 1] & 0xFFFF)));
      out.push_back({hashes[i], r});
    }
    // Sorted by hash, so callers can compare by index whatever order the instances were written
    // in.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Texture*> textures_;
  std::vector<GpuBuffer*> partition_buffers_;
};

TEST_F(VoxelizerTest, ANewNodeHasItsParametersPinsRecordAndBoundary) {
  instancingvoxelizerfx* n = make("Vox1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 42);
  std::vector<std::string> names;
  for (const Cvar* c : n->GetCvarTree()->parameters) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sample Color", "Boundary From Voxelizer", "Boundary Position",
                                             "Boundary Dimensions", "Color Sampling LOD", "Occupancy Sampling LOD",
                                             "Occupancy Threshold", "Base Scale", "Scale Factor", "Resolution",
                                             "Max Instances", "Debug"}));
  EXPECT_TRUE(n->param(InstancingVoxelizerParam::OccupancyThreshold)->keyable);
  EXPECT_TRUE(n->param(InstancingVoxelizerParam::Debug)->display_only);
  ASSERT_EQ(n->static_inputs.size(), 2u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->record.name, "Vox1/internal");
  EXPECT_EQ(n->set->count, 32u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);
  // The boundary is edited only while the node uses its own.
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  // A new node takes its boundary from the voxelizer, so the call succeeds but offers no parameter
  // to drag. Rotation stays null in both modes.
  EXPECT_TRUE(n->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s, nullptr);
  set(n, "Boundary From Voxelizer", {0});
  EXPECT_TRUE(n->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, n->param(InstancingVoxelizerParam::BoundaryPosition));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, n->param(InstancingVoxelizerParam::BoundaryDimensions));

  set(n, "Boundary Position", {10, 0, 0});
  set(n, "Boundary Dimensions", {4, 2, 2});
  set(n, "Resolution", {0.5f, 3.9f, 70});
  set(n, "Color Sampling LOD", {2});
  set(n, "Occupancy Sampling LOD", {3});
  set(n, "Occupancy Threshold", {0.25f});
  set(n, "Base Scale", {1, 2, 3});
  set(n, "Scale Factor", {4, 5, 6});
  // Row by row, the dimensions are on the diagonal and the position is in the last column.
  const Matrix m = instancing_voxelizer_boundary(n);
  EXPECT_EQ(std::vector<float>(m.m, m.m + 16), (std::vector<float>{4, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}));
  const auto record = instancing_voxelizer_record(n);
  float f[3];
  int32_t i[5];
  // The 96 bytes are read in three parts: three floats (12 bytes), five integers (20 bytes), then
  // from byte 32 sixteen floats (64 bytes).
  std::memcpy(f, record.data(), 12);
  std::memcpy(i, record.data() + 12, 20);
  EXPECT_EQ(std::vector<float>(f, f + 3), (std::vector<float>{2, 3, 0.25f}));
  // The resolution is cut to whole numbers and raised to at least one: 0.5 becomes 1, 3.9 becomes
  // 3, and 70 stays.
  EXPECT_EQ(std::vector<int32_t>(i, i + 5), (std::vector<int32_t>{0, 1, 3, 70, 0}));
  float v[16];
  // Four rows padded to four floats. The first is the box's minimum corner, position minus half
  // the dimensions: 10 - 4 / 2 = 8 and 0 - 2 / 2 = -1. The dimensions, base scale and scale factor
  // follow.
  std::memcpy(v, record.data() + 32, 64);
  EXPECT_EQ(std::vector<float>(v, v + 16),
            (std::vector<float>{8, -1, -1, 0, 4, 2, 2, 0, 1, 2, 3, 0, 4, 5, 6, 0}));
  // The count is held between 1 and 1048576, so zero and five million land on the two ends.
  n->param(InstancingVoxelizerParam::MaxInstances)->value[0] = 0;
  EXPECT_EQ(instancing_voxelizer_count(n), 1u);
  n->param(InstancingVoxelizerParam::MaxInstances)->value[0] = 5.0e6f;
  EXPECT_EQ(instancing_voxelizer_count(n), 1048576u);
}

TEST_F(VoxelizerTest, WithoutAPartitionTheSetStaysEmptyWithOneWarning) {
  instancingvoxelizerfx* n = make();
  ASSERT_NE(n, nullptr);
  // No scene player and no voxelizer: nothing, silently.
  generate(n);
  EXPECT_EQ(n->skipped, "no current scene player");
  with_scene_and_voxelizer();
  // Declared outside the block because the log capture ends with it.
  std::size_t warnings = 0;
  {
    testenv::LogCapture log;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(generate(n).empty());
      EXPECT_EQ(n->skipped, "no raytracer partition");
      EXPECT_EQ(live(n), 0u) << "the defined empty set";
    }
    warnings = log.count("no raytracer partition");
  }
  EXPECT_EQ(warnings, 1u) << "warned once";
  // The Geometry pass does nothing.
  instancing_partition_source_set(stand_in_partition);
  // A marker: a Geometry call that recorded any reason for skipping would overwrite it.
  n->skipped = "untouched";
  Matrix boundary = instancing_voxelizer_boundary(n);
  instancing_voxelizer_generate(n, &camera_, &boundary, Renderer::Geometry);
  EXPECT_EQ(n->skipped, "untouched");
}

TEST_F(VoxelizerTest, InstancesSitOnTheOccupiedVoxelsAsTheCpuThresholdSays) {
  with_scene_and_voxelizer();
  install_partition();
  instancingvoxelizerfx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "Resolution", {4, 4, 4});
  set(n, "Color Sampling LOD", {0});
  set(n, "Occupancy Sampling LOD", {0});
  set(n, "Occupancy Threshold", {0.5f});
  set(n, "Base Scale", {0.1f, 0.1f, 0.1f});
  set(n, "Scale Factor", {1, 0, 0});
  set(n, "Max Instances", {1000});

  struct Want {
    uint32_t hash;
    vec3 centre;
  };
  // Lists the occupied voxels with x fastest and z slowest, which is ascending hash order and so
  // matches the sorted result of generate.
  auto voxels = [](int x0, int x1) {
    std::vector<Want> want;
    for (int z = 0; z < kVoxels; ++z) {
      for (int y = 0; y < kVoxels; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (!occupied(x, y, z)) continue;
          // Voxels are one unit wide and the box starts at x = -2, so the first centre is at -1.5.
          // Voxel (2, 1, 3) has hash 2 + 4 * (1 + 4 * 3) = 54 and centre (0.5, 1.5, 3.5).
          want.push_back({static_cast<uint32_t>(x + 4 * (y + 4 * z)), vec3{-1.5f + x, 0.5f + y, 0.5f + z}});
        }
      }
    }
    return want;
  };
  // The voxel grid's own box: one cell per voxel.
  std::vector<Want> want = voxels(0, 4);
  auto got = generate(n);
  EXPECT_EQ(n->skipped, "");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::vector<float>& r = got[k].second;
    EXPECT_EQ(got[k].first, want[k].hash);
    EXPECT_NEAR(r[3], want[k].centre.x, 1e-4f);
    EXPECT_NEAR(r[7], want[k].centre.y, 1e-4f);
    EXPECT_NEAR(r[11], want[k].centre.z, 1e-4f);
    // Base scale plus scale factor times occupancy: 0.1 + 1 * 200 / 255, about 0.884. The factor
    // is zero for y, so that axis keeps 0.1.
    EXPECT_NEAR(r[0], 0.1f + 200.0f / 255.0f, 2e-3f) << "scaled by the occupancy";
    EXPECT_NEAR(r[5], 0.1f, 1e-5f);
    EXPECT_NEAR(r[12], 0.2f, 4e-3f) << "the voxel's colour";
    EXPECT_NEAR(r[13], 0.4f, 4e-3f);
    EXPECT_NEAR(r[14], 0.6f, 4e-3f);
  }
  // A threshold above the occupancy: nothing.
  set(n, "Occupancy Threshold", {0.9f});
  // The stored occupancy is about 0.784, which passes 0.5 but not 0.9.
  EXPECT_TRUE(generate(n).empty());

  // The node's own box over the right half of the grid and beyond it: cells outside
  // the voxel grid emit nothing.
  set(n, "Occupancy Threshold", {0.5f});
  set(n, "Boundary From Voxelizer", {0});
  set(n, "Boundary Position", {2, 2, 2});
  set(n, "Boundary Dimensions", {4, 4, 4});
  // This box runs from 0 to 4 on each axis, while the voxel grid ends at x = 2, so the cells
  // centred at x = 2.5 and 3.5 lie outside it.
  got = generate(n);
  std::vector<uint32_t> hashes;
  for (const auto& g : got) hashes.push_back(g.first);
  std::vector<uint32_t> expected;
  for (int z = 0; z < 4; ++z) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 2; ++x) {  // cells at x = 0.5 and 1.5: voxels 2 and 3
        // The hash comes from the cell's index in the node's box, not from the voxel it samples:
        // cell (1, 0, 2) reads voxel (3, 0, 2) but has hash 1 + 4 * (0 + 4 * 2) = 33.
        if (occupied(x + 2, y, z)) expected.push_back(static_cast<uint32_t>(x + 4 * (y + 4 * z)));
      }
    }
  }
  EXPECT_EQ(hashes, expected);
  // The count reaches the "Debug" text once the frame slot of its step comes round
  // again.
  gputest::advance_frames(kFrameSlotCount);
  generate(n);
  EXPECT_EQ(n->param(InstancingVoxelizerParam::Debug)->text, "Instances:" + std::to_string(expected.size()));
}

}  // namespace

}  // namespace instancingvoxelizerfx_test
