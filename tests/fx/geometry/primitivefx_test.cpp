// The primitive node, rendered on the software driver: every kind at both levels
// of detail lands where its bounds say, a vertex chain moves a primitive sphere's
// silhouette, material blocks follow the surface count through a save and load,
// and rebuilding the mesh leaves no GPU memory behind.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/graph/build_failure.h"
#include "engine/graph/graph_file.h"
#include "engine/scene/material_block.h"
#include "engine/shaders/program.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/geometry/geometry_test_env.h"
#include "fx/geometry/primitivefx.h"
#include "fx/modifiers/modifier_test_env.h"
#include "fx/modifiers/vertexmodifierdisplacefx.h"
#include "support/status_log.h"
#include "system/half_float.h"

namespace {

// Holds the primitives in the scene hierarchy: their "entity" outputs are listed
// in its "child" input.
class Parent final : public EngineComponent {
 public:
  Parent() : EngineComponent(0, "Parent") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position_;
    *r = &rotation_;
    *s = &scale_;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

 private:
  Cvar position_, rotation_, scale_;
};

struct KindCase {
  const char* label;
  int32_t type;
  std::vector<std::pair<const char*, std::vector<float>>> edits;
  bool centre_covered;
};

class PrimitiveTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    register_geometry_nodes();
    parent_ = new Parent;
    ASSERT_NE(component_add_child_input(parent_), nullptr);
    project_->components->push_back(parent_);
  }

  primitivefx* primitive(const std::string& name, bool in_hierarchy = true) {
    auto* node = dynamic_cast<primitivefx*>(node_type_create(node_type_find("Primitive"), name));
    EXPECT_NE(node, nullptr);
    if (!node) return nullptr;
    component_add_child_input(node);
    component_add_entity_output(node);
    project_->components->push_back(node);
    if (in_hierarchy) input_connection_append(parent_->child_input, node->entity_output->id);
    return node;
  }

  // A unit icosphere primitive at (0, 0, kSphereDistance), rendered twice so its
  // programs are built.
  primitivefx* unit_sphere(const std::string& name, float subdivisions) {
    primitivefx* node = primitive(name);
    if (!node) return nullptr;
    set(node, "type", {9.0f});
    set(node, "radius 1", {1.0f});
    set(node, "subdivisions 1", {subdivisions});
    set(node, "position", {0.0f, 0.0f, kSphereDistance});
    render(node);
    render(node);
    return node;
  }

  // Connects the outputs to the input in order, tells the node and updates it until
  // its rebuild countdown has run out.
  static void connect_and_rebuild(primitivefx* node, InputPin* pin, const std::vector<int32_t>& outputs) {
    input_connections_set(pin, outputs);
    node->OnInputChanged(pin->id);
    EXPECT_EQ(node->rebuild_countdown, 50);
    for (int f = 0; f < 60 && node->rebuild_countdown > 0; ++f) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
    EXPECT_EQ(node->rebuild_countdown, 0);
  }

  // The drawn pixels lie inside the screen box of the object's bounds under the
  // model matrix (one pixel of margin), at view depths inside the box's depth
  // range; returns how many were drawn and whether the centre pixel was.
  int check_region(const Object* object, const Matrix& model, bool* centre) {
    const Bounds& b = object->bounds;
    const float* p = camera_.projection.m;
    float ndc_x = 0.0f, ndc_y = 0.0f, z_min = 1e9f, z_max = -1e9f;
    for (int i = 0; i < 8; ++i) {
      const float local[3] = {(i & 1) ? b.max.x : b.min.x, (i & 2) ? b.max.y : b.min.y, (i & 4) ? b.max.z : b.min.z};
      float w[3];
      for (int r = 0; r < 3; ++r) {
        w[r] = model.m[r * 4 + 0] * local[0] + model.m[r * 4 + 1] * local[1] + model.m[r * 4 + 2] * local[2] +
               model.m[r * 4 + 3];
      }
      EXPECT_GT(w[2], camera_.near_plane) << "the case must lie in front of the camera";
      ndc_x = std::max(ndc_x, std::fabs(p[0] * w[0] / (p[14] * w[2])));
      ndc_y = std::max(ndc_y, std::fabs(p[5] * w[1] / (p[14] * w[2])));
      z_min = std::min(z_min, w[2]);
      z_max = std::max(z_max, w[2]);
    }
    const std::vector<float> z = view_depths();
    int drawn = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float got = z[static_cast<std::size_t>(y * kWidth + x)];
        if (std::isnan(got)) continue;
        ++drawn;
        const float nx = (x + 0.5f) / kWidth * 2.0f - 1.0f;
        const float ny = (y + 0.5f) / kHeight * 2.0f - 1.0f;
        EXPECT_LE(std::fabs(nx), ndc_x + 2.0f / kWidth) << "pixel " << x << ", " << y << " outside the bounds";
        EXPECT_LE(std::fabs(ny), ndc_y + 2.0f / kHeight) << "pixel " << x << ", " << y << " outside the bounds";
        EXPECT_GE(got, z_min - 0.02f) << "pixel " << x << ", " << y;
        EXPECT_LE(got, z_max + 0.02f) << "pixel " << x << ", " << y;
      }
    }
    *centre = !std::isnan(z[static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2)]);
    return drawn;
  }


  Parent* parent_ = nullptr;
};

// Every kind, placed 5 units in front of the camera and turned to face it, at
// both levels of detail: L0 as the node draws itself, L1 (the reflection mesh)
// through a mesh renderer, since only the raytracer draws it otherwise.
TEST_F(PrimitiveTest, EveryKindRendersAtBothLevelsInsideItsBounds) {
  const std::vector<KindCase> cases = {
      {"Torus",
       0,
       {{"radius 1", {1.0f}}, {"radius 2", {0.3f}}, {"subdivisions 1", {12}}, {"subdivisions 2", {8}}},
       true},
      {"Cube bevelled", 1, {{"radius 1", {0.8f}}, {"subdivisions 1", {2}}, {"bevel size", {0.2f}}}, true},
      {"Cube", 1, {{"radius 1", {0.8f}}, {"subdivisions 1", {4}}, {"bevel size", {0.0f}}}, true},
      {"Cube with Split Faces", 2, {{"radius 1", {0.8f}}, {"subdivisions 1", {4}}}, true},
      {"Sphere", 3, {{"radius 1", {0.8f}}, {"subdivisions 1", {4}}}, true},
      {"Plane XY", 4, {{"radius 1", {1.0f}}, {"subdivisions 1", {4}}}, true},
      {"Doublesided Plane XY", 5, {{"radius 1", {1.0f}}, {"subdivisions 1", {4}}, {"rotation", {0.0f, 180.0f, 0.0f}}},
       true},
      {"Plane XZ", 6, {{"radius 1", {1.0f}}, {"subdivisions 1", {4}}, {"rotation", {-90.0f, 0.0f, 0.0f}}}, true},
      {"Doublesided Plane XZ", 7, {{"radius 1", {1.0f}}, {"subdivisions 1", {4}}, {"rotation", {90.0f, 0.0f, 0.0f}}},
       true},
      {"Triangle Cloud", 8, {{"radius 1", {0.6f}}, {"radius 2", {0.5f}}, {"subdivisions 1", {80}}}, false},
      {"IcoSphere", 9, {{"radius 1", {1.0f}}, {"subdivisions 1", {3}}}, true},
      {"Cube (Z-Axis Separate Subdivision)",
       11,
       {{"radius 1", {0.8f}}, {"subdivisions 1", {4}}, {"subdivisions 2", {8}}},
       true},
  };
  int made = 0;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    primitivefx* node = primitive("Prim" + std::to_string(++made));
    ASSERT_NE(node, nullptr);
    set(node, "type", {static_cast<float>(c.type)});
    for (const auto& [name, values] : c.edits) set(node, name, values);
    set(node, "position", {0.0f, 0.0f, kSphereDistance});
    ASSERT_NE(node->lods[0], nullptr);
    ASSERT_NE(node->lods[1], nullptr);
    ASSERT_EQ(node->output_record.objects.size(), 1u);
    EXPECT_EQ(node->output_record.objects[0], node->lods[0]);

    render(node);  // builds the programs
    render(node);
    bool centre = false;
    const int drawn = check_region(node->lods[0], primitive_matrix(node), &centre);
    EXPECT_GT(drawn, 20) << "L0";
    if (c.centre_covered) {
      EXPECT_TRUE(centre) << "L0 centre";
    }

    // L1 through a mesh renderer at the same place.
    const std::string l1_name = std::string("l1_") + std::to_string(made);
    current_registry_add_object_resource(l1_name, {node->lods[1]});
    auto* mesh = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Mesh" + l1_name));
    ASSERT_NE(mesh, nullptr);
    project_->components->push_back(mesh);
    Cvar* object = CvarTreeNodeFindCvar("object", mesh->GetCvarTree());
    object->text = l1_name;
    CvarTreeNotifyOwner(mesh->GetCvarTree(), object);
    for (const char* p : {"position", "rotation", "scale"}) {
      set(mesh, p, std::vector<float>(CvarTreeNodeFindCvar(p, node->GetCvarTree())->value,
                                      CvarTreeNodeFindCvar(p, node->GetCvarTree())->value + 3));
    }
    mesh->blocks[0][MaterialSlot::Transparency].value[0] = 0.0f;
    render(mesh);
    render(mesh);
    const int drawn_l1 = check_region(node->lods[1], primitive_matrix(node), &centre);
    EXPECT_GT(drawn_l1, 20) << "L1";
    if (c.centre_covered) {
      EXPECT_TRUE(centre) << "L1 centre";
    }
    // The two levels differ where the kind has a coarser level.
    if (c.type != 8) {
      EXPECT_LE(geometry_triangle_count(node->lods[1]->geometry), geometry_triangle_count(node->lods[0]->geometry));
    }
  }
}

// The ground plane spreads over the xz plane far past the far plane: drawn with
// depth clamping, the half of the screen that looks at it is covered, at the
// depth where each pixel's ray meets the plane (or clamped to the far plane).
TEST_F(PrimitiveTest, InfiniteGroundPlaneCoversTheHalfOfTheScreenBelowTheHorizon) {
  primitivefx* node = primitive("Ground");
  ASSERT_NE(node, nullptr);
  set(node, "type", {10.0f});
  ASSERT_NE(node->blocks[0].material, nullptr);
  EXPECT_EQ(node->blocks[0].material->name, "flat_infinite_plane");
  // The hole in the middle of the ring (half-size 0.01 x 10000) is moved away from
  // the camera's view.
  set(node, "radius 1", {0.01f});
  set(node, "position", {0.0f, -1.0f, 400.0f});
  render(node);
  render(node);
  const std::vector<float> z = view_depths();
  int drawn = 0, upper = 0, lower = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float got = z[static_cast<std::size_t>(y * kWidth + x)];
      if (std::isnan(got)) continue;
      ++drawn;
      (y < kHeight / 2 ? upper : lower)++;
      const vec3 ray = pixel_ray(x, y);
      const float expected = std::min(1.0f / std::fabs(ray.y), camera_.far_plane);
      EXPECT_NEAR(got, expected, 0.02f * expected) << "pixel " << x << ", " << y;
    }
  }
  EXPECT_GT(drawn, kWidth * (kHeight / 2 - 2)) << "most of one half is covered";
  EXPECT_TRUE(upper == 0 || lower == 0) << "only one half is covered: " << upper << " / " << lower;

  // Any other kind takes the plain root back.
  set(node, "type", {2.0f});
  EXPECT_EQ(node->blocks[0].material->name, "flat");
}

// A Displace vertex modifier on "vm" pushes every vertex of a primitive sphere
// along its normal: the silhouette grows from radius 1 to 1.25.
TEST_F(PrimitiveTest, DisplaceOnAPrimitiveSphereMovesItsSilhouetteOutward) {
  primitivefx* node = unit_sphere("Ball", 4.0f);
  ASSERT_NE(node, nullptr);
  EXPECT_GT(expect_sphere(kSphereDistance, 1.0f, 0.01f), 100);

  SnippetNode* displace = snippet("VertexModifierDisplace");
  ASSERT_NE(displace, nullptr);
  set(displace, "Normal Displacement", {0.25f, 0.25f, 0.25f});
  connect_and_rebuild(node, node->vm_input, {displace->output->id});
  ASSERT_FALSE(node->vertex_chain.build_error) << node->vertex_chain.build_error_text;
  ASSERT_EQ(node->vertex_chain.bindings.size(), 1u);
  render(node);
  render(node);
  EXPECT_GT(expect_sphere(kSphereDistance, 1.25f, 0.01f), 100);
  for (int pass : {kMaterialPassMain, kMaterialPassShadow}) {
    Program* program = material_program_for_pass(node->blocks[0].material, pass);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->defines["INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK"], node->vertex_chain.transform_block);
  }
}

// A primitive that is not a child of anything draws nothing and takes no draw
// records; listed as a child it does both.
TEST_F(PrimitiveTest, OnlyAPrimitiveInTheSceneHierarchyDraws) {
  primitivefx* node = primitive("Loose", false);
  ASSERT_NE(node, nullptr);
  set(node, "type", {1.0f});
  set(node, "radius 1", {0.5f});
  set(node, "position", {0.0f, 0.0f, kSphereDistance});
  render(node);
  render(node);
  for (int32_t index : node->draw_indices) EXPECT_EQ(index, -1);
  for (float z : view_depths()) EXPECT_TRUE(std::isnan(z));
  input_connection_append(parent_->child_input, node->entity_output->id);
  render(node);
  render(node);
  EXPECT_GE(node->draw_indices[0], 1);
  bool centre = false;
  EXPECT_GT(check_region(node->lods[0], primitive_matrix(node), &centre), 20);
  EXPECT_TRUE(centre);
  // "hidden" keeps it out of the G-buffer.
  set(node, "hidden", {1.0f});
  render(node);
  for (float z : view_depths()) EXPECT_TRUE(std::isnan(z));
}

// Blocks follow the surface count: a double-sided plane uses two, a plane one;
// the branches in use are shown, labelled and saved, the others hidden and left
// out of the file, and a saved block's values come back after a load.
TEST_F(PrimitiveTest, MaterialBlocksFollowTheSurfaceCountThroughASaveAndLoad) {
  primitivefx* node = primitive("Panel");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->blocks.size(), static_cast<std::size_t>(kPrimitiveInitialBlocks));
  set(node, "type", {5.0f});
  ASSERT_EQ(node->lods[0]->geometry->surfaces.size(), 2u);
  for (std::size_t i = 0; i < node->blocks.size(); ++i) {
    const CvarTreeNode* branch = node->blocks[i].branch;
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->visible, i < 2) << i;
    EXPECT_EQ(branch->saved, i < 2) << i;
    EXPECT_EQ(branch->annotation, i < 2 ? node->lods[0]->geometry->surfaces[i]->name : std::string()) << i;
  }
  node->blocks[1][MaterialSlot::Roughness].value[0] = 0.125f;
  const std::string two = graph_to_text();
  EXPECT_NE(two.find("Material 1"), std::string::npos);
  EXPECT_EQ(two.find("Material 2"), std::string::npos);

  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(two, "test"));
  primitivefx* loaded = nullptr;
  for (EngineComponent* c : *project_->components) {
    if (auto* p = dynamic_cast<primitivefx*>(c)) loaded = p;
  }
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->param(PrimitiveParam::Type)->value[0], 5.0f);
  ASSERT_EQ(loaded->lods[0]->geometry->surfaces.size(), 2u);
  EXPECT_EQ(loaded->blocks[1][MaterialSlot::Roughness].value[0], 0.125f);
  EXPECT_TRUE(loaded->blocks[1].branch->visible);
  EXPECT_TRUE(loaded->blocks[1].branch->saved);
  EXPECT_FALSE(loaded->blocks[2].branch->visible);

  set(loaded, "type", {4.0f});
  EXPECT_TRUE(loaded->blocks[0].branch->saved);
  EXPECT_FALSE(loaded->blocks[1].branch->visible);
  EXPECT_FALSE(loaded->blocks[1].branch->saved);
  const std::string one = graph_to_text();
  EXPECT_NE(one.find("Material 0"), std::string::npos);
  EXPECT_EQ(one.find("Material 1"), std::string::npos);
}

// The statistics text has one line, or two with the reflection level; placement
// moves before it scales; a unit cube keeps the layout of the first cube of its
// subdivision count.
TEST_F(PrimitiveTest, StatisticsPlacementAndTheUnitMeshCache) {
  primitivefx* node = primitive("Stats");
  ASSERT_NE(node, nullptr);
  set(node, "type", {1.0f});
  set(node, "bevel size", {0.0f});
  set(node, "subdivisions 1", {4.0f});
  set(node, "radius 1", {1.0f});
  EXPECT_EQ(node->param(PrimitiveParam::Geometry)->text, "L0:Faces:192 Vertices:98\nL1:Faces:12 Vertices:8");
  set(node, "simplified for reflections", {0.0f});
  EXPECT_EQ(node->param(PrimitiveParam::Geometry)->text, "L0:Faces:192 Vertices:98");
  EXPECT_TRUE(node->param(PrimitiveParam::Geometry)->display_only);

  // (p + translation) * dimensions: the box [-1, 1] becomes [0, 4] on x.
  set(node, "translation", {1.0f, 0.0f, 0.0f});
  set(node, "dimensions", {2.0f, 1.0f, 1.0f});
  EXPECT_FLOAT_EQ(node->lods[0]->bounds.min.x, 0.0f);
  EXPECT_FLOAT_EQ(node->lods[0]->bounds.max.x, 4.0f);
  EXPECT_FLOAT_EQ(node->lods[0]->bounds.max.y, 1.0f);

  primitivefx* other = primitive("Other");
  ASSERT_NE(other, nullptr);
  set(other, "output Normal", {0.0f});
  set(other, "type", {1.0f});
  set(other, "bevel size", {0.0f});
  set(other, "subdivisions 1", {4.0f});
  EXPECT_GE(other->lods[0]->geometry->slot_map[VertexSlot::Normals], 0) << "the cached cube keeps its normals";
  set(other, "subdivisions 1", {5.0f});
  EXPECT_EQ(other->lods[0]->geometry->slot_map[VertexSlot::Normals], -1);
}

// Rebuilding the mesh a hundred times (each rebuild releases the old geometry
// through the frame slots) leaves the allocator's live bytes where they were.
TEST_F(PrimitiveTest, RebuildingTheMeshAHundredTimesKeepsGpuMemoryFlat) {
  primitivefx* node = primitive("Churn");
  ASSERT_NE(node, nullptr);
  set(node, "type", {2.0f});
  set(node, "position", {0.0f, 0.0f, kSphereDistance});
  set(node, "radius 1", {0.5f});
  for (int i = 0; i < 4; ++i) render(node);
  gputest::advance_frames(4);
  const double before = geotest::live_gpu_bytes();
  for (int i = 0; i < 100; ++i) {
    set(node, "radius 1", {i % 2 ? 0.5f : 0.6f});
    if (i % 10 == 0) render(node);
  }
  set(node, "radius 1", {0.5f});
  render(node);
  gputest::advance_frames(4);
  EXPECT_LE(geotest::live_gpu_bytes(), before);
  bool centre = false;
  EXPECT_GT(check_region(node->lods[0], primitive_matrix(node), &centre), 20);
}

// Mesh sizes from the kind table at both levels: minimum counts, the coarser
// level, the icosphere's level clamp and the kinds that share a generator.
TEST_F(PrimitiveTest, MeshCountsFollowTheKindTable) {
  struct Counts {
    const char* label;
    int32_t type;
    float s1, s2;
    uint32_t l0_vertices;
    uint64_t l0_faces;
    uint32_t l1_vertices;
    uint64_t l1_faces;
  };
  const std::vector<Counts> cases = {
      {"torus below the minimum", 0, 0.0f, 0.0f, 9, 18, 9, 18},
      {"torus halves its counts", 0, 12.0f, 8.0f, 96, 192, 24, 48},
      {"plane of one segment", 4, 0.0f, 0.0f, 4, 2, 4, 2},
      {"double-sided plane", 5, 8.0f, 0.0f, 81, 256, 9, 16},
      {"cube with split faces", 2, 8.0f, 0.0f, 486, 768, 54, 48},
      {"sphere is the split cube", 3, 8.0f, 0.0f, 486, 768, 54, 48},
      {"unknown type is the split cube", 37, 8.0f, 0.0f, 486, 768, 54, 48},
      {"z-split cube", 11, 4.0f, 8.0f, 25 * 9 - 9 * 7, 4 * 16 + 8 * 32, 12, 20},
      {"icosphere clamps its level to 8", 9, 10.0f, 0.0f, 10 * 65536 + 2, 20 * 65536, 10 * 4096 + 2, 20 * 4096},
      {"icosphere level 2", 9, 2.0f, 0.0f, 162, 320, 12, 20},
      {"triangle cloud keeps its level", 8, 5.0f, 0.0f, 15, 5, 15, 5},
      {"ground plane keeps its level", 10, 1.0f, 0.0f, 8, 8, 8, 8},
  };
  primitivefx* node = primitive("Counts");
  ASSERT_NE(node, nullptr);
  set(node, "bevel size", {0.0f});
  for (const Counts& c : cases) {
    SCOPED_TRACE(c.label);
    set(node, "subdivisions 1", {c.s1});
    set(node, "subdivisions 2", {c.s2});
    set(node, "type", {static_cast<float>(c.type)});
    ASSERT_NE(node->lods[0], nullptr);
    ASSERT_NE(node->lods[1], nullptr);
    EXPECT_EQ(node->lods[0]->geometry->vertex_count, c.l0_vertices);
    EXPECT_EQ(geometry_triangle_count(node->lods[0]->geometry), c.l0_faces);
    EXPECT_EQ(node->lods[1]->geometry->vertex_count, c.l1_vertices);
    EXPECT_EQ(geometry_triangle_count(node->lods[1]->geometry), c.l1_faces);
  }
}

// The parameter panel disables what a kind does not use.
TEST_F(PrimitiveTest, ParametersAKindDoesNotUseAreShownDisabled) {
  using V = CvarVisibilityCondition::VisibilityConditionOutput;
  primitivefx* node = primitive("Panel");
  ASSERT_NE(node, nullptr);
  const struct {
    int32_t type;
    V radius_2, subdivisions_2, bevel;
  } cases[] = {
      {0, V::Shown, V::Shown, V::Disabled},       {1, V::Disabled, V::Disabled, V::Shown},
      {8, V::Shown, V::Disabled, V::Disabled},    {11, V::Disabled, V::Shown, V::Disabled},
      {9, V::Disabled, V::Disabled, V::Disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    set(node, "type", {static_cast<float>(c.type)});
    EXPECT_EQ(CvarVisibilityEvaluate(*node->param(PrimitiveParam::Radius2)), c.radius_2);
    EXPECT_EQ(CvarVisibilityEvaluate(*node->param(PrimitiveParam::Subdivisions2)), c.subdivisions_2);
    EXPECT_EQ(CvarVisibilityEvaluate(*node->param(PrimitiveParam::BevelSize)), c.bevel);
  }
  EXPECT_TRUE(node->param(PrimitiveParam::Translation)->keyable);
  EXPECT_FALSE(node->param(PrimitiveParam::Reflect)->keyable);
}

// A block's diffuse colour reaches the G-buffer's albedo; "transparent" sends the
// request to the transparent target.
TEST_F(PrimitiveTest, TheBlockColourIsDrawnAndTransparentPrimitivesTargetTheBlendedPass) {
  primitivefx* node = primitive("Green");
  ASSERT_NE(node, nullptr);
  set(node, "type", {4.0f});
  set(node, "radius 1", {1.0f});
  set(node, "position", {0.0f, 0.0f, kSphereDistance});
  Cvar& diffuse = node->blocks[0][MaterialSlot::Diffuse];
  diffuse.value[0] = 0.0f;
  diffuse.value[1] = 1.0f;
  diffuse.value[2] = 0.0f;
  render(node);
  render(node);
  const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
  const std::size_t centre = static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2);
  ASSERT_GE(albedo.size(), (centre + 1) * 8);
  uint16_t h[4];
  std::memcpy(h, albedo.data() + centre * 8, 8);
  EXPECT_NEAR(half_to_float(h[0]), 0.0f, 0.02f);
  EXPECT_NEAR(half_to_float(h[1]), 1.0f, 0.02f);
  EXPECT_NEAR(half_to_float(h[2]), 0.0f, 0.02f);

  for (float transparent : {0.0f, 1.0f}) {
    set(node, "transparent", {transparent});
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    ASSERT_EQ(list.requests.size(), 1u);
    EXPECT_EQ(list.requests[0].target, transparent > 0.5f ? kRenderTargetParticles : kRenderTargetDeep);
  }
}

// "hidden" keeps a primitive out of the G-buffer but not out of shadow maps;
// "shadow cast" off keeps it out of shadow maps but not out of the G-buffer.
TEST_F(PrimitiveTest, HiddenAndShadowCastChooseThePassesIndependently) {
  const struct {
    float hidden, shadow_cast;
    bool in_gbuffer, in_shadow_map;
  } cases[] = {{0.0f, 1.0f, true, true}, {1.0f, 1.0f, false, true}, {0.0f, 0.0f, true, false}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hidden " << c.hidden << ", shadow cast " << c.shadow_cast);
    Light* light = light_create_directional(8.0f, 8.0f, true, 16, 16);
    ASSERT_NE(light, nullptr);
    light->cull_mode = kCullNone;
    matrix_identity(light->view);  // at the origin, looking along +z
    matrix_orthographic(light->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
    ASSERT_NE(light->shadow_targets[0], nullptr);
    const std::vector<uint8_t> fresh = read_level(fb_depth_attachment(light->shadow_targets[0]));
    shadow_light_ = light;

    primitivefx* node = primitive("Caster" + std::to_string(++k));
    ASSERT_NE(node, nullptr);
    set(node, "type", {1.0f});
    set(node, "radius 1", {0.5f});
    set(node, "position", {0.0f, 0.0f, kSphereDistance});
    set(node, "hidden", {c.hidden});
    set(node, "shadow cast", {c.shadow_cast});
    render(node);
    render(node);
    int drawn = 0;
    for (float z : view_depths()) drawn += std::isnan(z) ? 0 : 1;
    EXPECT_EQ(drawn > 20, c.in_gbuffer) << drawn;
    const std::vector<uint8_t> shadow = read_level(fb_depth_attachment(light->shadow_targets[0]));
    EXPECT_EQ(shadow != fresh, c.in_shadow_map);

    input_connections_set(parent_->child_input, {});
    shadow_light_ = nullptr;
    light_destroy_after_frame(light);
    gputest::advance_frames(3);
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
    delete node;
  }
}

// "flip faces" turns a one-sided plane away from the camera: back faces are culled.
TEST_F(PrimitiveTest, FlippedFacesTurnAOneSidedPlaneAway) {
  primitivefx* node = primitive("Sheet");
  ASSERT_NE(node, nullptr);
  set(node, "type", {4.0f});
  set(node, "radius 1", {1.0f});
  set(node, "subdivisions 1", {2.0f});
  set(node, "position", {0.0f, 0.0f, kSphereDistance});
  const uint32_t first = surface_triangle(node->lods[0]->geometry->surfaces[0], 0)[0];
  render(node);
  render(node);
  bool centre = false;
  EXPECT_GT(check_region(node->lods[0], primitive_matrix(node), &centre), 20);
  set(node, "flip faces", {1.0f});
  EXPECT_EQ(surface_triangle(node->lods[0]->geometry->surfaces[0], 0)[2], first);
  render(node);
  for (float z : view_depths()) EXPECT_TRUE(std::isnan(z));
}

// A record of the wrong kind on "fm" is kept on the node as a status 2 failure,
// told once at the rebuild that met it and not on every update.
TEST_F(PrimitiveTest, AChainErrorIsKeptOnTheNodeAndToldOnce) {
  StatusLog status;
  component_status_listener_add(&status);
  primitivefx* node = primitive("Chained");
  ASSERT_NE(node, nullptr);
  SnippetNode* displace = snippet("VertexModifierDisplace");
  ASSERT_NE(displace, nullptr);
  connect_and_rebuild(node, node->fm_input, {displace->output->id});  // a vertex modifier where factors go
  EXPECT_TRUE(node->fragment_chain.build_error);
  ASSERT_EQ(status.seen.size(), 1u);
  EXPECT_EQ(status.seen[0].uuid, node->uuid);
  EXPECT_EQ(status.seen[0].status, 2);
  EXPECT_EQ(status.seen[0].text, node->fragment_chain.build_error_text);
  EXPECT_EQ(component_build_failure(node), node->fragment_chain.build_error_text);
  status.seen.clear();
  for (int f = 0; f < 3; ++f) {
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
  }
  EXPECT_TRUE(status.seen.empty()) << "nothing told again per update";
  EXPECT_EQ(component_build_failure(node), node->fragment_chain.build_error_text) << "still shown";
}

// A chain that does not compile leaves the previous program drawing and is
// reported on every update until a working chain replaces it.
TEST_F(PrimitiveTest, AProgramThatDoesNotBuildKeepsTheOldOneDrawingAndIsReported) {
  StatusLog status;
  component_status_listener_add(&status);
  primitivefx* node = unit_sphere("Stubborn", 3.0f);
  ASSERT_NE(node, nullptr);
  bool centre = false;
  const Object* l0 = node->lods[0];
  const int before = check_region(l0, primitive_matrix(node), &centre);
  ASSERT_GT(before, 20);

  SnippetNode* broken = snippet("VertexModifierDisplace");
  ASSERT_NE(broken, nullptr);
  broken->record.call_template = "\n{\n\tnot_a_function_of_this_program();\n}\n";
  auto apply_chain = [&] {
    connect_and_rebuild(node, node->vm_input, {broken->output->id});
    render(node);  // the programs rebuild at their first use
  };
  apply_chain();
  Program* program = material_program_for_pass(node->blocks[0].material, kMaterialPassMain);
  ASSERT_NE(program, nullptr);
  EXPECT_NE(program->reload_error, 0);
  status.seen.clear();
  render(node);
  EXPECT_EQ(check_region(l0, primitive_matrix(node), &centre), before) << "the previous program still draws";
  bool reported = false;
  for (const auto& e : status.seen) {
    reported |= e.uuid == node->uuid && e.status == 2 && e.text.find("Stubborn") != std::string::npos;
  }
  EXPECT_TRUE(reported);

  // A working chain builds again and the reports stop.
  broken->record.call_template = vertexmodifierdisplace_class().call_template;
  apply_chain();
  render(node);
  EXPECT_EQ(program->reload_error, 0);
  status.seen.clear();
  render(node);
  EXPECT_TRUE(status.seen.empty()) << status.seen.front().text;
}

}  // namespace
