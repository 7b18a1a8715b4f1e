// What a renderer's modifier input hands its chain builders: only the modifier
// records among its connections. A record of another kind wired in by hand (a
// camera) is left out, not read as a modifier record.
#include "fx/scene/surface_draws.h"

#include <gtest/gtest.h>

#include "engine/graph/resource.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "scene_node_test_env.h"

namespace {

class ModifierInputRecordsTest : public SceneNodeTest {};

TEST_F(ModifierInputRecordsTest, OnlyModifierRecordsReachTheChain) {
  register_modifiers_nodes();
  EngineComponent* camera = create("Camera", "Cam");
  EngineComponent* noise = create("VertexModifierNoise", "Noise");
  ASSERT_NE(camera, nullptr);
  ASSERT_NE(noise, nullptr);
  ASSERT_FALSE(camera->static_outputs.empty());
  ASSERT_FALSE(noise->static_outputs.empty());
  const auto* modifier = dynamic_cast<const ModifierResource*>(noise->static_outputs[0]->record);
  ASSERT_NE(modifier, nullptr);

  InputPin pin("vm", {}, 1);
  input_connections_set(&pin,
                        {camera->static_outputs[0]->id, noise->static_outputs[0]->id, camera->static_outputs[0]->id});
  const std::vector<const ModifierResource*> records = input_chain_records(&pin);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], modifier);

  EXPECT_TRUE(input_chain_records(nullptr).empty());
}

}  // namespace
