// The instance-modifier frame over the six classes: type indexes, the "im" pin and
// its kind-20 record, the params buffers, gizmo answers, the request each update
// queues and the gizmo it shows, the packing of every record (defaults, edits and
// the edge cases of the conversions), and the gradient and curve rows.
#include "fx/instancing/instance_modifier_node.h"

#include <gtest/gtest.h>

#include "engine/renderer/ui_requests.h"
#include "fx/instancing/instancemodifierfactortocolorfx.h"
#include "fx/instancing/instancemodifierlookatfx.h"
#include "fx/instancing/instancemodifierrandomizerfx.h"
#include "instance_modifier_test_env.h"

namespace {

using imtest::concat;
using imtest::F;
using imtest::F3;
using imtest::I;
using imtest::PackingCase;

// The fixture adds nothing to the shared one. The suites name it so that their tests get its node
// factories, its camera and its packing check.
class InstanceModifierNodeTest : public imtest::InstanceModifierTest {};

// One expected row per class. A non-null position also stands for "has a gizmo": the test then
// wants two outputs, a non-empty input list and a true answer from GetTransformCvars, and with
// null it wants one output, no inputs and false.
struct ClassCase {
  const char* key;
  const char* class_name;
  int32_t type_index;
  uint32_t alloc_bytes;
  const char* position;  // GetTransformCvars: null when the base answer
  // Read only when position is set. Null then means that the scale pointer must come back null, as
  // for LookAt.
  const char* scale;
};
// The byte counts must agree with the last field of the same class's rows in
// RecordsPackAsTheirLayouts, for example 128 for the first randomizer and 112 for the second. A
// change to a record's layout touches both tables.
const ClassCase kClasses[] = {
    {"InstanceModifierFactorToScale", "instancemodifierfactortoscalefx", 84, 16, nullptr, nullptr},
    {"InstanceModifierFactorToColor", "instancemodifierfactortocolorfx", 83, 32, nullptr, nullptr},
    {"InstanceModifierFactorToFlipbook", "instancemodifierfactortoflipbookfx", 85, 16, nullptr, nullptr},
    {"InstanceModifierLookAt", "instancemodifierlookatfx", 86, 32, "Position", nullptr},
    {"InstanceModifierRandomizer", "instancemodifierrandomizerfx", 81, 128, "Position", "Falloff Radius"},
    {"InstanceModifierRandomizer2", "instancemodifierrandomizer2fx", 82, 112, nullptr, nullptr},
};

// Builds two nodes of each class, "A" and "B", because one node alone could not show that names
// and params buffers belong to the node rather than to its class.
TEST_F(InstanceModifierNodeTest, EveryClassPublishesItsKind20RecordOnIm) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.key);
    auto* a = snippet<InstanceModifierNode>(c.key, "A");
    auto* b = snippet<InstanceModifierNode>(c.key, "B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->type_index, c.type_index);
    ASSERT_EQ(a->outputs.size(), c.position ? 2u : 1u) << "\"entity\" only with a gizmo";
    EXPECT_EQ(a->outputs[0]->name, "im");
    EXPECT_EQ(a->outputs[0]->type, ResourceType::InstanceModifier);
    // Compares addresses, not contents: the pin hands out the node's own record, so whoever
    // follows the pin sees later changes to it.
    EXPECT_EQ(a->outputs[0]->record, &a->record);
    EXPECT_EQ(a->record.type, 20);
    EXPECT_EQ(a->record.name, std::string(c.class_name) + "/A");
    EXPECT_EQ(b->record.name, std::string(c.class_name) + "/B");
    ASSERT_NE(a->params_buffer, nullptr);
    EXPECT_NE(a->params_buffer, b->params_buffer) << "each node has its own buffer";
    EXPECT_EQ(a->params_buffer->size, c.alloc_bytes);
    EXPECT_EQ(a->record.params_buffer, a->params_buffer);
    EXPECT_EQ(a->record.call_template, a->cls.call_template);
    EXPECT_EQ(a->record.params_template, a->cls.params_template);
    EXPECT_NE(a->record.params_template.find("#include <shaders/instance_modifiers/"), std::string::npos);
    EXPECT_TRUE(a->SkipFrameUpdate());
    EXPECT_EQ(a->inputs.empty(), c.position == nullptr) << "\"child\" only with a gizmo";
    // All three start as null, so a transform part that the class does not write still reads as
    // null in the checks below.
    Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
    EXPECT_EQ(a->GetTransformCvars(&position, &rotation, &scale), c.position != nullptr);
    if (c.position) {
      EXPECT_EQ(position, a->param(c.position));
      EXPECT_EQ(rotation, nullptr);
      EXPECT_EQ(scale, c.scale ? a->param(c.scale) : nullptr);
    }
  }
  auto* color = snippet<instancemodifierfactortocolorfx>("InstanceModifierFactorToColor");
  ASSERT_NE(color, nullptr);
  EXPECT_FALSE(color->param("Color")->has_alpha) << "edited without alpha";
  EXPECT_TRUE(color->param("Color")->keyable);
}

// Process is called by hand and only queues. The gizmo appears when the queued callback runs, so
// the test invokes that callback itself, once per pass, and then looks at the shared list of UI
// requests.
TEST_F(InstanceModifierNodeTest, EachUpdateQueuesOneRequestAndGizmoNodesShowTheirGizmoInGeometry) {
  struct Case {
    const char* key;
    std::vector<std::pair<const char*, std::vector<float>>> edits;
    Matrix transform;  // the request's
    bool gizmo;
    // Compared only for rows with a gizmo. The empty braces of the randomizer row mean six zeros,
    // which its gizmo has to report exactly.
    float bounds[6];
  };
  Matrix identity;
  matrix_identity(identity);
  Matrix translated = identity;
  // Translation sits in elements 3, 7 and 11, the last column of a row-major matrix.
  translated.m[3] = 1;
  translated.m[7] = 2;
  translated.m[11] = 3;
  // The diagonal carries the full falloff radius, 2, 4 and 6, on top of the translation. The
  // params record holds half of it: the edited randomizer row in RecordsPackAsTheirLayouts expects
  // 1, 2 and 3 at byte 16 for the same input.
  Matrix region = translated;
  region.m[0] = 2;
  region.m[5] = 4;
  region.m[10] = 6;
  const std::vector<Case> cases = {
      {"InstanceModifierFactorToScale", {}, identity, false, {}},
      {"InstanceModifierLookAt", {{"Position", {1, 2, 3}}}, translated, true, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}},
      {"InstanceModifierRandomizer", {{"Position", {1, 2, 3}}, {"Falloff Radius", {2, 4, 6}}}, region, true, {}},
      {"InstanceModifierRandomizer2", {}, identity, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto* n = snippet<InstanceModifierNode>(c.key);
    ASSERT_NE(n, nullptr);
    for (const auto& [name, values] : c.edits) set(n, name, values);
    RenderPassRequestList list;
    n->Process(&list, Timestep{1.0f, 0.0f, false});
    ASSERT_EQ(list.requests.size(), 1u);
    EXPECT_TRUE(list.functions.empty());
    RenderPassRequest& r = list.requests[0];
    EXPECT_EQ(r.owner, n);
    EXPECT_EQ(r.target, 1);
    EXPECT_TRUE(r.dependencies.empty());
    // Exact equality works here because the inputs are small whole numbers that a float holds
    // without rounding.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(r.transform.m[k], c.transform.m[k]) << k;
    // The list is shared by the whole process, so what an earlier row left in it would be counted
    // against this one.
    ui_requests().clear();
    // Running both passes is what gives the count below its meaning: a callback that ignored its
    // pass argument would add two gizmos instead of one.
    for (Renderer::Pass pass : {Renderer::Deferred, Renderer::Geometry}) r.callback(&camera_, &r.transform, pass, {});
    ASSERT_EQ(ui_requests().size(), c.gizmo ? 1u : 0u) << "one gizmo, from the Geometry pass";
    // The list is empty for these classes, and calling front() on it would be undefined.
    if (!c.gizmo) continue;
    const UiRequest& g = ui_requests().front();
    EXPECT_EQ(g.subcomponent, -1);
    EXPECT_EQ(g.mode, 1);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g.bounds[k], c.bounds[k]) << k;
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(g.local_matrix.m[k], c.transform.m[k]) << k;
      EXPECT_EQ(g.world_matrix.m[k], c.transform.m[k]) << k;
    }
  }
}

// Follows the position's x through three states of the buffer: 0 before any callback, 1 after the
// first one, and still 1 after a second edit whose request is queued but never run.
TEST_F(InstanceModifierNodeTest, LookAtPacksOnlyWhenItsRequestRuns) {
  auto* n = snippet<instancemodifierlookatfx>("InstanceModifierLookAt");
  ASSERT_NE(n, nullptr);
  set(n, "Position", {1, 2, 3});
  RenderPassRequestList list;
  n->Process(&list, {});
  ASSERT_EQ(list.requests.size(), 1u);
  float position[3];
  // Twelve bytes are the three floats of the position, which this class packs at offset 0.
  std::memcpy(position, n->params_buffer->shadow, 12);
  EXPECT_EQ(position[0], 0.0f) << "Process does not pack";
  // Deferred is the pass that shows no gizmo, so this proves that packing does not depend on the
  // gizmo's branch.
  list.requests[0].callback(&camera_, &list.requests[0].transform, Renderer::Deferred, {});
  std::memcpy(position, n->params_buffer->shadow, 12);
  EXPECT_EQ(position[2], 3.0f) << "the callback packs in every pass";
  // A later frame whose request does not run leaves the record as it was.
  set(n, "Position", {7, 8, 9});
  // A fresh list keeps the second request apart from the first. Its callback is deliberately not
  // called, so 7, 8, 9 must not reach the buffer.
  RenderPassRequestList next;
  n->Process(&next, {});
  std::memcpy(position, n->params_buffer->shadow, 12);
  EXPECT_EQ(position[0], 1.0f);
  EXPECT_EQ(n->record.params_buffer, n->params_buffer);
}

// Each row sets some inputs, packs the node and compares values at byte offsets. Where a row gives
// a byte range, it spans from the end of the last field to the end of the allocation, such as 24
// to 32 after an integer at 20.
TEST_F(InstanceModifierNodeTest, RecordsPackAsTheirLayouts) {
  // Rotations are entered in degrees and packed in radians, so an input of 90 becomes 1.5707964
  // and an input of -1 becomes -r1.
  const float r1 = 3.1415927f / 180.0f;  // one degree: 1 x pi / 180
  // The edits sit on the edges of the conversions. Integers drop their fraction (2.9 packs as 2,
  // 7.9 as 7), switches need more than one half (0.5 packs as 0, 0.51 as 1), and a card count
  // below one becomes one. The rows of the first randomizer leave out bytes 12 to 15: they hold
  // its falloff curve row, which depends on how many rows were baked before and is checked in the
  // next test.
  const std::vector<PackingCase> cases = {
      {"InstanceModifierFactorToScale", "defaults", {}, concat({F3(0, 1, 1, 1), {I(12, 0)}}), {}, 16},
      {"InstanceModifierFactorToScale",
       "edited",
       {{"Scale", {0.5f, 2, -3}}, {"Mixing Mode", {2.9f}}},
       concat({F3(0, 0.5f, 2, -3), {I(12, 2)}}),
       {},
       16},
      {"InstanceModifierFactorToColor",
       "defaults",
       {},
       concat({F3(0, 1, 1, 1), {I(12, 0), I(16, -1), I(20, 0)}}),
       {{24, 32}},
       32},
      {"InstanceModifierFactorToColor",
       "edited, gradient on without a name: use 0, row -1, alpha not passed",
       {{"Color", {0.2f, 0.4f, 0.6f, 0.3f}}, {"Mixing Mode", {1}}, {"Use Gradient", {1}}},
       concat({F3(0, 0.2f, 0.4f, 0.6f), {I(12, 0), I(16, -1), I(20, 1)}}),
       {{24, 32}},
       32},
      {"InstanceModifierFactorToFlipbook", "defaults", {}, {F(0, 1), I(4, 8)}, {{8, 16}}, 16},
      {"InstanceModifierFactorToFlipbook", "7.9 cards are 7", {{"Flipbook Cards", {7.9f}}, {"Scale", {12}}},
       {F(0, 12), I(4, 7)}, {{8, 16}}, 16},
      {"InstanceModifierFactorToFlipbook", "no cards are one", {{"Flipbook Cards", {0}}}, {I(4, 1)}, {}, 16},
      {"InstanceModifierFactorToFlipbook", "negative cards are one", {{"Flipbook Cards", {-4}}}, {I(4, 1)}, {}, 16},
      {"InstanceModifierLookAt", "defaults", {}, concat({F3(0, 0, 0, 0), {I(12, 0), I(16, 0)}}), {{20, 32}}, 32},
      {"InstanceModifierLookAt",
       "edited, look away at exactly one half is off",
       {{"Position", {1, 2, 3}}, {"Look Away", {0.5f}}, {"Axis", {2}}},
       concat({F3(0, 1, 2, 3), {I(12, 0), I(16, 2)}}),
       {{20, 32}},
       32},
      {"InstanceModifierLookAt", "look away above one half", {{"Look Away", {0.51f}}, {"Axis", {1.7f}}},
       {I(12, 1), I(16, 1)}, {}, 32},
      {"InstanceModifierRandomizer",
       "defaults",
       {},
       concat({F3(0, 0, 0, 0), F3(16, 0.5f, 0.5f, 0.5f), {I(28, 0)}, F3(32, 0, 0, 0), {I(44, 0)}, F3(48, 1, 1, 1),
               {I(60, 0)}, F3(64, 0, 0, 0), {I(76, 0)}, F3(80, r1, r1, r1), {I(92, 0)}, F3(96, 1, 1, 1),
               {I(108, -1)}, F3(112, 1, 1, 1), {F(124, 1)}}),
       {},
       128},
      {"InstanceModifierRandomizer",
       "edited",
       {{"Position", {1, 2, 3}},
        {"Falloff Radius", {2, 4, 6}},
        {"Randomization Input", {2}},
        {"Inverse Falloff", {1}},
        {"Replace Rotation/Scale", {0.7f}},
        {"Replace Position", {0.5f}},
        {"Randomness", {250}},
        {"Position Modifier Base", {-1, -2, -3}},
        {"Position Modifier Range", {4, 5, 6}},
        {"Rotation Modifier Base", {90, 0, 180}},
        {"Rotation Modifier Range", {0, 0, 0}},
        {"Scale Modifier Base", {7, 8, 9}},
        {"Scale Modifier Range", {0.1f, 0.2f, 0.3f}}},
       concat({F3(0, 1, 2, 3), F3(16, 1, 2, 3), {I(28, 1)}, F3(32, -1, -2, -3), {I(44, 0)}, F3(48, 4, 5, 6),
               {I(60, 1)}, F3(64, 1.5707964f, 0, 3.1415927f), {I(76, 0)}, F3(80, 0, 0, 0), {I(92, 2)},
               F3(96, 7, 8, 9), {I(108, -1)}, F3(112, 0.1f, 0.2f, 0.3f), {F(124, 250)}}),
       {},
       128},
      {"InstanceModifierRandomizer2",
       "defaults",
       {},
       concat({{I(0, 0), I(4, 0), I(8, 0), I(12, 0)}, F3(16, 0, 0, 0), {F(28, 1)}, F3(32, 1, 1, 1), {F(44, 1)},
               F3(48, 0, 0, 0), {F(60, 1)}, F3(64, 0, 0, 0), {F(76, 1)}, F3(80, 1, 1, 1), {F(92, 1)},
               F3(96, 0, 0, 0), {F(108, 1)}}),
       {},
       112},
      {"InstanceModifierRandomizer2",
       "edited, input None",
       {{"Randomization Input", {3}},
        {"Replace Rotation/Scale", {1}},
        {"Replace Position", {0.9f}},
        {"Position Base", {1, 2, 3}},
        {"Position Base Factor", {20}},
        {"Position Range", {4, 5, 6}},
        {"Position Range Factor", {0.5f}},
        {"Rotation Base", {90, 0, 180}},
        {"Rotation Base Factor", {2}},
        {"Rotation Range", {-1, 0, 1}},
        {"Rotation Range Factor", {3}},
        {"Scale Base", {7, 8, 9}},
        {"Scale Base Factor", {4}},
        {"Scale Range", {0.25f, 0.5f, 0.75f}},
        {"Scale Range Factor", {5}}},
       concat({{I(0, 1), I(4, 0), I(8, 1), I(12, 3)}, F3(16, 1, 2, 3), {F(28, 20)}, F3(32, 4, 5, 6), {F(44, 0.5f)},
               F3(48, 1.5707964f, 0, 3.1415927f), {F(60, 2)}, F3(64, -r1, 0, r1), {F(76, 3)}, F3(80, 7, 8, 9),
               {F(92, 4)}, F3(96, 0.25f, 0.5f, 0.75f), {F(108, 5)}}),
       {},
       112},
  };
  for (const PackingCase& c : cases) check_packing(c);
}

// Packs the same two nodes again and again under changing gradient names, so a row remembered from
// an earlier pack would show up as a wrong value.
TEST_F(InstanceModifierNodeTest, GradientAndCurveRowsAreLookedUpEveryPack) {
  Gradient ramp{{{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}}};
  Gradient second{{{0, 1, 0, 1, 0}, {0, 1, 0, 1, 1}}};
  registry_add_gradient("ramp", &ramp);
  registry_add_gradient("second", &second);
  gradient_texture_update({&ramp, &second});
  // The lookups below use the second gradient because its row, 1, differs both from a default of 0
  // and from the -1 of a failed lookup.
  ASSERT_EQ(second.row, 1);
  // Registers a name that exists but belongs to a resource of another type, which must fail just
  // as an unknown name does.
  current_registry_add_object_resource("an object", {});
  // Reads an integer at a byte offset of the packed record. Copying the bytes avoids casting the
  // buffer to an integer pointer.
  auto int_at = [](SnippetNode* n, uint32_t offset) {
    int32_t v;
    std::memcpy(&v, n->params_buffer->shadow + offset, 4);
    return v;
  };
  // use_packed applies to the color modifier only, while both nodes must report the same row.
  struct Case {
    const char* label;
    const char* gradient;
    float use;
    int32_t use_packed;
    int32_t row;
  };
  // The packed use flag needs both the switch and a gradient that was found, so a failed lookup
  // turns it off even with the switch on. The row depends on the lookup alone and stays 1 when the
  // switch is off.
  const Case cases[] = {
      {"valid, on", "second", 1, 1, 1},
      {"valid, off: the row without use", "second", 0, 0, 1},
      {"missing", "nothing", 1, 0, -1},
      {"another type", "an object", 1, 0, -1},
      {"empty", "", 1, 0, -1},
  };
  auto* color = snippet("InstanceModifierFactorToColor");
  auto* randomizer = snippet("InstanceModifierRandomizer");
  ASSERT_NE(color, nullptr);
  ASSERT_NE(randomizer, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set(color, "Use Gradient", {c.use});
    set_text(color, "Color Gradient", c.gradient);
    set_text(randomizer, "Color Gradient", c.gradient);
    // Packs directly, without a queued request, since only the bytes matter here.
    snippet_pack(color, nullptr);
    snippet_pack(randomizer, nullptr);
    EXPECT_EQ(int_at(color, 12), c.use_packed);
    EXPECT_EQ(int_at(color, 16), c.row);
    EXPECT_EQ(int_at(randomizer, 108), c.row);
  }
  // Two randomizers bake their own falloff rows, and each pack bakes again.
  auto* other = snippet("InstanceModifierRandomizer");
  ASSERT_NE(other, nullptr);
  // The loop above has already baked a falloff row on each pack of the randomizer. Resetting makes
  // the numbers predictable: the first node takes row 0, the other row 1, and the first node
  // packed again takes row 2 rather than returning to 0.
  curve_texture_reset_rows();
  snippet_pack(randomizer, nullptr);
  snippet_pack(other, nullptr);
  EXPECT_EQ(int_at(randomizer, 12), 0);
  EXPECT_EQ(int_at(other, 12), 1);
  snippet_pack(randomizer, nullptr);
  EXPECT_EQ(int_at(randomizer, 12), 2) << "baked into the next free row every time";
}

}  // namespace
