// Per-vertex factors on GPU-allocated geometry: a mesh renderer draws a sphere
// (the CPU-built source, or a Create Attribute output living in the shared data
// buffer) with From Color / From Custom weighting a Displace, and the depth read
// back matches the CPU ray cast of the displaced sphere. The factors must read the
// attributes where the geometry record places them, not from the buffer's start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/modifiers/snippet_node.h"

namespace {

using Edits = std::vector<std::pair<const char*, std::vector<float>>>;

constexpr vec3 kSourceAlbedo{0.8f, 0.4f, 0.2f};
constexpr int32_t kSourceCustom0 = 1;

class GpuGeometryFactorTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/modifier_factor", asset("")));
  }

  // A unit sphere with exact normals, one albedo and custom integer on every
  // vertex, published under the name.
  void publish_sphere(const std::string& name) {
    const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                                 vertex_attribute_builtin(VertexSlot::Normals),
                                 vertex_attribute_builtin(VertexSlot::Albedo),
                                 vertex_attribute_builtin(VertexSlot::Custom0)};
    GeometryInformation* g = geometry_from_shape_mesh(layout, shape_mesh_create_subdivided_sphere(4));
    ASSERT_NE(g, nullptr);
    GpuBuffer* custom0 = geometry_find_attribute(g, "VTXCustom0");
    ASSERT_TRUE(custom0 && custom0->shadow && custom0->size >= 4ull * g->vertex_count);
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      auto* a = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Albedo, v));
      ASSERT_NE(a, nullptr);
      a[0] = kSourceAlbedo.x;
      a[1] = kSourceAlbedo.y;
      a[2] = kSourceAlbedo.z;
      std::memcpy(custom0->shadow + 4ull * v, &kSourceCustom0, 4);
    }
    publish(g, name);
  }

  // The sphere copied to the shared data buffer with its normals and custom
  // integer (present, so copied) and a created (white) albedo (never carried).
  geometrycreateattributefx* gpu_copy(const std::string& object) {
    auto* n = node<geometrycreateattributefx>("GeometryCreateAttribute", "Copy");
    if (!n) return nullptr;
    for (const char* p : {"Create Normal", "Create UV0", "Create UV1", "Create Custom1"}) set(n, p, {0.0f});
    set(n, "Create Albedo", {1.0f});
    set(n, "Create Custom0", {1.0f});
    set(n, "Copy Present Attributes", {1.0f});
    set_text(n, "Object", object);
    return n;
  }

  meshrendererfx* renderer() {
    auto* r = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Renderer"));
    if (!r) return nullptr;
    component_add_child_input(r);
    component_add_entity_output(r);
    project_->components->push_back(r);
    graph_structure_changed();
    set(r, "position", {0.0f, 0.0f, kSphereDistance});
    return r;
  }

  // Frames of the player over the nodes, each waited for.
  void frames(const std::vector<EngineComponent*>& nodes, int count) {
    auto* player = new modtest::StandInPlayer;
    player->camera = &camera_;
    player->nodes = nodes;
    project_->components->insert(project_->components->begin(), player);
    for (int f = 0; f < count; ++f) {
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, f / 60.0f, false});
      gputest::wait_idle();
    }
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), player), list.end());
    delete player;
  }
};

TEST_F(GpuGeometryFactorTest, FromColorAndFromCustomWeightTheDisplacementOnCpuAndGpuGeometry) {
  struct Link {
    const char* key;
    Edits edits;
  };
  struct Case {
    const char* label;
    bool gpu;      // draw the Create Attribute output instead of the source
    int32_t slot;  // the attribute the factor reads (its offset is checked on the GPU)
    std::vector<Link> factors;
    float displacement;
    float expected;  // the factor the CPU predicts
  };
  const Link color = {"ModifierFactorFromColor",
                      {{"Modifier Function", {1}}, {"Color Factor", {0.5f, 0.25f, 0.25f, 0.0f}}}};
  const float source_color = 0.5f * kSourceAlbedo.x + 0.25f * kSourceAlbedo.y + 0.25f * kSourceAlbedo.z;
  const Link set_06 = {"ModifierFactorSet", {{"Value", {0.6f}}}};
  const std::vector<Case> cases = {
      {"From Color, CPU-built: the source's albedo", false, VertexSlot::Albedo, {color}, 0.4f, source_color},
      {"From Color, GPU-allocated: the created white", true, VertexSlot::Albedo, {color}, 0.4f, 1.0f},
      {"From Custom overriding, CPU-built: the source's integer",
       false,
       VertexSlot::Custom0,
       {{"ModifierFactorFromCustom", {{"Modifier Function", {1}}}}},
       0.3f,
       float(kSourceCustom0)},
      {"From Custom adding, GPU-allocated: the source's integer, copied, added to 0.6",
       true,
       VertexSlot::Custom0,
       {set_06, {"ModifierFactorFromCustom", {{"Modifier Function", {2}}}}},
       0.2f,
       0.6f + float(kSourceCustom0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sphere = "sphere" + std::to_string(&c - cases.data());
    publish_sphere(sphere);
    if (HasFatalFailure()) return;
    std::vector<SnippetNode*> chain;
    for (const Link& link : c.factors) {
      SnippetNode* f = snippet(link.key);
      ASSERT_NE(f, nullptr);
      for (const auto& [name, values] : link.edits) set(f, name, values);
      chain.push_back(f);
    }
    SnippetNode* displace = snippet("VertexModifierDisplace");
    ASSERT_NE(displace, nullptr);
    set(displace, "Normal Displacement", {c.displacement, c.displacement, c.displacement});
    chain.push_back(displace);

    meshrendererfx* r = renderer();
    ASSERT_NE(r, nullptr);
    std::vector<EngineComponent*> nodes;
    geometrycreateattributefx* copy = nullptr;
    if (c.gpu) {
      copy = gpu_copy(sphere);
      ASSERT_NE(copy, nullptr);
      input_connections_set(r->obj_input, {copy->obj_output->id});
      r->OnInputChanged(r->obj_input->id);
      nodes.push_back(copy);
    } else {
      Cvar* object = CvarTreeNodeFindCvar("object", r->GetCvarTree());
      ASSERT_NE(object, nullptr);
      object->text = sphere;
      CvarTreeNotifyOwner(r->GetCvarTree(), object);
    }
    connect_chain(r, chain);
    nodes.push_back(r);
    frames(nodes, 3);
    ASSERT_TRUE(programs_compiled(r));
    if (copy) {
      const geotest::ReadBack out = read_output(copy->output.geometry);
      ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
      ASSERT_NE(out.word(2) & (1u << c.slot), 0u);
      EXPECT_GT(out.word(12 + 4 * c.slot), 0u) << "the attribute does not start the shared data buffer";
    }
    EXPECT_GT(expect_sphere(kSphereDistance, 1.0f + c.displacement * c.expected, 0.01f), 30);

    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
