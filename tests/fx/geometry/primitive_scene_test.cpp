// A primitive in a real scene: parented to a scene player through its "entity"
// output, updated by the player's frame and drawn into the G-buffer, also after
// the graph went through "graph.json" text and back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/scene.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/geometry/primitivefx.h"
#include "fx/modifiers/modifier_test_env.h"
#include "fx/scene/sceneplayerfx.h"
#include "support/scene_player_util.h"
#include "system/half_float.h"

namespace {

// Puts a primitive and a scene player into a project, links them through the entity output and
// child input, and renders whole project frames to see the effect. One test reads the centre pixel
// of the albedo target before linking, after linking and after a text round trip. The other adds a
// raytracer component and checks the partition buffers against the bounds of the coarse mesh. The
// geometry node types must be registered before a primitive can be created, which the setup does.
class PrimitiveSceneTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    register_geometry_nodes();
  }

  // The player's own camera at the origin looking along +z.
  sceneplayerfx* scene_player() {
    sceneplayerfx* player = testscene::scene_player_with_one_camera(
        project_,
        {.fov = 40.0f, .aspect = static_cast<float>(kWidth) / kHeight, .near_plane = 0.5f, .far_plane = 50.0f});
    if (!player) return nullptr;
    // The pins are added by hand because the tests link the primitive through child_input. The
    // graph is told only once both exist.
    component_add_child_input(player);
    component_add_entity_output(player);
    graph_structure_changed();
    return player;
  }

  // Time starts again at zero on each call, and every frame is finished on the GPU before the next
  // begins, so readbacks afterwards see completed work.
  void frames(int count) {
    for (int f = 0; f < count; ++f) {
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, f / 60.0f, false});
      gputest::wait_idle();
    }
  }

  // The green albedo at the centre of the G-buffer.
  float centre_green() {
    const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
    const std::size_t centre = static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2);
    // A pixel takes 8 bytes, four half floats, with green second. A readback too short to reach
    // the centre gives -1, which fails both the 0.0 and the 0.7 comparison.
    if (albedo.size() < (centre + 1) * 8) return -1.0f;
    uint16_t h[4];
    std::memcpy(h, albedo.data() + centre * 8, 8);
    return half_to_float(h[1]);
  }
};

TEST_F(PrimitiveSceneTest, AParentedPrimitiveDrawsInTheScenePlayersFrameBeforeAndAfterASaveAndLoad) {
  sceneplayerfx* player = scene_player();
  ASSERT_NE(player, nullptr);
  ASSERT_NE(player->child_input, nullptr);
  auto* node = dynamic_cast<primitivefx*>(node_type_create(node_type_find("Primitive"), "Box"));
  ASSERT_NE(node, nullptr);
  component_add_child_input(node);
  component_add_entity_output(node);
  project_->components->push_back(node);
  graph_structure_changed();
  set(node, "type", {1.0f});
  set(node, "radius 1", {1.0f});
  set(node, "position", {0.0f, 0.0f, kSphereDistance});
  MaterialBlock& block = node->blocks[0];
  block[MaterialSlot::Diffuse].value[0] = 0.1f;
  block[MaterialSlot::Diffuse].value[1] = 0.7f;
  block[MaterialSlot::Diffuse].value[2] = 0.2f;

  frames(2);
  // An index of -1 means the node took no draw record. Once linked, it must hold an index of 1 or
  // more.
  EXPECT_EQ(node->draw_indices[0], -1) << "not yet part of the scene";
  EXPECT_NEAR(centre_green(), 0.0f, 1e-3f);

  ASSERT_TRUE(component_connect_from_editor(player, player->child_input, node->entity_output->id));
  frames(3);
  EXPECT_GE(node->draw_indices[0], 1);
  EXPECT_NEAR(centre_green(), 0.7f, 0.01f);

  const std::string text = graph_to_text();
  EXPECT_NE(text.find("\"Primitive\""), std::string::npos);
  current_scene_player() = nullptr;  // the load finds no scene player left, as a new run
  // From here on player and node are dangling; the checks below use only the component found after
  // the load.
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test"));
  primitivefx* loaded = nullptr;
  for (EngineComponent* c : *project_->components) {
    if (auto* p = dynamic_cast<primitivefx*>(c)) loaded = p;
  }
  ASSERT_NE(loaded, nullptr);
  // These comparisons are exact, so the text must carry enough digits to restore the same float,
  // 0.7f included.
  EXPECT_EQ(loaded->param(PrimitiveParam::Type)->value[0], 1.0f);
  EXPECT_EQ(loaded->param(PrimitiveParam::Position)->value[2], kSphereDistance);
  EXPECT_EQ(loaded->blocks[0][MaterialSlot::Diffuse].value[1], 0.7f);
  // Nothing is linked again after the load, so the parent connection must have come from the text
  // itself.
  ASSERT_TRUE(primitive_in_hierarchy(loaded));
  frames(3);
  EXPECT_NEAR(centre_green(), 0.7f, 0.01f);
}

// A project component of the "Raytracer" node type, so that frames have a raytracer.
class RaytracerStandIn : public EngineComponent {
 public:
  // The node type index is what marks this component as a raytracer; the overrides do nothing.
  RaytracerStandIn() : EngineComponent(node_type_index("Raytracer"), "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

TEST_F(PrimitiveSceneTest, WithARaytracerTheScenePlayersFrameBuildsThePartitionFromTheReflectedPrimitive) {
  sceneplayerfx* player = scene_player();
  ASSERT_NE(player, nullptr);
  auto* node = dynamic_cast<primitivefx*>(node_type_create(node_type_find("Primitive"), "Box"));
  ASSERT_NE(node, nullptr);
  component_add_child_input(node);
  component_add_entity_output(node);
  project_->components->push_back(node);
  // This must be in the project before the frames are rendered, since its presence is what makes
  // them build the partition.
  project_->components->push_back(new RaytracerStandIn);
  graph_structure_changed();
  set(node, "type", {1.0f});
  set(node, "radius 1", {1.0f});
  set(node, "position", {0.5f, -0.25f, kSphereDistance});
  set(node, "reflect", {1.0f});
  ASSERT_TRUE(component_connect_from_editor(player, player->child_input, node->entity_output->id));
  frames(2);

  RaytracerPartition* partition = raytracer_partition();
  ASSERT_NE(partition, nullptr);
  // The primitive is the only reflected object, so its single surface gets slot 0.
  EXPECT_EQ(node->GetTransformedSurfaceIds(), std::vector<int32_t>{0}) << log_text();
  EXPECT_EQ(partition->surface_names[0], "Box SRF:0");
  // The box of the coarse level (the one submitted) at the node's position.
  const Bounds& local = node->lods[1]->bounds;
  // Without rotation or scale, the world box is the local box shifted by this position. A local
  // minimum of -1 on y would land at -1.25.
  const float position[3] = {0.5f, -0.25f, kSphereDistance};
  // The 32 bytes hold two groups of four floats: the minimum in elements 0 to 2 and the maximum in
  // 4 to 6. Elements 3 and 7 are not checked.
  float box[8] = {};
  ASSERT_TRUE(gpu_buffer_read(partition->bbox_buffer, kBBoxMinOffset, 32, box));
  const float lo[3] = {local.min.x, local.min.y, local.min.z};
  const float hi[3] = {local.max.x, local.max.y, local.max.z};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(box[k], lo[k] + position[k], 1e-4f) << "axis " << k;
    EXPECT_NEAR(box[4 + k], hi[k] + position[k], 1e-4f) << "axis " << k;
  }
  // The face grid was filled: some cell counts faces of the sphere.
  std::vector<uint32_t> records(64 * 64 * 128 * 4);
  // The grid has 64 * 64 * 128 = 524288 cells of four 32-bit words, so this reads 8 MiB.
  ASSERT_TRUE(gpu_buffer_read(partition->face_list_tails_buffer, 0, records.size() * 4, records.data()));
  uint64_t counted = 0;
  for (std::size_t c = 0; c < records.size(); c += 4) counted += records[c + 3];
  // The sum is over cells, so a face counted in several cells adds more than once. The bound is
  // therefore a loose minimum: with 12 triangles the sum must exceed 6.
  EXPECT_GT(counted, node->lods[1]->geometry->surfaces[0]->triangle_count / 2);
}

}  // namespace
