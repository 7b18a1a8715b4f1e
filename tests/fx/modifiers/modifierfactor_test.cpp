// The modifier-factor nodes of the distance and frustum, position-source,
// arithmetic, transfer, and index and attribute families: what each publishes,
// its record bytes against its GLSL struct, its place in chains, the programs
// built with it, and factors read back through a displaced sphere.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph/graph_file.h"
#include "engine/renderer/scene_hierarchy.h"
#include "fx/modifiers/factor_gizmo.h"
#include "fx/modifiers/modifierfactordistanceplanefx.h"
#include "fx/modifiers/modifierfactordistanceradialfx.h"
#include "fx/modifiers/modifierfactorfrustumcullfx.h"
#include "fx/scene/node_transform.h"
#include "modifier_test_env.h"
#include "support/test_env.h"

namespace {

using modtest::F;
using modtest::F3;
using modtest::I;
using modtest::PackingCase;
using modtest::Word;

// The node types with their node-type row, params-buffer size (0: none) and
// whether they have a gizmo.
struct FactorType {
  // The registered type name: tests hand it to snippet() and node_type_find(), and its lower-case
  // form starts the record name.
  const char* key;
  // Checked against both the node's own index and node_type_find(), so a row moved in the
  // node-type table shows up here. The rows below follow the families, not this number.
  int32_t type_index;
  // Zero means that no buffer exists at all, neither on the node nor in its record. RecordBytes
  // also reads it to decide how many packing cases the type needs.
  uint32_t alloc;
  // The value GetTransformCvars() has to return for the type.
  bool gizmo;
};
// The loops over all factor types run on this table. A new row also needs entries in
// factor_packing(): two if it has a params buffer, one if not, or RecordBytes fails. A type with a
// params struct belongs in the cases of IncludeStructsMatchTheRecords too, which keeps its own
// list.
const FactorType kFactorTypes[] = {
    {"ModifierFactorDistancePlane", 106, 96, true},
    {"ModifierFactorDistanceRadial", 105, 96, true},
    {"ModifierFactorFrustumCull", 119, 208, true},
    {"ModifierFactorQuantizePosition", 109, 48, false},
    {"ModifierFactorFromPosition", 114, 80, false},
    {"ModifierFactorNormal", 111, 32, false},
    {"ModifierFactorUseWorldPosition", 117, 0, false},
    {"ModifierFactorUseLocalPosition", 118, 0, false},
    {"ModifierFactorSet", 115, 16, false},
    {"ModifierFactorMulAdd", 99, 16, false},
    {"ModifierFactorClamp", 100, 16, false},
    {"ModifierFactorWrap", 102, 16, false},
    {"ModifierFactorRangeRemap", 110, 32, false},
    {"ModifierFactorAbsolute", 116, 0, false},
    {"ModifierFactorCurveTransfer", 104, 32, false},
    {"ModifierFactorWaveTransfer", 103, 32, false},
    {"ModifierFactorInstanceID", 107, 16, false},
    {"ModifierFactorHash", 108, 16, false},
    {"ModifierFactorFromCustom", 112, 16, false},
    {"ModifierFactorFromColor", 113, 32, false},
};

using Edits = std::vector<std::pair<const char*, std::vector<float>>>;

// One step of a chain under test: the node type to create and the parameter edits applied to it
// before anything is connected.
struct Link {
  const char* key;
  // Pairs of parameter name and values, applied in order. An empty list leaves the node at its
  // defaults.
  Edits edits;
};

// Adds the factor shaders and two helpers to the modifier fixture. A test typically builds nodes
// with make_chain(), connects them with chain_on_sphere(), renders, and calls clear_project()
// before the next case of a loop.
class FactorTest : public modtest::ModifierTest {
 protected:
  // The base set-up has to come first, as the shader copy goes into the asset folder of the
  // fixture. A failed copy is a fatal failure, so gtest then skips the test body instead of
  // reporting a compile error for each program.
  void SetUp() override {
    ModifierTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/modifier_factor", asset("")));
  }

  // Creates one node per link, in link order, without connecting them; the caller does that with
  // chain_on_sphere(). The order of the result is the order in which the factors and modifiers
  // run.
  std::vector<SnippetNode*> make_chain(const std::vector<Link>& links) {
    std::vector<SnippetNode*> chain;
    for (const Link& link : links) {
      SnippetNode* s = snippet(link.key);
      // One node that can't be created empties the whole result, so a shortened chain is never
      // returned. Callers that need the nodes compare the size of the chain with the number of
      // links.
      if (!s) return {};
      for (const auto& [name, values] : link.edits) set(s, name, values);
      chain.push_back(s);
    }
    return chain;
  }

  // Ends a pass of a loop that builds one node or chain per case: the components go first, then
  // frames are advanced, and the next case starts without the nodes of this one. Pointers to nodes
  // from before the call must not be used after it.
  void clear_project() {
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
};

// 16 floats of a matrix at an offset.
std::vector<Word> M(uint32_t offset, const Matrix& m) {
  // Element i is expected at offset + 4 * i, so M(0, m) covers bytes 0 to 63 and the next member
  // of a record can start at 64.
  std::vector<Word> out;
  for (uint32_t i = 0; i < 16; ++i) out.push_back(F(offset + 4 * i, m.m[i]));
  return out;
}
// Returns the identity by value, as matrix_identity() fills its argument and can't be used inside
// an expression.
Matrix identity() {
  Matrix m;
  matrix_identity(m);
  return m;
}

// Transforms a point, not a direction: w is taken as 1, so the translation in elements 3, 7 and 11
// is added. The matrix is read row by row with the point as a column, and the last row is ignored.
// Nested calls run from the inside out: apply(a, apply(b, p)) uses b first.
vec3 apply(const Matrix& a, vec3 p) {
  return {a.m[0] * p.x + a.m[1] * p.y + a.m[2] * p.z + a.m[3], a.m[4] * p.x + a.m[5] * p.y + a.m[6] * p.z + a.m[7],
          a.m[8] * p.x + a.m[9] * p.y + a.m[10] * p.z + a.m[11]};
}

// ----- what the nodes publish

TEST_F(FactorTest, EveryFactorPublishesAFactorRecordOnMf) {
  // Builds each type alone, so that what is checked comes from the node itself and not from a
  // chain it stands in.
  for (const FactorType& t : kFactorTypes) {
    SCOPED_TRACE(t.key);
    SnippetNode* node = snippet(t.key, "F");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type_index, t.type_index);
    // The literal in the table and the lookup by name are checked separately: the first catches a
    // renumbering, the second a name that leads to another row.
    EXPECT_EQ(node->type_index, node_type_find(t.key));
    // A factor has no input pin of its own. It reads and writes the running factor of the chain it
    // is linked into, and "mf" is the one pin it offers for that.
    EXPECT_TRUE(node->static_inputs.empty());
    ASSERT_EQ(node->static_outputs.size(), 1u);
    EXPECT_EQ(node->static_outputs[0]->name, "mf");
    EXPECT_EQ(node->static_outputs[0]->type, kSnippetKindModifierFactor);
    EXPECT_EQ(node->record.kind(), kSnippetKindModifierFactor);
    // The record name joins the lower-case type, "fx/" and the node name: ModifierFactorSet with
    // the name F gives "modifierfactorsetfx/F".
    std::string lower = t.key;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(node->record.name, lower + "fx/F");
    // Without a buffer the templates must not mention "{Name}" either, since such a link gets no
    // VM number to put in its place; NumberingSkipsLinksWithoutParamsAcrossFactors shows the
    // effect in a chain.
    if (t.alloc == 0) {
      EXPECT_EQ(node->params_buffer, nullptr);
      EXPECT_EQ(node->record.params_buffer, nullptr);
      EXPECT_EQ(node->record.params_template.find("{Name}"), std::string::npos);
      EXPECT_EQ(node->record.call_template.find("{Name}"), std::string::npos);
    } else {
      ASSERT_NE(node->params_buffer, nullptr);
      EXPECT_EQ(node->params_buffer->size, t.alloc);
      // The record shares the node's buffer, it doesn't hold one of its own. What the node packs
      // is therefore what the chain binds.
      EXPECT_EQ(node->record.params_buffer, node->params_buffer);
      // Exactly one block named "{Name}" holding "{Name}_params"; the call reads only that.
      const std::string& p = node->record.params_template;
      // Adds two booleans, so the result is 0, 1 or 2. A uniform block and a storage block are
      // both accepted, but not together, and the newline in the pattern keeps longer block names
      // from matching.
      const int blocks =
          (p.find("uniform {Name}\n") != std::string::npos) + (p.find("buffer {Name}\n") != std::string::npos);
      EXPECT_EQ(blocks, 1);
      // One occurrence is the block name, the other the start of "{Name}_params". A third would be
      // a name that the block doesn't declare.
      EXPECT_EQ(testenv::count_of(p, "{Name}"), 2u);
      EXPECT_NE(p.find("{Name}_params;"), std::string::npos);
      const std::string& c = node->record.call_template;
      EXPECT_GE(testenv::count_of(c, "{Name}_params"), 1u);
      // Each "{Name}_params" also counts as a "{Name}", so equal counts mean that the call never
      // uses the placeholder without the suffix.
      EXPECT_EQ(testenv::count_of(c, "{Name}"), testenv::count_of(c, "{Name}_params"));
    }
    // Start as null so that a type without a gizmo, for which only the return value is checked,
    // leaves nothing dangling here.
    Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
    EXPECT_EQ(node->GetTransformCvars(&position, &rotation, &scale), t.gizmo);
    if (t.gizmo) {
      EXPECT_EQ(position, node->param("Position"));
      EXPECT_EQ(rotation, node->param("Rotation"));
    }
    // Factors take part in the frame's requests whatever their update.
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    EXPECT_EQ(list.requests.size(), 1u);
    clear_project();
  }
}

// The three pointers are shared by all the calls below, so each call has to overwrite what the one
// before it left.
TEST_F(FactorTest, GizmoScalesAndTheWorldPositionTemplate) {
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  SnippetNode* plane = snippet("ModifierFactorDistancePlane");
  ASSERT_TRUE(plane->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(s, plane->param("Range")) << "the plane hands its range as the scale";
  // Range is used as a scale on three axes, so each component needs a non-zero default for the
  // gizmo frame to be invertible.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->value[i], 1.0f) << "all three components of Range start at 1";
  SnippetNode* radial = snippet("ModifierFactorDistanceRadial");
  ASSERT_TRUE(radial->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(s, radial->param("Radius"));
  SnippetNode* frustum = snippet("ModifierFactorFrustumCull");
  ASSERT_TRUE(frustum->GetTransformCvars(&p, &r, &s));
  // The pointer still holds the radial factor's Radius from the call before. Null here shows that
  // the frustum factor writes "no scale" explicitly and doesn't leave the argument untouched.
  EXPECT_EQ(s, nullptr);
  SnippetNode* world = snippet("ModifierFactorUseWorldPosition");
  // Pins the length of the template. An edit that adds or removes even one blank fails here, and
  // the number then has to change with it.
  EXPECT_EQ(world->record.call_template.size(), 521u);
  SnippetNode* info = snippet("ModifierFactorInstanceID");
  ASSERT_NE(info->param("Info"), nullptr);
  // The text is compared as it is stored, with two percent signs in a row; nothing formats it on
  // the way.
  EXPECT_EQ(info->param("Info")->text, "Formula: v = ((instance_id * multiplier) %% range) + base");
  EXPECT_EQ(info->cls.params.back().name, std::string("Info")) << "declared last";
}

// Parameters of every kind the factors use (curve, text, enum, vectors) come
// back from a save with the connection, and the loaded nodes publish again.
TEST_F(FactorTest, FactorsSurviveASaveAndLoad) {
  // The three nodes cover different kinds of parameter: a vector and a curve on the plane, a
  // display text on the instance ID and an out-of-bounds choice on the remap. Their names are
  // distinct because the loaded nodes are found again by name.
  SnippetNode* plane = snippet("ModifierFactorDistancePlane", "Plane");
  SnippetNode* id = snippet("ModifierFactorInstanceID", "Id");
  SnippetNode* remap = snippet("ModifierFactorRangeRemap", "Remap");
  ASSERT_TRUE(plane && id && remap);
  set(plane, "Range", {3});
  set(plane, "Position", {1, 2, 3});
  // The curve is edited through its keys, as set() takes plain floats. The middle key lies off the
  // straight line between its neighbours, so a curve reduced to its end points would be noticed.
  plane->param("Falloff Curve")->curve->keys = {{0.0f, 1.0f}, {0.5f, 0.25f}, {1.0f, 0.0f}};
  set(id, "Base", {0.5f});
  set(remap, "Max Out Of Bounds", {3});
  // The order of this list becomes the order of the connections, which is checked after the load.
  meshrendererfx* mesh = chain_on_sphere({plane, id, remap});
  ASSERT_NE(mesh, nullptr);
  // The text has to be taken while the nodes still exist, as the graph is deleted before it is
  // loaded back.
  const std::string text = graph_to_text();
  // The display text must stay out of the file. After the load it is expected on the node again,
  // so it has to come from the node's class and not from the saved graph.
  EXPECT_EQ(text.find("Formula:"), std::string::npos) << "the Instance ID's display-only Info is saved";
  EXPECT_EQ(text.find("\"Info\""), std::string::npos);
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test"));
  // Looks the nodes up by name, so the test doesn't depend on the order in which the loader
  // creates the components.
  std::map<std::string, SnippetNode*> loaded;
  meshrendererfx* consumer = nullptr;
  for (EngineComponent* c : *project_->components) {
    if (auto* s = dynamic_cast<SnippetNode*>(c)) loaded[s->name] = s;
    if (auto* m = dynamic_cast<meshrendererfx*>(c)) consumer = m;
  }
  // Stops here if a node got lost. The lookups below use operator[], which inserts a null pointer
  // for an unknown name, and the next access would crash instead of failing.
  ASSERT_EQ(loaded.size(), 3u);
  ASSERT_NE(consumer, nullptr);
  // The cast shows that the loader created the concrete plane class, not just a general snippet
  // node with the same parameters.
  EXPECT_NE(dynamic_cast<modifierfactordistanceplanefx*>(loaded["Plane"]), nullptr);
  // Exact comparison is fine for the values in this test: 3, 0.5 and 0.25 have exact binary forms,
  // so a correct round trip through text returns the same floats.
  EXPECT_EQ(loaded["Plane"]->param("Range")->value[0], 3.0f);
  EXPECT_EQ(loaded["Plane"]->param("Position")->value[2], 3.0f);
  ASSERT_NE(loaded["Plane"]->param("Falloff Curve")->curve, nullptr);
  EXPECT_EQ(loaded["Plane"]->param("Falloff Curve")->curve->keys.size(), 3u);
  EXPECT_EQ(loaded["Plane"]->param("Falloff Curve")->curve->keys[1].y, 0.25f);
  EXPECT_EQ(loaded["Id"]->param("Base")->value[0], 0.5f);
  EXPECT_EQ(loaded["Id"]->param("Info")->text, "Formula: v = ((instance_id * multiplier) %% range) + base");
  EXPECT_EQ(loaded["Remap"]->param("Max Out Of Bounds")->value[0], 3.0f);
  ASSERT_EQ(consumer->vm_input->connections.size(), 3u);
  // Compared with the id of the loaded output, so the connection has to lead to the new node and
  // not to the deleted one.
  EXPECT_EQ(consumer->vm_input->connections[0], loaded["Plane"]->output->id);
  for (const auto& [name, node] : loaded) {
    // Publishing again means that the record points to the buffer of the loaded node and carries
    // the call template of its class.
    EXPECT_EQ(node->record.params_buffer, node->params_buffer) << name;
    EXPECT_EQ(node->record.call_template, node->cls.call_template) << name;
  }
}

// ----- records

const std::vector<PackingCase>& factor_packing() {
  // Each case gives the type, a label, the edits, the expected words by byte offset, the byte
  // ranges beside those words and the buffer size. Offset 64 of the two distance types appears in
  // neither list: it holds a curve row, which changes from packing to packing.
  const Matrix id = identity();
  // The expected bytes of From Position, whose record holds the matrix itself and not its inverse.
  // The three scales and the three offsets differ, so swapped axes or a transposed matrix can't
  // pass.
  Matrix trs = transform_matrix({1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {2.0f, 3.0f, 4.0f});
  // Static, so the table is built on the first call and the returned reference stays valid. The
  // edited cases also pin the conversions: a switch is on only above one half (0.51 packs as 1,
  // 0.5 as 0), and a choice drops its fraction (4.9 packs as 4, 2.9 as 2).
  static const std::vector<PackingCase> cases = {
      {"ModifierFactorDistancePlane",
       "defaults",
       {},
       modtest::concat({M(0, id), {I(68, 0), I(72, 0), I(76, 0), I(80, 0), I(84, 1)}}),
       {{88, 96}},
       96},
      {"ModifierFactorDistancePlane",
       "switches, scope and function (truncated)",
       {{"Inverse Falloff", {1}},
        {"Mirror Domain", {0.51f}},
        {"Repeat Domain", {0.5f}},
        {"Influence Scope", {1}},
        {"Modifier Function", {4.9f}},
        {"Gizmo Scale", {7}}},
       {I(68, 1), I(72, 1), I(76, 0), I(80, 1), I(84, 4)},
       {{88, 96}},
       96},
      {"ModifierFactorDistanceRadial",
       "defaults",
       {},
       modtest::concat({M(0, id), {I(68, 0), I(72, 0), I(76, 0), I(80, 0), I(84, 0), I(88, 1)}}),
       {{92, 96}},
       96},
      {"ModifierFactorDistanceRadial",
       "repeat x and z, inverse, add, global",
       {{"Repeat Domain X", {1}},
        {"Repeat Domain Z", {1}},
        {"Inverse Falloff", {1}},
        {"Modifier Function", {2}},
        {"Influence Scope", {1}}},
       {I(68, 1), I(72, 1), I(76, 0), I(80, 1), I(84, 1), I(88, 2)},
       {{92, 96}},
       96},
      {"ModifierFactorFrustumCull",
       "defaults: no camera, the camera matrices stay zero",
       {},
       M(0, id),
       {{64, 208}},
       208},
      {"ModifierFactorFrustumCull",
       "Instance Radius is written nowhere",
       {{"Instance Radius", {5}}},
       M(0, id),
       {{64, 208}},
       208},
      {"ModifierFactorQuantizePosition",
       "defaults",
       {},
       modtest::concat({F3(0, 1, 1, 1), F3(16, 0, 0, 0), {I(28, 1), I(32, 1), I(36, 1)}}),
       {{12, 16}, {40, 48}},
       48},
      {"ModifierFactorQuantizePosition",
       "steps, offsets, y off",
       {{"Step", {0.5f, 2, 3}}, {"Offset", {0.1f, 0.2f, 0.3f}}, {"Quantize Y", {0}}},
       modtest::concat({F3(0, 0.5f, 2, 3), F3(16, 0.1f, 0.2f, 0.3f), {I(28, 1), I(32, 0), I(36, 1)}}),
       {{12, 16}, {40, 48}},
       48},
      {"ModifierFactorFromPosition",
       "defaults: the identity",
       {},
       modtest::concat({M(0, id), {I(64, 0)}}),
       {{68, 80}},
       80},
      {"ModifierFactorFromPosition",
       "position and scale, not inverted",
       {{"Position", {1, 2, 3}}, {"Scale", {2, 3, 4}}, {"Modifier Function", {1}}},
       modtest::concat({M(0, trs), {I(64, 1)}}),
       {{68, 80}},
       80},
      {"ModifierFactorNormal",
       "defaults",
       {},
       modtest::concat({F3(0, 0, 1, 0), {I(12, 0), I(16, 0), I(20, 0)}}),
       {{24, 32}},
       32},
      {"ModifierFactorNormal",
       "direction, wrap, multiply, global",
       {{"Direction", {1, -2, 0.5f}}, {"Wrap Around", {1}}, {"Modifier Function", {4}}, {"Influence Scope", {1}}},
       modtest::concat({F3(0, 1, -2, 0.5f), {I(12, 1), I(16, 4), I(20, 1)}}),
       {{24, 32}},
       32},
      {"ModifierFactorUseWorldPosition", "no params", {}, {}, {}, 0},
      {"ModifierFactorUseLocalPosition", "no params", {}, {}, {}, 0},
      {"ModifierFactorSet", "defaults", {}, {F(0, 1.0f)}, {{4, 16}}, 16},
      {"ModifierFactorSet", "a quarter", {{"Value", {0.25f}}}, {F(0, 0.25f)}, {{4, 16}}, 16},
      {"ModifierFactorMulAdd", "defaults", {}, {F(0, 1.0f), F(4, 0.0f)}, {{8, 16}}, 16},
      {"ModifierFactorMulAdd",
       "2, -0.5",
       {{"Multiply", {2}}, {"Add", {-0.5f}}},
       {F(0, 2.0f), F(4, -0.5f)},
       {{8, 16}},
       16},
      {"ModifierFactorClamp", "defaults", {}, {F(0, 0.0f), F(4, 1.0f), I(8, 1), I(12, 1)}, {}, 16},
      {"ModifierFactorClamp",
       "bounds and the one-half threshold",
       {{"Lower Bound", {-2}}, {"Upper Bound", {3}}, {"Lower Bound Enable", {0.5f}}, {"Upper Bound Enable", {0.51f}}},
       {F(0, -2.0f), F(4, 3.0f), I(8, 0), I(12, 1)},
       {},
       16},
      {"ModifierFactorWrap", "defaults", {}, {F(0, 0.0f), F(4, 1.0f)}, {{8, 16}}, 16},
      {"ModifierFactorWrap", "-1 to 2.5", {{"Min", {-1}}, {"Max", {2.5f}}}, {F(0, -1.0f), F(4, 2.5f)}, {{8, 16}}, 16},
      {"ModifierFactorRangeRemap",
       "defaults",
       {},
       {F(0, 0.0f), F(4, 1.0f), F(8, 0.0f), F(12, 1.0f), I(16, 0), I(20, 0)},
       {{24, 32}},
       32},
      {"ModifierFactorRangeRemap",
       "ranges, keep (2.9 truncated) and set to one",
       {{"Input Min", {0.2f}},
        {"Input Max", {0.4f}},
        {"Output Min", {0.1f}},
        {"Output Max", {0.9f}},
        {"Min Out Of Bounds", {2.9f}},
        {"Max Out Of Bounds", {4}}},
       {F(0, 0.2f), F(4, 0.4f), F(8, 0.1f), F(12, 0.9f), I(16, 2), I(20, 4)},
       {{24, 32}},
       32},
      {"ModifierFactorAbsolute", "no params, whatever Value holds", {{"Value", {0.3f}}}, {}, {}, 0},
      // The curve row (offset 0) depends on the frame's count and is checked on its own.
      {"ModifierFactorCurveTransfer",
       "defaults",
       {},
       {F(4, 0.0f), F(8, 1.0f), F(12, 1.0f), F(16, 0.0f)},
       {{20, 32}},
       32},
      {"ModifierFactorCurveTransfer",
       "range, amplitude, base",
       {{"Input Range Min", {0.2f}},
        {"Input Range Max", {0.8f}},
        {"Output Amplitude", {-2}},
        {"Output Base Value", {0.5f}}},
       {F(4, 0.2f), F(8, 0.8f), F(12, -2.0f), F(16, 0.5f)},
       {{20, 32}},
       32},
      {"ModifierFactorWaveTransfer",
       "defaults",
       {},
       {I(0, 0), I(4, 0), F(8, 1.0f), F(12, 0.0f), F(16, 1.0f), F(20, 0.0f)},
       {{24, 32}},
       32},
      {"ModifierFactorWaveTransfer",
       "square (2.9 truncated), modulate at 0.51",
       {{"Wave Type", {2.9f}},
        {"Modulate", {0.51f}},
        {"Frequency", {3}},
        {"Phase Shift", {0.25f}},
        {"Amplitude", {-1}},
        {"Base Value", {2}}},
       {I(0, 2), I(4, 1), F(8, 3.0f), F(12, 0.25f), F(16, -1.0f), F(20, 2.0f)},
       {{24, 32}},
       32},
      {"ModifierFactorInstanceID", "defaults", {}, {I(0, 0), F(4, 1.0f), F(8, 1.0f), F(12, 0.0f)}, {}, 16},
      {"ModifierFactorInstanceID",
       "override, 2, 3, 0.5",
       {{"Modifier Function", {1}}, {"Multiplier", {2}}, {"Range", {3}}, {"Base", {0.5f}}},
       {I(0, 1), F(4, 2.0f), F(8, 3.0f), F(12, 0.5f)},
       {},
       16},
      {"ModifierFactorHash", "defaults", {}, {I(0, 0), F(4, 1.0f), F(8, 1.0f), F(12, 0.0f)}, {}, 16},
      {"ModifierFactorHash",
       "subtract, 0.5, -4, 1",
       {{"Modifier Function", {3}}, {"Multiplier", {0.5f}}, {"Range", {-4}}, {"Base", {1}}},
       {I(0, 3), F(4, 0.5f), F(8, -4.0f), F(12, 1.0f)},
       {},
       16},
      {"ModifierFactorFromCustom", "defaults", {}, {I(0, 0), I(4, 0)}, {{8, 16}}, 16},
      {"ModifierFactorFromCustom",
       "subtract; the channel stays 0",
       {{"Modifier Function", {3}}},
       {I(0, 3), I(4, 0)},
       {{8, 16}},
       16},
      {"ModifierFactorFromColor",
       "defaults",
       {},
       {F(0, 0.33f), F(4, 0.33f), F(8, 0.33f), F(12, 0.0f), I(16, 0)},
       {{20, 32}},
       32},
      {"ModifierFactorFromColor",
       "weights and multiply",
       {{"Color Factor", {1, 0.5f, 0.25f, 0.75f}}, {"Modifier Function", {4}}},
       {F(0, 1.0f), F(4, 0.5f), F(8, 0.25f), F(12, 0.75f), I(16, 4)},
       {{20, 32}},
       32},
  };
  return cases;
}

TEST_F(FactorTest, RecordBytes) {
  for (const PackingCase& c : factor_packing()) check_packing(c);
  // Every node type has its defaults and an edited case in the table.
  std::map<std::string, int> per_type;
  // Counts the cases per type, whatever their order in the table.
  for (const PackingCase& c : factor_packing()) ++per_type[c.type_key];
  // A type without any case is inserted with a count of 0 and fails, so it can't be missed
  // silently. Types without a params buffer have no bytes to vary, hence one case is enough for
  // them.
  for (const FactorType& t : kFactorTypes) EXPECT_GE(per_type[t.key], t.alloc ? 2 : 1) << t.key;
}

// The params struct of a GLSL text: member types in order, as std140 members.
std::vector<Std140Member> glsl_struct(const std::string& text, const std::string& name) {
  // Stays empty when the struct isn't found. The caller's comparison with its expected offsets
  // then fails, so a missing struct needs no report of its own.
  std::vector<Std140Member> members;
  const std::size_t at = text.find("struct " + name);
  if (at == std::string::npos) return members;
  const std::size_t open = text.find('{', at);
  // The first closing brace ends the struct, so its body must not contain another one, not even in
  // a comment.
  const std::size_t close = text.find('}', open);
  // The length leaves out both braces: from open + 1 there are close - open - 1 characters before
  // the closing one.
  std::istringstream body(text.substr(open + 1, close - open - 1));
  // The GLSL types this reader knows. A struct that starts to use another one needs an entry here
  // with its std140 type.
  const std::map<std::string, Std140Type> types = {{"float", Std140Type::Float}, {"int", Std140Type::Int},
                                                   {"uint", Std140Type::UInt},   {"vec3", Std140Type::Vec3},
                                                   {"vec4", Std140Type::Vec4},   {"mat4", Std140Type::Mat4}};
  std::string line;
  // Reads one member per line and looks at its first word only. Two members on one line would
  // count as one, and an array as a single element, so the structs have to be written one plain
  // member per line.
  while (std::getline(body, line)) {
    std::istringstream words(line);
    std::string type;
    words >> type;
    // Skips blank lines and lines that are only a comment. The rfind() with position 0 is a test
    // for "starts with".
    if (type.empty() || type.rfind("//", 0) == 0) continue;
    auto it = types.find(type);
    // Reports an unknown type but goes on with the other members. EXPECT is used because the
    // ASSERT macros return without a value, which a function that returns a vector doesn't allow.
    EXPECT_NE(it, types.end()) << name << ": member type " << type;
    if (it != types.end()) members.push_back({it->second});
  }
  return members;
}

// Reads from the source tree, not from the copy made by SetUp(). A file that can't be opened gives
// an empty string, which the caller has to check.
std::string read_source(const std::string& path) {
  std::ifstream in(testenv::source_dir().string() + "/assets/" + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each include's struct, laid out by std140, puts its members at the record's
// offsets and fits the params buffer.
TEST_F(FactorTest, IncludeStructsMatchTheRecords) {
  struct Case {
    // The types without a params buffer have no entry, as there is no struct to compare.
    const char* key;
    const char* include;  // null: the struct is in the params template
    // Given separately because it doesn't always follow from the type: From Position declares
    // ModifierFactorPosition_Params.
    const char* structure;
    // The offset of each member in the order of declaration. For Quantize Position, the first vec3
    // lies at 0 and the second at 16, since std140 aligns a vec3 to 16 bytes. An int needs only 4,
    // so the next one fits directly behind the second vec3 at 28, and the last one at 36 ends at
    // byte 40, within the 48-byte buffer.
    std::vector<uint32_t> offsets;
  };
  const std::vector<Case> cases = {
      {"ModifierFactorDistancePlane",
       "distance_plane",
       "ModifierFactorDistancePlane_Params",
       {0, 64, 68, 72, 76, 80, 84}},
      {"ModifierFactorDistanceRadial",
       "distance_radial",
       "ModifierFactorDistanceRadial_Params",
       {0, 64, 68, 72, 76, 80, 84, 88}},
      {"ModifierFactorFrustumCull", "frustum_cull", "ModifierFactorFrustumCull_Params", {0, 64, 128}},
      {"ModifierFactorQuantizePosition",
       "quantize_position",
       "ModifierFactorQuantizePosition_Params",
       {0, 16, 28, 32, 36}},
      {"ModifierFactorFromPosition", "from_position", "ModifierFactorPosition_Params", {0, 64}},
      {"ModifierFactorNormal", "normal", "ModifierFactorNormal_Params", {0, 12, 16, 20}},
      {"ModifierFactorSet", nullptr, "ModifierFactorSet_Params", {0}},
      {"ModifierFactorMulAdd", "mul_add", "ModifierFactorMulAdd_Params", {0, 4}},
      {"ModifierFactorClamp", "clamp", "ModifierFactorClamp_Params", {0, 4, 8, 12}},
      {"ModifierFactorWrap", "wrap", "ModifierFactorWrap_Params", {0, 4}},
      {"ModifierFactorRangeRemap", "rangeremap", "ModifierFactorRangeRemap_Params", {0, 4, 8, 12, 16, 20}},
      {"ModifierFactorCurveTransfer", "curve_transfer", "ModifierFactorCurveTransfer_Params", {0, 4, 8, 12, 16}},
      {"ModifierFactorWaveTransfer", "wave_transfer", "ModifierFactorWaveTransfer_Params", {0, 4, 8, 12, 16, 20}},
      {"ModifierFactorInstanceID", "instance_id", "ModifierFactorInstanceID_Params", {0, 4, 8, 12}},
      {"ModifierFactorHash", "hash", "ModifierFactorHash_Params", {0, 4, 8, 12}},
      {"ModifierFactorFromCustom", "from_custom", "ModifierFactorFromCustom_Params", {0, 4}},
      {"ModifierFactorFromColor", "from_color", "ModifierFactorFromColor_Params", {0, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SnippetNode* node = snippet(c.key);
    ASSERT_NE(node, nullptr);
    std::string text;
    if (c.include) {
      // "clamp" becomes shaders/modifier_factor/clamp_factor_inl.comp. The same path has to stand
      // in the template's include line and lead to a file in the source assets.
      const std::string path = std::string("shaders/modifier_factor/") + c.include + "_factor_inl.comp";
      EXPECT_NE(node->record.params_template.find("#include <" + path + ">"), std::string::npos);
      text = read_source(path);
      ASSERT_FALSE(text.empty()) << path;
      // The guard lets a second link of the node include it again.
      const std::size_t guard = text.find("#ifndef ");
      ASSERT_NE(guard, std::string::npos);
      // "#ifndef " is 8 characters long, so the guard's name starts at guard + 8 and runs to the
      // end of that line.
      const std::string name = text.substr(guard + 8, text.find('\n', guard) - guard - 8);
      // The newline in the pattern requires the whole name, so a guard that defines a longer or
      // misspelt name is caught. With such a guard, a second include would declare the struct
      // twice.
      EXPECT_NE(text.find("#define " + name + "\n"), std::string::npos) << name;
    } else {
      // Set declares its struct directly in the template, so the same checks run on that text and
      // no include guard is needed.
      text = node->record.params_template;
    }
    const Std140Layout layout = std140_layout(glsl_struct(text, c.structure));
    // Compares the whole list, so a member added to or removed from the struct fails as well as
    // one that has moved.
    EXPECT_EQ(layout.offsets, c.offsets);
    // The buffer may be larger than the struct, as for a struct of 4 bytes in a 16-byte buffer,
    // but never smaller.
    EXPECT_LE(layout.size, node->params_buffer->size);
    // Ties the struct that was measured to the one the block really declares as "{Name}_params".
    EXPECT_NE(node->record.params_template.find(std::string(c.structure) + " {Name}_params;"), std::string::npos);
  }
}

// ----- chains

TEST_F(FactorTest, FactorsAfterModifiersGetOnePositionLine) {
  use_curve_texture();
  // Two modifiers come before two factors. The position line is needed where factors follow
  // modifiers, and one line has to serve both factors.
  const std::vector<SnippetNode*> chain = make_chain({{"VertexModifierDisplace", {}},
                                                      {"VertexModifierDisplace", {}},
                                                      {"ModifierFactorSet", {}},
                                                      {"ModifierFactorMulAdd", {}}});
  ASSERT_EQ(chain.size(), 4u);
  meshrendererfx* node = chain_on_sphere(chain);
  ASSERT_NE(node, nullptr);
  const std::string& block = node->vertex_chain.transform_block;
  // A count of 1 rules out both a line per factor and a line per modifier.
  EXPECT_EQ(testenv::count_of(block, std::string(kModifierFactorResetLine)), 1u);
  const std::size_t line = block.find(kModifierFactorResetLine);
  // VM0 and VM1 are the two displacements and VM2 is the Set, so the line has to come after the
  // last modifier's call and before the first factor's code.
  EXPECT_GT(line, block.find("vertex_modifier_displace_apply(VM1_params"));
  EXPECT_LT(line, block.find("VM2_params.value"));
  render(node);
  EXPECT_TRUE(programs_compiled(node));
}

TEST_F(FactorTest, NumberingSkipsLinksWithoutParamsAcrossFactors) {
  // Absolute and the two Use Position factors have no params. They are placed between links that
  // do, so a number taken up by one of them would shift all the names after it.
  const std::vector<SnippetNode*> chain = make_chain({{"ModifierFactorSet", {}},
                                                      {"ModifierFactorAbsolute", {}},
                                                      {"VertexModifierDisplace", {}},
                                                      {"ModifierFactorUseLocalPosition", {}},
                                                      {"ModifierFactorMulAdd", {}},
                                                      {"ModifierFactorUseWorldPosition", {}},
                                                      {"ModifierFactorWrap", {}}});
  ASSERT_EQ(chain.size(), 7u);
  meshrendererfx* node = chain_on_sphere(chain);
  ASSERT_NE(node, nullptr);
  // Numbers count only the links with params: chain positions 0, 2, 4 and 6 become VM0 to VM3.
  const std::vector<std::pair<std::string, SnippetNode*>> expected = {
      {"VM0", chain[0]}, {"VM1", chain[2]}, {"VM2", chain[4]}, {"VM3", chain[6]}};
  // Has to be fatal, as the loop below indexes the bindings with the expected count.
  ASSERT_EQ(node->vertex_chain.bindings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(node->vertex_chain.bindings[i].name, expected[i].first);
    // Compares the pointers, so a right name bound to the buffer of another link is caught too.
    EXPECT_EQ(node->vertex_chain.bindings[i].buffer, expected[i].second->params_buffer);
  }
  const std::string& block = node->vertex_chain.transform_block;
  EXPECT_NE(block.find("VM0_params.value"), std::string::npos);
  // The generated calls must use the same numbers as the bindings, otherwise a factor would read
  // the params of another link.
  EXPECT_NE(block.find("modifier_factor_mul_add(VM2_params, modifier_factor);"), std::string::npos);
  EXPECT_NE(block.find("modifier_factor_wrap(VM3_params, modifier_factor);"), std::string::npos);
  // Only one line, although factors stand on both sides of the modifier: those ahead of it get
  // none, and those after it share one.
  EXPECT_EQ(testenv::count_of(block, std::string(kModifierFactorResetLine)), 1u);
  EXPECT_LT(block.find(kModifierFactorResetLine), block.find("vtx_input.pos.xyz;\n#endif"))
      << "the line comes before the first factor after the modifier";
  render(node);
  EXPECT_TRUE(programs_compiled(node));
}

// Every factor builds in the flat programs alone, after another factor, and
// twice in one chain (include guards, one block per link).
TEST_F(FactorTest, EachFactorCompilesAloneAfterAnotherAndTwice) {
  // Done once for the whole loop, ahead of the chains, as some of the types sample a curve.
  use_curve_texture();
  for (const FactorType& t : kFactorTypes) {
    // Form 0 is the type alone; form 1 is Set followed by the type twice, so the second include
    // and the second block of the same type are compiled as well. In both, a displacement ends the
    // chain to consume the factor.
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(::testing::Message() << t.key << (form == 0 ? " alone" : " after Set, twice"));
      std::vector<Link> links;
      if (form == 1) links.push_back({"ModifierFactorSet", {}});
      links.push_back({t.key, {}});
      if (form == 1) links.push_back({t.key, {}});
      links.push_back({"VertexModifierDisplace", {}});
      meshrendererfx* node = chain_on_sphere(make_chain(links));
      ASSERT_NE(node, nullptr);
      EXPECT_FALSE(node->vertex_chain.build_error);
      render(node);
      EXPECT_TRUE(programs_compiled(node));
      // The next form starts without this chain, which keeps a failed program from being blamed on
      // the wrong type.
      clear_project();
    }
  }
}

// ----- gizmo factors

TEST_F(FactorTest, GizmoFactorsPackInTheirPassesWithTheirGizmos) {
  // Casts to the concrete classes because node pointers are compared below and the test depends on
  // getting these exact types.
  auto* plane = dynamic_cast<modifierfactordistanceplanefx*>(snippet("ModifierFactorDistancePlane"));
  auto* radial = dynamic_cast<modifierfactordistanceradialfx*>(snippet("ModifierFactorDistanceRadial"));
  auto* frustum = dynamic_cast<modifierfactorfrustumcullfx*>(snippet("ModifierFactorFrustumCull"));
  ASSERT_TRUE(plane && radial && frustum);
  set(plane, "Position", {1, 2, 3});
  set(plane, "Rotation", {0, 30, 0});
  set(plane, "Range", {2});
  set(plane, "Gizmo Scale", {4});
  set(radial, "Radius", {2, 3, 4});
  set(frustum, "Position", {0, 1, 0});

  // Starts the curve rows afresh, so the rows seen below come from the packings of this test. The
  // reset at the end leaves none of them behind.
  curve_texture_reset_rows();
  for (SnippetNode* node : std::vector<SnippetNode*>{plane, radial, frustum}) {
    SCOPED_TRACE(node->cls.type_key);
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    ASSERT_EQ(list.requests.size(), 1u);
    RenderPassRequest& request = list.requests[0];
    // 64 bytes are the 16 floats of the matrix. Comparing bytes is right here, as the request
    // should hold a copy and not a matrix computed in another way.
    EXPECT_EQ(std::memcmp(request.transform.m, node->GizmoMatrix().m, 64), 0) << "the request carries G";
    const std::size_t gizmos_before = ui_requests().size();
    // The plane packs its params in all three passes, the other two factors only in Geometry.
    const bool every_pass = node == plane;
    // Starts at -1 for each node, so row 0 is accepted as the first one.
    int32_t last_row = -1;
    for (Renderer::Pass pass : {Renderer::Geometry, Renderer::Shadowmap, Renderer::Deferred}) {
      SCOPED_TRACE(render_pass_name(pass));
      // Fills the buffer before each pass, so that the bytes of an earlier pass can't be taken for
      // a new packing. If the callback doesn't pack, the first byte is still 0xAB.
      std::memset(node->params_buffer->shadow, 0xAB, node->params_buffer->size);
      request.callback(&camera_, &request.transform, pass, Timestep{});
      const uint8_t* bytes = node->params_buffer->shadow;
      const bool packed = pass == Renderer::Geometry || every_pass;
      EXPECT_EQ(bytes[0] != 0xAB, packed);
      // A pass that doesn't pack leaves the fill pattern in place, and the checks below would read
      // it as a matrix.
      if (!packed) continue;
      // No renderer downstream: the params matrix is the inverse of M = G.
      Matrix frame;
      std::memcpy(frame.m, bytes, 64);
      const vec3 p{0.3f, -0.7f, 1.1f};
      // Takes the point through the gizmo matrix and back through the params matrix. Returning to
      // p shows that one is the inverse of the other without computing an inverse here, and the
      // uneven coordinates of p expose swapped axes.
      const vec3 back = apply(frame, apply(node->GizmoMatrix(), p));
      EXPECT_NEAR(back.x, p.x, 1e-4f);
      EXPECT_NEAR(back.y, p.y, 1e-4f);
      EXPECT_NEAR(back.z, p.z, 1e-4f);
      if (node != frustum) {
        int32_t row;
        // The row is the int right behind the 64-byte matrix. Copying it out avoids reading an int
        // through a byte pointer.
        std::memcpy(&row, bytes + 64, 4);
        EXPECT_GT(row, last_row) << "a fresh curve row per packing";
        last_row = row;
      } else {
        // The frustum record is three matrices in a row: the frame at 0, the camera's view at 64
        // and its projection at 128.
        EXPECT_EQ(std::memcmp(bytes + 64, camera_.view.m, 64), 0);
        EXPECT_EQ(std::memcmp(bytes + 128, camera_.projection.m, 64), 0);
        // The three matrices end at 3 x 64 = 192. These last 16 bytes held 0xAB before the
        // callback, so zeros show that packing writes the unused tail as well.
        for (uint32_t b = 192; b < 208; ++b) EXPECT_EQ(bytes[b], 0) << b;
      }
    }
    // The callback ran for three passes, yet only one request may be added. The check is fatal
    // because back() is used next.
    ASSERT_EQ(ui_requests().size(), gizmos_before + 1) << "one gizmo, in Geometry";
    const UiRequest& gizmo = ui_requests().back();
    EXPECT_EQ(gizmo.component_id, node->id);
    EXPECT_EQ(gizmo.subcomponent, -1);
    EXPECT_EQ(std::memcmp(gizmo.local_matrix.m, node->GizmoMatrix().m, 64), 0);
    if (node == plane) {
      EXPECT_EQ(gizmo.mode, 0);
      // Gizmo Scale 4 gives -4 to 4 across the plane. Along the normal the box runs from 0 to 1,
      // since the Range is already in the matrix as a scale.
      const float box[6] = {-4, -4, 0, 4, 4, 1};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(gizmo.bounds[i], box[i]) << i;
      // G = T x R x S(range): the plane's unit along its normal is "Range" long.
      const vec3 z = apply(node->GizmoMatrix(), {0, 0, 1});
      // Subtracts the position (1, 2, 3) and measures what is left. The 30 degree rotation turns
      // that vector but doesn't change its length, which is the Range of 2.
      EXPECT_NEAR(std::sqrt((z.x - 1) * (z.x - 1) + (z.y - 2) * (z.y - 2) + (z.z - 3) * (z.z - 3)), 2.0f, 1e-5f);
    } else {
      EXPECT_EQ(gizmo.mode, 1);
      const float box[6] = {-1, -1, -1, 1, 1, 1};
      // The radial factor sends the unit box, to be scaled by its matrix; the frustum factor sends
      // zeros.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(gizmo.bounds[i], node == radial ? box[i] : 0.0f) << i;
    }
  }
  curve_texture_reset_rows();
}

// Stands in for an instancing node: takes factors on an input that also accepts
// instance modifiers and feeds its output to renderers.
class InstancingStub : public EngineComponent {
 public:
  // The accepted kinds are a parameter because they decide the result: a frame relative to a
  // renderer is expected only for a consumer that also takes instance modifiers.
  explicit InstancingStub(std::vector<int32_t> accepted) : EngineComponent(0, "Instancing") {
    in = component_add_input(this, "factors", std::move(accepted), 1);
    // The output has the factor kind, so it can be connected to a renderer's modifier input and
    // put the stub between the factor and the renderer.
    out = EngineComponentAddPin(this, "out", kSnippetKindModifierFactor);
  }
  // The stub has no parameters, and connection changes need no reaction, so the overrides are
  // empty.
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Takes the factor's output and carries the list of accepted kinds.
  InputPin* in = nullptr;
  // Connected to one or two renderers, depending on the case.
  OutputPin* out = nullptr;
};

// Where the gizmo factors take positions from: the world, or the one renderer
// behind an instancing consumer; the plane attaches to the first renderer
// unless it is parented.
TEST_F(FactorTest, FramesFollowTheRenderersDownstream) {
  SnippetNode* radial = snippet("ModifierFactorDistanceRadial");
  ASSERT_NE(radial, nullptr);
  meshrendererfx* first = sphere_renderer();
  meshrendererfx* second = sphere_renderer();
  ASSERT_TRUE(first && second);
  // Moves, turns and scales the first renderer, so a frame that leaves out any part of its
  // transform gives a different point.
  const Matrix v0 = transform_matrix({0, 0, 5}, {0, 30, 0}, {2, 2, 2});
  // The world matrices are written directly into the hierarchy, as this test renders no frame.
  scene_hierarchy_node(first).world = v0;
  scene_hierarchy_node(second).world = identity();
  const Matrix m = transform_matrix({1, 2, 3}, {10, 0, 0}, {1, 1, 1});
  // Shared by all the calls that invert a frame. It must still be false after the loop, as none of
  // these matrices is singular.
  bool warned = false;
  struct Case {
    const char* label;
    // Both lists contain 22, the kind that lets the factor connect. The lists that also contain 20
    // are those of the instancing consumers.
    std::vector<int32_t> accepted;
    std::vector<meshrendererfx*> renderers;
    bool relative;  // the frame is M relative to the first renderer
  };
  // With exactly one renderer behind an instancing consumer the frame is relative to it. With two
  // there is no single object space to choose, and a consumer without instance modifiers doesn't
  // qualify, so both use the world.
  const std::vector<Case> cases = {
      {"instancing consumer, one renderer", {20, 22}, {first}, true},
      {"instancing consumer, two renderers", {20, 22}, {first, second}, false},
      {"a consumer without instance modifiers", {22}, {first}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The project's list holds the stub only for the length of this case; the test removes and
    // deletes it itself at the end of the pass.
    auto* stub = new InstancingStub(c.accepted);
    project_->components->push_back(stub);
    input_connections_set(stub->in, {radial->output->id});
    for (meshrendererfx* r : c.renderers) input_connections_set(r->vm_input, {stub->out->id});
    const Matrix frame = factor_world_or_renderer_frame(*radial, m, &warned);
    const vec3 p{0.5f, -0.25f, 2.0f};
    // In the relative case M takes the point to the world, then the inverse of V0 takes it into
    // the renderer's object space. Otherwise the world point is already the answer.
    const vec3 expected = c.relative ? apply(factor_frame_inverse(v0, "v0", &warned), apply(m, p)) : apply(m, p);
    const vec3 got = apply(frame, p);
    EXPECT_NEAR(got.x, expected.x, 1e-4f);
    EXPECT_NEAR(got.y, expected.y, 1e-4f);
    EXPECT_NEAR(got.z, expected.z, 1e-4f);
    // The renderers have to be disconnected before the stub is deleted, or their inputs would keep
    // the id of an output that is gone.
    for (meshrendererfx* r : c.renderers) input_connections_set(r->vm_input, {});
    auto& list = *project_->components;
    // Taken out of the list before the delete, so the project never holds a dangling pointer.
    list.erase(std::remove(list.begin(), list.end(), stub), list.end());
    delete stub;
  }
  EXPECT_FALSE(warned);

  // The plane: attached to the first renderer (M' = V0 x M, params frame M),
  // or, parented, at M (params frame inverse(V0) x M).
  auto* plane = dynamic_cast<modifierfactordistanceplanefx*>(snippet("ModifierFactorDistancePlane"));
  ASSERT_NE(plane, nullptr);
  // Connected without a stub, since the plane looks for its renderer directly downstream. The
  // second renderer serves only as a possible parent.
  input_connections_set(first->vm_input, {plane->output->id});
  ASSERT_NE(component_add_entity_output(plane), nullptr);
  for (bool parented : {false, true}) {
    SCOPED_TRACE(parented ? "parented" : "attached to the renderer");
    // Cleared at the start of each pass, so the unparented case doesn't depend on what was
    // connected before.
    input_connections_set(second->child_input, {});
    // Parenting goes through the plane's entity output into the child input of another node; the
    // factor connection to the first renderer stays as it is.
    if (parented) input_connections_set(second->child_input, {plane->entity_output->id});
    EXPECT_EQ(factor_node_parented(*plane), parented);
    const std::size_t gizmos = ui_requests().size();
    // Calls the packing directly with a chosen M, so the result doesn't depend on the node's own
    // position, rotation and range.
    plane->PackForPass(m, Renderer::Geometry);
    ASSERT_EQ(ui_requests().size(), gizmos + 1);
    Matrix world_expected;
    // The second argument receives the result. In the order of apply() it equals apply(v0,
    // apply(m, p)).
    matrix_multiply(m, world_expected, v0);  // M first, then V0
    const Matrix& world = parented ? m : world_expected;
    // Points into the last gizmo request, so it is valid only until the list is cleared at the end
    // of the pass.
    const float* w = ui_requests().back().world_matrix.m;
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(w[i], world.m[i], 1e-5f) << i;
    Matrix params;
    std::memcpy(params.m, plane->params_buffer->shadow, 64);
    const vec3 p{0.5f, -0.25f, 2.0f};
    // The params take a point of the renderer's object space into the gizmo frame.
    const vec3 object_point = parented ? apply(factor_frame_inverse(v0, "v0", &warned), apply(m, p)) : apply(m, p);
    const vec3 back = apply(params, object_point);
    EXPECT_NEAR(back.x, p.x, 1e-4f);
    EXPECT_NEAR(back.y, p.y, 1e-4f);
    EXPECT_NEAR(back.z, p.z, 1e-4f);
    ui_requests().clear();  // the next case's requests alone
  }
  input_connections_set(second->child_input, {});
}

// A "Range" or "Radius" of 0 makes the gizmo frame singular: the params hold a
// finite frame at the smallest safe scale, and the node says so once.
TEST_F(FactorTest, ASingularFrameKeepsTheParamsFinite) {
  // Declared before the log capture that uses its path, so it is destroyed after it.
  testenv::TempDir dir;
  testenv::LogCapture log(dir.path());
  struct Case {
    const char* key;
    const char* param;
    std::vector<float> value;
  };
  // Covers one zero axis, all three, and a negative zero. The last compares equal to 0, yet
  // dividing by it gives minus infinity, so it needs the same repair.
  const std::vector<Case> cases = {
      {"ModifierFactorDistancePlane", "Range", {0}},
      {"ModifierFactorDistanceRadial", "Radius", {0, 1, 1}},
      {"ModifierFactorDistanceRadial", "Radius", {0, 0, 0}},
      {"ModifierFactorDistanceRadial", "Radius", {1, -0.0f, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value[0] << " " << c.value.back());
    // Drops the messages of earlier cases, so the count below belongs to this node alone.
    log.clear();
    SnippetNode* node = snippet(c.key);
    ASSERT_NE(node, nullptr);
    set(node, "Rotation", {10, 20, 30});
    set(node, c.param, c.value);
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    ASSERT_EQ(list.requests.size(), 1u);
    // Packs twice from the same request. The second packing still has to give finite numbers but
    // must not repeat the warning.
    for (int frame = 0; frame < 2; ++frame) {
      list.requests[0].callback(&camera_, &list.requests[0].transform, Renderer::Geometry, Timestep{});
      float f[16];
      std::memcpy(f, node->params_buffer->shadow, 64);
      // Fails for infinities and for NaN, the two results that dividing by a zero scale can give.
      for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isfinite(f[i])) << i;
    }
    EXPECT_EQ(log.count("smallest safe scale"), 1u) << "warned once";
    // The message names the node, so a user can find it in a graph with several factors.
    EXPECT_TRUE(log.contains(node->record.name));
  }
  // The repaired column keeps the frame's other axes: a radial frame with x
  // radius 0 still measures y and z in their radii.
  const Matrix g = transform_matrix({0, 0, 0}, {0, 0, 0}, {0, 2, 4});
  bool warned = false;
  const Matrix inverse = factor_frame_inverse(g, "test", &warned);
  EXPECT_TRUE(warned);
  const vec3 q = apply(inverse, {0, 2, 4});
  EXPECT_NEAR(q.y, 1.0f, 1e-5f);
  EXPECT_NEAR(q.z, 1.0f, 1e-5f);
}

// ----- factors on the GPU

// Factor chains weighting a displacement of the unit sphere along its normals:
// the sphere's radius read back is 1 + d x factor, the factor computed on the CPU.
float wave(int type, float x) {
  // The fractional part, between 0 and 1 also for negative x: -0.25 gives 0.75, as floor() rounds
  // down.
  const float f = x - std::floor(x);
  // The triangle starts at 0, reaches 1 at x = 0.25, returns to 0 at 0.5 and has its low point of
  // -1 at 0.75, in step with the sine. It works on x and not on f, and the cases below pass it
  // positive values.
  if (type == 1) return 1.0f - 4.0f * std::fabs(std::fmod(x + 0.25f, 1.0f) - 0.5f);
  // The square is 1 in the first half of the period and -1 from the middle on.
  if (type == 2) return f < 0.5f ? 1.0f : -1.0f;
  // Type 0, the sine, and the fallback for other values. It is computed in double and rounded once
  // at the end.
  return static_cast<float>(std::sin(2.0 * 3.14159265358979 * f));
}

TEST_F(FactorTest, FactorChainsWeightADisplacementAsTheCpuComputes) {
  use_curve_texture();
  struct Case {
    const char* label;
    // Only the factor links; the displacement that they weight is added in the loop.
    std::vector<Link> factors;
    // The factor that should reach the displacement. It may be negative or above 1, as the factors
    // aren't clamped on their own.
    float factor;
    float displacement = 0.5f;
    float distance = kSphereDistance;
    std::vector<CvarCurve::Key> curve = {};  // keys of a Curve Transfer in the chain
  };
  // The rotation the From Position cases use turns the position's z into x.
  ASSERT_NEAR(matrix_from_euler(0.0f, 90.0f, 0.0f).m[2], 1.0f, 1e-5f);
  // Traced for the triangle case: 0.3 x 2 + 0.1 = 0.7, where the wave is 1 - 4 x 0.45 = -0.8, so
  // the factor is 0.3 + 0.6 x -0.8 = -0.18. With Modulate the wave, but not the base, is also
  // multiplied by the incoming factor.
  auto wave_case = [](int type, bool modulate, float f, float freq, float phase, float amp, float base) {
    const float w = wave(type, f * freq + phase) * (modulate ? f : 1.0f);
    return base + amp * w;
  };
  // Most chains start with a Set, so the input of the factor under test is known. Two traces:
  // Range Remap takes 0.3 in 0.2..0.4 as half way, and half way in 0.4..0.8 is 0.6; with wrapping
  // below, 0.1 - 0.35 = -0.25 becomes 0.75. From Color on white sums its weights: 0.2 + 0.1 + 0.1
  // + 0.3 = 0.7.
  const std::vector<Case> cases = {
      {"Set 0.5, Multiply-Add (2, 0), Clamp (0, 0.8) weight a displacement of 1 by 0.8",
       {{"ModifierFactorSet", {{"Value", {0.5f}}}},
        {"ModifierFactorMulAdd", {{"Multiply", {2}}, {"Add", {0}}}},
        {"ModifierFactorClamp", {{"Lower Bound", {0}}, {"Upper Bound", {0.8f}}}}},
       0.8f,
       1.0f,
       8.0f},
      {"a fresh Set writes 1", {{"ModifierFactorSet", {}}}, 1.0f},
      {"a fresh Multiply-Add keeps the factor",
       {{"ModifierFactorSet", {{"Value", {0.4f}}}}, {"ModifierFactorMulAdd", {}}},
       0.4f},
      {"Clamp with both sides off passes 1.6",
       {{"ModifierFactorSet", {{"Value", {1}}}},
        {"ModifierFactorMulAdd", {{"Multiply", {1.6f}}}},
        {"ModifierFactorClamp", {{"Lower Bound Enable", {0}}, {"Upper Bound Enable", {0}}}}},
       1.6f},
      {"Absolute of -1",
       {{"ModifierFactorSet", {{"Value", {0.5f}}}},
        {"ModifierFactorMulAdd", {{"Multiply", {-2}}}},
        {"ModifierFactorAbsolute", {}}},
       1.0f},
      {"Wrap 2.7 into 0..1",
       {{"ModifierFactorSet", {{"Value", {0.9f}}}},
        {"ModifierFactorMulAdd", {{"Multiply", {3}}}},
        {"ModifierFactorWrap", {}}},
       0.7f},
      {"Wrap with Min = Max gives that end",
       {{"ModifierFactorSet", {{"Value", {0.9f}}}}, {"ModifierFactorWrap", {{"Min", {0.3f}}, {"Max", {0.3f}}}}},
       0.3f},
      {"Range Remap 0.2..0.4 onto 0.4..0.8",
       {{"ModifierFactorSet", {{"Value", {0.3f}}}},
        {"ModifierFactorRangeRemap",
         {{"Input Min", {0.2f}}, {"Input Max", {0.4f}}, {"Output Min", {0.4f}}, {"Output Max", {0.8f}}}}},
       0.6f},
      {"Range Remap: above with Set To One",
       {{"ModifierFactorSet", {{"Value", {0.9f}}}},
        {"ModifierFactorRangeRemap", {{"Input Max", {0.5f}}, {"Output Max", {0.2f}}, {"Max Out Of Bounds", {4}}}}},
       1.0f},
      {"Range Remap: below wraps",
       {{"ModifierFactorSet", {{"Value", {0.1f}}}},
        {"ModifierFactorMulAdd", {{"Add", {-0.35f}}}},
        {"ModifierFactorRangeRemap", {{"Min Out Of Bounds", {1}}}}},
       0.75f},
      {"Range Remap: below keeps",
       {{"ModifierFactorSet", {{"Value", {0.1f}}}},
        {"ModifierFactorMulAdd", {{"Add", {-0.35f}}}},
        {"ModifierFactorRangeRemap", {{"Min Out Of Bounds", {2}}}}},
       -0.25f},
      {"Range Remap with Input Min = Max at the input value: Output Min, nothing divided",
       {{"ModifierFactorSet", {{"Value", {0.5f}}}},
        {"ModifierFactorRangeRemap",
         {{"Input Min", {0.5f}}, {"Input Max", {0.5f}}, {"Output Min", {0.2f}}, {"Output Max", {0.8f}}}}},
       0.2f},
      {"Range Remap with Input Min = Max above it: clamped to Output Max",
       {{"ModifierFactorSet", {{"Value", {0.7f}}}},
        {"ModifierFactorRangeRemap",
         {{"Input Min", {0.5f}}, {"Input Max", {0.5f}}, {"Output Min", {0.2f}}, {"Output Max", {0.8f}}}}},
       0.8f},
      {"Curve Transfer with the identity curve changes nothing",
       {{"ModifierFactorSet", {{"Value", {0.6f}}}}, {"ModifierFactorCurveTransfer", {}}},
       0.6f},
      {"Curve Transfer through a falling curve, amplitude 0.5, base 0.2",
       {{"ModifierFactorSet", {{"Value", {0.6f}}}},
        {"ModifierFactorCurveTransfer", {{"Output Amplitude", {0.5f}}, {"Output Base Value", {0.2f}}}}},
       0.2f + 0.5f * 0.4f,
       0.5f,
       kSphereDistance,
       {{0.0f, 1.0f}, {1.0f, 0.0f}}},
      {"Curve Transfer over the input range 0.5..1 clamps below it",
       {{"ModifierFactorSet", {{"Value", {0.3f}}}}, {"ModifierFactorCurveTransfer", {{"Input Range Min", {0.5f}}}}},
       0.0f},
      {"Wave Transfer: sine",
       {{"ModifierFactorSet", {{"Value", {0.3f}}}},
        {"ModifierFactorWaveTransfer", {{"Amplitude", {0.5f}}, {"Base Value", {0.5f}}}}},
       wave_case(0, false, 0.3f, 1.0f, 0.0f, 0.5f, 0.5f)},
      {"Wave Transfer: triangle, frequency 2, phase 0.1",
       {{"ModifierFactorSet", {{"Value", {0.3f}}}},
        {"ModifierFactorWaveTransfer",
         {{"Wave Type", {1}},
          {"Frequency", {2}},
          {"Phase Shift", {0.1f}},
          {"Amplitude", {0.6f}},
          {"Base Value", {0.3f}}}}},
       wave_case(1, false, 0.3f, 2.0f, 0.1f, 0.6f, 0.3f)},
      {"Wave Transfer: square in its second half",
       {{"ModifierFactorSet", {{"Value", {0.3f}}}},
        {"ModifierFactorWaveTransfer",
         {{"Wave Type", {2}}, {"Phase Shift", {0.3f}}, {"Amplitude", {0.4f}}, {"Base Value", {0.5f}}}}},
       wave_case(2, false, 0.3f, 1.0f, 0.3f, 0.4f, 0.5f)},
      {"Wave Transfer: modulated sine",
       {{"ModifierFactorSet", {{"Value", {0.8f}}}},
        {"ModifierFactorWaveTransfer", {{"Modulate", {1}}, {"Frequency", {0.5f}}, {"Phase Shift", {0.05f}}}}},
       wave_case(0, true, 0.8f, 0.5f, 0.05f, 1.0f, 0.0f)},
      {"Instance ID of instance 0 with Range 0: the base, nothing divided",
       {{"ModifierFactorSet", {{"Value", {0.2f}}}},
        {"ModifierFactorInstanceID", {{"Modifier Function", {2}}, {"Range", {0}}, {"Base", {0.5f}}}}},
       0.7f},
      {"Instance ID overrides with ((0 x 2) mod 3) + 0.25",
       {{"ModifierFactorInstanceID",
         {{"Modifier Function", {1}}, {"Multiplier", {2}}, {"Range", {3}}, {"Base", {0.25f}}}}},
       0.25f},
      {"From Color: a sphere without colours is white",
       {{"ModifierFactorFromColor", {{"Modifier Function", {1}}, {"Color Factor", {0.2f, 0.1f, 0.1f, 0.3f}}}}},
       0.7f},
      // Every vertex of the unit sphere lies one unit from its centre, so a radial
      // region centred there gives one factor all over.
      {"Distance Radial, global, centred on the sphere with radius 2: half way",
       {{"ModifierFactorDistanceRadial",
         {{"Influence Scope", {1}}, {"Position", {0, 0, kSphereDistance}}, {"Radius", {2, 2, 2}}}}},
       0.5f},
      {"Distance Radial, global, radius 4, inverse falloff",
       {{"ModifierFactorDistanceRadial",
         {{"Influence Scope", {1}},
          {"Position", {0, 0, kSphereDistance}},
          {"Radius", {4, 4, 4}},
          {"Inverse Falloff", {1}}}}},
       0.75f},
      {"Distance Radial per instance measures in the object's own space: far from the centre",
       {{"ModifierFactorDistanceRadial", {{"Position", {0, 0, kSphereDistance}}, {"Radius", {2, 2, 2}}}}},
       1.0f},
      // World positions (z 4..6) snap to the grid point (0, 0, 4) with step 4, local
      // ones (-1..1) to the origin; From Position turns z into x and scales it by 0.1.
      {"Use World Position, Quantize, From Position",
       {{"ModifierFactorUseWorldPosition", {}},
        {"ModifierFactorQuantizePosition", {{"Step", {4, 4, 4}}}},
        {"ModifierFactorFromPosition",
         {{"Modifier Function", {1}}, {"Rotation", {0, 90, 0}}, {"Scale", {1, 1, 0.1f}}}}},
       0.4f},
      {"Use Local Position, Quantize, From Position",
       {{"ModifierFactorUseWorldPosition", {}},
        {"ModifierFactorUseLocalPosition", {}},
        {"ModifierFactorQuantizePosition", {{"Step", {4, 4, 4}}}},
        {"ModifierFactorFromPosition",
         {{"Modifier Function", {1}}, {"Rotation", {0, 90, 0}}, {"Scale", {1, 1, 0.1f}}, {"Position", {0.3f, 0, 0}}}}},
       0.3f},
      {"From Custom: a sphere without custom data reads 0",
       {{"ModifierFactorSet", {{"Value", {0.6f}}}}, {"ModifierFactorFromCustom", {{"Modifier Function", {1}}}}},
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, as the case is const. The displacement has to be the last link, because a modifier
    // uses the factor as it stands at its place in the chain.
    std::vector<Link> links = c.factors;
    links.push_back(
        {"VertexModifierDisplace", {{"Normal Displacement", {c.displacement, c.displacement, c.displacement}}}});
    std::vector<SnippetNode*> chain = make_chain(links);
    ASSERT_EQ(chain.size(), links.size());
    if (!c.curve.empty()) {
      for (SnippetNode* s : chain) {
        // Nodes without a parameter of that name give null and are passed over, so the curve lands
        // on the Curve Transfer wherever it stands in the chain.
        if (Cvar* curve = s->param("Curve")) curve->curve->keys = c.curve;
      }
    }
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    set(node, "position", {0.0f, 0.0f, c.distance});
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // The triangle case expects 1 + 0.5 x -0.18 = 0.91, a sphere that shrinks, and the first case
    // 1 + 1 x 0.8 = 1.8.
    EXPECT_GT(expect_sphere(c.distance, 1.0f + c.displacement * c.factor, 0.01f), 30);
    clear_project();
  }
}

// The plane splits the sphere: behind it nothing moves, past "Range" the full
// displacement applies. The renderer is turned half round so that its object
// space (where the plane sits) differs from the world.
TEST_F(FactorTest, DistancePlaneIsZeroBehindThePlaneAndOnePastItsRange) {
  use_curve_texture();
  // The Euler angles that turn the frame's z axis onto the object's +x.
  std::vector<float> rotation;
  // Tries the quarter turns instead of fixing one, so the test holds whichever way positive angles
  // turn. Element 2 of the matrix is the x component of the turned z axis, and it is 1 only if z
  // ends on +x.
  for (const std::vector<float>& r : {std::vector<float>{0, 90, 0}, {0, -90, 0}, {90, 0, 0}, {-90, 0, 0}}) {
    const Matrix m = matrix_from_euler(r[0], r[1], r[2]);
    if (std::fabs(m.m[2] - 1.0f) < 1e-5f) rotation = r;
  }
  // Without a fitting rotation the plane would face another way and the checks by object x below
  // would mean nothing.
  ASSERT_FALSE(rotation.empty());
  // The factor rises from 0 at the plane to 1 at this distance along the normal.
  constexpr float kRange = 0.25f;
  constexpr float kDisplacement = 0.3f;
  const std::vector<SnippetNode*> chain = make_chain(
      {{"ModifierFactorDistancePlane", {{"Rotation", rotation}, {"Range", {kRange}}}},
       {"VertexModifierDisplace", {{"Normal Displacement", {kDisplacement, kDisplacement, kDisplacement}}}}});
  ASSERT_EQ(chain.size(), 2u);
  meshrendererfx* node = chain_on_sphere(chain);
  ASSERT_NE(node, nullptr);
  set(node, "rotation", {0.0f, 180.0f, 0.0f});  // object +x is world -x
  render(node);
  render(node);
  ASSERT_TRUE(programs_compiled(node));
  // One depth per pixel, stored row by row, hence the index y * kWidth + x.
  const std::vector<float> z = view_depths();
  int behind = 0, past = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float got = z[static_cast<std::size_t>(y * kWidth + x)];
      const vec3 ray = pixel_ray(x, y);
      float closeness = 0.0f;
      const float unit = sphere_depth(x, y, kSphereDistance, 1.0f, &closeness);
      // Multiplying the ray by the depth gives the world x of the hit, and the half turn about y
      // flips its sign to object x. The margin of 0.1 keeps the check clear of the plane itself,
      // where the displacement sets in.
      if (closeness < 0.9f && -ray.x * unit < -0.1f) {  // object x of the hit on the unit sphere
        ++behind;
        EXPECT_NEAR(got, unit, 0.01f) << "behind the plane, pixel " << x << ", " << y;
      }
      // This call also overwrites closeness, so the next condition judges the pixel against the
      // grown sphere and not the unit one.
      const float grown = sphere_depth(x, y, kSphereDistance, 1.0f + kDisplacement, &closeness);
      // The factor was computed at the vertex before it moved. Displacement along the normal
      // scales the unit sphere by 1.3, so dividing by that recovers the old x: a hit at 0.52 came
      // from 0.4, which is beyond 0.25 + 0.1. Pixels in the ramp between the two bounds aren't
      // checked.
      if (closeness < 0.9f && -ray.x * grown / (1.0f + kDisplacement) > kRange + 0.1f) {
        ++past;
        EXPECT_NEAR(got, grown, 0.01f) << "past the range, pixel " << x << ", " << y;
      }
    }
  }
  // Both regions must contain enough pixels, otherwise the test would pass without having compared
  // anything.
  EXPECT_GT(behind, 30);
  EXPECT_GT(past, 30);
}

// Frustum Cull keeps the factor for a sphere in view and zeroes it when the
// gizmo frame carries the positions out of the camera's frustum.
TEST_F(FactorTest, FrustumCullKeepsTheFactorInsideTheViewOnly) {
  struct Case {
    const char* label;
    // Position of the gizmo. The params hold the inverse of the gizmo's frame, so the tested
    // points move the opposite way: a gizmo at z = 20 shifts them by -20, past the camera.
    std::vector<float> position;
    // 1.3 is the unit radius plus the full displacement of 0.3; 1.0 means that the factor was
    // zeroed and nothing moved.
    float radius;
  };
  const std::vector<Case> cases = {
      {"in view", {0, 0, 0}, 1.3f},
      {"taken 100 units aside", {100, 0, 0}, 1.0f},
      {"taken behind the camera", {0, 0, 20}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // No Set is needed ahead of the cull: in the first case the full displacement is expected, so
    // a chain starts with a factor of 1, which the cull either keeps or turns to 0.
    const std::vector<SnippetNode*> chain =
        make_chain({{"ModifierFactorFrustumCull", {{"Position", c.position}}},
                    {"VertexModifierDisplace", {{"Normal Displacement", {0.3f, 0.3f, 0.3f}}}}});
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // The sphere itself stays at the same place in all three cases. Only the positions tested by
    // the cull move with the gizmo, so the sphere remains visible and its radius can be read back.
    EXPECT_GT(expect_sphere(kSphereDistance, c.radius, 0.01f), 30);
    clear_project();
  }
}

}  // namespace
