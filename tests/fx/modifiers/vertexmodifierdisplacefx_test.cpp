// The displace vertex modifier: its record bytes, its snippet in the "flat"
// programs, and a sphere displaced along its normals on the software device.
#include "fx/modifiers/vertexmodifierdisplacefx.h"

#include <gtest/gtest.h>

#include "engine/graph/graph_file.h"
#include "modifier_test_env.h"

namespace {

using modtest::F;
using modtest::F3;
using modtest::I;
using modtest::ModifierTest;
using modtest::PackingCase;

// Expected bytes of the 48-byte record. The normal displacement is at 0 with its factor at 12, the
// constant displacement at 16 with its factor at 28, and the scope at 32. In the first three cases
// the listed values and the byte ranges together account for the whole record. Offset and factor
// are stored separately, so (0, 1, 0) with factor 2 stays (0, 1, 0) and 2. As a function-local
// static, the table is built on first use and not during static initialization.
const std::vector<PackingCase>& displace_packing() {
  static const std::vector<PackingCase> cases = {
      {"VertexModifierDisplace",
       "defaults",
       {},
       modtest::concat({F3(0, 0, 0, 0), {F(12, 1.0f)}, F3(16, 0, 0, 0), {F(28, 1.0f), I(32, 0)}}),
       {{36, 48}},
       48},
      {"VertexModifierDisplace",
       "constant offset with factor 2: the multiplication is the shader's",
       {{"Displacement", {0, 1, 0}}, {"Displacement Factor", {2}}},
       modtest::concat({F3(16, 0, 1, 0), {F(28, 2.0f), F(12, 1.0f)}}),
       {{0, 12}, {32, 48}},
       48},
      {"VertexModifierDisplace",
       "every field edited",
       {{"Influence Scope", {1}},
        {"Displacement", {-1.5f, 0.25f, 3}},
        {"Displacement Factor", {0.5f}},
        {"Normal Displacement", {0.1f, 0.2f, 0.3f}},
        {"Normal Displacement Factor", {7}}},
       modtest::concat({F3(0, 0.1f, 0.2f, 0.3f), {F(12, 7.0f)}, F3(16, -1.5f, 0.25f, 3), {F(28, 0.5f), I(32, 1)}}),
       {{36, 48}},
       48},
      {"VertexModifierDisplace",
       "an enum value is truncated",
       {{"Influence Scope", {1.9f}}},
       {I(32, 1)},
       {{36, 48}},
       48},
  };
  return cases;
}

TEST_F(ModifierTest, DisplaceRecordBytes) {
  for (const PackingCase& c : displace_packing()) check_packing(c);
}

// Works out the std140 offsets independently and compares them with the class's own layout. A vec3
// is aligned to 16 bytes and a following float fits into its fourth slot, which gives 0, 12, 16,
// 28 and 32.
TEST_F(ModifierTest, DisplaceRecordMatchesItsGlslLayout) {
  using T = Std140Type;
  // The comparison goes position by position, so this list must keep the order of the class's
  // record fields.
  const Std140Member members[] = {{T::Vec3}, {T::Float}, {T::Vec3}, {T::Float}, {T::Int}};
  const Std140Layout layout = std140_layout(members);
  std::vector<uint32_t> table;
  const SnippetClass& cls = vertexmodifierdisplace_class();
  for (const RecordField& f : cls.record) {
    const RecordMember* m = cls.layout.find(f.member.name);
    // A field the layout does not know gets an impossible offset, so it shows up as a mismatch
    // instead of a null dereference.
    table.push_back(m ? m->offset : ~0u);
  }
  EXPECT_EQ(layout.offsets, table);
  // The members end at byte 36, and std140 rounds the block up to a multiple of 16, which makes
  // 48.
  EXPECT_EQ(layout.size, snippet_record_alloc_size(kDisplaceRecordBytes));
}

// The run with two links matters because both are of the same class: their block names and buffers
// have to stay apart for the generated source to compile and for each link to read its own values.
TEST_F(ModifierTest, DisplaceCompilesAloneAndChainedInBothFlatPrograms) {
  struct Case {
    int links;
  };
  for (const Case& c : {Case{1}, Case{2}}) {
    SCOPED_TRACE(c.links);
    std::vector<SnippetNode*> chain;
    for (int i = 0; i < c.links; ++i) chain.push_back(snippet("VertexModifierDisplace"));
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    // Must hold before the loop indexes the bindings.
    ASSERT_EQ(node->vertex_chain.bindings.size(), static_cast<std::size_t>(c.links));
    for (int i = 0; i < c.links; ++i) {
      EXPECT_EQ(node->vertex_chain.bindings[i].name, "VM" + std::to_string(i));
      // A binding to the wrong buffer would still compile, so it is checked here and not left to
      // the build.
      EXPECT_EQ(node->vertex_chain.bindings[i].buffer, chain[i]->params_buffer);
      EXPECT_NE(node->vertex_chain.transform_block.find("vertex_modifier_displace_apply(VM" + std::to_string(i) +
                                                        "_params, modifier_factor, vtx_input, cs_transforms);"),
                std::string::npos);
    }
    render(node);  // the programs build on their first use
    EXPECT_TRUE(programs_compiled(node));
  }
}

// The unit sphere at z = 5 displaced along its normals becomes a sphere of radius
// 1 + d; a constant offset along z moves its centre. Depth read back per pixel
// against a ray-cast of the expected sphere.
TEST_F(ModifierTest, DisplacedSphereMatchesTheCpuSphere) {
  // One modifier of the chain with the parameters to change; those not listed keep their defaults.
  struct Link {
    std::vector<std::pair<const char*, std::vector<float>>> edits;
  };
  // The offset and radius describe the expected sphere after the whole chain. Normal displacements
  // are multiplied by their factor and summed, so 0.15 with factor 2 gives 1.3, as do two links of
  // 0.2 and 0.1.
  struct Case {
    const char* label;
    std::vector<Link> chain;
    vec3 offset;  // the displacement in the node's own space, before rotation
    float radius;
    float rotate_y = 0.0f;  // the renderer's rotation about y, degrees
    bool global = false;    // the offset is along the world axes
  };
  const std::vector<Case> cases = {
      {"no displacement", {{}}, {0, 0, 0}, 1.0f},
      {"along the normal by 0.3", {{{{"Normal Displacement", {0.3f, 0.3f, 0.3f}}}}}, {0, 0, 0}, 1.3f},
      {"normal 0.15 times factor 2",
       {{{{"Normal Displacement", {0.15f, 0.15f, 0.15f}}, {"Normal Displacement Factor", {2.0f}}}}},
       {0, 0, 0},
       1.3f},
      {"inwards", {{{{"Normal Displacement", {-0.25f, -0.25f, -0.25f}}}}}, {0, 0, 0}, 0.75f},
      {"two links add up",
       {{{{"Normal Displacement", {0.2f, 0.2f, 0.2f}}}}, {{{"Normal Displacement", {0.1f, 0.1f, 0.1f}}}}},
       {0, 0, 0},
       1.3f},
      {"constant offset towards the camera, factor 2",
       {{{{"Displacement", {0.0f, 0.0f, -0.5f}}, {"Displacement Factor", {2.0f}}}}},
       {0, 0, -1.0f},
       1.0f},
      {"per instance: along the rotated node's own x",
       {{{{"Displacement", {0.6f, 0.0f, 0.0f}}}}},
       {0.6f, 0, 0},
       1.0f,
       90.0f},
      {"global: along the world axes whatever the node's rotation",
       {{{{"Influence Scope", {1.0f}}, {"Displacement", {0.0f, 0.0f, 0.75f}}}}},
       {0, 0, 0.75f},
       1.0f,
       90.0f,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SnippetNode*> chain;
    for (const Link& link : c.chain) {
      SnippetNode* s = snippet("VertexModifierDisplace");
      ASSERT_NE(s, nullptr);
      for (const auto& [name, values] : link.edits) set(s, name, values);
      // The links are kept in the order of the case, which is the order they are chained in.
      chain.push_back(s);
    }
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    set(node, "rotation", {0.0f, c.rotate_y, 0.0f});
    render(node);  // builds the programs
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // The centre's shift in the world: the node's rotation applies unless global.
    const Matrix r = matrix_from_euler(0.0f, c.global ? 0.0f : c.rotate_y, 0.0f);
    // Multiplies by the three rotation rows and leaves out the translation column. The
    // per-instance offset (0.6, 0, 0) turned by 90 degrees about y ends up on the z axis.
    const vec3 shift{r.m[0] * c.offset.x + r.m[1] * c.offset.y + r.m[2] * c.offset.z,
                     r.m[4] * c.offset.x + r.m[5] * c.offset.y + r.m[6] * c.offset.z,
                     r.m[8] * c.offset.x + r.m[9] * c.offset.y + r.m[10] * c.offset.z};
    // expect_sphere takes only a distance along the view axis, so a sideways shift could not be
    // checked. The tolerance absorbs the cosine of 90 degrees not being exactly zero in floats.
    ASSERT_NEAR(shift.x, 0.0f, 1e-5f) << "the reference keeps the centre on the view axis";
    ASSERT_NEAR(shift.y, 0.0f, 1e-5f);
    // The 4-times split icosahedron lies inside the sphere by at most about
    // 0.002 of its radius; the depth test compares well inside the silhouette.
    const int compared = expect_sphere(kSphereDistance + shift.z, c.radius, 0.01f);
    // Guards against a case that passes because hardly any pixels were compared.
    EXPECT_GT(compared, 50);
    // Each case builds its own chain and renderer, so the previous ones are removed before the
    // next starts.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

// Edits some parameters, saves the graph to text, deletes the nodes and loads them back. The
// values, the connection and the rebuilt record are then checked on the new objects.
TEST_F(ModifierTest, DisplaceSurvivesASaveAndLoadWithItsConnection) {
  SnippetNode* node = snippet("VertexModifierDisplace", "Bump");
  ASSERT_NE(node, nullptr);
  set(node, "Influence Scope", {1.0f});
  set(node, "Displacement", {0.5f, -1.0f, 2.0f});
  set(node, "Normal Displacement Factor", {3.0f});
  meshrendererfx* mesh = chain_on_sphere({node});
  ASSERT_NE(mesh, nullptr);
  const std::string text = graph_to_text();
  EXPECT_NE(text.find("\"VertexModifierDisplace\""), std::string::npos);
  // Without this the search by type below could find the originals, and the checks would say
  // nothing about loading.
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test"));
  SnippetNode* loaded = nullptr;
  meshrendererfx* consumer = nullptr;
  for (EngineComponent* c : *project_->components) {
    // Matching by type is enough because the graph holds one modifier and one renderer.
    if (auto* s = dynamic_cast<vertexmodifierdisplacefx*>(c)) loaded = s;
    if (auto* m = dynamic_cast<meshrendererfx*>(c)) consumer = m;
  }
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(loaded->name, "Bump");
  EXPECT_EQ(loaded->param("Influence Scope")->value[0], 1.0f);
  EXPECT_EQ(loaded->param("Displacement")->value[1], -1.0f);
  EXPECT_EQ(loaded->param("Displacement")->value[2], 2.0f);
  EXPECT_EQ(loaded->param("Normal Displacement Factor")->value[0], 3.0f);
  // This parameter was not edited, so it must come back with its default of 1.
  EXPECT_EQ(loaded->param("Displacement Factor")->value[0], 1.0f);
  ASSERT_EQ(consumer->vm_input->connections.size(), 1u);
  // The connection is stored as an id, which has to match the output of the loaded modifier for
  // the chain to be found again.
  EXPECT_EQ(consumer->vm_input->connections[0], loaded->output->id);
  // The record must refer to the buffer of the loaded node, since the one it was saved from has
  // been deleted.
  EXPECT_EQ(loaded->record.params_buffer, loaded->params_buffer);
  EXPECT_EQ(loaded->record.call_template, vertexmodifierdisplace_class().call_template);
}

}  // namespace
