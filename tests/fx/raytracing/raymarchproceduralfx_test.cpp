// The raymarching node: its parameters, material slots and programs, its
// per-frame request, its parameter block, and what it draws: a sphere distance
// function rendered into the G-buffer (silhouette and depth against the analytic
// sphere), into a shadow map, and once per instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_file.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/scene/light.h"
#include "engine/shaders/program.h"
#include "fx/modifiers/modifier_test_env.h"
#include "fx/raytracing/raymarchproceduralfx.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "support/record_words.h"
#include "support/status_log.h"
#include "system/half_float.h"

namespace raymarchproceduralfx_test {

namespace {

using namespace RaymarchParam;

// Holds nodes in the scene hierarchy: their "entity" outputs are in its "child" input.
class Parent final : public EngineComponent {
 public:
  Parent() : EngineComponent(0, "Parent") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  // A component with a transform takes children.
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

// Publishes an instance set on "inst".
class InstancesStandIn final : public EngineComponent {
 public:
  InstancesStandIn(const std::string& n, InstanceBufferSet* set) : EngineComponent(9, n), record("test/" + n) {
    record.set = set;
    output = EngineComponentAddPin(this, "inst", ResourceType::Instances);
    output->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  InstancesResource record;
  OutputPin* output = nullptr;
};

// The sphere of the default program fills the unit box: radius 0.5 times the scale.
constexpr const char* kSpherePath = "shaders/custom/raymarch/template.fsh";

class RaymarchTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* path : {"shaders/raymarch", "shaders/custom/raymarch"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    register_raytracing_nodes();
    parent_ = new Parent;
    ASSERT_NE(component_add_child_input(parent_), nullptr);
    project_->components->push_back(parent_);
  }
  void TearDown() override {
    gputest::wait_idle();
    if (light_) light_destroy_after_frame(light_);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
    for (InstanceBufferSet* set : sets_) instance_buffers_destroy(set);
    ModifierTest::TearDown();
  }

  raymarchproceduralfx* raymarcher(const std::string& name, bool in_scene = true) {
    auto* node = dynamic_cast<raymarchproceduralfx*>(node_type_create(node_type_find("RaymarchProcedural"), name));
    EXPECT_NE(node, nullptr);
    if (!node) return nullptr;
    component_add_child_input(node);
    component_add_entity_output(node);
    project_->components->push_back(node);
    graph_structure_changed();
    node->RefreshInputs();
    if (in_scene) input_connection_append(parent_->child_input, node->entity_output->id);
    return node;
  }

  // A sphere of world radius r at (0, 0, kSphereDistance).
  raymarchproceduralfx* sphere(const std::string& name, float r) {
    raymarchproceduralfx* node = raymarcher(name);
    if (!node) return nullptr;
    set(node, "Position", {0.0f, 0.0f, kSphereDistance});
    set(node, "Scale", {2.0f * r, 2.0f * r, 2.0f * r});
    return node;
  }

  void use_light() {
    light_ = light_create_directional(8.0f, 8.0f, true, 16, 16);
    ASSERT_NE(light_, nullptr);
    light_->cull_mode = kCullNone;
    matrix_identity(light_->view);  // at the origin, looking along +z
    matrix_orthographic(light_->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
    ASSERT_NE(light_->shadow_targets[0], nullptr);
    clear_shadow_map();
    shadow_light_ = light_;
  }

  // The stand-in player draws into the shadow map without clearing it first.
  void clear_shadow_map() {
    RenderContext ctx;
    ASSERT_TRUE(render_context_begin(&ctx));
    texture_clear_depth(&ctx, fb_depth_attachment(light_->shadow_targets[0])->id, 1.0f);
    render_context_end(&ctx);
    gputest::wait_idle();
    fresh_shadow_ = read_level(fb_depth_attachment(light_->shadow_targets[0]));
  }

  // The shadow map's depth per texel (16 x 16).
  std::vector<float> shadow_depths() {
    const std::vector<uint8_t> bytes = read_level(fb_depth_attachment(light_->shadow_targets[0]));
    std::vector<float> out(16 * 16, std::numeric_limits<float>::quiet_NaN());
    const std::size_t stride = bytes.size() / out.size();
    if (stride < 4) return out;
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + stride * i, 4);
    return out;
  }

  // View z where the ray of pixel (x, y) first meets one of the spheres (centres in
  // view space, radius r), NaN when it meets none; `closeness` gets the smallest
  // distance of the ray from a centre over r.
  float spheres_depth(int x, int y, const std::vector<vec3>& centres, float r, float* closeness) const {
    const vec3 d = pixel_ray(x, y);
    const double dd = double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
    float best = std::numeric_limits<float>::quiet_NaN();
    float close = 1e9f;
    for (const vec3& c : centres) {
      const double b = double(d.x) * c.x + double(d.y) * c.y + double(d.z) * c.z;
      const double cc = double(c.x) * c.x + double(c.y) * c.y + double(c.z) * c.z;
      close = std::min(close, static_cast<float>(std::sqrt(std::max(0.0, cc - b * b / dd)) / r));
      const double disc = b * b - dd * (cc - double(r) * r);
      if (disc < 0.0) continue;
      const float z = static_cast<float>((b - std::sqrt(disc)) / dd * d.z);
      if (std::isnan(best) || z < best) best = z;
    }
    *closeness = close;
    return best;
  }

  // Every pixel clearly inside a silhouette holds the sphere's depth, every pixel
  // clearly outside all of them is empty; returns the pixels compared inside.
  int expect_spheres(const std::vector<vec3>& centres, float r, float tolerance) {
    const std::vector<float> z = view_depths();
    int inside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float closeness = 0.0f;
        const float expected = spheres_depth(x, y, centres, r, &closeness);
        const float got = z[static_cast<std::size_t>(y * kWidth + x)];
        if (closeness < 0.9f) {
          ++inside;
          EXPECT_NEAR(got, expected, tolerance) << "pixel " << x << ", " << y;
        } else if (closeness > 1.1f) {
          EXPECT_TRUE(std::isnan(got)) << "pixel " << x << ", " << y << " should be empty, z " << got;
        }
      }
    }
    return inside;
  }

  static void set_text(EngineComponent* c, const std::string& name, const std::string& text) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  // One project frame that updates the nodes in order (and draws them in that order).
  void render_all(const std::vector<EngineComponent*>& nodes) {
    auto* player = new modtest::StandInPlayer;
    player->camera = &camera_;
    player->light = shadow_light_;
    player->nodes = nodes;
    project_->components->insert(project_->components->begin(), player);
    project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    gputest::wait_idle();
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), player), list.end());
    delete player;
  }

  // The albedo's green channel at pixel (x, y).
  float green_at(int x, int y) {
    const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
    const std::size_t at = static_cast<std::size_t>(y * kWidth + x);
    if (albedo.size() < (at + 1) * 8) return -1.0f;
    uint16_t h[4];
    std::memcpy(h, albedo.data() + at * 8, 8);
    return half_to_float(h[1]);
  }

  int drawn_pixels() {
    int drawn = 0;
    for (float z : view_depths()) drawn += std::isnan(z) ? 0 : 1;
    return drawn;
  }

  InstanceBufferSet* instances(const std::vector<float>& xs) {
    InstanceBufferSet* set = instance_buffers_create(static_cast<uint32_t>(std::max<std::size_t>(xs.size(), 1)));
    EXPECT_NE(set, nullptr);
    if (!set) return nullptr;
    sets_.push_back(set);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      float* rows = instance_transform_rows(set, static_cast<uint32_t>(i));
      const float m[12] = {1, 0, 0, xs[i], 0, 1, 0, 0, 0, 0, 1, 0};
      std::memcpy(rows, m, sizeof(m));
    }
    instance_buffers_upload(set);
    const auto n = static_cast<int32_t>(xs.size());
    instance_buffers_write_params(set, InstanceParams{std::max(n, 1), kInstanceTransformRows, 0, n});
    return set;
  }

  Parent* parent_ = nullptr;
  Light* light_ = nullptr;
  std::vector<uint8_t> fresh_shadow_;
  std::vector<InstanceBufferSet*> sets_;
};

TEST_F(RaymarchTest, ANewNodeDeclaresItsParametersSlotsAndPin) {
  raymarchproceduralfx* node = raymarcher("Fresh", false);
  ASSERT_NE(node, nullptr);
  const char* names[] = {"Scale",       "Rotation",        "Position",        "Function Origin",
                         "Function Scale", "Param1",       "Param2",          "Param3",
                         "Param4",      "Texture1",        "Texture2",        "Gradient1",
                         "Output Depth", "Use Instance Origin", "Clamp To Volume", "Shadow Cast",
                         "Shadow Receive", "Hidden",       "Show Bounding Box", "Transparent",
                         "Trace Inside", "path",           "Defines Deferred", "Defines Shadowmap"};
  const CvarTreeNode* root = node->GetCvarTree();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "Fresh");
  ASSERT_GE(root->parameters.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(root->parameters[i]->name, names[i]);
  EXPECT_EQ(node->param(Path)->text, kSpherePath);
  EXPECT_FALSE(node->param(Path)->opens_in_editor);
  EXPECT_TRUE(node->param(DefinesDeferred)->opens_in_editor);
  EXPECT_TRUE(node->param(DefinesShadowmap)->opens_in_editor);
  for (int32_t row : {FunctionOrigin, FunctionScale, Param1, Param2, Param3, Param4, ShadowCast, Hidden}) {
    EXPECT_TRUE(node->param(row)->keyable) << row;
  }
  for (int32_t row : {Scale, Rotation, Position, OutputDepth, Transparent, TraceInside}) {
    EXPECT_FALSE(node->param(row)->keyable) << row;
  }
  EXPECT_EQ(node->param(OutputDepth)->value[0], 1.0f);
  EXPECT_EQ(node->param(ClampToVolume)->value[0], 1.0f);

  ASSERT_EQ(node->blocks.size(), 16u);
  ASSERT_NE(node->proxy, nullptr);
  ASSERT_EQ(node->proxy->geometry->surfaces.size(), 1u);
  for (std::size_t i = 0; i < node->blocks.size(); ++i) {
    const CvarTreeNode* branch = node->blocks[i].branch;
    ASSERT_NE(branch, nullptr) << i;
    EXPECT_EQ(branch->name, "Material " + std::to_string(i));
    EXPECT_EQ(branch->visible, i == 0) << i;
    EXPECT_EQ(branch->saved, i == 0) << i;
    EXPECT_EQ(branch->annotation, i == 0 ? node->proxy->geometry->surfaces[0]->name : "") << i;
    EXPECT_NE(node->blocks[i].material, nullptr) << i;
  }
  const Bounds& b = node->proxy->bounds;
  EXPECT_FLOAT_EQ(b.min.x, -0.5f);
  EXPECT_FLOAT_EQ(b.max.z, 0.5f);
  ASSERT_NE(node->inst_input, nullptr);
  EXPECT_EQ(node->inst_input->name, "inst");
  EXPECT_TRUE(node->SkipFrameUpdate());
}

// The default program builds, its rename note labels "Param1"; define edits wait for
// the next build, a change of "path" or "Output Depth" builds; a file that does not
// compile, or lies outside the asset folder, is reported and the last good programs
// keep drawing.
TEST_F(RaymarchTest, ProgramsBuildOnPathAndDepthChangesAndFailuresKeepTheLastGoodOnes) {
  StatusLog status;
  component_status_listener_add(&status);
  raymarchproceduralfx* node = raymarcher("Builds");
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->deferred_program, nullptr);
  ASSERT_NE(node->shadow_program, nullptr);
  EXPECT_EQ(node->deferred_program->invalid, 0);
  EXPECT_EQ(node->shadow_program->invalid, 0);
  EXPECT_EQ(node->deferred_program->defines.at("DEFERRED_PASS"), "1");
  EXPECT_EQ(node->shadow_program->defines.at("SHADOWMAP_PASS"), "1");
  EXPECT_EQ(node->deferred_program->defines.at("RAYMARCH_OUTPUT_DEPTH"), "1");
  EXPECT_EQ(node->param(Param1)->label, "Radius");
  ASSERT_FALSE(status.seen.empty());
  EXPECT_EQ(status.seen.back().status, 0) << "a good build clears the node's status";

  const int builds = node->build_count;
  Program* before = node->deferred_program;
  node->param(DefinesShadowmap)->text = "EXTRA 3";
  CvarTreeNotifyOwner(node->GetCvarTree(), node->param(DefinesShadowmap));
  EXPECT_EQ(node->build_count, builds);
  EXPECT_EQ(node->deferred_program, before);

  set(node, "Output Depth", {0.0f});
  EXPECT_EQ(node->build_count, builds + 1);
  EXPECT_EQ(node->shadow_program->defines.at("EXTRA"), "3");
  EXPECT_EQ(node->deferred_program->defines.count("RAYMARCH_OUTPUT_DEPTH"), 0u);

  write_asset("shaders/custom/raymarch/broken.fsh", "void main() { this is not glsl }\n");
  Program* good = node->deferred_program;
  status.seen.clear();
  set_text(node, "path", "shaders/custom/raymarch/broken.fsh");
  EXPECT_EQ(node->deferred_program, good);
  EXPECT_EQ(node->param(Param1)->label, "Radius");
  ASSERT_FALSE(status.seen.empty());
  EXPECT_EQ(status.seen.back().status, 2);

  status.seen.clear();
  set_text(node, "path", "../../outside.fsh");
  EXPECT_EQ(node->deferred_program, good);
  ASSERT_FALSE(status.seen.empty());
  EXPECT_NE(status.seen.back().text.find("asset folder"), std::string::npos);
  // A name and a path of any length are quoted cut, with their lengths.
  const std::string whole_name = node->name;
  node->name = std::string(1000000, 'n');
  status.seen.clear();
  set_text(node, "path", "../" + std::string(1000000, 'p'));
  EXPECT_EQ(node->deferred_program, good);
  ASSERT_FALSE(status.seen.empty());
  EXPECT_LT(status.seen.back().text.size(), 1024u);
  EXPECT_NE(status.seen.back().text.find("(1,000,000 characters)"), std::string::npos) << status.seen.back().text;
  EXPECT_NE(status.seen.back().text.find("asset folder"), std::string::npos);
  node->name = whole_name;

  // A node whose first build fails has no programs and unlabelled parameters.
  auto* broken = dynamic_cast<raymarchproceduralfx*>(node_type_create(node_type_find("RaymarchProcedural"), "Broken"));
  ASSERT_NE(broken, nullptr);
  project_->components->push_back(broken);
  broken->param(Param1)->label = "stale";
  broken->param(Path)->text = "shaders/custom/raymarch/missing.fsh";
  broken->Initialize();
  EXPECT_TRUE(broken->deferred_program == nullptr || broken->deferred_program->invalid != 0);
  EXPECT_EQ(broken->param(Param1)->label, "");
}

TEST_F(RaymarchTest, OnlyANodeInTheSceneQueuesARequestAndTakesADrawRecord) {
  raymarchproceduralfx* node = raymarcher("Alone", false);
  ASSERT_NE(node, nullptr);
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  EXPECT_TRUE(list.requests.empty());
  EXPECT_EQ(node->draw_indices[0], -1);

  input_connection_append(parent_->child_input, node->entity_output->id);
  set(node, "Shadow Receive", {0.0f});
  for (float transparent : {0.0f, 1.0f}) {
    set(node, "Transparent", {transparent});
    RenderPassRequestList requests;
    frame_draw_count() = 1;
    node->Process(&requests, Timestep{});
    ASSERT_EQ(requests.requests.size(), 1u);
    EXPECT_EQ(requests.requests[0].target, transparent > 0.5f ? kRenderTargetParticles : kRenderTargetDeep);
    ASSERT_EQ(node->draw_indices[0], 1);
    const DrawMaterialRecord& record = draw_material_records()[1];
    EXPECT_EQ(record.component_uuid, node->uuid);
    EXPECT_EQ(record.voxelize, 0);
    EXPECT_EQ(record.reflect, 0);
    EXPECT_EQ(record.shadow_cast, 1);
    EXPECT_EQ(record.shadow_receive, 0);
  }
}

TEST_F(RaymarchTest, TheParameterBlockFollowsTheParametersAndTheCamera) {
  raymarchproceduralfx* node = raymarcher("Block", false);
  ASSERT_NE(node, nullptr);
  set(node, "Function Scale", {2.0f, 3.0f, 4.0f});
  set(node, "Function Origin", {-1.0f, 0.5f, 7.0f});
  set(node, "Param1", {1.5f});
  set(node, "Param4", {-2.0f});
  set(node, "Show Bounding Box", {1.0f});
  set(node, "Clamp To Volume", {0.0f});
  set(node, "Use Instance Origin", {1.0f});
  set(node, "Trace Inside", {1.0f});
  const RaymarchParams p = raymarch_params_build(node, &camera_, 40.0f, 30.0f);
  std::vector<uint8_t> bytes(sizeof(p));
  std::memcpy(bytes.data(), &p, sizeof(p));
  using testrecord::F;
  using testrecord::I;
  const float t = std::tan(40.0f * 3.14159265f / 360.0f);
  const float a = static_cast<float>(kWidth) / kHeight;
  testrecord::expect_words(bytes,
                           {F(0, 2.0f), F(4, 3.0f), F(8, 4.0f), I(12, 1), F(16, -1.0f), F(20, 0.5f), F(24, 7.0f),
                            I(28, 0), F(32, 1.5f), F(36, 0.0f), F(44, -2.0f), I(48, 1), I(52, 0), I(56, 0),
                            I(60, -1), F(64, 0.5f), F(68, 50.0f), F(72, 50.0f), F(76, 49.5f), I(80, 1),
                            F(96, 2.0f * t * a), F(100, 2.0f * t), F(104, t * a), F(108, t),
                            F(112, camera_.projection.m[2]), F(116, camera_.projection.m[6]), F(120, 40.0f),
                            F(124, 30.0f)},
                           {{84, 96}});

  // The resources named by "Texture1", "Texture2" and "Gradient1": the orientation
  // flags and the gradient's row; a name of another type counts as none.
  Texture top_first;
  top_first.id = 4242;  // never bound here: the block only reads the flags
  top_first.rows_top_first = 1;
  TextureResource texture_record;
  texture_record.texture = &top_first;
  Gradient gradient;
  gradient.row = 7;
  GradientResource gradient_record;
  gradient_record.gradient = &gradient;
  registry_insert("test/Upright", &texture_record);
  registry_insert("test/Ramp", &gradient_record);
  set_text(node, "Texture1", "test/Upright");
  set_text(node, "Texture2", "test/Ramp");
  set_text(node, "Gradient1", "test/Ramp");
  RaymarchParams named = raymarch_params_build(node, nullptr, 1.0f, 1.0f);
  EXPECT_EQ(named.image1_orientation, 1);
  EXPECT_EQ(named.image2_orientation, 0);
  EXPECT_EQ(named.gradient_row, 7);
  EXPECT_EQ(named.depth_range[1], 0.0f);  // no camera, no camera terms
  registry_remove_resource(&texture_record);
  registry_remove_resource(&gradient_record);
  named = raymarch_params_build(node, nullptr, 1.0f, 1.0f);
  EXPECT_EQ(named.image1_orientation, 0);
  EXPECT_EQ(named.gradient_row, -1);
}

// The default program's sphere: its silhouette and depth in the G-buffer match the
// analytic sphere, and it casts its shadow into the light's shadow map at the depth
// of its lit side.
TEST_F(RaymarchTest, TheSphereMatchesTheAnalyticSphereAndCastsItsShadow) {
  use_light();
  raymarchproceduralfx* node = sphere("Ball", 1.0f);
  ASSERT_NE(node, nullptr);
  render(node);
  render(node);
  EXPECT_GT(expect_spheres({{0.0f, 0.0f, kSphereDistance}}, 1.0f, 0.02f), 100);

  const std::vector<float> shadow = shadow_depths();
  const float* p = light_->projection.m;
  // The four centre texels look at (+-0.25, +-0.25): the sphere's near side there.
  const float z = kSphereDistance - std::sqrt(1.0f - 2.0f * 0.25f * 0.25f);
  for (int y : {7, 8}) {
    for (int x : {7, 8}) {
      EXPECT_NEAR(shadow[static_cast<std::size_t>(y * 16 + x)], p[10] * z + p[11], 2e-3f) << x << ", " << y;
    }
  }
  // A corner sees nothing: it keeps its cleared depth.
  float cleared = 0.0f;
  std::memcpy(&cleared, fresh_shadow_.data(), 4);
  EXPECT_EQ(shadow[0], cleared);
}

// "Hidden" keeps the object out of the G-buffer, not out of shadow maps; "Output
// Depth" off keeps it out of shadow maps and leaves the depth as it was.
TEST_F(RaymarchTest, HiddenAndOutputDepthChooseThePasses) {
  const struct {
    float hidden, output_depth;
    bool in_gbuffer_depth, in_shadow_map;
  } cases[] = {{0.0f, 1.0f, true, true}, {1.0f, 1.0f, false, true}, {0.0f, 0.0f, false, false}};
  use_light();
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hidden " << c.hidden << ", output depth " << c.output_depth);
    raymarchproceduralfx* node = sphere("Case" + std::to_string(++k), 1.0f);
    ASSERT_NE(node, nullptr);
    set(node, "Hidden", {c.hidden});
    set(node, "Output Depth", {c.output_depth});
    render(node);
    render(node);
    EXPECT_EQ(drawn_pixels() > 100, c.in_gbuffer_depth) << drawn_pixels();
    const std::vector<uint8_t> shadow = read_level(fb_depth_attachment(light_->shadow_targets[0]));
    EXPECT_EQ(shadow != fresh_shadow_, c.in_shadow_map);
    if (c.output_depth < 0.5f && c.hidden < 0.5f) {
      // Without depth the albedo still shows the sphere (white, from slot 0).
      const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
      const std::size_t centre = static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2);
      uint16_t h[4];
      std::memcpy(h, albedo.data() + centre * 8, 8);
      EXPECT_NEAR(half_to_float(h[1]), 1.0f, 0.02f);
    }
    input_connections_set(parent_->child_input, {});
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
    gputest::wait_idle();
    delete node;
    gputest::advance_frames(3);
    clear_shadow_map();
  }
}

// An instance set on "inst" draws the sphere once per instance; a set with no
// instances draws nothing.
TEST_F(RaymarchTest, InstancesPlaceOneSphereEach) {
  raymarchproceduralfx* node = sphere("Many", 0.5f);
  ASSERT_NE(node, nullptr);
  InstanceBufferSet* three = instances({-1.5f, 0.0f, 1.5f});
  ASSERT_NE(three, nullptr);
  auto* source = new InstancesStandIn("Three", three);
  project_->components->push_back(source);
  graph_structure_changed();
  input_connections_set(node->inst_input, {source->output->id});
  render(node);
  render(node);
  EXPECT_GT(expect_spheres({{-1.5f, 0.0f, kSphereDistance}, {0.0f, 0.0f, kSphereDistance},
                            {1.5f, 0.0f, kSphereDistance}},
                           0.5f, 0.02f),
            60);

  InstanceBufferSet* none = instances({});
  ASSERT_NE(none, nullptr);
  source->record.set = none;
  render(node);
  EXPECT_EQ(drawn_pixels(), 0);
}

// Without "Output Depth" the program tests its hits against the scene's depth: a
// mesh in front hides the raymarched object, which shows around it, and the
// depth keeps the mesh's values.
TEST_F(RaymarchTest, WithoutOutputDepthAMeshInFrontHidesTheObject) {
  meshrendererfx* mesh = sphere_renderer();  // unit sphere at (0, 0, kSphereDistance)
  ASSERT_NE(mesh, nullptr);
  input_connection_append(parent_->child_input, mesh->entity_output->id);
  Cvar* mesh_green = &mesh->blocks[0][MaterialSlot::Diffuse];
  mesh_green->value[0] = mesh_green->value[1] = mesh_green->value[2] = 0.2f;
  raymarchproceduralfx* node = raymarcher("Behind");
  ASSERT_NE(node, nullptr);
  set(node, "Position", {0.0f, 0.0f, kSphereDistance + 2.0f});
  set(node, "Scale", {5.0f, 5.0f, 5.0f});  // radius 2.5
  set(node, "Output Depth", {0.0f});
  Cvar& green = node->blocks[0][MaterialSlot::Diffuse];
  green.value[0] = 0.0f;
  green.value[1] = 1.0f;
  green.value[2] = 0.0f;
  render_all({mesh, node});
  render_all({mesh, node});
  EXPECT_NEAR(green_at(kWidth / 2, kHeight / 2), 0.2f, 0.02f) << "the mesh is in front";
  // Beside the mesh's silhouette (radius about 13 pixels), inside the bigger sphere's (23).
  EXPECT_NEAR(green_at(kWidth / 2 + 18, kHeight / 2), 1.0f, 0.02f);
  EXPECT_GT(expect_spheres({{0.0f, 0.0f, kSphereDistance}}, 1.0f, 0.02f), 20) << "only the mesh wrote depth";
}

// Without "Trace Inside" the box's far side is drawn, so a camera inside the box
// still sees the shape ("Function Origin" moves the sphere off the box's centre);
// with it the side facing the camera is drawn, with the depth test off (so no
// depth is written): from inside the box nothing, from outside the shape's colour.
TEST_F(RaymarchTest, TraceInsideDrawsTheSideFacingTheCamera) {
  raymarchproceduralfx* node = raymarcher("Around");
  ASSERT_NE(node, nullptr);
  Cvar& green = node->blocks[0][MaterialSlot::Diffuse];
  green.value[0] = 0.0f;
  green.value[1] = 1.0f;
  green.value[2] = 0.0f;
  set(node, "Scale", {20.0f, 20.0f, 20.0f});  // the camera at the origin is inside the box
  set(node, "Param1", {0.05f});                 // world radius 1
  set(node, "Function Origin", {0.0f, 0.0f, kSphereDistance / 20.0f});
  render(node);
  render(node);
  EXPECT_GT(expect_spheres({{0.0f, 0.0f, kSphereDistance}}, 1.0f, 0.03f), 100);
  EXPECT_NEAR(green_at(kWidth / 2, kHeight / 2), 1.0f, 0.02f);

  set(node, "Trace Inside", {1.0f});
  render(node);
  EXPECT_EQ(drawn_pixels(), 0);
  EXPECT_NEAR(green_at(kWidth / 2, kHeight / 2), 0.0f, 0.02f);

  // From outside: the colour, not the depth.
  set(node, "Scale", {2.0f, 2.0f, 2.0f});
  set(node, "Position", {0.0f, 0.0f, kSphereDistance});
  set(node, "Param1", {0.5f});
  set(node, "Function Origin", {0.0f, 0.0f, 0.0f});
  render(node);
  EXPECT_NEAR(green_at(kWidth / 2, kHeight / 2), 1.0f, 0.02f);
  EXPECT_EQ(drawn_pixels(), 0);
}

// Through "graph.json" and back: the values, slot 0 alone saved, and the programs
// rebuilt from the loaded path and define texts.
TEST_F(RaymarchTest, ASavedNodeLoadsWithItsValuesAndBuildsFromTheLoadedTexts) {
  raymarchproceduralfx* node = raymarcher("Saved");
  ASSERT_NE(node, nullptr);
  set(node, "Param2", {3.5f});
  set(node, "Position", {1.0f, 2.0f, 3.0f});
  node->param(DefinesDeferred)->text = "FOO 2\nBAR";
  node->blocks[0][MaterialSlot::Roughness].value[0] = 0.25f;
  const std::string text = graph_to_text();
  EXPECT_NE(text.find("\"RaymarchProcedural\""), std::string::npos);
  EXPECT_NE(text.find("Material 0"), std::string::npos);
  EXPECT_EQ(text.find("Material 1"), std::string::npos);

  graphtest::delete_components(project_);
  parent_ = nullptr;
  ASSERT_TRUE(graph_load_text(text, "test"));
  raymarchproceduralfx* loaded = nullptr;
  for (EngineComponent* c : *project_->components) {
    if (auto* r = dynamic_cast<raymarchproceduralfx*>(c)) loaded = r;
  }
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->param(Param2)->value[0], 3.5f);
  EXPECT_EQ(loaded->param(Position)->value[2], 3.0f);
  EXPECT_EQ(loaded->blocks.size(), 16u);
  EXPECT_EQ(loaded->blocks[0][MaterialSlot::Roughness].value[0], 0.25f);
  EXPECT_TRUE(loaded->blocks[0].branch->visible);
  EXPECT_FALSE(loaded->blocks[1].branch->visible);
  ASSERT_NE(loaded->deferred_program, nullptr);
  EXPECT_EQ(loaded->deferred_program->defines.at("FOO"), "2");
  EXPECT_EQ(loaded->deferred_program->defines.at("BAR"), "1");
  EXPECT_EQ(loaded->shadow_program->defines.count("FOO"), 0u);
  EXPECT_EQ(loaded->param(Param1)->label, "Radius");
}

// "Transparent" sends the deferred draw to the blended target ("BlendedParticles",
// cleared to (0, 0, 0, 1)): the G-buffer's albedo keeps nothing of it, the blended
// colour gets it where the sphere is.
TEST_F(RaymarchTest, ATransparentObjectDrawsIntoTheBlendedTarget) {
  raymarchproceduralfx* node = sphere("Glassy", 1.0f);
  ASSERT_NE(node, nullptr);
  set(node, "Transparent", {1.0f});
  GFXAPI::Framebuffer* blended = deferred_particles_framebuffer();
  ASSERT_NE(blended, nullptr);
  Texture* colour = blended->slots[kFramebufferSlotColour0].texture;
  ASSERT_NE(colour, nullptr);
  render(node);
  render(node);
  EXPECT_NEAR(green_at(kWidth / 2, kHeight / 2), 0.0f, 0.02f);
  const std::vector<uint8_t> bytes = read_level(colour);
  auto rgb = [&bytes](int x, int y) {
    const std::size_t at = static_cast<std::size_t>(y * kWidth + x) * 8;
    uint16_t h[3] = {};
    if (bytes.size() >= at + 6) std::memcpy(h, bytes.data() + at, 6);
    return half_to_float(h[0]) + half_to_float(h[1]) + half_to_float(h[2]);
  };
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  EXPECT_GT(rgb(kWidth / 2, kHeight / 2), 0.5f);
  EXPECT_EQ(rgb(0, 0), 0.0f);
}

}  // namespace

}  // namespace raymarchproceduralfx_test
