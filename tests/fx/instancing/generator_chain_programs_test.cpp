// Every instance modifier and every modifier factor stitched into the "im" chain of
// every generator whose program takes one: the shared modifier program of the CPU
// generators and each GPU generator's own program. A snippet that reads a name
// only one of them declares (the instance's number, say) fails to compile in the
// others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/shaders/program.h"
#include "instance_modifier_test_env.h"

namespace {

class GeneratorChainProgramsTest : public imtest::InstanceModifierTest {
 protected:
  void SetUp() override {
    InstanceModifierTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders", asset("")));
  }
};

TEST_F(GeneratorChainProgramsTest, EverySnippetCompilesInEveryGeneratorProgram) {
  std::vector<std::string> snippets;
  for (const NodeClassEntry& e : modifiers_node_classes()) {
    const std::string key = e.type_key;
    if (key.rfind("ModifierFactor", 0) == 0) snippets.push_back(key);
  }
  for (const NodeClassEntry& e : instancing_node_classes()) {
    const std::string key = e.type_key;
    if (key.rfind("InstanceModifier", 0) == 0) snippets.push_back(key);
  }
  ASSERT_EQ(snippets.size(), 27u);
  const char* generators[] = {"Replicator",          "InstancingPath",      "InstancingManual",
                              "InstancingImage",     "InstancingVolume",    "InstancingVoxelizer",
                              "InstancingParticles", "InstancingRibbon",    "InstancingGeometry"};
  // Chains of a few snippets each, so that no program runs past the device's
  // per-stage buffer limit; together they hold every snippet.
  constexpr std::size_t kPerChain = 7;
  for (const char* type : generators) {
    SCOPED_TRACE(type);
    auto* generator = node<InstancingGenerator>(type, std::string(type) + "Gen");
    ASSERT_NE(generator, nullptr);
    ASSERT_NE(generator->im_input, nullptr);
    for (std::size_t first = 0; first < snippets.size(); first += kPerChain) {
      std::vector<std::string> names;
      input_connections_set(generator->im_input, {});
      for (std::size_t i = first; i < snippets.size() && i < first + kPerChain; ++i) {
        SnippetNode* s = snippet(snippets[i]);
        ASSERT_NE(s, nullptr) << snippets[i];
        input_connection_append(generator->im_input, s->outputs[0]->id);
        names.push_back(snippets[i]);
      }
      SCOPED_TRACE(::testing::PrintToString(names));
      generator->rebuild_countdown = 1;
      ASSERT_TRUE(generator_rebuild_step(generator));
      EXPECT_EQ(generator->chain.build_error, 0) << generator->chain.build_error_text;
      EXPECT_FALSE(generator->rebuild_failed) << generator->refusal_text << log_text();
      ASSERT_NE(generator->program, nullptr);
      EXPECT_EQ(generator->program->invalid, 0);
      EXPECT_EQ(generator->program->reload_error, 0) << log_text();
    }
  }
}

}  // namespace
