// Record bytes of the gizmo-placed vertex modifiers (noise, twist, texture
// displace, Gerstner waves) for their defaults and edited parameters, at the
// offsets their params structs read, and the struct layouts under std140.
#include <gtest/gtest.h>

#include "engine/scene/curve_texture.h"
#include "fx/modifiers/vertexmodifiergerstnerwavesfx.h"
#include "fx/modifiers/vertexmodifiernoisefx.h"
#include "fx/modifiers/vertexmodifiertexturedisplacefx.h"
#include "fx/modifiers/vertexmodifiertwistfx.h"
#include "modifier_test_env.h"

namespace {

using modtest::concat;
using modtest::F;
using modtest::F3;
using modtest::I;
using modtest::ModifierTest;
using modtest::PackingCase;
using modtest::Word;

// The six matrices packed with M = identity and G = translation t (no rotation):
// inverse M, M, G, inverse G, P = inverse G, inverse P = G.
std::vector<Word> transform_block(float tx = 0.0f, float ty = 0.0f, float tz = 0.0f) {
  // One row per matrix, in the order of the block, holding its translation. With M as identity and
  // G without rotation an inverse only changes the sign: for t = (1, 2, 3) the rows of inverse G
  // and P both hold (-1, -2, -3).
  const float t[6][3] = {{0, 0, 0}, {0, 0, 0}, {tx, ty, tz}, {-tx, -ty, -tz}, {-tx, -ty, -tz}, {tx, ty, tz}};
  std::vector<Word> words;
  for (uint32_t m = 0; m < 6; ++m) {
    // Elements run row by row, so i / 4 is the row and i % 4 the column, and the translation lands
    // in the fourth column of the first three rows. For G (m = 2) the x of the translation is
    // element 3, at byte 64 * 2 + 4 * 3 = 140.
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t row = i / 4, column = i % 4;
      float v = row == column ? 1.0f : 0.0f;
      if (column == 3 && row < 3) v = t[m][row];
      words.push_back(F(64 * m + 4 * i, v));
    }
  }
  return words;
}

// The 64 words fill bytes 384 to 639, the place of the 16 integer vectors at the start of the wave
// fields. Each word holds two 16-bit floats, x in the low half and y in the high half: 0x3C00 is
// 1.0, so 0x3C000000 is the direction (0, 1).
std::vector<Word> directions_all(int32_t entry) {
  std::vector<Word> words;
  for (uint32_t i = 0; i < 64; ++i) words.push_back(I(384 + 4 * i, entry));
  return words;
}

// -90 degrees in radians, worked out in double and rounded to float once, so the expected value
// carries no rounding from intermediate float steps.
const float kTwistMinus90 = static_cast<float>(-0.5 * 3.141592653589793);

// Each case gives a node type, a title, the parameters to edit, the words expected at byte
// offsets, byte ranges for which it lists no word, and the allocated size. The short cases list
// only the words their edit is about. The table is built on the first call and handed out by
// reference.
const std::vector<PackingCase>& packing_cases() {
  // The edits probe the conversions. Integer fields are cut, not rounded: "Relative to Modifier"
  // 0.7 packs 0, "Blend Mode" 1.9 packs 1 and 0.9 packs 0. Switches go by a threshold: "Inverse
  // Falloff" 0.7 packs 1, "Absolute Noise Value" 0.4 packs 0. "Wave Octaves" is truncated and held
  // between 1 and 128: 7.9 packs 7, 500 packs 128, 0 and -3 pack 1. The twist's "Angle" goes from
  // degrees to radians, so 10 packs 0.17453292.
  static const std::vector<PackingCase> cases = {
      // ----- noise (480 bytes)
      {"VertexModifierNoise",
       "defaults",
       {},
       concat({transform_block(), F3(384, 0, 0, 0), {F(396, 0.0f)}, F3(400, 1, 1, 1), {I(412, 0)}, F3(416, 1, 1, 1),
               {I(428, 0)}, F3(432, 0, 0, 0), {I(444, 1)}, F3(448, 1, 1, 1),
               {I(460, 0), F(464, 0.5f), I(468, 0), I(472, 0)}}),
       {{476, 480}},
       480},
      {"VertexModifierNoise",
       "every field edited",
       {{"Influence Scope", {1}},
        {"Position", {1, 2, 3}},
        {"Radius", {2, 3, 4}},
        {"Displacement Mode", {1}},
        {"Inverse Falloff", {1}},
        {"Relative to Modifier", {0}},
        {"Strength", {0.1f, 0.2f, 0.3f}},
        {"Noise Scale", {4, 5, 6}},
        {"Noise Base", {1.5f}},
        {"Noise Phase 3D", {7, 8, 9}},
        {"Noise Phase Time", {-2.5f}},
        {"Absolute Noise Value", {1}}},
       concat({transform_block(1, 2, 3), F3(384, 7, 8, 9), {F(396, -2.5f)}, F3(400, 4, 5, 6), {I(412, 0)},
               F3(416, 0.1f, 0.2f, 0.3f), {I(428, 1)}, F3(432, 1, 2, 3), {I(444, 0)}, F3(448, 2, 3, 4),
               {I(460, 1), F(464, 1.5f), I(468, 1), I(472, 1)}}),
       {{476, 480}},
       480},
      {"VertexModifierNoise",
       "relative to modifier is truncated, the bools are thresholds",
       {{"Relative to Modifier", {0.7f}}, {"Inverse Falloff", {0.7f}}, {"Absolute Noise Value", {0.4f}}},
       {I(444, 0), I(428, 1), I(468, 0)},
       {{476, 480}},
       480},
      // ----- twist (436 bytes, allocated 448)
      {"VertexModifierTwist",
       "defaults",
       {},
       concat({transform_block(), F3(384, 0, 0, 1), {F(396, 0.0f)}, F3(400, 0, 0, 0), {I(412, 0)}, F3(416, 1, 1, 1),
               {I(428, 0), I(432, 0)}}),
       {{436, 448}},
       448},
      {"VertexModifierTwist",
       "angle 10 degrees, blend transformed position",
       {{"Angle", {10}}, {"Blend Mode", {1}}},
       {F(396, 0.17453292f), I(412, 1)},
       {{436, 448}},
       448},
      {"VertexModifierTwist",
       "every field edited",
       {{"Position", {1, 2, 3}},
        {"Radius", {2, 3, 4}},
        {"Blend Mode", {1.9f}},
        {"Inverse Falloff", {1}},
        {"Twist Axis", {1, 0, 0}},
        {"Angle", {-90}}},
       concat({transform_block(1, 2, 3), F3(384, 1, 0, 0), {F(396, kTwistMinus90)}, F3(400, 1, 2, 3), {I(412, 1)},
               F3(416, 2, 3, 4), {I(428, 0), I(432, 1)}}),
       {{436, 448}},
       448},
      {"VertexModifierTwist", "a blend mode below 1 blends the angle", {{"Blend Mode", {0.9f}}}, {I(412, 0)}, {}, 448},
      // ----- texture displace (496 bytes)
      {"VertexModifierTextureDisplace",
       "defaults",
       {},
       concat({transform_block(), F3(384, 1, 1, 1), {F(396, 0.5f)}, F3(400, 1, 1, 0), {I(412, 0)}, F3(416, 0, 0, 0),
               {I(428, 0)}, F3(432, 1, 1, 1),
               {I(444, 0), I(448, 0), I(452, 0), I(456, 0), I(460, 0), I(464, 2), I(480, 0), I(484, 0), I(488, 0),
                F(492, 1.0f)}}),
       {{468, 480}},
       496},
      {"VertexModifierTextureDisplace",
       "every field edited; the clamp mode packs nothing",
       {{"Position", {1, 2, 3}},
        {"Scale", {2, 3}},
        {"Radius", {2, 3, 4}},
        {"Displacement Mode", {1}},
        {"Texture Clamp Mode", {1}},
        {"UV Mapping Plane", {0}},
        {"Inverse Falloff", {1}},
        {"Strength", {0.1f, 0.2f, 0.3f}},
        {"Noise Base", {1.25f}},
        {"Absolute Value", {1}},
        {"Radial Mapping", {1}},
        {"Smooth Displacement", {1}}},
       concat({transform_block(1, 2, 3), F3(384, 0.1f, 0.2f, 0.3f), {F(396, 1.25f)}, F3(400, 2, 3, 0), {I(412, 1)},
               F3(416, 1, 2, 3), {I(428, 1)}, F3(432, 2, 3, 4),
               {I(444, 1), I(448, 0), I(452, 0), I(456, 1), I(460, 1), I(464, 0), I(480, 0), I(484, 0), I(488, 0),
                F(492, 1.0f)}}),
       {{468, 480}},
       496},
      // ----- Gerstner waves (732 bytes, allocated 736)
      {"VertexModifierGerstnerWaves",
       "defaults",
       {},
       concat({transform_block(), {F(640, 0.0f), F(644, 0.0f), F(648, 0.0f), F(652, 0.0f)}, F3(656, 1, 1, 1),
               F3(672, 1, 1, 1), F3(688, 0, 0, 0),
               {F(716, 0.01f), F(720, 0.5f), I(724, 4), F(728, 0.7173f)}}),
       {{668, 672}, {684, 688}, {700, 716}, {732, 736}},
       736},
      {"VertexModifierGerstnerWaves",
       "every field edited, randomisation 0: every direction is (0, 1) as halves",
       {{"Position", {1, 2, 3}},
        {"Scale", {5, 6, 7}},
        {"Domain Scale", {2, 3, 4}},
        {"Phase", {2.5f}},
        {"Strength", {0.1f, 0.2f, 0.3f}},
        {"Shift", {5, 6}},
        {"Wave Length", {3}},
        {"Wave Steepness", {0.25f}},
        {"Wave Octaves", {500}},
        {"Wave Octave Scale", {0.5f}},
        {"Wave Direction Randomization", {0}},
        {"Override Original", {1}},
        {"Override Mode", {2}}},
       concat({transform_block(1, 2, 3), directions_all(0x3C000000),
               {F(640, 2.5f), F(644, 2.5f), F(648, 2.5f), F(652, 2.5f)}, F3(656, 2, 3, 4), F3(672, 0.1f, 0.2f, 0.3f),
               F3(688, 1, 2, 3), {F(716, 3.0f), F(720, 0.25f), I(724, 128), F(728, 0.5f)}}),
       {{668, 672}, {684, 688}, {700, 716}, {732, 736}},
       736},
      {"VertexModifierGerstnerWaves", "octaves 0 pack 1", {{"Wave Octaves", {0}}}, {I(724, 1)}, {}, 736},
      {"VertexModifierGerstnerWaves", "negative octaves pack 1", {{"Wave Octaves", {-3}}}, {I(724, 1)}, {}, 736},
      {"VertexModifierGerstnerWaves", "octaves 7.9 truncate to 7", {{"Wave Octaves", {7.9f}}}, {I(724, 7)}, {}, 736},
      {"VertexModifierGerstnerWaves", "octaves 128 stay", {{"Wave Octaves", {128}}}, {I(724, 128)}, {}, 736},
  };
  return cases;
}

TEST_F(ModifierTest, VertexModifierRecordBytes) {
  for (const PackingCase& c : packing_cases()) {
    curve_texture_reset_rows();  // each case's falloff curve takes row 0
    check_packing(c);
  }
  // The row count outlives the loop, so it is set back for whatever packs a curve next.
  curve_texture_reset_rows();
}

// The params structs of the include files, member by member, give the offsets of
// the records (after the 384-byte transform block) and their allocated sizes.
TEST(VertexModifierLayouts, StructsMatchTheRecordOffsets) {
  using T = Std140Type;
  // Put ahead of each case's own members, because the fields of every record here start behind the
  // transform block. A std140 mat4 takes 64 bytes, so six of them end at 384.
  const Std140Member block[] = {{T::Mat4}, {T::Mat4}, {T::Mat4}, {T::Mat4}, {T::Mat4}, {T::Mat4}};
  // The offsets count from the start of the whole record but leave out the six matrices, which the
  // loop checks on their own.
  struct Case {
    const char* name;
    std::vector<Std140Member> members;
    std::vector<uint32_t> offsets;
    uint32_t record_bytes;
  };
  // std140 aligns a vec3 to 16 bytes but lets a 4-byte scalar use what is left: the first noise
  // vec3 starts at 384 and ends at 396, where the float sits. Where one vec3 follows another, as
  // in the wave struct, the next starts at the following multiple of 16, so 656, 672 and 688 leave
  // 4 unused bytes after the first two.
  const std::vector<Case> cases = {
      {"noise",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int},
        {T::Float}, {T::Int}, {T::Int}},
       {384, 396, 400, 412, 416, 428, 432, 444, 448, 460, 464, 468, 472},
       kNoiseRecordBytes},
      {"twist",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int}, {T::Int}},
       {384, 396, 400, 412, 416, 428, 432},
       kTwistRecordBytes},
      {"texture displace",
       {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int}, {T::Vec3}, {T::Int}, {T::Int}, {T::Int},
        {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Int}, {T::Float}},
       {384, 396, 400, 412, 416, 428, 432, 444, 448, 452, 456, 460, 464, 468, 472, 476, 480, 484, 488, 492},
       kTextureDisplaceRecordBytes},
      {"Gerstner waves",
       {{T::UVec4, 16}, {T::Vec4}, {T::Vec3}, {T::Vec3}, {T::Vec3}, {T::Int}, {T::Int}, {T::Int}, {T::Int},
        {T::Float}, {T::Float}, {T::Int}, {T::Float}},
       {384, 640, 656, 672, 688, 700, 704, 708, 712, 716, 720, 724, 728},
       kGerstnerRecordBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Std140Member> members(std::begin(block), std::end(block));
    members.insert(members.end(), c.members.begin(), c.members.end());
    const Std140Layout layout = std140_layout(members);
    // Has to stop the test on failure, because the lines below index the first six offsets and
    // slice the rest from the seventh on.
    ASSERT_EQ(layout.offsets.size(), 6 + c.offsets.size());
    for (uint32_t m = 0; m < 6; ++m) EXPECT_EQ(layout.offsets[m], 64 * m);
    EXPECT_EQ(std::vector<uint32_t>(layout.offsets.begin() + 6, layout.offsets.end()), c.offsets);
    // A std140 struct's size is rounded up to 16, as the allocation is. The last int of the twist
    // struct ends at 432 + 4 = 436, and both sides give 448.
    EXPECT_EQ(layout.size, snippet_record_alloc_size(c.record_bytes));
  }
  // Fixed numbers for two records that do not end on a multiple of 16, so the check does not rest
  // only on comparing two computed sizes.
  EXPECT_EQ(snippet_record_alloc_size(kTwistRecordBytes), 448u);
  EXPECT_EQ(snippet_record_alloc_size(kGerstnerRecordBytes), 736u);
}

// Declaration order is the order of "variables" in a saved graph and of the
// editor's panel; the keyable ones get the timeline key button.
TEST_F(ModifierTest, VertexModifierParametersInDeclarationOrder) {
  // The keyable list is the subset of names that may be keyed, in the same order; an empty one
  // states that no parameter of that type is keyable.
  struct Case {
    const char* type_key;
    std::vector<std::string> names;
    std::vector<std::string> keyable;
  };
  // The order differs between types and cannot be carried over from one to another: the waves have
  // "Scale" before "Rotation", texture displace has "Rotation" before "Scale".
  const std::vector<Case> cases = {
      {"VertexModifierNoise",
       {"Influence Scope", "Position", "Rotation", "Radius", "Displacement Mode", "Falloff Curve", "Inverse Falloff",
        "Relative to Modifier", "Strength", "Noise Scale", "Noise Base", "Noise Phase 3D", "Noise Phase Time",
        "Absolute Noise Value"},
       {"Position", "Rotation", "Radius", "Strength", "Noise Scale", "Noise Phase Time"}},
      {"VertexModifierTwist",
       {"Position", "Rotation", "Radius", "Blend Mode", "Falloff Curve", "Inverse Falloff", "Twist Axis", "Angle"},
       {}},
      {"VertexModifierTextureDisplace",
       {"Position", "Rotation", "Scale", "Radius", "Displacement Mode", "Texture Clamp Mode", "UV Mapping Plane",
        "Falloff Curve", "Inverse Falloff", "Strength", "Noise Base", "Absolute Value", "Radial Mapping",
        "Smooth Displacement", "Texture"},
       {"Position", "Rotation", "Scale", "Radius", "Strength"}},
      {"VertexModifierGerstnerWaves",
       {"Position", "Scale", "Rotation", "Domain Scale", "Phase", "Strength", "Shift", "Wave Length", "Wave Steepness",
        "Wave Octaves", "Wave Octave Scale", "Wave Direction Randomization", "Override Original", "Override Mode"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_key);
    SnippetNode* node = snippet(c.type_key);
    ASSERT_NE(node, nullptr);
    std::vector<std::string> names, keyable;
    // One walk fills both lists, so the keyable names keep their declaration order, and comparing
    // whole lists also catches a missing, extra or moved parameter.
    for (const Cvar* cvar : node->GetCvarTree()->parameters) {
      names.push_back(cvar->name);
      if (cvar->keyable) keyable.push_back(cvar->name);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(keyable, c.keyable);
    EXPECT_EQ(node->output->name, "vm");
    EXPECT_EQ(node->record.kind(), kSnippetKindVertexModifier);
  }
}

}  // namespace
