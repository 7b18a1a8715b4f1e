// Long vertex chains whose later links branch on their params values. The
// software driver inlines uniform-block values that feed branches and
// mishandles the fourth and later uniform block of a stage (the draw aborted
// the process), so the chains declare their params blocks as storage blocks;
// these chains put branching links at every position up to the sixth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/graph/snippet_chain.h"
#include "mesh_reference_env.h"

namespace {

using modtest::ModifierTest;

// Compares whole output strings, so spacing, line breaks and qualifier order count too. {Name} is
// still a literal placeholder here and must come through unchanged. A block that names its packing
// keeps it, while one without gains layout(std140): "uniform {Name} {" becomes "layout(std140)
// readonly buffer {Name} {", even after an existing layout(row_major).
TEST(SnippetParamsAsStorage, UniformBlocksBecomeStd140ReadonlyStorageBlocks) {
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"std140 qualifiers kept", "layout (std140, row_major) uniform {Name}\n{\n\tP {Name}_params;\n};\n",
       "layout (std140, row_major) readonly buffer {Name}\n{\n\tP "
       "{Name}_params;\n};\n"},
      {"layout added without std140",
       "struct S { float a; };\nlayout(row_major) uniform {Name} { S s; } "
       "{Name}_params;",
       "struct S { float a; };\nlayout(row_major) layout(std140) readonly "
       "buffer {Name} { S s; } {Name}_params;"},
      {"bare block", "uniform {Name} { vec4 v; } {Name}_params;",
       "layout(std140) readonly buffer {Name} { vec4 v; } {Name}_params;"},
      {"storage blocks and samplers untouched",
       "uniform sampler2D s_Gradients;\nlayout (std140) buffer {Name}\n{\n\tP "
       "{Name}_params;\n};\n",
       "uniform sampler2D s_Gradients;\nlayout (std140) buffer {Name}\n{\n\tP "
       "{Name}_params;\n};\n"},
      {"two blocks",
       "layout(std140) uniform {Name} { vec4 a; };\nuniform {Name} { vec4 b; "
       "};",
       "layout(std140) readonly buffer {Name} { vec4 a; };\nlayout(std140) "
       "readonly buffer {Name} { vec4 b; };"},
      {"own packing and access kept", "layout (scalar, row_major) readonly uniform {Name} { P {Name}_params; };",
       "layout (scalar, row_major) readonly buffer {Name} { P {Name}_params; };"},
      {"std430 kept", "layout(std430) uniform {Name} { float v[4]; };",
       "layout(std430) readonly buffer {Name} { float v[4]; };"},
      {"no block", "\n\n", "\n\n"},
  };
  for (const Case &c : cases) {
    // Non-fatal, so one run reports every case that differs, labelled by its description.
    EXPECT_EQ(snippet_params_as_storage(c.in), c.out) << c.what;
  }
}

TEST_F(ModifierTest, LongChainsBranchingOnParamsDrawTheSphere) {
  // A type may repeat within a chain: snippet() makes a new node per key and numbers its name, so
  // each link has its own params.
  const std::vector<std::vector<const char *>> chains = {
      {"ModifierFactorMulAdd", "VertexModifierDisplace", "ModifierFactorNoise", "ModifierFactorNormal",
       "VertexModifierNoise"},
      {"VertexModifierDisplace", "VertexModifierQuantize", "VertexModifierDisplace", "ModifierFactorNoise",
       "VertexModifierColorize", "VertexModifierColorize"},
      {"VertexModifierUV", "VertexModifierDisplace", "VertexModifierUV", "VertexModifierDisplace",
       "ModifierFactorNoise", "VertexModifierDisplace"},
  };
  for (const auto &keys : chains) {
    std::string label;
    for (const char *key : keys) label += std::string(key) + " ";
    // Tags every failure in this iteration with the chain's keys, since the assertions below are
    // shared by all chains.
    SCOPED_TRACE(label);
    std::vector<SnippetNode *> chain;
    for (const char *key : keys) {
      SnippetNode *s = snippet(key);
      ASSERT_NE(s, nullptr);
      chain.push_back(s);
    }
    meshrendererfx *node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    // Requires one binding per key, in part because an empty list would let the loop below pass
    // without checking anything.
    ASSERT_EQ(node->vertex_chain.bindings.size(), keys.size());
    for (const SnippetBinding &link : node->vertex_chain.bindings) {
      // By now {Name} has been replaced by the link's own name. This is stricter than
      // chain_built(), which accepts a uniform block as well.
      EXPECT_NE(node->vertex_chain.params_block.find("readonly buffer " + link.name), std::string::npos) << link.name;
    }
    render(node);
    render(node);
    EXPECT_TRUE(modtest::chain_built(node));
    // The draw ran: the (possibly displaced) sphere covers the middle of the
    // view.
    const std::vector<float> z = view_depths();
    int drawn = 0;
    for (float d : z) drawn += std::isnan(d) ? 0 : 1;
    // view_depths() gives NaN where nothing was drawn. Displacement changes the outline, so the
    // bound is loose: 48 x 48 = 2304 pixels, 2304 / 50 = 46, so at least 47 must be covered.
    EXPECT_GT(drawn, static_cast<int>(z.size()) / 50);
    // Row 24, column 24 is index 24 * 48 + 24 = 1176, half a pixel off the view axis on which the
    // sphere is centred.
    EXPECT_FALSE(std::isnan(z[static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2)]));
    // The next chain builds its own nodes and sphere, so this one's components are removed first.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
