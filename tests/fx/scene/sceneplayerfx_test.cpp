// The scene player: its parameters and their file round trip, the pass sequence
// it makes of a frame's requests, the sub-pixel jitter and the composite set-up
// block.
#include "fx/scene/sceneplayerfx.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph_file.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "engine/renderer/renderer_fakes.h"
#include "engine/scene/scene.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/scene_pass_table.h"
#include "fx/scene/sceneplayer_passes.h"
#include "scene_node_test_env.h"
#include "system/render_size.h"

namespace {

using rendertest::FakeComponent;

// One expected parameter. The order of the rows matters as well as their content: a row's place
// among the rows of the same branch is the index at which the parameter must stand in that branch.
struct ParamRow {
  const char* branch;  // "" for the root
  const char* name;
  int32_t type;        // CvarType
  // The three flags are compared with the parameter's keyable, display_only and has_alpha, in that
  // order.
  bool keyable;
  bool display;
  bool alpha;
};

// Fixture of the scene player tests: a project as the base class sets it up, a fixed render size,
// and a readable form of the pass list so that a test can compare a whole frame's order with a
// list of strings.
class ScenePlayerTest : public SceneNodeTest {
 protected:
  // The base set-up comes first because it releases the process state and makes the current
  // project. The size is fixed because the jitter tests expect offsets divided by exactly 1920 and
  // 1080.
  void SetUp() override {
    SceneNodeTest::SetUp();
    render_size() = RenderSize{1920, 1080};
  }
  // Goes through the node-type table, so the node is also added to the project and is deleted with
  // the project's other components in TearDown; a test must not delete it itself. The result is
  // null if the type makes no scene player.
  sceneplayerfx* player(const std::string& name = "sp") {
    return dynamic_cast<sceneplayerfx*>(create("Sceneplayer", name));
  }
  // The sequence without the scene player's own request, as "<pass>" for
  // functions, "<pass>:<owner>" for requests and "Shadowmap:<light node>:<owner>".
  std::vector<std::string> sequence(sceneplayerfx* sp, RenderPassRequestList* list) {
    std::vector<RenderPassInstance> out;
    sceneplayer_build_passes(sp, list, nullptr, &out);  // the order needs no targets
    std::vector<std::string> names;
    for (const RenderPassInstance& i : out) {
      // A newly built instance has not been visited, whatever its kind.
      EXPECT_EQ(i.visited, 0);
      // An instance carries either a function or a request, so the function is tested first and
      // the request is read only when there is none. A function must belong to the player that
      // built the list.
      if (i.function) {
        EXPECT_EQ(i.function->owner, sp);
        names.push_back(render_pass_name(i.pass));
        continue;
      }
      // The player queues a request of its own when it is processed. It is dropped here so that
      // the expected lists name just the nodes a test put in.
      if (i.request->owner == sp) continue;
      std::string text = render_pass_name(i.pass) + ":";
      // A shadow map instance is drawn through a light's camera, and that camera's owner is the
      // light node. Its name goes before the request's, so a mesh seen by a light reads
      // "Shadowmap:light:mesh".
      if (i.pass == Renderer::Shadowmap) text += i.camera->owner->name + ":";
      names.push_back(text + i.request->owner->name);
    }
    return names;
  }
};

// Walks one table of expected rows against the real tree, keeping a separate index for each
// branch, so a parameter that is renamed, moved, retyped or flagged differently fails under its
// own name.
TEST_F(ScenePlayerTest, ParametersHaveTheirNamesOrderBranchesAndFlags) {
  sceneplayerfx* sp = player();
  ASSERT_NE(sp, nullptr);
  const ParamRow rows[] = {
      {"", "debug_string", CvarType::Text, false, true, true},
      {"", "camera_idx", CvarType::Float, true, false, true},
      {"", "fov", CvarType::Float, true, false, true},
      {"", "near", CvarType::Float, false, false, true},
      {"", "far", CvarType::Float, false, false, true},
      {"", "ambient", CvarType::Color, false, false, false},
      {"", "fill", CvarType::Color, false, false, false},
      {"", "fog color", CvarType::Color, false, false, false},
      {"", "fog color blend", CvarType::Float, false, false, true},
      {"", "fog range", CvarType::Float, true, false, true},
      {"", "fog height", CvarType::Float, false, false, true},
      {"", "fog height density", CvarType::Float, false, false, true},
      {"", "envmap", CvarType::Resource, false, false, true},
      {"", "envmap intensity", CvarType::Float, false, false, true},
      {"", "shadowsplit", CvarType::Float, false, false, true},
      {"", "Screen Space Reflections", CvarType::Bool, false, false, true},
      {"", "SSR Depth Thickness", CvarType::Float, false, false, true},
      {"", "SSR Strength", CvarType::Float, false, false, true},
      {"", "Screen Space Ambient Occlusion", CvarType::Bool, true, false, true},
      {"", "SSAO Intensity", CvarType::Float, true, false, true},
      {"", "SSAO Bias", CvarType::Float, false, false, true},
      {"", "SSAO Radius", CvarType::Float, true, false, true},
      {"", "SSAO Specular From Diffuse", CvarType::Float, false, false, true},
      {"", "VX Occlusion Strength", CvarType::Float, true, false, true},
      {"", "VX Illumination Strength", CvarType::Float, true, false, true},
      {"", "VX Illumination Base Strength", CvarType::Float, true, false, true},
      {"", "Occlusion Base Strength", CvarType::Float, false, false, true},
      {"", "RT Strength", CvarType::Float, true, false, true},
      {"Volumetric Fog", "Enabled", CvarType::Bool, true, false, true},
      {"Volumetric Fog", "Strength", CvarType::Float, true, false, true},
      {"Volumetric Fog", "Intensity", CvarType::Float, true, false, true},
      {"Volumetric Fog", "Scattering", CvarType::Float, false, false, true},
      {"Volumetric Fog", "Sampling Mip", CvarType::Float, true, false, true},
      {"Volumetric Fog", "Trace Step", CvarType::Float, false, false, true},
      {"Volumetric Fog", "Tint Color", CvarType::Color, false, false, false},
      {"Volumetric Fog", "Noise Base", CvarType::Float, false, false, true},
      {"Volumetric Fog", "Noise Strength", CvarType::Float, false, false, true},
      {"Volumetric Fog", "Temporal Accumulation Factor", CvarType::Float, false, false, true},
      {"Volumetric Fog", "Noise Offset", CvarType::Vec3, true, false, true},
      {"TAA", "New Frame Blend Factor", CvarType::Float, false, false, true},
      {"TAA", "Neighborhood Clamp Gamma", CvarType::Float, false, false, true},
      {"TAA", "Camera Jitter Range", CvarType::Float, false, false, true},
      {"TAA", "Jitter Sequence Index", CvarType::Float, false, false, true},
      {"TAA", "Setup For Screenshots", CvarType::Bool, false, false, true},
      {"Transparencies", "Blend Mode", CvarType::Enum, true, false, true},
  };
  // Pins the size of the table itself: 28 rows for the root, 11 for the fog, 5 for TAA and 1 for
  // the transparencies. A row lost from the table would otherwise just check less.
  ASSERT_EQ(std::size(rows), 45u);
  CvarTreeNode* root = sp->GetCvarTree();
  ASSERT_EQ(root->children.size(), 4u);
  const char* branches[] = {"controller", "Volumetric Fog", "TAA", "Transparencies"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(root->children[i]->name, branches[i]);
  // The next expected index in each branch. A branch not met before starts at 0, so "Enabled" is
  // index 0 of "Volumetric Fog" although 28 rows of the root come before it in the table.
  std::map<std::string, size_t> position;
  for (const ParamRow& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty branch name means the root itself, which is used directly and not searched for.
    CvarTreeNode* branch = std::string(row.branch).empty() ? root : CvarTreeFindBranch(row.branch, kCvarGiven, root);
    ASSERT_NE(branch, nullptr);
    const size_t index = position[row.branch]++;
    // Stops before the index is used, since a branch with too few parameters would be read past
    // its end.
    ASSERT_LT(index, branch->parameters.size());
    const Cvar* c = branch->parameters[index];
    EXPECT_EQ(c->name, row.name);
    EXPECT_EQ(c->type, row.type);
    EXPECT_EQ(c->keyable, row.keyable);
    EXPECT_EQ(c->display_only, row.display);
    EXPECT_EQ(c->has_alpha, row.alpha);
  }
  // By now the root's counter has reached 28, so a root parameter that has no row in the table is
  // caught here.
  EXPECT_EQ(root->parameters.size(), position[""]);
  // The controller's six are its own branch's, not among the 45.
  EXPECT_EQ(root->children[0]->parameters.size(), 6u);
  // A fresh scene player's far plane lies inside its range.
  EXPECT_FLOAT_EQ(sp->param(ScenePlayerRow::Far)->value[0], 1000.0f);
  // The upper end of the camera index is 1 while no camera is connected; with two connected
  // cameras it is 2, as the camera test checks.
  EXPECT_FLOAT_EQ(sp->param(ScenePlayerRow::CameraIdx)->max, 1.0f);
  EXPECT_EQ(sp->param(ScenePlayerRow::DebugString)->text, "");
}

// Pins are compared as ordered lists of names, so a reordering fails as much as a renaming does.
TEST_F(ScenePlayerTest, PinsAndPublishedRecords) {
  sceneplayerfx* sp = player();
  std::vector<std::string> inputs, outputs;
  for (const InputPin* p : sp->inputs) inputs.push_back(p->name);
  for (const OutputPin* p : sp->outputs) outputs.push_back(p->name);
  EXPECT_EQ(inputs, (std::vector<std::string>{"fx", "cmr", "child"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"img", "txt depth", "txt tags", "txt color", "txt normal", "entity"}));
  const std::pair<OutputPin*, const char*> records[] = {{sp->image_output, "Scene Output Color Depth"},
                                                        {sp->depth_output, "Scene Output Depth"},
                                                        {sp->tags_output, "Scene Output Tags"},
                                                        {sp->color_output, "Scene Output Color"},
                                                        {sp->normal_output, "Scene Output Normal"}};
  for (const auto& [pin, name] : records) {
    ASSERT_NE(pin->record, nullptr) << name;
    EXPECT_EQ(pin->record->name, name);
    // Compares pointers, not contents: the record other nodes find by name in the project's
    // registry must be the very one the pin publishes, or they would read a copy that the player
    // does not update.
    EXPECT_EQ(registry_find(project_->registry, name), pin->record) << name;
  }
  EXPECT_EQ(sp->layer->hidden, 1);
  // Making the node is enough to make it the current scene player; nothing in this test sets it.
  EXPECT_EQ(current_scene_player(), sp);
  EXPECT_FALSE(sp->SkipFrameUpdate());
}

// The index parameter is a float that may hold anything, so the test feeds it fractions and values
// outside the range and checks which camera the controller then follows.
TEST_F(ScenePlayerTest, CameraIndexChoosesAmongDefaultAndConnectedCameras) {
  sceneplayerfx* sp = player();
  EngineComponent* first = create("Camera", "first");
  EngineComponent* second = create("Camera", "second");
  ASSERT_TRUE(component_connect_from_editor(sp, sp->camera_input, first->outputs[0]->id));
  ASSERT_TRUE(component_connect_from_editor(sp, sp->camera_input, second->outputs[0]->id));
  // The player's default camera holds place 0 and the connected ones follow in the order of
  // connection, which makes three. Before the first Process the camera connected last is the
  // active one.
  ASSERT_EQ(sp->scene->cameras.size(), 3u);
  EXPECT_EQ(sp->scene->active_camera, sp->scene->cameras[2]);
  EXPECT_FLOAT_EQ(sp->param(ScenePlayerRow::CameraIdx)->max, 2.0f);
  const struct {
    float index;
    int32_t chosen;
  } cases[] = {{0.0f, 0}, {1.7f, 1}, {-3.0f, 0}, {9.0f, 2}, {2.0f, 2}};
  // The fraction is cut off and the result is held within the list: 1.7 chooses 1, -3 chooses 0,
  // and 9 chooses 2, the last of three cameras.
  for (const auto& c : cases) {
    sp->param(ScenePlayerRow::CameraIdx)->value[0] = c.index;
    RenderPassRequestList list;
    sp->Process(&list, Timestep{});
    EXPECT_EQ(sceneplayer_camera_index(sp), c.chosen) << c.index;
    // The chosen camera is not made active itself. The controller follows it, and the scene's
    // active camera is the controller's own, so code that wants the chosen camera must ask for the
    // followed one.
    EXPECT_EQ(sp->controller.followed, sp->scene->cameras[static_cast<size_t>(c.chosen)]) << c.index;
    EXPECT_EQ(sp->scene->active_camera, sp->controller.camera.get());
    // The list is new for each case, so this shows that one Process queues exactly one request,
    // owned by the player.
    ASSERT_EQ(list.requests.size(), 1u);
    EXPECT_EQ(list.requests[0].owner, sp);
  }
  // A connected camera keeps its own lens.
  sp->param(ScenePlayerRow::CameraIdx)->value[0] = 1.0f;
  sp->param(ScenePlayerRow::Fov)->value[0] = 77.0f;
  RenderPassRequestList list;
  sp->Process(&list, Timestep{});
  EXPECT_NE(sp->scene->cameras[1]->fov, 77.0f);
  // Back to index 0, the default camera, which does take its field of view from the parameter. The
  // same 77 that left the connected camera alone must arrive here, and the debug text names the
  // camera now chosen.
  sp->param(ScenePlayerRow::CameraIdx)->value[0] = 0.0f;
  sp->Process(&list, Timestep{});
  EXPECT_FLOAT_EQ(sp->scene->cameras[0]->fov, 77.0f);
  EXPECT_EQ(sp->param(ScenePlayerRow::DebugString)->text, "Camera:Camera::Default");
}

// Builds the whole pass list for a plain mesh, a node of the raytracer's type and a shadow-casting
// light, then changes the light's excluded tags to see which shadow map entries disappear.
TEST_F(ScenePlayerTest, PassSequenceOfAMeshTheRaytracerAndALight) {
  auto* mesh = add(new FakeComponent("mesh"));
  auto* raytracer = add(new FakeComponent("raytracer", kRaytracerTypeIndex));
  mesh->queued = {rendertest::translation(0, 0, 0)};
  raytracer->queued = {rendertest::translation(1, 0, 0)};
  EngineComponent* light = create("Light", "light");
  // A spot light that casts shadows: only such a light renders shadow maps.
  param(light, "type")->value[0] = 1.0f;
  param(light, "shadowcasting")->value[0] = 1.0f;
  // The values above were written straight into the parameters, which tells the node nothing. This
  // notification makes the light act on them, and the checks on the scene's light below depend on
  // it.
  CvarTreeNotifyOwner(light->GetCvarTree(), param(light, "shadowcasting"));
  sceneplayerfx* sp = player();
  ASSERT_TRUE(component_connect_from_editor(sp, sp->fx_input, light->outputs[0]->id));
  ASSERT_EQ(sp->scene->lights.size(), 1u);
  ASSERT_TRUE(sp->scene->lights[0]->casts_shadows);
  // The node is a plain fake, so it can only have been recognised by the type index it was given.
  EXPECT_EQ(sp->first_raytracer, raytracer);

  // The excluded text names a tag that keeps a node out of this light's shadow maps. It must match
  // a tag as a whole: "ground" leaves out a mesh tagged "ground" but not one tagged "grounds".
  struct Case {
    const char* label;
    std::string excluded;
    std::vector<std::string> mesh_tags;
    std::vector<std::string> shadowmaps;
  };
  const Case cases[] = {
      {"no exclusion", "", {"ground"}, {"Shadowmap:light:mesh", "Shadowmap:light:raytracer", "Shadowmap:light:light"}},
      {"ground excluded", "ground", {"ground"}, {"Shadowmap:light:raytracer", "Shadowmap:light:light"}},
      {"other tag", "ground", {"grounds"}, {"Shadowmap:light:mesh", "Shadowmap:light:raytracer", "Shadowmap:light:light"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mesh->tags = c.mesh_tags;
    param(light, "excluded tags")->text = c.excluded;
    CvarTreeNotifyOwner(light->GetCvarTree(), param(light, "excluded tags"));
    RenderPassRequestList list;
    // The order of these calls is the order of the requests, and so the order of the names within
    // each group of passes. The light queues a request too, which is why it appears among the
    // drawn nodes.
    for (EngineComponent* n : std::vector<EngineComponent*>{mesh, raytracer, light, sp}) n->Process(&list, Timestep{});
    // The Geometry entries do not depend on the exclusion: an excluded mesh is still drawn for the
    // camera and loses just its shadow map entry.
    std::vector<std::string> want = {"RenderBegin", "Geometry:mesh", "Geometry:raytracer", "Geometry:light"};
    want.insert(want.end(), c.shadowmaps.begin(), c.shadowmaps.end());
    // The raytracer's Deferred entry stands apart from the others, after ComponentPicking, because
    // requests of traced nodes form a group of their own in the pass table.
    for (const char* s : {"ShadowmapFinalize", "GeometryPartition", "Voxelization", "Deferred:mesh", "Deferred:light",
                          "ComponentPicking", "Deferred:raytracer", "VolumetricFog", "VoxelLighting",
                          "ScreenSpaceAmbientOcclusion", "Background", "VoxelizationDebug", "Lighting", "RenderEnd",
                          "RenderWireframe", "Composite", "ShadowmapCleanup"}) {
      want.push_back(s);
    }
    EXPECT_EQ(sequence(sp, &list), want);
  }
}

// The pass table: one function row per pass kind, each with what runs it, in the
// frame's order, and the request groups between them.
TEST_F(ScenePlayerTest, ThePassTableHasOneRowPerPassInTheFramesOrder) {
  std::vector<std::string> order;
  // The pass kinds that already have a function row; inserting a kind a second time reports false
  // and fails the test.
  std::set<int32_t> kinds;
  for (const DeferredPassRow& row : scene_pass_table()) {
    SCOPED_TRACE(render_pass_name(row.pass));
    switch (row.kind) {
      case DeferredEntryKind::Function:
        EXPECT_NE(row.run, nullptr);
        EXPECT_TRUE(kinds.insert(row.pass).second) << "a pass kind with two rows";
        order.push_back(render_pass_name(row.pass));
        // Function rows are finished here. The checks after the switch are for the request groups
        // alone, which must have neither a function to run nor programs to make.
        continue;
      case DeferredEntryKind::GeometryRequests:
        order.push_back("<requests as Geometry>");
        break;
      case DeferredEntryKind::ShadowRequests:
        order.push_back("<shadow maps>");
        break;
      case DeferredEntryKind::DeferredRequests:
        order.push_back("<requests as Deferred>");
        break;
      case DeferredEntryKind::TracedRequests:
        order.push_back("<traced requests as Deferred>");
        break;
    }
    EXPECT_EQ(row.run, nullptr) << "a request group runs nothing of its own";
    EXPECT_EQ(row.make_programs, nullptr);
  }
  // Fifteen functions and four request groups. The sequence test sees the same order with each
  // group replaced by the requests it takes in.
  const std::vector<std::string> want = {"RenderBegin",
                                         "<requests as Geometry>",
                                         "<shadow maps>",
                                         "ShadowmapFinalize",
                                         "GeometryPartition",
                                         "Voxelization",
                                         "<requests as Deferred>",
                                         "ComponentPicking",
                                         "<traced requests as Deferred>",
                                         "VolumetricFog",
                                         "VoxelLighting",
                                         "ScreenSpaceAmbientOcclusion",
                                         "Background",
                                         "VoxelizationDebug",
                                         "Lighting",
                                         "RenderEnd",
                                         "RenderWireframe",
                                         "Composite",
                                         "ShadowmapCleanup"};
  EXPECT_EQ(order, want);
}

// The light is set up to cast shadows and is connected, so the missing request of its node is the
// only reason left for having no shadow maps.
TEST_F(ScenePlayerTest, ALightWhoseNodeQueuedNothingGetsNoShadowMaps) {
  auto* mesh = add(new FakeComponent("mesh"));
  mesh->queued = {rendertest::translation(0, 0, 0)};
  EngineComponent* light = create("Light", "light");
  param(light, "type")->value[0] = 1.0f;
  param(light, "shadowcasting")->value[0] = 1.0f;
  CvarTreeNotifyOwner(light->GetCvarTree(), param(light, "shadowcasting"));
  sceneplayerfx* sp = player();
  ASSERT_TRUE(component_connect_from_editor(sp, sp->fx_input, light->outputs[0]->id));
  RenderPassRequestList list;
  mesh->Process(&list, Timestep{});  // the light node is not processed
  const std::vector<std::string> names = sequence(sp, &list);
  // Counts the names that begin with "Shadowmap:". The colon matters, because ShadowmapFinalize
  // and ShadowmapCleanup are in the list whether or not a light casts shadows.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& s) { return s.rfind("Shadowmap:", 0) == 0; }),
            0);
  // In order: RenderBegin, the mesh as Geometry, the three passes from ShadowmapFinalize to
  // Voxelization, the mesh as Deferred, ComponentPicking, and the ten from VolumetricFog to
  // ShadowmapCleanup, 17 in all.
  EXPECT_EQ(names.size(), 1u + 1u + 3u + 1u + 1u + 10u);
}

// Checks the number sequence first and then the offsets made from it. A Halton number mirrors the
// index's digits behind the point: 6 is 110 in base 2, giving 0.011 or 0.375, and 20 in base 3,
// giving 0.02 or 2/9.
TEST_F(ScenePlayerTest, HaltonAndJitter) {
  EXPECT_FLOAT_EQ(halton(0, 2), 0.0f);
  EXPECT_FLOAT_EQ(halton(1, 2), 0.5f);
  EXPECT_FLOAT_EQ(halton(1, 3), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(halton(6, 2), 0.375f);
  EXPECT_FLOAT_EQ(halton(6, 3), 2.0f / 9.0f);
  EXPECT_FLOAT_EQ(halton(-7, 2), 0.0f) << "a negative index counts as 0 (and ends)";
  sceneplayerfx* sp = player();
  struct Case {
    const char* label;
    float range, index, screenshots;
    int32_t frame;
    float x, y;
  };
  // The offset is range * (2 * halton(n) - 1) / size, with base 2 for x and base 3 for y, and n is
  // frame % 71 + 1. Frame 0 uses sample 1, so x is 0 and y is (2/3 - 1) / 1080. A pinned index
  // takes the frame's place: 5 gives sample 6, and 1e9 leaves 3 after the wrap and gives sample 4.
  const Case cases[] = {
      {"range 0", 0, -1, 0, 5, 0.0f, 0.0f},
      {"range 1 frame 0", 1, -1, 0, 0, 0.0f, (2.0f / 3.0f - 1.0f) / 1080.0f},
      {"index 5 pins sample 6", 1, 5, 0, 33, (2 * 0.375f - 1) / 1920.0f, (2 * 2.0f / 9.0f - 1) / 1080.0f},
      {"wraps after 71", 1, -1, 0, 71, 0.0f, (2.0f / 3.0f - 1.0f) / 1080.0f},
      {"screenshots: range 4, index ignored", 0, 5, 1, 0, 0.0f, 4 * (2.0f / 3.0f - 1.0f) / 1080.0f},
      // A hostile pinned index from a file: infinity and NaN pin nothing (the
      // frame's own sample), a huge one wraps like any other.
      {"index +inf is not pinned", 1, std::numeric_limits<float>::infinity(), 0, 0, 0.0f,
       (2.0f / 3.0f - 1.0f) / 1080.0f},
      {"index NaN is not pinned", 1, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0.0f,
       (2.0f / 3.0f - 1.0f) / 1080.0f},
      {"index 1e9 wraps", 1, 1e9f, 0, 0, (2 * halton(1000000000 % 71 + 1, 2) - 1) / 1920.0f,
       (2 * halton(1000000000 % 71 + 1, 3) - 1) / 1080.0f},
      {"negative frame number wraps into the sequence", 1, -1, 0, -71, 0.0f, (2.0f / 3.0f - 1.0f) / 1080.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sp->param(ScenePlayerRow::JitterRange)->value[0] = c.range;
    sp->param(ScenePlayerRow::JitterIndex)->value[0] = c.index;
    sp->param(ScenePlayerRow::Screenshots)->value[0] = c.screenshots;
    const DeferredCompositeSetup s = camera_params_for_frame(*sp, c.frame);
    // The offsets are a few ten-thousandths at most in the plain cases, so the tolerance has to be
    // far smaller than usual to tell two samples apart.
    EXPECT_NEAR(s.get({"jitter", 0}), c.x, 1e-9f);
    EXPECT_NEAR(s.get({"jitter", 1}), c.y, 1e-9f);
    // Screenshot mode forces the blend factor to 1, so a picture holds its own frame only;
    // otherwise the untouched parameter shows through with its starting value of 0.25.
    EXPECT_FLOAT_EQ(s.new_frame_blend(), c.screenshots > 0.5f ? 1.0f : 0.25f);
  }
}

// The fog parameters feed two consumers that read them differently, the composite block and the
// voxel pass settings, and both are checked for the same input.
TEST_F(ScenePlayerTest, SetupBlockCarriesBlendModeAndFog) {
  sceneplayerfx* sp = player();
  struct Case {
    const char* label;
    float blend_mode, fog_enabled, fog_strength;
    int32_t mode;
    float setup_fog;
    uint8_t voxel_fog;
  };
  // A stored blend mode of 7 is held to 2, the highest mode. With the fog switched off at strength
  // 0.5 the block gets 0, yet the voxel settings still say enabled: they follow the strength
  // alone, as the last row shows with strength 0.
  const Case cases[] = {
      {"defaults", 0, 1, 0.1f, 0, 0.1f, 1},
      {"alpha blend", 1, 1, 0.1f, 1, 0.1f, 1},
      {"stored 7", 7, 1, 0.1f, 2, 0.1f, 1},
      {"fog off, strength 0.5", 0, 0, 0.5f, 0, 0.0f, 1},
      {"fog on, strength 0", 0, 1, 0.0f, 0, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // No notification is needed here, because both builders read the parameters at the time they
    // are called.
    sp->param(ScenePlayerRow::BlendMode)->value[0] = c.blend_mode;
    sp->param(ScenePlayerRow::FogEnabled)->value[0] = c.fog_enabled;
    sp->param(ScenePlayerRow::FogStrength)->value[0] = c.fog_strength;
    const DeferredCompositeSetup s = camera_params_for_frame(*sp, 0);
    EXPECT_EQ(s.get_int("blend_mode"), c.mode);
    EXPECT_FLOAT_EQ(s.get("fog_strength"), c.setup_fog);
    EXPECT_EQ(voxel_pass_settings_build(*sp).fog_enabled, c.voxel_fog);
    // Parameters in their members, the unwritten ones zero.
    EXPECT_FLOAT_EQ(s.get("ambient"), 0.3f);
    EXPECT_FLOAT_EQ(s.get("fill"), 0.1f);
    EXPECT_FLOAT_EQ(s.get("fog_range"), 1000.0f);
    EXPECT_FLOAT_EQ(s.get("clamp_gamma"), 0.75f);
    EXPECT_EQ(s.get("unused0"), 0.0f);
    EXPECT_EQ(s.get("unused1"), 0.0f);
    EXPECT_EQ(s.get("unused2"), 0.0f);
  }
}

// Every parameter of the block lands in the shader member named for it (the
// layout is checked against the GLSL by the record layout test), and the
// renderer's own reads of the block see the same members.
TEST_F(ScenePlayerTest, SetupBlockHoldsEachParameterInItsShaderMember) {
  sceneplayerfx* sp = player();
  using namespace ScenePlayerRow;
  // Ties a parameter to the name of its member in the block and to the number of its leading
  // components that are compared.
  struct Row {
    int32_t row;
    const char* member;
    int count;
  };
  const Row rows[] = {
      {Ambient, "ambient", 4},
      {Fill, "fill", 4},
      {FogColor, "fog_color", 3},
      {FogColorBlend, "fog_color_blend", 1},
      {FogRange, "fog_range", 1},
      {FogHeight, "fog_height", 1},
      {FogHeightDensity, "fog_height_density", 1},
      {VxOcclusionStrength, "vx_occlusion_strength", 1},
      {SsaoSpecularFromDiffuse, "ssao_specular_from_diffuse", 1},
      {VxIlluminationStrength, "vx_illumination_strength", 1},
      {VxIlluminationBaseStrength, "vx_illumination_base_strength", 1},
      {OcclusionBaseStrength, "occlusion_base_strength", 1},
      {SsrStrength, "ssr_strength", 1},
      {SsaoIntensity, "ssao_intensity", 1},
      {FogStrength, "fog_strength", 1},
      {FogIntensity, "fog_intensity", 1},
      {RtStrength, "rt_strength", 1},
      {EnvmapIntensity, "envmap_intensity", 1},
      {TaaBlend, "new_frame_blend", 1},
      {TaaClampGamma, "clamp_gamma", 1},
  };
  float next = 1.5f;  // a value of its own for every component, so a swap shows
  // Ambient gets 1.5 to 4.5, fill starts at 5.5, and so on. Numbers ending in .5 of this size are
  // exact as floats, so the comparisons below need no tolerance.
  for (const Row& r : rows) {
    for (int i = 0; i < r.count; ++i) sp->param(r.row)->value[i] = next++;
  }
  // These three settings would otherwise hide the values under test: fog switched off writes a
  // strength of 0, and screenshot mode replaces the blend factor by 1. Mode 2 is in range and so
  // passes through unchanged.
  sp->param(FogEnabled)->value[0] = 1.0f;
  sp->param(Screenshots)->value[0] = 0.0f;
  sp->param(BlendMode)->value[0] = 2.0f;
  const DeferredCompositeSetup s = camera_params_for_frame(*sp, 0);
  const uint8_t* bytes = s.bytes;
  // Reads one 4-byte word of the raw block at the offset the layout gives for the member, without
  // the block's own accessors. A failed assertion leaves just this lambda and keeps the caller's
  // variable as it was, so callers start from a value that the later comparison rejects.
  auto member_word = [&](const char* member, int i, void* out) {
    const RecordMember* m = kCompositeSetupLayout.find(member);
    ASSERT_NE(m, nullptr) << member;
    // Component i ends at offset + 4 * (i + 1), which must still lie inside the block before it is
    // copied.
    ASSERT_LE(m->offset + 4u * (i + 1), sizeof(s.bytes));
    std::memcpy(out, bytes + m->offset + 4 * i, 4);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.member);
    for (int i = 0; i < r.count; ++i) {
      float got = 0.0f;
      member_word(r.member, i, &got);
      EXPECT_EQ(got, sp->param(r.row)->value[i]) << "component " << i;
    }
  }
  // The blend mode is stored as an integer, so its word is copied into an int32_t; read as a float
  // the same bits would not be 2.
  int32_t mode = -1;
  member_word("blend_mode", 0, &mode);
  EXPECT_EQ(mode, 2);
  for (const char* unused : {"unused0", "unused1", "unused2"}) {
    // Starts at -1 so that a member that could not be read does not pass for a zero.
    float got = -1.0f;
    member_word(unused, 0, &got);
    EXPECT_EQ(got, 0.0f) << unused;
  }
  EXPECT_EQ(s.rt_strength(), sp->param(RtStrength)->value[0]);
  EXPECT_EQ(s.envmap_intensity(), sp->param(EnvmapIntensity)->value[0]);
  EXPECT_EQ(s.new_frame_blend(), sp->param(TaaBlend)->value[0]);
  EXPECT_EQ(s.clamp_gamma(), sp->param(TaaClampGamma)->value[0]);
}

// A node publishing one value on "value", as a value node does; the test sets it.
class ValueStandIn : public FakeComponent {
 public:
  explicit ValueStandIn(const std::string& node_name) : FakeComponent(node_name) {
    out = EngineComponentAddPin(this, "value", ResourceType::Value);
    record.value = {0.0f, 0.0f, 0.0f};
    record.mask = 7;
    // The pin points at a member of this node, so the record lives as long as the node does, and a
    // test changes the published value by writing to the record.
    out->record = &record;
  }
  OutputPin* out = nullptr;
  ValueResource record;
};

// A light's change takes again the lights of the connections that list it, in
// their places, and the whole list only when its shape may have changed; the list
// is always what a rebuild of the scene makes of it.
TEST_F(ScenePlayerTest, ALightsChangeTakesAgainItsOwnPlaceOrTheWholeListWhenItMust) {
  // Each case makes one change to a scene of three connected lights and states how often the
  // player may take its whole list again because of it.
  struct Case {
    const char* what;
    bool listed_twice;  // L1 is on "fx" a second time, at the end
    std::function<void(sceneplayerfx*, std::vector<lightcomponent*>&)> change;
    uint64_t whole_takes;  // of the list, for the change
  };
  const Case cases[] = {
      {"a light's parameter", false,
       [this](sceneplayerfx*, std::vector<lightcomponent*>& l) { set(l[1], "intensity", {5.0f}); }, 0},
      {"a light remade as another kind", false,
       [this](sceneplayerfx*, std::vector<lightcomponent*>& l) { set(l[1], "type", {2.0f}); }, 0},
      {"a light listed twice remade", true,
       [this](sceneplayerfx*, std::vector<lightcomponent*>& l) { set(l[1], "type", {2.0f}); }, 0},
      {"a point light that starts casting shadows through its faces", false,
       [this](sceneplayerfx*, std::vector<lightcomponent*>& l) {
         set(l[1], "type", {0.0f});
         set(l[1], "shadowcasting", {1.0f});
       },
       1},
      {"a connection made without a callback, then a light's parameter", false,
       [this](sceneplayerfx* sp, std::vector<lightcomponent*>& l) {
         // L3 is made with the others but left unconnected until now. Appending it this way does
         // not tell the player, so its list no longer matches the connections when L0 reports its
         // change; replacing L0 in its place would miss L3, hence one whole take.
         input_connection_append(sp->fx_input, l[3]->output->id);
         set(l[0], "intensity", {7.0f});
       },
       1},
      {"told directly, naming no output", false,
       [](sceneplayerfx* sp, std::vector<lightcomponent*>&) { sp->OnInputChanged(sp->fx_input->id); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sceneplayerfx* sp = player();
    std::vector<lightcomponent*> lights;
    for (const char* name : {"L0", "L1", "L2", "L3"}) {
      lights.push_back(dynamic_cast<lightcomponent*>(create("Light", name)));
      ASSERT_NE(lights.back(), nullptr);
      lights.back()->ConfigurationLoaded();
    }
    for (int k = 0; k < 3; ++k) input_connection_append(sp->fx_input, lights[k]->output->id);
    if (c.listed_twice) input_connection_append(sp->fx_input, lights[1]->output->id);
    // The connections were appended without telling the player, so the list has to be built by
    // hand before the count is read. Reading the count afterwards keeps this rebuild out of the
    // result.
    sceneplayer_scene_rebuild(sp);
    const uint64_t before = sp->light_takes.whole_takes;
    c.change(sp, lights);
    EXPECT_EQ(sp->light_takes.whole_takes - before, c.whole_takes);
    // A copy, because the rebuild below makes the player's own list anew and the two are then
    // compared.
    const std::vector<Light*> kept = sp->scene->lights;
    // Asks the node for its light after the change. A light remade as another kind must not leave
    // its former object in the list.
    EXPECT_NE(std::find(kept.begin(), kept.end(), lights[1]->light()), kept.end());
    sceneplayer_scene_rebuild(sp);
    EXPECT_EQ(kept, sp->scene->lights) << "what a rebuild makes of the connections";
    // The next case makes a player and lights with the same names, so the project is emptied
    // first.
    graphtest::delete_components(project_);
  }
}

// Thousands of lights with a parameter linked to one value that changes every
// frame: each tells the scene player, which took its whole list of lights again
// for each (lights x lights, 24 to 36 s an editor frame at 4,000). A frame now
// takes each changed light in its place.
TEST_F(ScenePlayerTest, AFrameOfThousandsOfLinkedLightsTakesTheLightListAtMostOnce) {
  constexpr int kLights = 6000;
  sceneplayerfx* sp = player();
  auto* value = add(new ValueStandIn("value"));
  std::vector<lightcomponent*> lights;
  for (int k = 0; k < kLights; ++k) {
    auto* light = dynamic_cast<lightcomponent*>(create("Light", "light " + std::to_string(k)));
    ASSERT_NE(light, nullptr);
    light->ConfigurationLoaded();
    // The order counts: the parameter is marked as exposed, the light is told, and after that it
    // has an input of that name for the value to be connected to.
    Cvar* intensity = param(light, "intensity");
    intensity->graph_exposed = true;
    light->OnCvarExposureChanged(intensity);
    ASSERT_TRUE(light->ConnectInput("intensity", value->out->id));
    // Appended: the editor's call would sort the list at each of them.
    input_connection_append(sp->fx_input, light->output->id);
    lights.push_back(light);
  }
  // The appended connections told the player nothing, so its list is filled once here, before the
  // frames are counted.
  sceneplayer_scene_rebuild(sp);
  ASSERT_EQ(sp->scene->lights.size(), static_cast<size_t>(kLights));
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    // A new value for each frame (10, 20, 30), so every linked light has a change to report in
    // every frame.
    value->record.value = {10.0f * static_cast<float>(frame), 0.0f, 0.0f};
    const uint64_t before = sp->light_takes.whole_takes;
    RenderPassRequestList list;
    // Runs the graph's own update instead of calling Process on chosen nodes, because the values
    // must travel through the links and set off the lights' reports to the player.
    graph_update_pass(&list, Timestep{static_cast<float>(frame), 1.0f, false});
    EXPECT_LE(sp->light_takes.whole_takes - before, 1u) << "the light list, at most once a frame";
    // Looks at seven lights spread over the list, 0, 997 and so on up to 5982. Each must still be
    // in its own place and hold this frame's value, so a low count cannot come from changes being
    // ignored.
    for (int k = 0; k < kLights; k += 997) {
      EXPECT_EQ(sp->scene->lights[static_cast<size_t>(k)], lights[static_cast<size_t>(k)]->light());
      EXPECT_FLOAT_EQ(sp->scene->lights[static_cast<size_t>(k)]->intensity, 10.0f * static_cast<float>(frame));
    }
  }
}

// Saves a graph holding just a scene player, loads the text into an emptied project and compares
// the node's parameters, then saves again and compares the two texts' variables.
TEST_F(ScenePlayerTest, ParametersRoundTripThroughTheGraphFile) {
  sceneplayerfx* sp = player();
  sp->param(ScenePlayerRow::Fov)->value[0] = 60.0f;
  sp->param(ScenePlayerRow::FogStrength)->value[0] = 0.5f;
  sp->param(ScenePlayerRow::BlendMode)->value[0] = 1.0f;
  sp->param(ScenePlayerRow::JitterRange)->value[0] = 2.0f;
  sp->param(ScenePlayerRow::Envmap)->text = "sky";
  // Gives the display-only parameter a text of its own, so that its absence from the file is not
  // just a matter of it being empty.
  sp->param(ScenePlayerRow::DebugString)->text = "Camera:whatever";
  const std::string text = graph_to_text();
  EXPECT_EQ(text.find("debug_string"), std::string::npos) << "display-only parameters are not saved";
  graphtest::delete_components(project_);
  // The load starts from an empty parameter tree and no scene player, as a new run.
  CvarTreeClear();
  // The player this pointed to belonged to the graph just deleted; the load has to start without
  // one.
  current_scene_player() = nullptr;
  ASSERT_TRUE(graph_load_text(text, "round trip"));
  ASSERT_EQ(project_->components->size(), 1u);
  auto* loaded = dynamic_cast<sceneplayerfx*>(project_->components->front());
  ASSERT_NE(loaded, nullptr);
  EXPECT_FLOAT_EQ(loaded->param(ScenePlayerRow::Fov)->value[0], 60.0f);
  EXPECT_FLOAT_EQ(loaded->param(ScenePlayerRow::FogStrength)->value[0], 0.5f);
  EXPECT_FLOAT_EQ(loaded->param(ScenePlayerRow::BlendMode)->value[0], 1.0f);
  EXPECT_FLOAT_EQ(loaded->param(ScenePlayerRow::JitterRange)->value[0], 2.0f);
  EXPECT_EQ(loaded->param(ScenePlayerRow::Envmap)->text, "sky");
  // Ids are fresh after a load; the parameters are as saved.
  const nlohmann::json before = nlohmann::json::parse(text);
  const nlohmann::json after = nlohmann::json::parse(graph_to_text());
  // Compares the parsed variables, so the layout of the text does not matter, and covers the saved
  // parameters that were left untouched above as well as the ones that were set.
  EXPECT_EQ(after["components"][0]["variables"], before["components"][0]["variables"]);
}

}  // namespace
