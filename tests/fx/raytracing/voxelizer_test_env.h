// Fixture of the voxelizer suites: the deferred targets at a small render size, the
// real raytracing partition filled the way geometry renderers fill it (surfaces
// drawn through the "flat" material's partition program and submitted for
// voxelization), one voxelizer node, and the frame's raytracer set to a stand-in so
// the node finds the partition. A frame here is: reset the partition, submit,
// build it (the scene box), voxelize.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/indirect_args.h"
#include "engine/renderer/deferred_test_env.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/raytracing/voxelizationfx.h"
#include "support/real_partition.h"

namespace voxtest {

// Stands in for the project's raytracer: the frame's partition belongs to it.
class RaytracerStandIn final : public EngineComponent {
 public:
  RaytracerStandIn() : EngineComponent(4, "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

// One axis-aligned rectangle: the plane axis and its coordinate, and the ranges
// on the two other axes ((axis + 1) % 3, then (axis + 2) % 3).
struct Rect {
  int axis = 0;
  float plane = 0.0f;
  float lo[2] = {0.0f, 0.0f};
  float hi[2] = {0.0f, 0.0f};
};

// The six faces of the unit cube at `centre`.
inline std::vector<Rect> cube_faces(const std::array<float, 3>& centre) {
  std::vector<Rect> out;
  for (int a = 0; a < 3; ++a) {
    for (float side : {-0.5f, 0.5f}) {
      Rect r;
      r.axis = a;
      r.plane = centre[a] + side;
      for (int k = 0; k < 2; ++k) {
        const int other = (a + 1 + k) % 3;
        r.lo[k] = centre[other] - 0.5f;
        r.hi[k] = centre[other] + 0.5f;
      }
      out.push_back(r);
    }
  }
  return out;
}

// One surface of two triangles per rectangle, normals along the plane axis.
inline GeometryInformation* make_rects(const std::vector<Rect>& rects) {
  const auto vertex_count = static_cast<int32_t>(rects.size() * 4);
  GeometryInformation* g = geometry_create(vertex_count, 1, 1024, 1,
                                           {vertex_attribute_builtin(VertexSlot::Coords),
                                            vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  uint32_t v = 0;
  for (const Rect& r : rects) {
    const int u = (r.axis + 1) % 3;
    const int w = (r.axis + 2) % 3;
    for (int corner = 0; corner < 4; ++corner) {
      float p[3];
      p[r.axis] = r.plane;
      p[u] = (corner == 1 || corner == 2) ? r.hi[0] : r.lo[0];
      p[w] = (corner >= 2) ? r.hi[1] : r.lo[1];
      float n[3] = {0.0f, 0.0f, 0.0f};
      n[r.axis] = -1.0f;
      std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, v + corner), p, 12);
      std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, v + corner), n, 12);
    }
    surface_add_triangle(g->surfaces[0], v, v + 1, v + 2);
    surface_add_triangle(g->surfaces[0], v, v + 2, v + 3);
    v += 4;
  }
  geometry_upload_dirty(g);
  return g;
}

}  // namespace voxtest

class VoxelizerGpuTest : public DeferredPassTest {
 protected:
  static constexpr int kWidth = 37;
  static constexpr int kHeight = 21;
  static constexpr int32_t kGrid = 256;
  // The draw record realpart::submit gives every surface.
  static constexpr int32_t kDrawRecord = 1;

  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("voxelizer", kWidth, kHeight);
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    ASSERT_GT(materials_create_builtin_roots(), 0);
    partition_ = raytracer_partition_ensure();
    ASSERT_NE(partition_, nullptr);
    ASSERT_TRUE(partition_programs_load()) << log_text();
    material_table_ = storage("MaterialPropertiesData", 49152);
    light_table_ = storage("LightProperties", 16384);
    realpart::bind_frame_tables(material_table_, light_table_);
    build_.count_material = findRootMaterial("raytrace_partitioning_count");
    build_.insert_material = findRootMaterial("raytrace_partitioning");
    frame_raytracer_set(&raytracer_);
    node_ = new voxelizationfx("Voxelizer");
    ASSERT_TRUE(node_->programs_ready) << log_text();
  }
  void TearDown() override {
    gputest::wait_idle();
    delete node_;
    for (auto& [object, geometry] : objects_) object_destroy_after_frame(object, geometry);
    frame_raytracer_set(nullptr);
    // The objects go with these frames, before the modules they used are reset.
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    tear_down_deferred();
    RenderTest::TearDown();
  }

  // The material record the surfaces use: no diffuse, this emission (the voxel
  // colour without lights).
  void set_emission(const float rgb[3]) {
    const float none[3] = {0.0f, 0.0f, 0.0f};
    set_material(none, rgb);
  }
  // The material record the surfaces use: this diffuse colour (lit by the frame's
  // lights) and emission.
  void set_material(const float diffuse[3], const float emission[3]) {
    float record[24] = {};
    for (int i = 0; i < 3; ++i) record[i] = diffuse[i];
    for (int i = 0; i < 3; ++i) record[4 + i] = emission[i];
    record[13] = 1.0f;  // emissive factor
    gpu_buffer_write(material_table_, kDrawRecord * sizeof(record), sizeof(record), record);
    gputest::wait_idle();
  }

  Object* add_object(GeometryInformation* geometry) {
    EXPECT_NE(geometry, nullptr);
    Object* object = object_create(geometry);
    objects_.emplace_back(object, geometry);
    return object;
  }

  // One frame: the objects submitted for voxelization at their places, the
  // partition built, the node's passes recorded and finished.
  void voxelize_frame(const std::vector<std::pair<Object*, std::array<float, 3>>>& placed) {
    raytracer_partition_frame_reset();
    for (const auto& [object, at] : placed) realpart::submit(partition_, object, at.data(), false, true);
    partition_build(partition_, build_);
    node_->Voxelize(Timestep{1.0f, 1.0f / 60.0f, false});
    gputest::wait_idle();
  }

  // The scene box the build wrote (minimum, maximum).
  std::array<std::array<float, 3>, 2> box() {
    std::array<std::array<float, 3>, 2> b{};
    EXPECT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxMinOffset, 12, b[0].data()));
    EXPECT_TRUE(gpu_buffer_read(partition_->bbox_buffer, kBBoxMaxOffset, 12, b[1].data()));
    return b;
  }

  static void set(EngineComponent* c, const std::string& name, const std::vector<float>& values) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
  }

  RaytracerPartition* partition_ = nullptr;
  voxelizationfx* node_ = nullptr;
  voxtest::RaytracerStandIn raytracer_;
  PartitionBuildSettings build_;
  GpuBuffer* material_table_ = nullptr;
  GpuBuffer* light_table_ = nullptr;
  std::vector<std::pair<Object*, GeometryInformation*>> objects_;
};
