// The voxelizer in whole project frames: the lit test scene (a glTF cube drawn by a
// mesh renderer with "voxelize" on, a shadow-casting sun, a scene player and an
// output buffer), a raytracer stand-in that gives the frame its partition, and a
// voxelizer. The scene player's Voxelization pass fills the grid from the cube the
// mesh renderer submitted, and its fog and voxel lighting passes trace that volume
// instead of running in their off state, and only in a frame that filled it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/api/texture.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/raytracing/voxelizationfx.h"
#include "fx/scene/lit_scene_env.h"
#include "fx/scene/scene_frame_env.h"
#include "support/gltf_test_support.h"
#include "support/source_assets.h"

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// The project's raytracer as far as the frame renderer is concerned (node type 4).
class RaytracerStandIn final : public EngineComponent {
 public:
  RaytracerStandIn() : EngineComponent(4, "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

class VoxelizerSceneTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    register_raytracing_nodes();
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
    errors_before_ = gputest::validation_errors();
  }
  void TearDown() override {
    EXPECT_EQ(gputest::validation_errors(), errors_before_) << "validation errors during the frames";
    SceneFrameTest::TearDown();
  }

  std::string object_;
  uint32_t errors_before_ = 0;
};

TEST_F(VoxelizerSceneTest, TheScenePlayerVoxelizesTheCubeAndFogAndVoxelLightTraceIt) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  litscene::set(s.cube, "voxelize", {1.0f});
  s.player->param(ScenePlayerRow::FogStrength)->value[0] = 1.0f;  // "Strength" of "Volumetric Fog"
  project_->components->push_back(new RaytracerStandIn);
  graph_structure_changed();
  auto* voxelizer = dynamic_cast<voxelizationfx*>(create("Voxelizer", "Voxelizer"));
  ASSERT_NE(voxelizer, nullptr);
  ASSERT_TRUE(voxelizer->programs_ready);
  // The player looks for its first voxelizer and raytracer when its scene is rebuilt.
  sceneplayer_scene_rebuild(s.player);
  ASSERT_EQ(s.player->first_voxelizer, voxelizer);

  render(2);
  RaytracerPartition* partition = raytracer_partition();
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->voxel_fill_count, 2u) << "one voxelization per frame";
  EXPECT_TRUE(voxelization_last().geometry_render);
  EXPECT_EQ(voxelization_last().slots_drawn, 1u) << "the cube's one surface";
  EXPECT_EQ(voxelizer->voxelizer.lighting_settings.voxel_enabled, 1);
  // The scene player gave the voxelizer its draw record.
  EXPECT_GT(voxelizer->voxelizer.draw_index, 0) << "index 0 is no draw";

  // The cube fills the box (automatic box): its faces are the grid's outer cells.
  const std::vector<uint8_t> occupancy = read_level(partition->voxel_occupancy, 2);
  ASSERT_EQ(occupancy.size(), 64u * 64u * 64u);
  auto at = [&](int x, int y, int z) { return occupancy[(static_cast<std::size_t>(z) * 64 + y) * 64 + x]; };
  EXPECT_EQ(at(0, 32, 32), 64) << "a face cell of mip 2 is a quarter covered: one layer of four";
  EXPECT_EQ(at(32, 32, 32), 0) << "the inside is empty";

  // Both voxel passes traced the volume.
  EXPECT_FALSE(volumetric_fog_last().cleared);
  EXPECT_FALSE(voxel_lighting_last().cleared);
  EXPECT_TRUE(voxel_lighting_last().lighting_ran);

  // A frame in which nothing is voxelized leaves the textures holding the last
  // frame's cube: neither pass traces them.
  litscene::set(s.cube, "voxelize", {0.0f});
  render(1);
  EXPECT_FALSE(voxelization_last().copy_to_texture);
  EXPECT_EQ(voxelizer->voxelizer.lighting_settings.voxel_enabled, 1);
  EXPECT_TRUE(volumetric_fog_last().cleared) << "the fog traced an earlier frame's volume";
  EXPECT_TRUE(voxel_lighting_last().cleared) << "the voxel light traced an earlier frame's volume";

  // Voxelized again, then the voxelizer switched off: both passes go back to their
  // off state (the fog too, which read the voxelizer's last volume).
  litscene::set(s.cube, "voxelize", {1.0f});
  render(1);
  EXPECT_FALSE(volumetric_fog_last().cleared);
  EXPECT_FALSE(voxel_lighting_last().cleared);
  litscene::set(voxelizer, "enabled", {0.0f});
  render(1);
  EXPECT_EQ(voxelizer->voxelizer.lighting_settings.voxel_enabled, 0);
  EXPECT_TRUE(voxel_lighting_last().cleared);
  EXPECT_TRUE(volumetric_fog_last().cleared) << "the fog traced the switched-off voxelizer's volume";
}

}  // namespace
