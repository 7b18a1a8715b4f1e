// The shadow-map capture node on the software driver: its light, mask and records,
// the registry names it shares with other capture nodes, its matrix and gizmo, and
// the mask a frame makes from a quad drawn into the light's shadow map through the
// frame renderer's "Shadowmap" pass (read back texel by texel).
#include "fx/scene/shadowmapcapturefx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/scene_nodes.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/process_state.h"

namespace shadowmapcapturefx_test {

namespace {

// Draws a flat quad (corners (x0, y0) to (x1, y1) at depth z, in its own space)
// into whatever shadow target the "Shadowmap" pass makes current, through the
// light's view and projection.
const char* kCasterVertex = R"(#version 460
layout(std140, row_major) uniform Caster { mat4 clipFromLocal; vec4 rect; float z; } caster;
void main() {
  vec2 corner = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1);
  vec4 clip = caster.clipFromLocal * vec4(mix(caster.rect.xy, caster.rect.zw, corner), caster.z, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;  // the projection's depth runs from -w to w
  gl_Position = clip;
}
)";
// Writes no colour, because the mask is made from the depth that the draw leaves behind.
const char* kCasterFragment = R"(#version 460
void main() {}
)";

// CPU side of the shader's std140 "Caster" block: 64 bytes of matrix, 16 of rect, then z at offset
// 80. The three pad floats bring the size to 96, the multiple of 16 that std140 rounds the block
// up to. A change here needs the same change in the shader text.
struct CasterBlock {
  float clip_from_local[16];
  float rect[4];
  float z;
  float pad[3];
};

// Occluder with known geometry. Process only queues a request; the drawing happens later, when the
// frame renderer calls the request back in the "Shadowmap" pass. The request names this object as
// its owner, which is how LightPlayer tells it from the others.
class QuadCaster : public EngineComponent {
 public:
  QuadCaster(Program* p, float x0, float y0, float x1, float y1, float depth)
      : EngineComponent(9, "caster"), program(p), rect{x0, y0, x1, y1}, z(depth) {
    out = EngineComponentAddPin(this, "obj", ResourceType::Object);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // The request's transform is the identity, so the rect and z given to the constructor are world
  // coordinates. The callback captures this, so the caster has to outlive the frame that runs the
  // request.
  void Process(RenderPassRequestList* list, Timestep) override {
    RenderPassRequest request;
    Matrix identity;
    matrix_identity(identity);
    render_pass_request_init(
        &request,
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
          // Calls for another pass are ignored, so draws counts shadow-map draws alone.
          if (pass == Renderer::Shadowmap) draw(camera, *model);
        },
        this, identity);
    render_pass_request_add(list, request);
  }
  // The multiplications apply model, then view, then projection. A failed ASSERT here leaves only
  // this function, before draws is raised, so the test's check of the draw count fails as well.
  void draw(Camera* light, const Matrix& model) {
    Matrix view_model, clip;
    matrix_multiply_into(model, light->view, view_model);
    matrix_multiply_into(view_model, light->projection, clip);
    CasterBlock block{};
    // Copied without a transpose: Matrix keeps translation in its last column (m[7] is y), stored
    // row by row, which is what row_major in the shader expects.
    std::copy(clip.m, clip.m + 16, block.clip_from_local);
    std::copy(rect, rect + 4, block.rect);
    block.z = z;
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, program, fbGetCurrent(), render_state_top()));
    BindingMap map;
    map["Caster"] = buffer_binding_inline(&block, sizeof(block));
    BindBuffers(&ctx, &map);
    // There is no vertex or index buffer. Vertex indices 0 to 3 give the corners (0,0), (1,0),
    // (0,1) and (1,1) in the shader, which a strip joins into two triangles.
    render_context_draw_indexed(&ctx, kTopologyTriangleStrip, 0, nullptr, 4, 1);
    render_context_end(&ctx);
    ++draws;
  }
  Program* program;
  float rect[4];
  float z;
  OutputPin* out = nullptr;
  int draws = 0;
};

// A scene player for one light: the caster's requests in the light's "Shadowmap"
// pass, the other requests in "Geometry"; the light's view from its placement.
class LightPlayer : public EngineComponent {
 public:
  // Keeps the address of the caller's Light pointer and reads it anew for each frame, so that
  // variable must stay in scope for as long as frames are rendered with this player.
  explicit LightPlayer(Light** watched) : EngineComponent(0, "player"), light_(watched) {
    fx = component_add_input(this, "fx", {6, 5}, 1);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return false; }
  // Updates the light first and sorts the requests afterwards, since each shadow instance takes a
  // copy of the light's projection. An instance made before camera_projection_update would carry
  // the old one.
  void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) override {
    Light* light = *light_;
    light_shadow_targets_update(light);
    camera_projection_update(light);
    Matrix world = entity_world_matrix(*light);
    for (RenderPassRequest& request : context->requests->requests) {
      RenderPassInstance instance;
      // Points into the context's own request list, so the loop has to go by reference; the
      // address of a copy would dangle after the iteration.
      instance.request = &request;
      if (dynamic_cast<QuadCaster*>(request.owner)) {
        instance.pass = Renderer::Shadowmap;
        instance.camera = light;
        // The view is the inverse of the light's world matrix. The rigid inverse holds for
        // rotation and translation only, so the light's placement must carry no scale.
        matrix_inverse_rigid(world, instance.view);
        instance.projection = light->projection;
      } else {
        // Requests from other owners, such as the capture node's gizmo, land here and get no
        // camera or view.
        instance.pass = Renderer::Geometry;
      }
      passes->instances.push_back(instance);
    }
  }
  InputPin* fx = nullptr;

 private:
  Light** light_;
};

// Gives each test a current project, a deferred context and the registered scene nodes. Nodes go
// straight into the project's component list, without an editor or a project file.
class ShadowCaptureTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // Has to happen before the first capture node is made, because making one loads the program
    // from this file.
    ASSERT_TRUE(testenv::copy_source_asset(kShadowCaptureProgramPath, asset("")));
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    render_size() = RenderSize{gputest::kTestRenderWidth, gputest::kTestRenderHeight};
    context_.reset(deferred_context_create());
    register_scene_nodes();
  }
  // The GPU is idle before the nodes and their textures go, and the context is released before the
  // base class tears down, not later by the member's destructor.
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    gputest::advance_frames(2);  // lights let go of are destroyed at the end of a frame
    context_.reset();
    RenderTest::TearDown();
  }
  // Makes the node through the type table and adds the child input and entity output by hand. The
  // result is null if the type is not found or is another class; nothing is added to the project
  // then.
  shadowmapcapturefx* capture(const std::string& name) {
    auto* c = dynamic_cast<shadowmapcapturefx*>(node_type_create(node_type_find("ShadowmapCapture"), name));
    if (c) {
      component_add_child_input(c);
      component_add_entity_output(c);
      project_->components->push_back(c);
    }
    return c;
  }
  // Writes the leading components, leaves the rest as they were, and then notifies the owner. The
  // notification is what makes the node apply the value; a bare write to the parameter changes
  // neither light nor mask.
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values, const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    if (text) cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // The project's list takes the component, and delete_components frees it later, so a test must
  // not delete it itself.
  template <class T>
  T* add(T* c) {
    project_->components->push_back(c);
    graph_structure_changed();
    return c;
  }
  void render() { project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false}); }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
};

// Checks the state straight after creation first, then what ConfigurationLoaded applies to the
// light.
TEST_F(ShadowCaptureTest, ANewCaptureHasAShadowCastingSpotLightAndAMaskOfItsResolution) {
  shadowmapcapturefx* node = capture("Cap");
  ASSERT_NE(node, nullptr);
  // Row, parameter order and keyable flags: scene_node_table_test.
  EXPECT_FLOAT_EQ(node->param(ShadowmapCaptureRow::Resolution)->value[0], 1024.0f);

  const Light* light = node->light();
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(light->type, LightType::Spot);
  EXPECT_EQ(light->casts_shadows, 1);
  EXPECT_FLOAT_EQ(light->fov, 90.0f);
  EXPECT_EQ(light->shadow_map_size[0], 1024u);
  EXPECT_EQ(light->owner, node);
  ASSERT_NE(node->mask, nullptr);
  EXPECT_EQ(node->mask->width, 1024);
  EXPECT_EQ(node->mask->height, 1024);
  EXPECT_EQ(node->mask->image_type, IMAGE_TYPE_R8);
  EXPECT_EQ(node->mask->name, "Cap/light/mask");
  ASSERT_NE(shadow_capture_program(), nullptr);
  EXPECT_EQ(shadow_capture_program()->invalid, 0) << log_text();

  // Outputs in order, each with its record; the textures are registered.
  ASSERT_EQ(node->static_outputs.size(), 3u);
  const char* outputs[] = {"light", "smap", "smask"};
  const int32_t types[] = {6, 15, 15};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(node->static_outputs[static_cast<size_t>(i)]->name, outputs[i]);
    EXPECT_EQ(node->static_outputs[static_cast<size_t>(i)]->type, types[i]);
  }
  EXPECT_EQ(node->static_outputs[0]->record->name, "Cap/light");
  EXPECT_EQ(node->static_outputs[1]->record, node->depth_record);
  EXPECT_EQ(node->static_outputs[2]->record, node->mask_record);
  EXPECT_EQ(node->depth_record->texture, nullptr) << "no depth before the first conversion";
  EXPECT_EQ(node->mask_record->texture, node->mask);
  EXPECT_EQ(get_by_name_type("shadowmapcapturefx/Texture/Mask", 15), node->mask_record);
  EXPECT_EQ(get_by_name_type("shadowmapcapturefx/Texture/Depth", 15), node->depth_record);

  // Applied parameters: never any light of its own.
  node->ConfigurationLoaded();
  EXPECT_EQ(node->light()->intensity, 0.0f);
  EXPECT_EQ(node->light()->colour.x + node->light()->colour.y + node->light()->colour.z + node->light()->colour.w, 0.0f);
  EXPECT_EQ(node->light()->cull_mode, 2) << "culling None";
}

// The "shadowmapcapturefx/Texture/..." names hold no node name, so two captures compete for them
// and the first keeps them. The second is still reachable through its output pins, and its light's
// name starts with its own node name.
TEST_F(ShadowCaptureTest, ASecondCaptureIsRefusedTheSharedNamesButPublishesItsOwnRecords) {
  shadowmapcapturefx* first = capture("One");
  shadowmapcapturefx* second = capture("Two");
  EXPECT_TRUE(log_text().find("is taken by another capture node") != std::string::npos);
  EXPECT_EQ(get_by_name_type("shadowmapcapturefx/Texture/Mask", 15), first->mask_record);
  EXPECT_NE(second->mask_record, first->mask_record);
  EXPECT_EQ(second->static_outputs[2]->record, second->mask_record);
  EXPECT_EQ(second->mask_record->texture, second->mask);
  EXPECT_EQ(first->mask_record->texture, first->mask) << "the first node's texture is not overwritten";
  EXPECT_EQ(second->static_outputs[0]->record->name, "Two/light");
}

// Each case changes both parameters and expects a new light and mask. The sizes 100 and 64 are
// taken as given, while 2 is raised to 4 and 100000 lowered to 8192, both with a warning.
TEST_F(ShadowCaptureTest, TypeAndResolutionMakeLightAndMaskAnew) {
  shadowmapcapturefx* node = capture("Cap");
  node->ConfigurationLoaded();
  struct Case {
    float type, resolution;
    LightType kind;
    uint32_t size;
    bool warned;
  };
  const Case cases[] = {{0, 100, LightType::Spot, 100, false},
                        {1, 64, LightType::Directional, 64, false},
                        {0, 2, LightType::Spot, 4, true},
                        {0, 100000, LightType::Spot, 8192, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.resolution);
    // Comparing addresses works because a replaced light lives until the end of the frame, so the
    // new one cannot reuse its memory. The advance_frames call therefore stays at the end of the
    // loop.
    const Light* before = node->light();
    const int32_t mask_before = node->mask->id;
    // The log keeps growing over the cases, so a warning shows as a rise in the count and not as
    // mere presence.
    const std::size_t warnings = testenv::count_of(log_text(), "is not a size the device makes");
    // Written without a notification, so that setting the resolution next applies both values in
    // one step.
    node->param(ShadowmapCaptureRow::Type)->value[0] = c.type;
    set(node, "resolution", {c.resolution});
    EXPECT_NE(node->light(), before);
    EXPECT_NE(node->mask->id, mask_before);
    EXPECT_EQ(node->light()->type, c.kind);
    EXPECT_EQ(node->light()->shadow_map_size[0], c.size);
    EXPECT_EQ(node->mask->width, static_cast<int32_t>(c.size));
    EXPECT_EQ(node->mask_record->texture, node->mask);
    ASSERT_NE(node->light()->shadow_targets[0], nullptr);
    EXPECT_EQ(node->depth_record->texture, fb_depth_attachment(node->light()->shadow_targets[0]))
        << "smap names the new light's depth at once";
    EXPECT_EQ(testenv::count_of(log_text(), "is not a size the device makes") > warnings, c.warned);
    gputest::advance_frames(1);
  }
  // A directional capture: fov 0, extents from "dimensions", no scale in its matrix.
  set(node, "type", {1});
  set(node, "dimensions", {30, 40, 0});
  EXPECT_EQ(node->light()->fov, 0.0f);
  EXPECT_FLOAT_EQ(node->light()->directional_extents.x, 30.0f);
  EXPECT_FLOAT_EQ(node->light()->directional_extents.y, 40.0f);
  const Matrix m = shadow_capture_matrix(node);
  EXPECT_FLOAT_EQ(m.m[0], 1.0f);
  EXPECT_FLOAT_EQ(m.m[10], 1.0f);
}

// Writes down the changes of its inputs.
class Listener : public EngineComponent {
 public:
  // Adds one input per output of the node, with the same name and type, so the names in changed
  // can be read as the node's outputs.
  explicit Listener(const shadowmapcapturefx* node) : EngineComponent(9, "listener") {
    for (const OutputPin* out : node->static_outputs) {
      InputPin* pin = component_add_input(this, out->name, {out->type}, 0);
      input_connections_set(pin, {out->id});
    }
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int id) override {
    for (const InputPin* pin : inputs) {
      if (pin->id == id) changed.push_back(pin->name);
    }
  }
  std::vector<std::string> changed;
};

// A new far distance alters only the light. A new resolution replaces the depth and mask textures
// too, so all three outputs report, in pin order. The list is cleared in between to keep the two
// apart.
TEST_F(ShadowCaptureTest, ConsumersAreToldOfTheLightAndOfReplacedTextures) {
  shadowmapcapturefx* node = capture("Cap");
  node->ConfigurationLoaded();
  auto* listener = add(new Listener(node));
  set(node, "far", {90});
  EXPECT_EQ(listener->changed, std::vector<std::string>{"light"});
  listener->changed.clear();
  set(node, "resolution", {64});
  EXPECT_EQ(listener->changed, (std::vector<std::string>{"light", "smap", "smask"}));
}

TEST_F(ShadowCaptureTest, ASpotCapturesMatrixSpansItsConeAndItsGizmoIsACone) {
  shadowmapcapturefx* node = capture("Cap");
  node->ConfigurationLoaded();
  set(node, "fov", {60});
  set(node, "far", {50});
  set(node, "position", {1, 2, 3});
  // Width of the cone at the far distance: half of the 60 degrees is 30, so 2 * 50 * tan(30°) is
  // about 57.7. The matrix scales x and y by this and z by the far distance itself.
  const float d = 2.0f * 50.0f * std::tan(30.0f * kDegToRad);
  const Matrix m = shadow_capture_matrix(node);
  EXPECT_NEAR(m.m[0], d, 1e-4f);
  EXPECT_NEAR(m.m[5], d, 1e-4f);
  EXPECT_NEAR(m.m[10], 50.0f, 1e-4f);
  EXPECT_FLOAT_EQ(m.m[7], 2.0f);

  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  ASSERT_EQ(list.functions.size(), 1u);
  EXPECT_EQ(list.functions[0].owner, node);
  EXPECT_TRUE(list.functions[0].dependencies.empty());
  // Called by hand in place of the frame renderer. The null camera is enough, as the gizmo only
  // queues a UI request and notes its matrix in last_model.
  list.requests[0].callback(nullptr, &list.requests[0].transform, Renderer::Geometry, Timestep{});
  ASSERT_EQ(ui_requests().size(), 1u);
  EXPECT_EQ(ui_requests().front().mode, 2);
  EXPECT_NEAR(node->last_model.m[0], d, 1e-4f);
}

TEST_F(ShadowCaptureTest, AQuadInFrontOfTheLightLeavesItsFootprintInTheMask) {
  Program* program = graphics("caster", kCasterVertex, kCasterFragment);
  ASSERT_FALSE(program->invalid) << log_text();
  struct Case {
    const char* what;
    float x0, y0, x1, y1, z;
    // For the small quad, x from 1 to 5 covers 20 columns and y from -2 to 2 covers rows 40 to 59,
    // so 20 * 20 = 400 texels. The wide quad fills all 100 * 100.
    int32_t expected_texels;
    int32_t x_begin, x_end;  // columns of the footprint (a block), or -1 for none
  };
  // A spot of 90 degrees at the origin looking along +z: at z = 10 the view spans
  // -10..10, so a quad from 1 to 5 covers columns 55 to 74 of a 100-texel mask.
  const Case cases[] = {
      {"small quad", 1, -2, 5, 2, 10, 400, 55, 75},
      {"quad wider than the view: every texel, the last row and column too", -50, -50, 50, 50, 10, 10000, 0, 100},
      {"quad behind the far plane", -50, -50, 50, 50, 500, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's capture holds the shared registry names and its player points at a
    // variable that is gone, so both are removed before the next node is made.
    graphtest::delete_components(project_);
    gputest::advance_frames(1);
    shadowmapcapturefx* node = capture("Cap");
    node->ConfigurationLoaded();
    set(node, "resolution", {100});
    auto* caster = add(new QuadCaster(program, c.x0, c.y0, c.x1, c.y1, c.z));
    // Fetched after the resolution is set, because that replaces the light and an earlier pointer
    // would be stale.
    Light* light = node->light();
    auto* player = add(new LightPlayer(&light));
    input_connections_set(player->fx, {node->static_outputs[0]->id, caster->out->id});
    render();
    gputest::wait_idle();

    EXPECT_EQ(caster->draws, 1);
    // 12 groups would end at texel 95. The 13th covers 96 to 103, past the edge of the mask, and
    // the wide quad shows that the last columns and rows are really written.
    EXPECT_EQ(node->dispatched_groups[0], 13u) << "100 texels in groups of 8, rounded up";
    EXPECT_EQ(node->dispatched_groups[1], 13u);
    ASSERT_NE(light->shadow_targets[0], nullptr);
    EXPECT_EQ(node->depth_record->texture, fb_depth_attachment(light->shadow_targets[0])) << "smap follows";

    const std::vector<uint8_t> texels = read_level(node->mask);
    ASSERT_EQ(texels.size(), 100u * 100u);
    // The minima start above and the maxima below every valid index, so the first marked texel
    // sets all four.
    int32_t count = 0, x_min = 100, x_max = -1, y_min = 100, y_max = -1;
    for (int32_t y = 0; y < 100; ++y) {
      for (int32_t x = 0; x < 100; ++x) {
        const uint8_t v = texels[static_cast<size_t>(y * 100 + x)];
        ASSERT_TRUE(v == 0 || v == 255) << x << "," << y << " = " << int(v);
        if (v == 255) {
          ++count;
          x_min = std::min(x_min, x);
          x_max = std::max(x_max, x);
          y_min = std::min(y_min, y);
          y_max = std::max(y_max, y);
        }
      }
    }
    EXPECT_EQ(count, c.expected_texels);
    // With no footprint the bounds still hold their starting values and mean nothing, so only the
    // count is checked.
    if (c.x_begin >= 0) {
      EXPECT_EQ(x_min, c.x_begin);
      EXPECT_EQ(x_max + 1, c.x_end);
      // The bounding box has as many texels as were marked, so there are no holes and no strays.
      EXPECT_EQ((x_max - x_min + 1) * (y_max - y_min + 1), count) << "one solid block";
      // Rows 40 to 59 and rows 0 to 99 both add up to 99, and the sum is the same whichever way up
      // the rows are stored.
      EXPECT_EQ(y_min + y_max, 99) << "centred vertically";
    }
  }
}

// The program file is removed before the first capture is made, so loading fails. The conversion
// is then called directly and must dispatch nothing, which the zero group count shows.
TEST_F(ShadowCaptureTest, WithoutItsProgramTheConversionLeavesTheMaskAlone) {
  std::filesystem::remove(asset(kShadowCaptureProgramPath));
  shadowmapcapturefx* node = capture("Cap");
  ASSERT_NE(shadow_capture_program(), nullptr);
  EXPECT_NE(shadow_capture_program()->invalid, 0);
  shadow_capture_convert_to_mask(node);
  EXPECT_EQ(node->dispatched_groups[0], 0u);
  // A later capture node tries again once the file is back.
  ASSERT_TRUE(testenv::copy_source_asset(kShadowCaptureProgramPath, asset("")));
  capture("Cap2");
  EXPECT_EQ(shadow_capture_program()->invalid, 0);
  gputest::forgive_validation_errors();
}

}  // namespace

}  // namespace shadowmapcapturefx_test
