// Modifier-factor nodes in an instancing generator's chain: every factor type
// compiles in a replicator's "im" chain ahead of factor-to-scale and the program
// runs; factors that read the element see the instance's index and a geometry
// without colours or custom attributes, read back as the instances' scale against
// CPU references.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/instance_modifiers.h"
#include "instance_modifier_test_env.h"

namespace {

using imtest::length;

// The hash factor's integer mix, as the shader computes it.
uint32_t hash_u32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

class InstancingFactorChainTest : public imtest::InstanceModifierTest {
 protected:
  SnippetNode* factor(const std::string& type_key, const std::vector<std::pair<const char*, std::vector<float>>>& edits) {
    SnippetNode* f = snippet(type_key);
    if (f) {
      for (const auto& [name, values] : edits) set(f, name, values);
    }
    return f;
  }
  SnippetNode* to_scale() {
    SnippetNode* s = snippet("InstanceModifierFactorToScale");
    if (s) set(s, "Scale", {1, 1, 1});
    return s;
  }
};

TEST_F(InstancingFactorChainTest, EveryFactorTypeCompilesInAReplicatorChain) {
  std::vector<std::string> keys;
  for (const NodeClassEntry& e : modifiers_node_classes()) {
    const std::string key = e.type_key;
    if (key.rfind("ModifierFactor", 0) == 0) keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), 21u);
  int index = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    SnippetNode* f = factor(key, {});
    SnippetNode* s = to_scale();
    ASSERT_TRUE(f && s);
    // run_grid checks that the chain built, the program ran and 16 instances exist.
    const GridRun run = run_grid("Grid" + std::to_string(++index), {f, s});
    ASSERT_EQ(run.got.size(), 16u);
    const std::string call = snippet_replace_name_instancing(f->record.call_template, f->params_buffer ? "VM0" : "");
    EXPECT_NE(run.grid->chain.post_spawn_block.find(call), std::string::npos) << "the factor is in the chain";
  }
}

TEST_F(InstancingFactorChainTest, FactorsReadTheInstancesIndexAndAGeometryWithoutAttributes) {
  using Edits = std::vector<std::pair<const char*, std::vector<float>>>;
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, Edits>> chain;
    std::function<float(uint32_t)> expected;  // the factor of instance i
  };
  const std::vector<Case> cases = {
      {"instance id",
       {{"ModifierFactorInstanceID", {{"Modifier Function", {1}}, {"Multiplier", {0.5f}}, {"Range", {4}}, {"Base", {0.25f}}}}},
       [](uint32_t i) { return std::fmod(static_cast<float>(i) * 0.5f, 4.0f) + 0.25f; }},
      {"hash of the index",
       {{"ModifierFactorHash", {{"Modifier Function", {1}}, {"Multiplier", {1}}, {"Range", {1}}, {"Base", {0.5f}}}}},
       [](uint32_t i) { return 0.5f + static_cast<float>(hash_u32(i) >> 8) * (1.0f / 16777216.0f); }},
      {"colour: white with alpha 1",
       {{"ModifierFactorFromColor", {{"Modifier Function", {1}}, {"Color Factor", {0.25f, 0.5f, 0.75f, 1.0f}}}}},
       [](uint32_t) { return 2.5f; }},
      {"custom: 0",
       {{"ModifierFactorFromCustom", {{"Modifier Function", {1}}}}, {"ModifierFactorMulAdd", {{"Add", {0.75f}}}}},
       [](uint32_t) { return 0.75f; }},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<EngineComponent*> chain;
    for (const auto& [key, edits] : k.chain) {
      SnippetNode* f = factor(key, edits);
      ASSERT_NE(f, nullptr);
      chain.push_back(f);
    }
    SnippetNode* s = to_scale();
    ASSERT_NE(s, nullptr);
    chain.push_back(s);
    const GridRun run = run_grid("Grid" + std::to_string(++index), chain);
    ASSERT_EQ(run.got.size(), 16u);
    for (uint32_t i = 0; i < run.got.size(); ++i) {
      SCOPED_TRACE(i);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(length(run.got[i].axis(a)), k.expected(i), 1e-5f) << "axis " << a;
    }
  }
}

}  // namespace
