// The colorize, quantize, UV and custom vertex modifiers and the noise factor:
// their record bytes (defaults and edits, one table), the records against their
// GLSL layouts, and their snippets compiled alone and in chains with other nodes
// in both "flat" programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/modifiers/modifierfactornoisefx.h"
#include "fx/modifiers/vertexmodifiercolorizefx.h"
#include "fx/modifiers/vertexmodifiercustomfx.h"
#include "fx/modifiers/vertexmodifierquantizefx.h"
#include "fx/modifiers/vertexmodifieruvfx.h"
#include "mesh_reference_env.h"

namespace {

using modtest::chain_built;
using modtest::F;
using modtest::F3;
using modtest::I;
using modtest::ModifierTest;
using modtest::PackingCase;
using modtest::Word;

// A 4 x 4 matrix in memory order at the offset.
std::vector<Word> M16(uint32_t offset, std::initializer_list<float> values) {
  // The count of values is not checked here: sixteen floats fill 64 bytes, so a matrix at offset 0
  // ends with the word at byte 60, and the next field can start at 64.
  std::vector<Word> out;
  uint32_t at = offset;
  for (float v : values) {
    out.push_back(F(at, v));
    at += 4;
  }
  return out;
}
// The ones land at offset + 0, + 20, + 40 and + 60. A shift shows up in the fourth word of a row:
// the edited UV case expects 0.5 at byte 12 and -0.25 at byte 28.
std::vector<Word> identity_at(uint32_t offset) { return M16(offset, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}); }

// Each case gives the node key, a label, the edits by parameter name, the expected words, the byte
// ranges that no word covers, and the allocated size. Words and ranges together account for the
// whole allocation: quantize has words up to byte 40, then the range 40 to 48. A new field
// therefore has to be added to the words and taken out of the range. Custom's defaults list no
// words at all, so its range is the full 0 to 48.
const std::vector<PackingCase>& packing_table() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::vector<PackingCase> cases = {
      // ----- colorize (36 bytes, allocated 48)
      {"VertexModifierColorize",
       "defaults: white, no gradient (row -1, not used)",
       {},
       modtest::concat({F3(0, 1, 1, 1), {F(12, 1), I(16, 0), F(20, 1), F(24, 1), I(28, -1), I(32, 0)}}),
       {{36, 48}},
       48},
      {"VertexModifierColorize",
       "edited; Use Gradient without a gradient still packs 0 and row -1",
       {{"Mixing Mode", {2}},
        {"Color", {0.2f, 0.4f, 0.6f, 0.9f}},
        {"Alpha", {0.5f}},
        {"Color Blend", {0.25f}},
        {"Alpha Blend", {0.75f}},
        {"Use Gradient", {1}}},
       modtest::concat(
           {F3(0, 0.2f, 0.4f, 0.6f), {F(12, 0.5f), I(16, 0), F(20, 0.25f), F(24, 0.75f), I(28, -1), I(32, 2)}}),
       {{36, 48}},
       48},
      // ----- quantize (40 bytes, allocated 48)
      {"VertexModifierQuantize",
       "defaults: unit step, no offset, factor 1, every axis",
       {},
       modtest::concat({F3(0, 1, 1, 1), {F(12, 1)}, F3(16, 0, 0, 0), {I(28, 1), I(32, 1), I(36, 1)}}),
       {{40, 48}},
       48},
      {"VertexModifierQuantize",
       "edited, y switched off",
       {{"Step", {0.5f, 2, 0.25f}},
        {"Offset", {0.1f, -0.2f, 0.3f}},
        {"Quantization Modifier Factor", {0.6f}},
        {"Quantize Y", {0}}},
       modtest::concat(
           {F3(0, 0.5f, 2, 0.25f), {F(12, 0.6f)}, F3(16, 0.1f, -0.2f, 0.3f), {I(28, 1), I(32, 0), I(36, 1)}}),
       {{40, 48}},
       48},
      // ----- UV (72 bytes, allocated 80)
      {"VertexModifierUV",
       "defaults: the identity transform",
       {},
       modtest::concat({identity_at(0), {I(64, 0), I(68, 0)}}),
       {{72, 80}},
       80},
      {"VertexModifierUV",
       "scale then shift; override with the radial projection; Stage and Position stay out",
       {{"Shift", {0.5f, -0.25f}},
        {"Scale", {2, 3}},
        {"Override Original", {1}},
        {"Override Mode", {3}},
        {"Stage", {0}},
        {"Position", {4, 5, 6}}},
       modtest::concat({M16(0, {2, 0, 0, 0.5f, 0, 3, 0, -0.25f, 0, 0, 1, 0, 0, 0, 0, 1}), {I(64, 1), I(68, 3)}}),
       {{72, 80}},
       80},
      // ----- custom (48 bytes)
      {"VertexModifierCustom", "defaults: zeros", {}, {}, {{0, 48}}, 48},
      {"VertexModifierCustom",
       "three vectors, padding words stay zero",
       {{"Param 0", {1, 2, 3}}, {"Param 1", {4, 5, 6}}, {"Param 2", {7, 8, 9}}},
       modtest::concat({F3(0, 1, 2, 3), F3(16, 4, 5, 6), F3(32, 7, 8, 9)}),
       {{12, 16}, {28, 32}, {44, 48}},
       48},
      // ----- noise factor (112 bytes); packed with M = identity and no renderer
      // downstream, so the matrix is the identity
      {"ModifierFactorNoise",
       "defaults",
       {},
       modtest::concat({identity_at(0), F3(64, 1, 1, 1), {I(76, 0)}, F3(80, 0, 0, 0), {F(92, 1), F(96, 0), I(100, 0)}}),
       {{104, 112}},
       112},
      {"ModifierFactorNoise",
       "edited; Type selects the template, not a field",
       {{"Modifier Function", {4}},
        {"Influence Scope", {1}},
        {"Type", {2}},
        {"Noise Domain Scale", {2, 0.5f, 4}},
        {"Noise Domain Offset", {0.1f, 0.2f, 0.3f}},
        {"Noise Value Scale", {3}},
        {"Noise Value Offset", {-0.5f}}},
       modtest::concat({identity_at(0),
                        F3(64, 2, 0.5f, 4),
                        {I(76, 4)},
                        F3(80, 0.1f, 0.2f, 0.3f),
                        {F(92, 3), F(96, -0.5f), I(100, 1)}}),
       {{104, 112}},
       112},
  };
  return cases;
}

TEST_F(ModifierTest, AttributeAndNoiseRecordBytes) {
  for (const PackingCase& c : packing_table()) check_packing(c);
}

// The record's bytes are read by GLSL as a std140 block, so a field at another offset would reach
// the shader as the wrong value. A vec3 aligns to 16 bytes but fills only 12, and a scalar
// declared after it takes the fourth word: quantize goes vec3 at 0, float at 12, vec3 at 16, int
// at 28.
TEST_F(ModifierTest, AttributeAndNoiseRecordsMatchTheirGlslLayouts) {
  using T = Std140Type;
  struct Case {
    const char* what;
    // Written out by hand, so it has to change together with the GLSL declaration. Only types and
    // order count: two neighbouring floats could trade places unnoticed here, while the packing
    // table tells them apart by value, as with colorize's 0.25 at byte 20 and 0.75 at byte 24.
    std::vector<Std140Member> members;  // as the include (or params template) declares them
    // Custom also lists the floats at 12, 28 and 44, which the packing table treats as padding.
    std::vector<uint32_t> offsets;      // the record's fields
    uint32_t record_bytes;
  };
  const std::vector<Case> cases = {
      {"colorize",
       {{T::Vec3}, {T::Float}, {T::Int}, {T::Float}, {T::Float}, {T::Int}, {T::Int}},
       {0, 12, 16, 20, 24, 28, 32},
       kColorizeRecordBytes},
      {"quantize",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Int}, {T::Int}, {T::Int}},
       {0, 12, 16, 28, 32, 36},
       kQuantizeRecordBytes},
      {"uv", {{T::Mat4}, {T::Int}, {T::Int}}, {0, 64, 68}, kUvRecordBytes},
      {"custom",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Float}, {T::Vec3}, {T::Float}},
       {0, 12, 16, 28, 32, 44},
       kCustomRecordBytes},
      {"noise",
       {{T::Mat4}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Float}, {T::Float}, {T::Int}},
       {0, 64, 76, 80, 92, 96, 100},
       kNoiseFactorRecordBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Std140Layout layout = std140_layout(c.members);
    EXPECT_EQ(layout.offsets, c.offsets);
    // Block sizes round up to a multiple of 16, so quantize's 40 bytes are compared as 48.
    EXPECT_EQ(layout.size, snippet_record_alloc_size(c.record_bytes));
  }
}

TEST_F(ModifierTest, AttributeAndNoiseSnippetsCompileAloneAndInChains) {
  // A custom program that moves the vertex by its first vector, weighted.
  const std::string custom_program = "\n\tvtx_input.pos.xyz += {Name}_params.param0 * modifier_factor.factor;\n";
  struct Case {
    std::vector<const char*> chain;
    // Counts the lines that copy the vertex position back into the factor record. One appears
    // where a factor follows a vertex modifier, whatever that modifier changes: Colorize,
    // Colorize, Noise gives one line for two modifiers. Noise before Displace gives none, as no
    // factor comes after the modifier.
    int position_lines;  // factor after vertex modifiers
  };
  const std::vector<Case> cases = {
      {{"VertexModifierColorize"}, 0},
      {{"VertexModifierQuantize"}, 0},
      {{"VertexModifierUV"}, 0},
      {{"VertexModifierCustom"}, 0},
      {{"ModifierFactorNoise"}, 0},
      {{"ModifierFactorNoise", "VertexModifierDisplace"}, 0},
      {{"VertexModifierColorize", "VertexModifierQuantize"}, 0},
      {{"VertexModifierUV", "VertexModifierCustom"}, 0},
      {{"VertexModifierDisplace", "ModifierFactorNoise", "VertexModifierColorize"}, 1},
      {{"ModifierFactorNoise", "ModifierFactorNoise", "VertexModifierQuantize"}, 0},
      {{"VertexModifierQuantize", "VertexModifierUV", "VertexModifierDisplace"}, 0},
      {{"VertexModifierCustom", "VertexModifierCustom", "VertexModifierColorize"}, 0},
      {{"VertexModifierColorize", "VertexModifierColorize", "ModifierFactorNoise"}, 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* key : c.chain) label += std::string(key) + " ";
    SCOPED_TRACE(label);
    std::vector<SnippetNode*> chain;
    for (const char* key : c.chain) {
      // Asked for once per link, so a key listed twice yields a node for each place in the chain.
      SnippetNode* s = snippet(key);
      ASSERT_NE(s, nullptr);
      // A Custom node alone keeps its default program, so both that text and the one above get
      // compiled. With two Customs in a chain, {Name} becomes each link's own name, VM0 and VM1,
      // which keeps the shared text from clashing.
      if (std::string(key) == "VertexModifierCustom" && c.chain.size() > 1) {
        Cvar* program = s->param("program");
        program->text = custom_program;
        s->ConfigurationLoaded();  // published at once, as after a load
      }
      chain.push_back(s);
    }
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    // Stops the test on a mismatch, because the loop below indexes the bindings by position in the
    // chain.
    ASSERT_EQ(node->vertex_chain.bindings.size(), c.chain.size()) << "every link has a params buffer";
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Numbers go to links with a params buffer. Every node type used here has one, so the number
      // equals the index.
      EXPECT_EQ(node->vertex_chain.bindings[i].name, "VM" + std::to_string(i));
      EXPECT_EQ(node->vertex_chain.bindings[i].buffer, chain[i]->params_buffer);
    }
    const std::string& block = node->vertex_chain.transform_block;
    int lines = 0;
    // Matches the generated text exactly, so rewording that line in the builder makes the count 0
    // and fails the cases that expect 1.
    for (std::size_t at = block.find("modifier_factor.position = vtx_input.pos.xyz;"); at != std::string::npos;
         at = block.find("modifier_factor.position = vtx_input.pos.xyz;", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.position_lines);
    render(node);  // the programs build on their first use
    // Has to come after the render, since before it there are no built programs to inspect.
    EXPECT_TRUE(chain_built(node));
    // Empties the project for the next case. The node, the chain pointers and the block reference
    // must not be used past this call.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
