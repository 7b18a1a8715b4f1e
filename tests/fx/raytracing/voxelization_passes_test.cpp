// The voxelizer's passes on the device: unit cubes voxelized into the 256^3 grid
// against a CPU voxelization of their faces, the mips against a CPU box filter,
// frames without surfaces and with the node switched off, the fog of the deferred
// renderer through the voxelized volume against exp(-sigma x distance), voxel
// occlusion next to a cube and far from it, the voxels' colour under spot, point
// and directional lights against the lighting pass's Lambert term, and the debug
// view's cubes in the G-buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/light.h"
#include "fx/raytracing/voxelizer_test_env.h"
#include "system/half_float.h"

namespace {

using voxtest::Rect;

constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;

// The CPU voxelization of axis-aligned rectangles as plain rasterisation along the
// plane axis makes it: a rectangle fills the cell of its plane under every cell
// centre it covers. Cells whose centre lies within half a cell of a rectangle's
// border are edge cells: conservative rasterisation fills them, plain
// rasterisation may not, so both results pass there.
enum Expect : uint8_t { kEmpty = 0, kFilled = 1, kEdge = 2 };

struct CpuGrid {
  float min[3];
  float extent[3];
  std::vector<uint8_t> cells = std::vector<uint8_t>(256u * 256u * 256u, kEmpty);

  static std::size_t index(int x, int y, int z) { return (static_cast<std::size_t>(z) * 256 + y) * 256 + x; }
  int cell_of(float world, int axis) const {
    const float t = std::clamp((world - min[axis]) / extent[axis], 0.0f, 0.999999f);
    return static_cast<int>(t * 256.0f);
  }
  void add(const Rect& r) {
    const int u = (r.axis + 1) % 3;
    const int w = (r.axis + 2) % 3;
    const int plane_cell = cell_of(r.plane, r.axis);
    const float cu = extent[u] / 256.0f;
    const float cw = extent[w] / 256.0f;
    for (int iu = 0; iu < 256; ++iu) {
      const float centre_u = min[u] + (iu + 0.5f) * cu;
      const float du = std::min(centre_u - r.lo[0], r.hi[0] - centre_u) / cu;  // cells inside the border
      if (du < -0.5f) continue;
      for (int iw = 0; iw < 256; ++iw) {
        const float centre_w = min[w] + (iw + 0.5f) * cw;
        const float dw = std::min(centre_w - r.lo[1], r.hi[1] - centre_w) / cw;
        if (dw < -0.5f) continue;
        int c[3];
        c[r.axis] = plane_cell;
        c[u] = iu;
        c[w] = iw;
        uint8_t& cell = cells[index(c[0], c[1], c[2])];
        if (du > 0.5f && dw > 0.5f) {
          cell = kFilled;
        } else if (cell == kEmpty) {
          cell = kEdge;
        }
      }
    }
  }
};

// Each texel of level n the mean of the 2 x 2 x 2 texels below it, per channel.
std::vector<float> box_filter(const std::vector<uint8_t>& below, int side, int channels) {
  const int half = side / 2;
  std::vector<float> out(static_cast<std::size_t>(half) * half * half * channels, 0.0f);
  for (int z = 0; z < half; ++z) {
    for (int y = 0; y < half; ++y) {
      for (int x = 0; x < half; ++x) {
        for (int c = 0; c < channels; ++c) {
          float sum = 0.0f;
          for (int k = 0; k < 8; ++k) {
            const int sx = 2 * x + (k & 1), sy = 2 * y + ((k >> 1) & 1), sz = 2 * z + (k >> 2);
            sum += below[((static_cast<std::size_t>(sz) * side + sy) * side + sx) * channels + c] / 255.0f;
          }
          out[((static_cast<std::size_t>(z) * half + y) * half + x) * channels + c] = sum / 8.0f;
        }
      }
    }
  }
  return out;
}

// A colour level from the one below: alpha (coverage) the mean, rgb the mean of the
// colours weighted by their coverage (0 where nothing covers).
std::vector<float> coverage_filter(const std::vector<uint8_t>& below, int side) {
  const int half = side / 2;
  std::vector<float> out(static_cast<std::size_t>(half) * half * half * 4, 0.0f);
  for (int z = 0; z < half; ++z) {
    for (int y = 0; y < half; ++y) {
      for (int x = 0; x < half; ++x) {
        float rgb[3] = {0.0f, 0.0f, 0.0f};
        float coverage = 0.0f;
        for (int k = 0; k < 8; ++k) {
          const int sx = 2 * x + (k & 1), sy = 2 * y + ((k >> 1) & 1), sz = 2 * z + (k >> 2);
          const uint8_t* t = &below[((static_cast<std::size_t>(sz) * side + sy) * side + sx) * 4];
          const float a = t[3] / 255.0f;
          for (int c = 0; c < 3; ++c) rgb[c] += t[c] / 255.0f * a;
          coverage += a;
        }
        float* o = &out[((static_cast<std::size_t>(z) * half + y) * half + x) * 4];
        for (int c = 0; c < 3; ++c) o[c] = coverage > 0.0f ? rgb[c] / coverage : 0.0f;
        o[3] = coverage / 8.0f;
      }
    }
  }
  return out;
}

class VoxelizationPassTest : public VoxelizerGpuTest {
 protected:
  void SetUp() override {
    VoxelizerGpuTest::SetUp();
    if (HasFatalFailure()) return;
    camera_.fov = 60.0f;
    camera_.near_plane = kNear;
    camera_.far_plane = kFar;
    camera_.aspect = static_cast<float>(kWidth) / kHeight;
    entSetupTransformation(&camera_);  // at the origin, looking along +z
    matrix_inverse_rigid(camera_.world, camera_.view);
    context_->camera = camera_;
    context_->previous_camera = camera_;
    for (int i = 0; i < 2; ++i) {
      own_depth_[i] = context_->depth_targets[i];
      context_->depth_targets[i] = texture("voxelizer depth " + std::to_string(i), kWidth, kHeight, IMAGE_TYPE_R32F);
    }
  }
  void TearDown() override {
    gputest::wait_idle();
    if (own_depth_[0]) {
      for (int i = 0; i < 2; ++i) context_->depth_targets[i] = own_depth_[i];
    }
    VoxelizerGpuTest::TearDown();
  }

  // Both depth targets at this view depth everywhere (the G-buffer's encoding).
  void depth_everywhere(float z) {
    const float stored = ((kFar + kNear) - 2.0f * kNear * kFar / z) / (kFar - kNear);
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32F);
    auto* f = reinterpret_cast<float*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) f[i] = stored;
    for (int i = 0; i < 2; ++i) {
      texture_upload_region(context_->depth_targets[i]->id, 0, 0, 0, kWidth, kHeight, image.get());
    }
  }
  // The world point on pixel (x, y)'s ray at view depth z.
  vec3 pixel_point(int x, int y, float z) const {
    const float t = std::tan(camera_.fov * 0.5f * kDegToRad);
    const float nx = ((x + 0.5f) / kWidth * 2.0f - 1.0f) * t * camera_.aspect;
    const float ny = (1.0f - (y + 0.5f) / kHeight * 2.0f) * t;
    return vec3{nx * z, ny * z, z};
  }
  static std::vector<float> read_rgba16f(const Texture* t) {
    const std::vector<uint8_t> bytes = read_level(t);
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  VoxelVolume real_volume() const { return partition_voxel_volume(partition_); }

  Camera camera_;
  Texture* own_depth_[2] = {nullptr, nullptr};
};

TEST_F(VoxelizationPassTest, CubesMatchTheCpuVoxelizationAndTheMipsAreBoxFiltered) {
  const float emission[3] = {0.5f, 0.25f, 1.0f};
  set_emission(emission);
  Object* cube = add_object(realpart::make_cube());
  // Face planes and borders fall between cell centres (0.11 and 0.89 of a cell),
  // so the reference has no centre exactly on a border.
  const std::array<float, 3> a = {-1.1f, -1.2f, -1.3f};
  const std::array<float, 3> b = {1.5f, 1.4f, 1.3f};
  voxelize_frame({{cube, a}, {cube, b}});

  const VoxelizationRecord& last = voxelization_last();
  EXPECT_TRUE(last.geometry_render);
  EXPECT_EQ(last.slots_drawn, 2u);
  EXPECT_TRUE(last.copy_to_texture);
  EXPECT_TRUE(last.downsample);
  EXPECT_EQ(partition_->voxel_fill_count, 1u);

  const auto bounds = box();
  CpuGrid reference;
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(bounds[0][k], a[k] - 0.5f);
    EXPECT_FLOAT_EQ(bounds[1][k], b[k] + 0.5f);
    reference.min[k] = bounds[0][k];
    reference.extent[k] = bounds[1][k] - bounds[0][k];
  }
  for (const auto& centre : {a, b}) {
    for (const Rect& r : voxtest::cube_faces(centre)) reference.add(r);
  }

  std::vector<std::vector<uint8_t>> occupancy(5), colours(5);
  for (int level = 0; level < 5; ++level) {
    occupancy[level] = read_level(partition_->voxel_occupancy, level);
    colours[level] = read_level(partition_->voxel_colors, level);
    const std::size_t side = static_cast<std::size_t>(kGrid >> level);
    ASSERT_EQ(occupancy[level].size(), side * side * side) << "level " << level;
    ASSERT_EQ(colours[level].size(), side * side * side * 4) << "level " << level;
  }

  // Mip 0: occupancy and colour cell by cell.
  std::size_t filled = 0, edge = 0, edge_set = 0, wrong_filled = 0, wrong_empty = 0, wrong_colour = 0;
  std::string first_wrong;
  for (std::size_t i = 0; i < reference.cells.size(); ++i) {
    const uint8_t got = occupancy[0][i];
    const uint8_t* rgba = &colours[0][4 * i];
    switch (reference.cells[i]) {
      case kFilled:
        ++filled;
        if (got != 255) {
          ++wrong_filled;
          if (first_wrong.empty()) first_wrong = "filled cell " + std::to_string(i) + " empty";
        }
        if (std::abs(rgba[0] - 128) > 1 || std::abs(rgba[1] - 64) > 1 || rgba[2] != 255 || rgba[3] != 255) {
          ++wrong_colour;
        }
        break;
      case kEdge:
        ++edge;
        if (got == 255) ++edge_set;
        break;
      default:
        if (got != 0 || rgba[0] != 0 || rgba[1] != 0 || rgba[2] != 0 || rgba[3] != 0) {
          ++wrong_empty;
          if (first_wrong.empty()) first_wrong = "empty cell " + std::to_string(i) + " set";
        }
        break;
    }
  }
  // Each cube face covers about 71 x 71 cells.
  EXPECT_GT(filled, 12u * 60u * 60u);
  EXPECT_EQ(wrong_filled, 0u) << first_wrong;
  EXPECT_EQ(wrong_empty, 0u) << first_wrong;
  EXPECT_EQ(wrong_colour, 0u) << "filled cells carry the surface's colour (128, 64, 255) and alpha 255";
  EXPECT_GT(edge_set, 0u) << "of " << edge << " edge cells";
  // A cell inside cube A, off its faces, is empty: surfaces, not solids.
  EXPECT_EQ(occupancy[0][CpuGrid::index(reference.cell_of(a[0], 0), reference.cell_of(a[1], 1),
                                         reference.cell_of(a[2], 2))],
            0);

  // Mips 1 to 4: occupancy and colour coverage the mean of the level below, colour
  // the coverage-weighted mean, within a step of the 8-bit storage (two for the
  // colour; levels 2 and 4 are reduced from unrounded values).
  for (int level = 1; level < 5; ++level) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const int below = kGrid >> (level - 1);
    const std::vector<float> expected_occupancy = box_filter(occupancy[level - 1], below, 1);
    const std::vector<float> expected_colours = coverage_filter(colours[level - 1], below);
    std::size_t bad_occupancy = 0, bad_colour = 0, covered = 0;
    for (std::size_t i = 0; i < occupancy[level].size(); ++i) {
      if (std::abs(occupancy[level][i] / 255.0f - expected_occupancy[i]) > 1.01f / 255.0f) ++bad_occupancy;
      if (occupancy[level][i] != 0) ++covered;
      for (int c = 0; c < 4; ++c) {
        const float tolerance = (c == 3 ? 1.01f : 2.01f) / 255.0f;
        if (std::abs(colours[level][4 * i + c] / 255.0f - expected_colours[4 * i + c]) > tolerance) ++bad_colour;
      }
    }
    EXPECT_EQ(bad_occupancy, 0u);
    EXPECT_EQ(bad_colour, 0u);
    EXPECT_GT(covered, 0u);
  }

  // The copy left the buffers empty for the next frame: the slice of cube A's
  // lower z face (one occupancy bit and one colour word per cell).
  const int z = reference.cell_of(a[2] - 0.5f, 2);
  std::vector<uint32_t> slice(256 * 256);
  ASSERT_TRUE(gpu_buffer_read(partition_->voxel_occlusion_buffer, CpuGrid::index(0, 0, z) / 8, slice.size() / 8,
                              slice.data()));
  EXPECT_EQ(std::count(slice.begin(), slice.begin() + 256 * 256 / 32, 0u), 256 * 256 / 32);
  ASSERT_TRUE(gpu_buffer_read(partition_->voxel_colors_buffer, CpuGrid::index(0, 0, z) * 4, slice.size() * 4,
                              slice.data()));
  EXPECT_EQ(std::count(slice.begin(), slice.end(), 0u), static_cast<long>(slice.size()));
}

// A slope in a wide, low box (a floor with a ramp on it: the scene box is 100 x 10 x
// 100) fills the voxels its plane crosses. Each face is rasterised along its
// dominant axis; taken in world space that axis is y, along which the slope
// crosses several voxels per pixel in the box's coordinates, and most of them were
// left empty (a third of them were filled): light and fog leaked through slopes.
TEST_F(VoxelizationPassTest, ASlopeInAFlatBoxFillsTheVoxelsItCrosses) {
  Object* ramp = add_object(realpart::make_quads(realpart::ramp_in_a_flat_box()));
  const float white[3] = {1.0f, 1.0f, 1.0f};
  set_emission(white);
  voxelize_frame({{ramp, {0.0f, 0.0f, 0.0f}}});
  const auto bounds = box();
  const float expected_lo[3] = {-50.0f, -5.0f, -50.0f};
  const float expected_hi[3] = {50.0f, 5.0f, 50.0f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(bounds[0][k], expected_lo[k]);
    EXPECT_FLOAT_EQ(bounds[1][k], expected_hi[k]);
  }
  const std::vector<uint8_t> occupancy = read_level(partition_->voxel_occupancy, 0);
  ASSERT_EQ(occupancy.size(), static_cast<std::size_t>(kGrid) * kGrid * kGrid);
  const int grid[3] = {kGrid, kGrid, kGrid};
  const std::vector<std::array<int, 3>> crossed = realpart::ramp_crossed_cells(bounds[0].data(), bounds[1].data(), grid);
  ASSERT_GT(crossed.size(), 10000u);
  std::size_t filled = 0;
  for (const auto& c : crossed) {
    if (occupancy[CpuGrid::index(c[0], c[1], c[2])] != 0) ++filled;
  }
  const double share = static_cast<double>(filled) / static_cast<double>(crossed.size());
  // One voxel per pixel column: where the plane leaves a column's voxel within the
  // column, the neighbour it enters may stay empty (about a sixth of them here).
  EXPECT_GE(share, 0.75) << filled << " of " << crossed.size() << " crossed voxels filled";
}

// With "Automatic Bounding Box" off, "Position" and "Scale" set the grid whatever
// was submitted: a cube inside is voxelized over that box, exactly as the CPU
// reference places it, and a cube outside is left out, not piled into the edge
// cells. Switched back on, the surfaces make the box again.
TEST_F(VoxelizationPassTest, WithTheAutomaticBoxOffPositionAndScaleSetTheGrid) {
  const float emission[3] = {0.5f, 0.25f, 1.0f};
  set_emission(emission);
  Object* cube = add_object(realpart::make_cube());
  set(node_, "Automatic Bounding Box", {0.0f});
  set(node_, "Position", {1.0f, 0.5f, 0.0f});
  set(node_, "Scale", {6.4f, 3.2f, 3.6f});
  node_->Process(nullptr, Timestep{});
  // Face planes fall between cell centres of the manual box.
  const std::array<float, 3> inside = {0.03f, 0.07f, 0.11f};
  const std::array<float, 3> outside = {20.0f, 0.0f, 0.0f};
  voxelize_frame({{cube, inside}, {cube, outside}});

  const auto bounds = box();
  const float lo[3] = {-2.2f, -1.1f, -1.8f};
  const float hi[3] = {4.2f, 2.1f, 1.8f};
  CpuGrid reference;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(bounds[0][k], lo[k], 1e-5f) << "axis " << k;
    EXPECT_NEAR(bounds[1][k], hi[k], 1e-5f) << "axis " << k;
    reference.min[k] = bounds[0][k];
    reference.extent[k] = bounds[1][k] - bounds[0][k];
  }
  for (const Rect& r : voxtest::cube_faces(inside)) reference.add(r);
  const std::vector<uint8_t> occupancy = read_level(partition_->voxel_occupancy, 0);
  ASSERT_EQ(occupancy.size(), reference.cells.size());
  std::size_t filled = 0, wrong_filled = 0, wrong_empty = 0;
  for (std::size_t i = 0; i < occupancy.size(); ++i) {
    if (reference.cells[i] == kFilled) {
      ++filled;
      if (occupancy[i] != 255) ++wrong_filled;
    } else if (reference.cells[i] == kEmpty && occupancy[i] != 0) {
      ++wrong_empty;
    }
  }
  EXPECT_GT(filled, 6u * 30u * 30u);
  EXPECT_EQ(wrong_filled, 0u);
  EXPECT_EQ(wrong_empty, 0u) << "the cube outside the box is left out, not clamped into the edge cells";

  // The automatic box again: the two cubes make it.
  set(node_, "Automatic Bounding Box", {1.0f});
  node_->Process(nullptr, Timestep{});
  voxelize_frame({{cube, inside}, {cube, outside}});
  const auto automatic = box();
  EXPECT_FLOAT_EQ(automatic[0][0], inside[0] - 0.5f);
  EXPECT_FLOAT_EQ(automatic[1][0], outside[0] + 0.5f);
}

// The copy pass rewrites only the blocks of the grid that hold something now or
// held something at the last copy. A cube that moves (partly over the blocks it
// left, partly out of them) leaves exactly the grid a first voxelization of its new
// place gives, at every level: no voxel stays behind where it was.
TEST_F(VoxelizationPassTest, AMovedSurfaceLeavesNoVoxelBehindAtAnyLevel) {
  const float emission[3] = {0.5f, 0.25f, 1.0f};
  set_emission(emission);
  Object* cube = add_object(realpart::make_cube());
  set(node_, "Automatic Bounding Box", {0.0f});
  set(node_, "Position", {0.0f, 0.0f, 0.0f});
  set(node_, "Scale", {6.4f, 6.4f, 6.4f});
  node_->Process(nullptr, Timestep{});
  const std::array<float, 3> before = {-0.4f, 0.1f, 0.2f};
  const std::array<float, 3> after = {0.3f, 0.1f, 0.25f};
  auto levels = [this] {
    std::vector<std::vector<uint8_t>> out;
    for (int level = 0; level < 5; ++level) {
      out.push_back(read_level(partition_->voxel_occupancy, level));
      out.push_back(read_level(partition_->voxel_colors, level));
    }
    return out;
  };

  voxelize_frame({{cube, before}});
  const std::vector<std::vector<uint8_t>> first = levels();
  voxelize_frame({{cube, after}});
  const std::vector<std::vector<uint8_t>> moved = levels();

  // The same place voxelized into an emptied grid.
  for (Texture* t : {partition_->voxel_occupancy, partition_->voxel_colors}) {
    texture_clear_color_all_mips_now(t, VkClearColorValue{});
  }
  voxelize_frame({{cube, after}});
  const std::vector<std::vector<uint8_t>> fresh = levels();

  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << (i % 2 ? "colours" : "occupancy") << ", level " << i / 2);
    ASSERT_EQ(moved[i].size(), fresh[i].size());
    EXPECT_NE(first[i], fresh[i]) << "the cube moved across cells of this level";
    std::size_t differing = 0;
    for (std::size_t k = 0; k < fresh[i].size(); ++k) differing += moved[i][k] != fresh[i][k] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "bytes differing from a voxelization into an empty grid";
  }
}

TEST_F(VoxelizationPassTest, EmptyFramesOnlyDownsampleAndASwitchedOffNodeRecordsNothing) {
  Object* cube = add_object(realpart::make_cube());
  voxelize_frame({{cube, {0.0f, 0.0f, 0.0f}}});
  ASSERT_TRUE(voxelization_last().copy_to_texture);
  const std::vector<uint8_t> mip0 = read_level(partition_->voxel_occupancy, 0);
  const std::vector<uint8_t> mip3 = read_level(partition_->voxel_occupancy, 3);

  // No surfaces: the grid keeps what it had; mips 3 and 4 are built again from mip 2.
  voxelize_frame({});
  {
    const VoxelizationRecord& last = voxelization_last();
    EXPECT_FALSE(last.geometry_render);
    EXPECT_FALSE(last.copy_to_texture);
    EXPECT_TRUE(last.downsample);
    EXPECT_EQ(node_->voxelizer.lighting_settings.voxel_enabled, 1);
    EXPECT_EQ(read_level(partition_->voxel_occupancy, 0), mip0);
    EXPECT_EQ(read_level(partition_->voxel_occupancy, 3), mip3);
  }

  // "enabled" off: nothing is recorded and the settings say so, while Process
  // still writes the box.
  set(node_, "enabled", {0.0f});
  set(node_, "Automatic Bounding Box", {0.0f});
  set(node_, "Position", {10.0f, 0.0f, 0.0f});
  set(node_, "Scale", {4.0f, 2.0f, 2.0f});
  node_->Process(nullptr, Timestep{});
  voxelize_frame({{cube, {0.0f, 0.0f, 0.0f}}});
  const VoxelizationRecord& last = voxelization_last();
  EXPECT_FALSE(last.geometry_render);
  EXPECT_FALSE(last.copy_to_texture);
  EXPECT_FALSE(last.downsample);
  EXPECT_EQ(node_->voxelizer.lighting_settings.voxel_enabled, 0);
  EXPECT_EQ(partition_->voxel_fill_count, 2u);
  EXPECT_EQ(partition_->bbox_from_raytraced, 0);
  const float expected[2][3] = {{8.0f, -1.0f, -1.0f}, {12.0f, 1.0f, 1.0f}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(partition_->bounds[2][k], expected[0][k]);
    EXPECT_FLOAT_EQ(partition_->bounds[3][k], expected[1][k]);
  }
}

TEST_F(VoxelizationPassTest, FogThroughTheVoxelizedVolumeFollowsTheExponentialReference) {
  // Slabs of z planes every 8 cells over a box of +-100 (one plane at each x = -100
  // closes the box in z): at mip 3 every 8^3 block holds one layer of its 8, so the
  // occupancy the fog samples is the same everywhere away from x = -100.
  constexpr float kHalf = 100.0f;
  const float cell = 2.0f * kHalf / kGrid;
  std::vector<Rect> rects;
  for (int j = 0; j < kGrid / 8; ++j) {
    Rect r;
    r.axis = 2;
    r.plane = -kHalf + (8.0f * j + 3.5f) * cell;
    r.lo[0] = r.lo[1] = -kHalf;
    r.hi[0] = r.hi[1] = kHalf;
    rects.push_back(r);
  }
  Rect frame;
  frame.axis = 0;
  frame.plane = -kHalf;
  frame.lo[0] = frame.lo[1] = -kHalf;
  frame.hi[0] = frame.hi[1] = kHalf;
  rects.push_back(frame);
  Object* slabs = add_object(voxtest::make_rects(rects));
  const float white[3] = {1.0f, 1.0f, 1.0f};
  set_emission(white);
  voxelize_frame({{slabs, {0.0f, 0.0f, 0.0f}}});

  const auto bounds = box();
  for (int k = 0; k < 3; ++k) {
    ASSERT_FLOAT_EQ(bounds[0][k], -kHalf);
    ASSERT_FLOAT_EQ(bounds[1][k], kHalf);
  }
  // The occupancy the fog reads, as stored (one eighth in 8 bits), in the middle.
  const std::vector<uint8_t> mip3 = read_level(partition_->voxel_occupancy, 3);
  const float occupancy = mip3[(static_cast<std::size_t>(16) * 32 + 16) * 32 + 16] / 255.0f;
  ASSERT_NEAR(occupancy, 0.125f, 1.0f / 255.0f);

  VoxelPassSettings s;
  s.fog_enabled = 1;
  s.voxel_enabled = 1;
  s.fog_scattering = 20.0f;
  s.fog_trace_step = 1.0f;
  s.fog_sampling_mip = 3.0f;
  s.fog_noise_base = 1.0f;
  s.fog_noise_strength = 0.0f;
  s.fog_temporal_accumulation = 0.0f;
  for (float& t : s.fog_tint) t = 1.0f;
  const VoxelVolume volume = real_volume();
  const float sigma = occupancy * s.fog_scattering / (2.0f * kHalf);
  for (const float depth : {10.0f, 40.0f}) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    depth_everywhere(depth);
    RenderVolumetricFog(deferred_frame_make(context_.get()), &volume, &s);
    gputest::wait_idle();
    const std::vector<float> fog =
        read_rgba16f(context_->volumetric_fog[context_->depth_index & 1]->slots[kFramebufferSlotColour0].texture);
    ASSERT_EQ(fog.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const vec3 p = pixel_point(x, y, depth);
        const float distance = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        const float expected = std::exp(-sigma * distance);
        const float got = fog[(static_cast<std::size_t>(y) * kWidth + x) * 4 + 3];
        ASSERT_NEAR(got, expected, 0.01f) << "pixel " << x << ", " << y;
        // The light scattered is the voxels' white (the mean colour of what
        // covers a texel, not darkened by its coverage).
        ASSERT_NEAR(fog[(static_cast<std::size_t>(y) * kWidth + x) * 4], 1.0f, 0.02f);
      }
    }
  }
}

TEST_F(VoxelizationPassTest, VoxelOcclusionDarkensNextToTheCubeAndNotFarFromIt) {
  // A wall at depth 8 facing the camera, voxelized with a cube standing in front of
  // it to the right (x = 4); the G-buffer shows the wall at every pixel.
  constexpr float kWall = 8.0f;
  Rect wall;
  wall.axis = 2;
  wall.plane = kWall;
  wall.lo[0] = wall.lo[1] = -9.0f;
  wall.hi[0] = wall.hi[1] = 9.0f;
  Object* wall_object = add_object(voxtest::make_rects({wall}));
  Object* cube = add_object(realpart::make_cube());
  const std::array<float, 3> cube_at = {4.0f, 0.0f, kWall - 0.75f};
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  set_emission(grey);
  voxelize_frame({{wall_object, {0.0f, 0.0f, 0.0f}}, {cube, cube_at}});

  depth_everywhere(kWall);
  {
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_R32UI);
    auto* u = reinterpret_cast<uint32_t*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) u[i] = 0x7fffu | (0x7fffu << 16);  // octahedral (0, 0, -1)
    texture_upload_region(context_->normal->id, 0, 0, 0, kWidth, kHeight, image.get());
    texture_clear_color_now(context_->material_tags, VkClearColorValue{.uint32 = {0, 32768, 0, 0}});
  }
  VoxelPassSettings s = node_->voxelizer.lighting_settings;
  s.occlusion_falloff = 0.01f;
  s.light_falloff = 0.01f;
  s.light_trace_distance_scale = 1.0f;
  s.trace_max_range = 20.0f;
  ASSERT_EQ(s.voxel_enabled, 1);
  const VoxelVolume volume = real_volume();
  RenderVoxelizationLighting(deferred_frame_make(context_.get()), &volume, &s);
  gputest::wait_idle();
  ASSERT_TRUE(voxel_lighting_last().lighting_ran);
  // The traced visibility before the temporal resolve: r diffuse, 1 = open.
  const std::vector<float> visibility =
      read_rgba16f(voxel_lighting_temp_framebuffer()->slots[kFramebufferSlotColour0 + 1].texture);
  ASSERT_EQ(visibility.size(), static_cast<std::size_t>(kWidth * kHeight * 4));

  float near_sum = 0.0f, far_sum = 0.0f;
  int near_count = 0, far_count = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const vec3 p = pixel_point(x, y, kWall);
      // Distance on the wall from the cube's footprint (x 3.5..4.5, y -0.5..0.5).
      const float dx = std::max({3.5f - p.x, p.x - 4.5f, 0.0f});
      const float dy = std::max({-0.5f - p.y, p.y - 0.5f, 0.0f});
      const float d = std::sqrt(dx * dx + dy * dy);
      const float v = visibility[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      ASSERT_TRUE(std::isfinite(v));
      if (d < 0.5f) {
        near_sum += v;
        ++near_count;
      } else if (d > 5.0f) {
        far_sum += v;
        ++far_count;
      }
    }
  }
  ASSERT_GT(near_count, 0);
  ASSERT_GT(far_count, 0);
  const float near = near_sum / near_count;
  const float far = far_sum / far_count;
  EXPECT_GT(far, 0.9f) << "far from the cube the wall is open";
  EXPECT_LT(near, far - 0.2f) << "next to (behind) the cube the wall is occluded; near " << near << ", far " << far;
}

TEST_F(VoxelizationPassTest, VoxelsAreLitAsTheLightingPassLightsASurface) {
  // A grey wall (albedo 0.5, no emission) at z = 6 facing -z; it alone makes the
  // (automatic) box, so the grid's cells are 12 / 256 units across it. Each light
  // alone; the voxel colour on the wall's cells against the Lambert term with the
  // lighting pass's falloff (inverse square windowed by the range), the spot's cone
  // and no shadows. Intensities in the hundreds, as the production's lights have.
  constexpr float kWallZ = 6.0f;
  constexpr float kHalf = 6.0f;
  Rect wall;
  wall.axis = 2;
  wall.plane = kWallZ;
  wall.lo[0] = wall.lo[1] = -kHalf;
  wall.hi[0] = wall.hi[1] = kHalf;
  Object* wall_object = add_object(voxtest::make_rects({wall}));
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  const float black[3] = {0.0f, 0.0f, 0.0f};
  set_material(grey, black);
  const float cell = 2.0f * kHalf / kGrid;
  const float min[2] = {-kHalf, -kHalf};
  const int wall_cell = 0;  // the box's one layer

  struct Case {
    const char* what;
    LightType type;
    float intensity;
    float range;
    float fov;
  };
  const Case cases[] = {{"directional along +z", LightType::Directional, 2.0f, 0.0f, 0.0f},
                        {"spot at the origin along +z", LightType::Spot, 200.0f, 8.0f, 60.0f},
                        {"point at the origin", LightType::Point, 200.0f, 8.0f, 90.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto light = std::make_unique<Light>();
    light->type = c.type;
    light->listed = 1;
    light->intensity = c.intensity;
    light->cascade_count = 1;
    light->far_plane = c.range;
    light->fov = c.fov;
    matrix_identity(light->world);  // at the origin, facing +z
    deferred_light_list_build({light.get()});
    ASSERT_EQ(deferred_light_count(), 1);
    voxelize_frame({{wall_object, {0.0f, 0.0f, 0.0f}}});
    ASSERT_TRUE(voxelization_last().geometry_render);
    const std::vector<uint8_t> colours = read_level(partition_->voxel_colors, 0);
    ASSERT_EQ(colours.size(), static_cast<std::size_t>(kGrid) * kGrid * kGrid * 4);

    int lit = 0, dark = 0;
    for (int iy = 8; iy < kGrid; iy += 16) {
      for (int ix = 8; ix < kGrid; ix += 16) {
        const double x = min[0] + (ix + 0.5) * cell, y = min[1] + (iy + 0.5) * cell;
        if (std::fabs(x) > kHalf - 0.2 || std::fabs(y) > kHalf - 0.2) continue;  // the edge cells
        // The Lambert term of the light at the cell's centre on the wall.
        double strength = c.intensity;
        double n_dot_l = 1.0;
        if (c.type != LightType::Directional) {
          const double d = std::sqrt(x * x + y * y + kWallZ * kWallZ);
          const double ratio = d / c.range;
          const double window = std::clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
          strength *= window * window / (d * d);
          n_dot_l = kWallZ / d;
          const double cosine = kWallZ / d;  // to the light's axis (+z)
          const double outer = std::cos(c.fov * 0.5 * 3.14159265358979 / 180.0);
          const double inner = std::min(outer + 0.05 * (1.0 - outer) + 1e-4, 1.0);
          if (c.type == LightType::Spot) {
            if (cosine > outer && cosine < inner + 0.01) continue;  // the cone's soft edge
            if (cosine <= outer) strength = 0.0;
          }
        }
        const double expected = std::min(0.5 * strength * n_dot_l / 3.14159265358979, 1.0);
        const uint8_t* texel = &colours[((static_cast<std::size_t>(wall_cell) * kGrid + iy) * kGrid + ix) * 4];
        SCOPED_TRACE(::testing::Message() << "cell " << ix << ", " << iy << " (x " << x << ", y " << y << ")");
        ASSERT_GT(texel[3], 0) << "the wall covers the cell";
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(texel[k] / 255.0, expected, 2.5 / 255.0) << "channel " << k;
        if (expected > 0.1) ++lit;
        if (expected == 0.0) ++dark;
      }
    }
    EXPECT_GT(lit, 3) << "cells the light reaches";
    if (c.type == LightType::Spot) {
      EXPECT_GT(dark, 3) << "cells outside the cone";
    }
  }
  deferred_light_list_build({});
}

TEST_F(VoxelizationPassTest, DebugViewDrawsTheOccupiedCellsIntoTheGBuffer) {
  Object* cube = add_object(realpart::make_cube());
  // A cube 5 units ahead, a second one far to the side so the box is wide.
  voxelize_frame({{cube, {0.0f, 0.0f, 5.0f}}, {cube, {40.0f, 0.0f, 5.0f}}});
  // The G-buffer with its own depth target, as a frame begins it.
  for (int i = 0; i < 2; ++i) context_->depth_targets[i] = own_depth_[i];
  own_depth_[0] = nullptr;
  deferred_render_begin(context_.get(), nullptr);  // no destination: only the attachments matter
  Texture* albedo = context_->deep->slots[kFramebufferSlotColour0].texture;
  Texture* depth = context_->deep->slots[kFramebufferSlotDepth].texture;
  ASSERT_NE(albedo, nullptr);
  ASSERT_NE(depth, nullptr);
  const VkClearColorValue clear{{0.0f, 0.0f, 0.0f, 0.0f}};
  auto draw = [&](float mode) {
    texture_clear_color_now(albedo, clear);
    texture_clear_depth_now(depth->id, 1.0f);
    set(node_, "render_debug", {mode});
    fbPush();
    fbMakeCurrent(context_->deep);
    node_->RenderDebug(&context_->camera, partition_);
    fbPop();
    gputest::wait_idle();
    return read_level(albedo);
  };
  // The CPU reference: the drawn cells are those of mip 2 (64^3 over the box
  // x -0.5..40.5, y and z the cube's) the near cube touches, x -0.5 .. 0.78 (two
  // cells of 41 / 64), y -0.5..0.5, z 4.5..5.5. A pixel whose ray meets that block
  // shrunk by a margin is drawn; one whose ray misses it grown by the margin is not.
  const std::size_t stride = read_level(albedo).size() / (kWidth * kHeight);
  const int32_t level = voxelization_debug_grid_level();
  const float cell_x = 41.0f / static_cast<float>(kGrid >> level);
  const float top_x = -0.5f + cell_x * std::ceil(1.0f / cell_x - 1e-4f);
  auto meets = [&](int x, int y, float margin) {
    const vec3 d = pixel_point(x, y, 1.0f);
    const float lo[3] = {-0.5f + margin, -0.5f + margin, 4.5f + margin};
    const float hi[3] = {top_x - margin, 0.5f - margin, 5.5f - margin};
    const float dir[3] = {d.x, d.y, d.z};
    float enter = 0.0f, leave = 1e9f;
    for (int k = 0; k < 3; ++k) {
      const float a = lo[k] / dir[k], b = hi[k] / dir[k];
      enter = std::max(enter, std::min(a, b));
      leave = std::min(leave, std::max(a, b));
    }
    return enter < leave;
  };
  auto drawn = [&](const std::vector<uint8_t>& bytes, int x, int y) {
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>((y * kWidth + x) * stride);
    return std::any_of(at, at + static_cast<std::ptrdiff_t>(stride), [](uint8_t v) { return v != 0; });
  };
  auto expect_reference = [&](const std::vector<uint8_t>& bytes) {
    int inside = 0, outside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (meets(x, y, 0.05f)) {
          ++inside;
          EXPECT_TRUE(drawn(bytes, x, y)) << "pixel " << x << ", " << y << " sees an occupied cell";
        } else if (!meets(x, y, -0.05f)) {
          ++outside;
          EXPECT_FALSE(drawn(bytes, x, y)) << "pixel " << x << ", " << y << " sees no occupied cell";
        }
      }
    }
    EXPECT_GT(inside, 4);
    EXPECT_GT(outside, 100);
  };
  const std::vector<uint8_t> opaque = draw(1.0f);
  EXPECT_TRUE(voxelization_last().debug_drawn);
  EXPECT_EQ(voxelization_last().debug_grid_level, level);
  expect_reference(opaque);

  const std::vector<uint8_t> below_one = draw(0.5f);
  EXPECT_FALSE(voxelization_last().debug_drawn);
  EXPECT_TRUE(std::all_of(below_one.begin(), below_one.end(), [](uint8_t v) { return v == 0; }));

  const std::vector<uint8_t> additive = draw(2.0f);
  EXPECT_TRUE(voxelization_last().debug_drawn);
  expect_reference(additive);

  // A frame without surfaces draws nothing, even additively.
  voxelize_frame({});
  draw(2.0f);
  EXPECT_FALSE(voxelization_last().debug_drawn);
}

}  // namespace
