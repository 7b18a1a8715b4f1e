// The copy/deform node: its params records per pass, and the GPU output of a
// Twist chain on "vm deform" against the CPU twist of the same vertices, with the
// undeformed copy after it.
#include "fx/geometry/geometrycopydeformfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "fx/geometry/geometry_processor_env.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/modifiers/vertexmodifiertwistfx.h"

namespace {

using geotest::near3;

// M p for a row-major affine matrix.
vec3 apply(const Matrix& m, vec3 p) {
  // Elements 3, 7 and 11 are the translation. The fourth row is not read and there is no divide by
  // w, so a projective matrix would give wrong points here.
  const float* a = m.m;
  return {a[0] * p.x + a[1] * p.y + a[2] * p.z + a[3], a[4] * p.x + a[5] * p.y + a[6] * p.z + a[7],
          a[8] * p.x + a[9] * p.y + a[10] * p.z + a[11]};
}

// A test makes the node with copy_deform, wires a modifier chain with connect, runs update_snippet
// for a modifier that writes its record from a render callback, and calls generate last, so that
// the node finds the finished records.
class CopyDeformTest : public geotest::ProcessorTest {
 protected:
  // Returns null when the node cannot be made, so callers assert on it before use. With an empty
  // object name "Object" is left unset, which is enough for a test that only reads the params
  // records.
  geometrycopydeformfx* copy_deform(const std::string& object) {
    auto* n = node<geometrycopydeformfx>("GeometryCopyDeform", "CopyDeform");
    if (n && !object.empty()) set_text(n, "Object", object);
    return n;
  }
  static void connect(geometrycopydeformfx* n, InputPin* pin, const std::vector<SnippetNode*>& chain) {
    // Clearing first leaves the pin with just this chain, in the order given. The node is told
    // once, after the last append, so it does not react to a half-built chain.
    input_connections_set(pin, {});
    for (SnippetNode* s : chain) input_connection_append(pin, s->output->id);
    n->OnInputChanged(pin->id);
  }
  // A request-update snippet writes its record in its own Geometry-pass callback.
  void update_snippet(SnippetNode* s) {
    // No renderer runs here, so the requests that Process queues are called by hand, with the
    // Geometry pass as argument. The wait lets this GPU work end before a later generate reads the
    // record.
    RenderPassRequestList list;
    s->Process(&list, Timestep{});
    for (RenderPassRequest& r : list.requests) r.callback(&camera_, &r.transform, Renderer::Geometry, Timestep{});
    gputest::wait_idle();
  }
};

TEST_F(CopyDeformTest, TheParamsRecordsFollowTheSwitchesAndTheCopyChain) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, float>> switches;
    bool copy_chain;
    uint32_t mask;
    std::array<uint32_t, 3> copy_flags;  // prepare, finalize, render
    uint32_t export_flag;
  };
  // With "Copy All Attributes" on the mask has its 32 bits set. With it off it is built from the
  // single switches: 0x5F has bits 0 to 4 and 6, and turning off normal, albedo, UV0 and custom0
  // takes away bits 1, 2, 3 and 6 (0x4E), leaving 0x11. The second and third cases differ only in
  // the copy chain: a factor there keeps the copy flag on for prepare and finalize even though
  // render has it off.
  const std::vector<Case> cases = {
      {"defaults", {}, false, 0xFFFFFFFFu, {1, 1, 1}, 0},
      {"copy off, a factor on vm copy", {{"Create Copy", 0}}, true, 0xFFFFFFFFu, {1, 1, 0}, 0},
      {"copy off, nothing on vm copy", {{"Create Copy", 0}}, false, 0xFFFFFFFFu, {0, 0, 0}, 0},
      {"copy all off, every other switch on", {{"Copy All Attributes", 0}}, false, 0x5Fu, {1, 1, 1}, 0},
      {"only positions and UV1, exported factor",
       {{"Copy All Attributes", 0}, {"Copy Normal", 0}, {"Copy Albedo", 0}, {"Copy UV0", 0}, {"Copy Custom0", 0},
        {"Export Factor As Custom0", 1}},
       false,
       0x11u,
       {1, 1, 1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    geometrycopydeformfx* n = copy_deform("");
    ASSERT_NE(n, nullptr);
    for (const auto& [name, value] : c.switches) set(n, name, {value});
    // The params depend on whether the chain holds a binding, so an entry with a null second field
    // will do. This test never calls generate, so no program is stitched from it.
    if (c.copy_chain) n->copy_chain.bindings.push_back(SnippetBinding{"VM0", nullptr});
    const CopyDeformPass passes[] = {CopyDeformPass::Prepare, CopyDeformPass::Finalize, CopyDeformPass::Render};
    for (int k = 0; k < 3; ++k) {
      const GeometryCopyDeformParams p = geometry_copy_deform_params(n, passes[k], 2, 1);
      EXPECT_EQ(p.surface_count, 2u);
      // Finalize is not tied to one surface: it gets 0xFFFFFFFF although surface 1 was passed in,
      // while the other two passes keep the index.
      EXPECT_EQ(p.surface_index, passes[k] == CopyDeformPass::Finalize ? 0xFFFFFFFFu : 1u);
      EXPECT_EQ(p.copy_mask, c.mask);
      EXPECT_EQ(p.copy_flag, c.copy_flags[static_cast<std::size_t>(k)]) << k;
      EXPECT_EQ(p.export_flag, c.export_flag);
    }
    // Each case needs a node with default switches and an empty chain, and the same name is used
    // again. The pointer n is not valid past this call.
    graphtest::delete_components(project_);
  }
}

// Twist on "vm deform": the first half of the output is the CPU twist of the
// source, the second half the source itself, with every triangle copied.
TEST_F(CopyDeformTest, ATwistChainEqualsTheCpuTwistAndTheCopyIsTheSource) {
  use_curve_texture();
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* g = mesh_create_plane(layout, 2.0f, 6, false, true);
  ASSERT_NE(g, nullptr);
  publish(g, "grid");
  // The CPU copies of the source are the reference for both halves of the output: twisted for the
  // first, untouched for the second.
  const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
  const std::vector<uint32_t> indices = cpu_indices(g->surfaces[0]);

  auto* twist = dynamic_cast<SnippetNode*>(node_type_create(node_type_find("VertexModifierTwist"), "Twist"));
  ASSERT_NE(twist, nullptr);
  project_->components->push_back(twist);
  set(twist, "Position", {0.3f, 0.0f, 0.0f});
  set(twist, "Radius", {1.0f, 1.0f, 1.0f});
  set(twist, "Twist Axis", {1.0f, 0.0f, 0.0f});
  set(twist, "Angle", {60.0f});
  // A curve of 1 at both ends removes the falloff, so the CPU twist below needs no weight for the
  // distance from the centre of the region.
  twist->param("Falloff Curve")->curve->keys = {{0, 1}, {1, 1}};

  geometrycopydeformfx* n = copy_deform("grid");
  ASSERT_NE(n, nullptr);
  connect(n, n->deform_input, {twist});
  // The twist's record has to be on the GPU before generate runs the deform shader that reads it.
  update_snippet(twist);
  generate(n);
  ASSERT_TRUE(n->render_program && n->render_program->invalid == 0) << "the stitched program builds";
  EXPECT_EQ(n->rebuild_countdown, 0);
  // Finding VM0 in the define shows that the chain went into the program. A program built without
  // the modifier could also be valid, so the check above is not enough.
  EXPECT_NE(n->render_program->defines["INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK"].find("VM0"),
            std::string::npos);

  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  const auto v = static_cast<uint32_t>(positions.size());
  ASSERT_EQ(out.vertices, 2 * v);

  // The gizmo matrix takes region space to the space of the vertices. Each vertex goes through the
  // inverse, is turned in region space, and comes back through the gizmo.
  const Matrix gizmo = twist->GizmoMatrix();
  Matrix gizmo_inverse;
  matrix_inverse_affine(gizmo, gizmo_inverse);
  const float angle = twist_angle_radians(60.0f);
  int moved = 0;
  for (uint32_t i = 0; i < v; ++i) {
    const vec3 p = positions[i];
    const vec3 q = apply(gizmo_inverse, p);
    // The turn grows linearly along the region's x axis: a vertex at q.x = 0 stays put, one at 1
    // turns by the whole angle, one at -1 by the same amount the other way.
    const float turn = angle * q.x;
    const float c = std::cos(turn), s = std::sin(turn);
    // Turned about the x axis of the region.
    const vec3 turned{q.x, q.y * c - q.z * s, q.y * s + q.z * c};
    const vec3 want = apply(gizmo, turned);
    EXPECT_TRUE(near3(out.positions[i], want, 1e-4f)) << "twisted " << i;
    EXPECT_TRUE(near3(out.positions[v + i], p, 0.0f)) << "copy " << i;
    // This counts on the CPU result, so it tests the setup and not the shader: with a twist that
    // hardly moves anything, the comparison above would also pass for an undeformed output.
    moved += std::fabs(want.y - p.y) > 0.05f ? 1 : 0;
  }
  EXPECT_GT(moved, 10) << "the twist must move the grid visibly";

  ASSERT_EQ(out.indices.size(), 1u);
  const std::size_t t = indices.size() / 3;
  ASSERT_EQ(out.indices[0].size(), 2 * indices.size());
  // The deformed half must keep the source's triangle order exactly; only the copied half is
  // compared without order.
  EXPECT_EQ(std::vector<uint32_t>(out.indices[0].begin(), out.indices[0].begin() + indices.size()), indices);
  // The copied triangles come in the order the GPU placed them: compared as a set.
  std::multiset<std::array<uint32_t, 3>> want, got;
  // Copied vertices follow the v deformed ones, so a copied triangle is the source's with v added:
  // 0, 1, 2 becomes 10, 11, 12 when v is 10. The multiset still catches a triangle written twice,
  // and since each array keeps its corner order, a flipped triangle fails as well.
  for (std::size_t k = 0; k < t; ++k) {
    want.insert({indices[3 * k] + v, indices[3 * k + 1] + v, indices[3 * k + 2] + v});
    const uint32_t* o = &out.indices[0][indices.size() + 3 * k];
    got.insert({o[0], o[1], o[2]});
  }
  EXPECT_EQ(got, want);
}

// Without a copy, a later change of the chain rebuilds; an output without the
// switch holds the deformed mesh alone.
TEST_F(CopyDeformTest, WithoutACopyTheOutputIsTheDeformedMeshAlone) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords)};
  GeometryInformation* g = mesh_create_plane(layout, 2.0f, 2, false, true);
  publish(g, "grid");
  geometrycopydeformfx* n = copy_deform("grid");
  ASSERT_NE(n, nullptr);
  set(n, "Create Copy", {0.0f});
  generate(n);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  // The vertex count is that of the source and not its double, so no room is left for a copy that
  // was switched off.
  EXPECT_EQ(out.vertices, g->vertex_count);
  const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
  // Nothing is connected to the deform input, so the deformed mesh must equal the source exactly,
  // hence the zero tolerance.
  for (uint32_t i = 0; i < g->vertex_count; ++i) EXPECT_TRUE(near3(out.positions[i], positions[i], 0.0f)) << i;
  ASSERT_EQ(out.indices.size(), 1u);
  EXPECT_EQ(out.indices[0], cpu_indices(g->surfaces[0]));
}

// Publishes a fixed snippet record on its output.
class FactorSource final : public EngineComponent {
 public:
  // The pin points at the record inside this object, so the component has to stay alive as long as
  // a connected node may read the pin.
  explicit FactorSource(const std::string& call) : EngineComponent(0, "Factor") {
    record.call_template = ShaderText::shipped(call);
    pin = EngineComponentAddPin(this, "mf", ResourceType::ModifierFactor);
    pin->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Public and changeable, so that a test can swap the shader text behind an existing connection
  // without the node being notified.
  ModifierResource record{ResourceType::ModifierFactor, "test factor"};
  OutputPin* pin = nullptr;
};

// A factor on "vm copy" chooses the copied triangles: those whose three vertices
// lie right of x = 0.1.
TEST_F(CopyDeformTest, TheCopyChainChoosesTheCopiedTriangles) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords)};
  GeometryInformation* g = mesh_create_plane(layout, 2.0f, 4, false, true);
  publish(g, "grid");
  const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
  const std::vector<uint32_t> indices = cpu_indices(g->surfaces[0]);
  auto* factor = new FactorSource("\n{\n\tmodifier_factor.factor = modifier_factor.position.x > 0.1 ? 1.0 : 0.0;\n}\n");
  project_->components->push_back(factor);
  geometrycopydeformfx* n = copy_deform("grid");
  ASSERT_NE(n, nullptr);
  input_connections_set(n->copy_input, {factor->pin->id});
  n->OnInputChanged(n->copy_input->id);
  generate(n);
  ASSERT_TRUE(n->prepare_program && n->prepare_program->invalid == 0);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  const auto v = static_cast<uint32_t>(positions.size());
  // The vertices are doubled even though only some triangles are copied. That is why the expected
  // indices below are just shifted by v and not renumbered.
  EXPECT_EQ(out.vertices, 2 * v);
  std::multiset<std::array<uint32_t, 3>> want, got;
  const std::size_t t = indices.size() / 3;
  for (std::size_t k = 0; k < t; ++k) {
    const uint32_t* i = &indices[3 * k];
    // One corner at or left of 0.1 is enough to leave the triangle out, so triangles that straddle
    // the border are not expected in the copy.
    if (positions[i[0]].x > 0.1f && positions[i[1]].x > 0.1f && positions[i[2]].x > 0.1f) {
      want.insert({i[0] + v, i[1] + v, i[2] + v});
    }
  }
  // The factor must pick some triangles but not the whole mesh; otherwise a shader that ignores it
  // could pass.
  ASSERT_GT(want.size(), 0u);
  ASSERT_LT(want.size(), t);
  ASSERT_EQ(out.indices.size(), 1u);
  ASSERT_EQ(out.indices[0].size(), indices.size() + 3 * want.size());
  // The first t triangles are the deformed mesh, so the copied ones start at triangle t.
  for (std::size_t k = t; k < out.indices[0].size() / 3; ++k) {
    got.insert({out.indices[0][3 * k], out.indices[0][3 * k + 1], out.indices[0][3 * k + 2]});
  }
  EXPECT_EQ(got, want);
}

// A stitched factor that does not compile leaves an empty output; once its text
// is mended, a change of any parameter rebuilds, without a shader file edit.
TEST_F(CopyDeformTest, AfterAnInvalidProgramAParameterChangeRebuilds) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords)};
  GeometryInformation* g = mesh_create_plane(layout, 2.0f, 2, false, true);
  publish(g, "grid");
  auto* factor = new FactorSource("\n{\n\tmodifier_factor.factor = not_a_name;\n}\n");
  project_->components->push_back(factor);
  geometrycopydeformfx* n = copy_deform("grid");
  ASSERT_NE(n, nullptr);
  input_connections_set(n->copy_input, {factor->pin->id});
  n->OnInputChanged(n->copy_input->id);
  generate(n);
  ASSERT_NE(n->prepare_program, nullptr);
  // The undeclared name in the factor text breaks the prepare program, into which the copy chain
  // is stitched. The node keeps the failed program with its invalid mark instead of a null
  // pointer.
  EXPECT_NE(n->prepare_program->invalid, 0);
  EXPECT_EQ(read_output(n->output.geometry).word(0), 0u) << "an empty mesh while the program is bad";
  generate(n);
  EXPECT_NE(n->prepare_program->invalid, 0) << "no rebuild without a change";

  // The text is written straight into the record and OnInputChanged is not called, so the switch
  // set next is what triggers the rebuild. The mesh has no UV0, so that switch does not alter the
  // expected output.
  factor->record.call_template = "\n{\n\tmodifier_factor.factor = 1.0;\n}\n";
  set(n, "Copy UV0", {0.0f});
  generate(n);
  ASSERT_NE(n->prepare_program, nullptr);
  EXPECT_EQ(n->prepare_program->invalid, 0);
  EXPECT_EQ(n->render_program->invalid, 0);
  const geotest::ReadBack out = read_output(n->output.geometry);
  EXPECT_EQ(out.word(5), kGpuHeapStatusPlaced);
  // The mended factor is 1 everywhere, and the vertex count is back to the deformed half plus the
  // copy.
  EXPECT_EQ(out.vertices, 2 * g->vertex_count);
}

}  // namespace
