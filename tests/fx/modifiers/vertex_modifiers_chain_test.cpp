// The vertex modifiers' snippets in the "flat" programs: each alone and in mixed
// chains of two and three (with Displace and each other, the same node type
// twice), both programs built with every link's block and call, and drawing.
#include <gtest/gtest.h>

#include "modifier_test_env.h"

namespace {

using modtest::ModifierTest;

// The function each type's call template names.
std::string call_of(const std::string& type_key) {
  if (type_key == "VertexModifierNoise") return "vertex_modifier_noise_apply(";
  if (type_key == "VertexModifierTwist") return "vertex_modifier_twist_apply(";
  if (type_key == "VertexModifierTextureDisplace") return "vertex_modifier_texture_displace_apply(";
  if (type_key == "VertexModifierGerstnerWaves") return "vertex_modifier_gerstner_waves_apply(";
  return "vertex_modifier_displace_apply(";
}

TEST_F(ModifierTest, VertexModifiersCompileAloneAndInMixedChains) {
  use_curve_texture();
  const std::vector<std::vector<std::string>> chains = {
      {"VertexModifierNoise"},
      {"VertexModifierTwist"},
      {"VertexModifierTextureDisplace"},
      {"VertexModifierGerstnerWaves"},
      {"VertexModifierDisplace", "VertexModifierNoise"},
      {"VertexModifierTwist", "VertexModifierGerstnerWaves"},
      {"VertexModifierTextureDisplace", "VertexModifierDisplace"},
      {"VertexModifierGerstnerWaves", "VertexModifierNoise"},
      {"VertexModifierTwist", "VertexModifierTwist"},
      {"VertexModifierNoise", "VertexModifierTwist", "VertexModifierTextureDisplace"},
      {"VertexModifierGerstnerWaves", "VertexModifierDisplace", "VertexModifierTwist"},
      {"VertexModifierTextureDisplace", "VertexModifierGerstnerWaves", "VertexModifierTextureDisplace"},
      {"VertexModifierDisplace", "VertexModifierNoise", "VertexModifierGerstnerWaves"},
  };
  for (const auto& types : chains) {
    std::string label;
    for (const std::string& t : types) label += t + " ";
    SCOPED_TRACE(label);
    std::vector<SnippetNode*> chain;
    for (const std::string& t : types) chain.push_back(snippet(t));
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->vertex_chain.bindings.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string name = "VM" + std::to_string(i);
      EXPECT_EQ(node->vertex_chain.bindings[i].name, name);
      EXPECT_EQ(node->vertex_chain.bindings[i].buffer, chain[i]->params_buffer);
      EXPECT_NE(node->vertex_chain.transform_block.find(call_of(types[i]) + name + "_params"), std::string::npos);
    }
    render(node);  // the programs build on their first use
    render(node);
    EXPECT_TRUE(programs_compiled(node));
    // Built is not enough: the pipeline (its layout within the device's limits) must draw.
    const std::vector<float> depths = view_depths();
    EXPECT_GT(std::count_if(depths.begin(), depths.end(), [](float z) { return !std::isnan(z); }), 100);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
