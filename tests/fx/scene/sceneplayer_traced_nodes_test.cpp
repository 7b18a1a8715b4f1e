// The scene player reaches the voxelizer and the raytracer through the renderer's
// types alone: in whole frames of the lit test scene, a stand-in of the voxelizer's
// node type that is no node class of the raytracing family, only a VoxelizerNode,
// is voxelized every frame with the parameters it reads when asked, gets its debug
// cubes' draw record, and hands the fog and voxel lighting passes its settings;
// a stand-in raytracer that carries a status line gets the frame's counts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/raytracer_status.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/scene/gltf_gpu.h"
#include "fx/scene/lit_scene_env.h"
#include "fx/scene/scene_frame_env.h"
#include "fx/scene/sceneplayerfx.h"
#include "support/gltf_test_support.h"
#include "support/source_assets.h"

namespace sceneplayer_traced_nodes_test {

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// Of the voxelizer's node type; its "parameters" are a plain record the test sets.
class VoxelizerStandIn final : public EngineComponent, public VoxelizerNode {
 public:
  VoxelizerStandIn() : EngineComponent(kVoxelizerTypeIndex, "Voxelizer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void voxelizer_parameters_read() override {
    ++reads;
    voxelizer.parameters = parameters;
  }

  VoxelizerParameters parameters;
  int reads = 0;
};

// Of the raytracer's node type: the frame renderer makes the partition for it.
class RaytracerStandIn final : public EngineComponent, public RaytracerStatus {
 public:
  RaytracerStandIn() : EngineComponent(kRaytracerTypeIndex, "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

class ScenePlayerTracedNodesTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    ASSERT_TRUE(voxelizationfx_programs_load()) << log_text();
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
  }

  std::string object_;
};

TEST_F(ScenePlayerTracedNodesTest, TheScenePlayerDrivesAnyVoxelizerNodeAndRaytracerStatus) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  litscene::set(s.cube, "voxelize", {1.0f});
  s.player->param(ScenePlayerRow::FogStrength)->value[0] = 1.0f;
  auto* raytracer = new RaytracerStandIn;
  auto* voxelizer = new VoxelizerStandIn;
  project_->components->push_back(raytracer);
  project_->components->push_back(voxelizer);
  graph_structure_changed();
  sceneplayer_scene_rebuild(s.player);
  ASSERT_EQ(s.player->first_voxelizer, voxelizer);
  ASSERT_EQ(s.player->first_raytracer, raytracer);

  voxelizer->parameters.enabled = true;
  voxelizer->parameters.diffuse = true;
  voxelizer->parameters.specular = false;
  voxelizer->parameters.trace_max_range = 123.0f;
  voxelizer->parameters.light_smoothing[1] = 2.5f;
  render(2);
  RaytracerPartition* partition = raytracer_partition();
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->voxel_fill_count, 2u) << "one voxelization per frame";
  EXPECT_TRUE(voxelization_last().copy_to_texture) << "the cube's surface reached the voxel textures";
  EXPECT_FALSE(voxelization_last().geometry_render) << "a record without a partitioning material draws nothing";
  EXPECT_GE(voxelizer->reads, 2) << "the parameters are read for every voxelization";
  // The settings are the parameters the stand-in gave, and the passes traced them.
  const VoxelLightingSettings& settings = voxelizer->voxelizer.lighting_settings;
  EXPECT_EQ(settings.voxel_enabled, 1);
  EXPECT_EQ(settings.voxel_diffuse, 1);
  EXPECT_EQ(settings.voxel_specular, 0);
  EXPECT_FLOAT_EQ(settings.trace_max_range, 123.0f);
  EXPECT_FLOAT_EQ(settings.light_smoothing[1], 2.5f);
  EXPECT_FALSE(volumetric_fog_last().cleared);
  EXPECT_FALSE(voxel_lighting_last().cleared);
  // The debug cubes' draw record (index 0 is no draw), taken before the status
  // line read the frame's draw count.
  EXPECT_GT(voxelizer->voxelizer.draw_index, 0);
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(raytracer->status, counts, std::regex("entities:([0-9]+) materials:([0-9]+)")))
      << raytracer->status;
  EXPECT_GT(std::stoi(counts[2].str()), voxelizer->voxelizer.draw_index);

  // Switched off through what the stand-in reads: no voxel light, the fog in its
  // off state, and the settings say so.
  voxelizer->parameters.enabled = false;
  render(1);
  EXPECT_EQ(voxelizer->voxelizer.lighting_settings.voxel_enabled, 0);
  EXPECT_EQ(partition->voxel_fill_count, 2u);
  EXPECT_TRUE(voxel_lighting_last().cleared);
  EXPECT_TRUE(volumetric_fog_last().cleared);
}

}  // namespace

}  // namespace sceneplayer_traced_nodes_test
