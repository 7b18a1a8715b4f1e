// Modifier-factor chains on the mesh renderer's fragment input ("fm"): every
// factor node builds into the fragment stage of the "flat" main and shadow
// programs, binds and draws the same picture as without it (the stage makes no
// visual use of the factor); the two chains of one renderer get distinct "VM"
// names; and a probe snippet reads the fragment stage's chain context back
// (local and camera-relative positions, transforms, instance index) against
// the depth buffer and the instance transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/renderer/instance_buffers.h"
#include "engine/scene/light.h"
#include "modifier_test_env.h"
#include "support/test_env.h"

namespace {

// Every modifier-factor node type.
const char* const kFactorKeys[] = {
    "ModifierFactorDistancePlane",   "ModifierFactorDistanceRadial",   "ModifierFactorFrustumCull",
    "ModifierFactorQuantizePosition", "ModifierFactorFromPosition",    "ModifierFactorNormal",
    "ModifierFactorUseWorldPosition", "ModifierFactorUseLocalPosition", "ModifierFactorSet",
    "ModifierFactorMulAdd",           "ModifierFactorClamp",            "ModifierFactorWrap",
    "ModifierFactorRangeRemap",       "ModifierFactorAbsolute",         "ModifierFactorCurveTransfer",
    "ModifierFactorWaveTransfer",     "ModifierFactorInstanceID",       "ModifierFactorHash",
    "ModifierFactorFromCustom",       "ModifierFactorFromColor",        "ModifierFactorNoise",
};

// Schedules the given nodes' requests in "Geometry", "Deferred" and
// "Shadowmap", with the camera for the first two and the light for the last.
class ShadowingPlayer : public scenetest::StandInPlayer {
 public:
  ShadowingPlayer() { kinds = {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap}; }
};

// Publishes a hand-written snippet record on "mf".
class RecordStandIn : public EngineComponent {
 public:
  RecordStandIn(const std::string& n, int32_t kind) : EngineComponent(9, n), record(kind, "test/" + n) {
    output = EngineComponentAddPin(this, "mf", kind);
    output->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ModifierResource record;
  OutputPin* output = nullptr;
};

// Publishes an instance set on "inst".
class InstancesStandIn : public EngineComponent {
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

// What the G-buffer and the shadow map hold after a frame.
struct Picture {
  std::vector<uint8_t> depth, albedo, normal, shadow;
};

class FragmentChainTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    if (HasFatalFailure()) return;
    use_curve_texture();
    light_ = light_create_directional(8.0f, 8.0f, true, 16, 16);
    ASSERT_NE(light_, nullptr);
    light_->cull_mode = kCullNone;
    matrix_identity(light_->view);
    matrix_orthographic(light_->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
    ASSERT_NE(light_->shadow_targets[0], nullptr);
  }
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    if (light_) light_destroy_after_frame(light_);
    gputest::advance_frames(3);
    for (InstanceBufferSet* set : sets_) instance_buffers_destroy(set);
    ModifierTest::TearDown();
  }

  // Replaces the renderer's "vm" and "fm" connections and runs the rebuild out.
  void connect(meshrendererfx* node, const std::vector<EngineComponent*>& vm,
               const std::vector<EngineComponent*>& fm) {
    input_connections_set(node->vm_input, {});
    input_connections_set(node->fm_input, {});
    for (EngineComponent* c : vm) input_connection_append(node->vm_input, c->outputs.front()->id);
    for (EngineComponent* c : fm) input_connection_append(node->fm_input, c->outputs.front()->id);
    node->OnInputChanged(node->fm_input->id);
    for (int f = 0; f < 60 && node->rebuild_countdown > 0; ++f) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
    EXPECT_EQ(node->rebuild_countdown, 0);
  }

  // One frame of the renderer in the three passes, waited for, read back.
  Picture frame(meshrendererfx* node) {
    auto* player = new ShadowingPlayer;
    player->camera = &camera_;
    player->light = light_;
    player->nodes = {node};
    project_->components->insert(project_->components->begin(), player);
    project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    gputest::wait_idle();
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), player), list.end());
    delete player;
    DeferredContext& ctx = *context_;
    return {read_level(ctx.depth_targets[ctx.depth_index]), read_level(ctx.colour_targets[ctx.depth_index]),
            read_level(ctx.normal), read_level(fb_depth_attachment(light_->shadow_targets[0]))};
  }

  static int drawn_pixels(const std::vector<float>& depths) {
    int n = 0;
    for (float z : depths) n += std::isnan(z) ? 0 : 1;
    return n;
  }

  static bool referenced_in(const Shader* stage, const std::string& name) {
    if (!stage) return false;
    const auto& ubos = stage->output.uniform_buffer_resources;
    const auto& ssbos = stage->output.buffer_resources;
    auto u = ubos.find(name);
    auto s = ssbos.find(name);
    return (u != ubos.end() && u->second.referenced) || (s != ssbos.end() && s->second.referenced);
  }

  // The fragment chain sits in the main and shadow programs, which built: its
  // blocks are in the slots, its calls in the fragment stage, and every numbered
  // link is a resource of the fragment stage (of the shadow stage too unless
  // `main_only` names it) and none of the vertex stage.
  ::testing::AssertionResult fragment_chain_built(meshrendererfx* node, const std::string& main_only = {}) {
    Material* material = node->blocks[0].material;
    if (!material) return ::testing::AssertionFailure() << "no material";
    const ModifierChain& chain = node->fragment_chain;
    std::string calls = chain.transform_block;
    while (!calls.empty() && calls.back() == '\n') calls.pop_back();
    for (int pass : {kMaterialPassMain, kMaterialPassShadow}) {
      Program* program = material_program_for_pass(material, pass);
      if (!program) return ::testing::AssertionFailure() << "no program for pass " << pass;
      if (program->reload_error != 0 || program->invalid != 0 || !program->fragment || program->fragment->error) {
        return ::testing::AssertionFailure() << "pass " << pass << " did not build";
      }
      if (program->defines[kInlineFragmentParams] != chain.params_block ||
          program->defines[kInlineFragmentTransform] != chain.transform_block) {
        return ::testing::AssertionFailure() << "pass " << pass << " lacks the fragment chain in its slots";
      }
      if (program->fragment->source.find(calls) == std::string::npos) {
        return ::testing::AssertionFailure() << "pass " << pass << ": the fragment stage lacks the chain's calls";
      }
      for (const SnippetBinding& link : chain.bindings) {
        if (referenced_in(program->vertex, link.name)) {
          return ::testing::AssertionFailure() << "pass " << pass << ": " << link.name << " is in the vertex stage";
        }
        const bool expected = pass == kMaterialPassMain || link.name != main_only;
        if (referenced_in(program->fragment, link.name) != expected) {
          return ::testing::AssertionFailure() << "pass " << pass << ": " << link.name
                                               << (expected ? " is not" : " is") << " used by the fragment stage";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  Light* light_ = nullptr;
  std::vector<InstanceBufferSet*> sets_;
};

void expect_same_picture(const Picture& got, const Picture& want) {
  EXPECT_TRUE(got.depth == want.depth) << "depth";
  EXPECT_TRUE(got.albedo == want.albedo) << "albedo";
  EXPECT_TRUE(got.normal == want.normal) << "normal";
  EXPECT_TRUE(got.shadow == want.shadow) << "shadow map";
}

// Each factor node alone on "fm" compiles into the fragment stages, binds its
// params there and leaves the picture as it was without a chain.
TEST_F(FragmentChainTest, EveryFactorAloneOnFmBuildsBindsAndDrawsTheSamePicture) {
  meshrendererfx* node = sphere_renderer();
  ASSERT_NE(node, nullptr);
  const std::vector<uint8_t> fresh_shadow = read_level(fb_depth_attachment(light_->shadow_targets[0]));
  const Picture plain = frame(node);
  const int plain_pixels = drawn_pixels(view_depths());
  ASSERT_GT(plain_pixels, 200) << "the sphere covers the middle of the picture";
  ASSERT_TRUE(plain.shadow != fresh_shadow) << "the sphere casts into the shadow map";
  ASSERT_TRUE(fragment_chain_built(node)) << "the empty chain";

  for (const char* key : kFactorKeys) {
    SCOPED_TRACE(key);
    const uint32_t errors = gputest::validation_errors();
    SnippetNode* factor = snippet(key);
    ASSERT_NE(factor, nullptr);
    connect(node, {}, {factor});
    EXPECT_FALSE(node->fragment_chain.build_error) << node->fragment_chain.build_error_text;
    EXPECT_TRUE(node->vertex_chain.transform_block.empty());
    if (factor->params_buffer) {
      ASSERT_EQ(node->fragment_chain.bindings.size(), 1u);
      EXPECT_EQ(node->fragment_chain.bindings[0].name, "VM0");
      EXPECT_EQ(node->fragment_chain.bindings[0].buffer, factor->params_buffer);
    } else {
      EXPECT_TRUE(node->fragment_chain.bindings.empty());
    }
    EXPECT_FALSE(node->fragment_chain.transform_block.empty());
    EXPECT_TRUE(fragment_chain_built(node));
    const Picture picture = frame(node);
    EXPECT_EQ(drawn_pixels(view_depths()), plain_pixels);
    expect_same_picture(picture, plain);
    EXPECT_EQ(gputest::validation_errors(), errors) << "validation errors";
  }
}

// A vertex chain of two and a fragment chain of two: the fragment links are
// numbered after the vertex links, each stage holds its own, all four bind,
// and the picture is the vertex chain's alone.
TEST_F(FragmentChainTest, BothChainsGetDistinctNamesAndBindInTheirStages) {
  meshrendererfx* node = sphere_renderer();
  ASSERT_NE(node, nullptr);
  std::vector<SnippetNode*> vm = {snippet("VertexModifierDisplace"), snippet("VertexModifierDisplace")};
  for (SnippetNode* s : vm) set(s, "Normal Displacement", {0.25f, 0.25f, 0.25f});
  std::vector<SnippetNode*> fm = {snippet("ModifierFactorSet"), snippet("ModifierFactorMulAdd")};
  connect(node, {vm[0], vm[1]}, {});
  const Picture vertex_only = frame(node);
  // Each link pushes the surface out by a quarter along its normal.
  EXPECT_GT(expect_sphere(kSphereDistance, 1.5f, 0.05f), 0);

  connect(node, {vm[0], vm[1]}, {fm[0], fm[1]});
  const std::vector<std::pair<std::string, SnippetNode*>> vertex_names = {{"VM0", vm[0]}, {"VM1", vm[1]}};
  const std::vector<std::pair<std::string, SnippetNode*>> fragment_names = {{"VM2", fm[0]}, {"VM3", fm[1]}};
  ASSERT_EQ(node->vertex_chain.bindings.size(), 2u);
  ASSERT_EQ(node->fragment_chain.bindings.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(node->vertex_chain.bindings[i].name, vertex_names[i].first);
    EXPECT_EQ(node->vertex_chain.bindings[i].buffer, vertex_names[i].second->params_buffer);
    EXPECT_EQ(node->fragment_chain.bindings[i].name, fragment_names[i].first);
    EXPECT_EQ(node->fragment_chain.bindings[i].buffer, fragment_names[i].second->params_buffer);
  }
  EXPECT_NE(node->fragment_chain.transform_block.find("VM2_params.value"), std::string::npos);
  EXPECT_NE(node->fragment_chain.transform_block.find("modifier_factor_mul_add(VM3_params, modifier_factor);"),
            std::string::npos);
  EXPECT_TRUE(programs_compiled(node));
  EXPECT_TRUE(fragment_chain_built(node));
  Program* main = material_program_for_pass(node->blocks[0].material, kMaterialPassMain);
  ASSERT_NE(main, nullptr);
  for (const char* name : {"VM0", "VM1"}) {
    EXPECT_TRUE(referenced_in(main->vertex, name)) << name;
    EXPECT_FALSE(referenced_in(main->fragment, name)) << name;
  }
  // The partition program (built from the main program's defines) runs the
  // vertex chain only: its draw binds nothing of the fragment chain.
  Program* partition = material_program_for_pass(node->blocks[0].material, kMaterialPassPartition);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->invalid, 0);
  for (const char* name : {"VM0", "VM1"}) EXPECT_TRUE(referenced_in(partition->vertex, name)) << name;
  for (const char* name : {"VM2", "VM3"}) {
    EXPECT_FALSE(referenced_in(partition->vertex, name)) << name;
    EXPECT_FALSE(referenced_in(partition->geometry, name)) << name;
    EXPECT_FALSE(referenced_in(partition->fragment, name)) << name;
  }
  const Picture both = frame(node);
  expect_same_picture(both, vertex_only);
  EXPECT_GT(expect_sphere(kSphereDistance, 1.5f, 0.05f), 0);
}

// Use Local Position and Use World Position take their fragment branches in
// the fragment stage (the fragment record has no `pos`: the vertex branch would
// not compile there) and their vertex branches on "vm".
TEST_F(FragmentChainTest, PositionSourcesCompileWithTheirFragmentBranches) {
  meshrendererfx* node = sphere_renderer();
  ASSERT_NE(node, nullptr);
  const Picture plain = frame(node);
  struct Case {
    const char* key;
    const char* fragment_read;
  };
  for (const Case& c : {Case{"ModifierFactorUseLocalPosition", "vtx_input.vLocalPos.xyz"},
                        Case{"ModifierFactorUseWorldPosition", "transform_params.vCameraPosition"}}) {
    SCOPED_TRACE(c.key);
    SnippetNode* on_fm = snippet(c.key);
    SnippetNode* on_vm = snippet(c.key);
    SnippetNode* weight = snippet("ModifierFactorDistanceRadial");
    connect(node, {on_vm}, {on_fm, weight});
    EXPECT_NE(node->fragment_chain.transform_block.find(c.fragment_read), std::string::npos);
    ASSERT_EQ(node->fragment_chain.bindings.size(), 1u);
    EXPECT_EQ(node->fragment_chain.bindings[0].name, "VM0") << "the position sources have no params";
    EXPECT_TRUE(programs_compiled(node));
    EXPECT_TRUE(fragment_chain_built(node));
    expect_same_picture(frame(node), plain);
  }
}

// "fm" takes modifier factors only: a vertex modifier there (a Custom one, say)
// stops the fragment chain with the builder's error and places nothing of it,
// and the renderer keeps drawing.
TEST_F(FragmentChainTest, AVertexModifierOnFmIsRefusedAndTheRendererKeepsDrawing) {
  meshrendererfx* node = sphere_renderer();
  ASSERT_NE(node, nullptr);
  const Picture plain = frame(node);
  SnippetNode* custom = snippet("VertexModifierCustom", "Custom");
  SnippetNode* factor = snippet("ModifierFactorSet");
  connect(node, {}, {custom, factor});
  EXPECT_TRUE(node->fragment_chain.build_error);
  EXPECT_EQ(node->fragment_chain.build_error_text,
            "Resource <Custom> : <vertexmodifiercustomfx/Custom> in not a ModifierFactor resource");
  EXPECT_TRUE(node->fragment_chain.bindings.empty());
  EXPECT_TRUE(node->fragment_chain.transform_block.empty());
  EXPECT_TRUE(fragment_chain_built(node));
  expect_same_picture(frame(node), plain);
}

// A test snippet at the end of the chain writes, per pixel of the deferred
// pass, what the fragment stage's chain context holds: four vec4 per pixel
// (the running factor record; the local position and instance index; the
// camera-relative world position plus the camera's; the local position taken
// through the chain's transforms, and a check of the model inverse).
constexpr int kProbeVec4s = 4;
std::string probe_call(int width) {
  return fmt::format(
      "\n\n{{\n#ifdef DEFERRED_PASS\n"
      "\tint probe_at = {0} * (int(gl_FragCoord.y) * {1} + int(gl_FragCoord.x));\n"
      "\tmat4 probe_to_world = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);\n"
      "\tmat4 probe_round_trip = cs_transforms.mat_local_to_model_inv * cs_transforms.mat_local_to_model;\n"
      "\t{{Name}}_params[probe_at] = vec4(modifier_factor.position, modifier_factor.factor);\n"
      "\t{{Name}}_params[probe_at + 1] = vec4(vtx_input.vLocalPos.xyz, float(modifier_instance_index));\n"
      "\t{{Name}}_params[probe_at + 2] = vec4(vtx_input.vCameraRelativeWorldPos.xyz + "
      "transform_params.vCameraPosition, 1.0);\n"
      "\t{{Name}}_params[probe_at + 3] = vec4(vector_transform_by_mat43(vtx_input.vLocalPos, probe_to_world).xyz,\n"
      "\t\tlength(probe_round_trip[0] - vec4(1, 0, 0, 0)) + length(probe_round_trip[3] - vec4(0, 0, 0, 1)));\n"
      "#endif\n}}\n\n",
      kProbeVec4s, width);
}
constexpr const char* kProbeParams = "\n\nlayout (std430) buffer {Name}\n{\n\tvec4 {Name}_params[];\n};\n\n";

TEST_F(FragmentChainTest, TheFragmentContextHoldsThePixelsPositionsTransformsAndInstance) {
  // Off the origin, so that the camera's position enters the world positions.
  camera_.position = {0.25f, -0.2f, 0.5f};
  entSetupTransformation(&camera_);
  matrix_inverse_rigid(camera_.world, camera_.view);
  meshrendererfx* node = sphere_renderer();
  ASSERT_NE(node, nullptr);
  // Two half-size instances side by side.
  InstanceBufferSet* pair = instance_buffers_create(2);
  ASSERT_NE(pair, nullptr);
  sets_.push_back(pair);
  instance_buffers_write_params(pair, InstanceParams{2, kInstanceTransformRows, 0, 2});
  const float half = 0.5f;
  const float offsets[2] = {-0.8f, 0.8f};
  std::vector<float> rows(24, 0.0f);
  for (int i = 0; i < 2; ++i) {
    rows[12 * i + 0] = half;
    rows[12 * i + 3] = offsets[i];
    rows[12 * i + 5] = half;
    rows[12 * i + 7] = 0.1f;
    rows[12 * i + 10] = half;
  }
  gpu_buffer_write(pair->transforms, 0, rows.size() * 4, rows.data());
  auto* instances = new InstancesStandIn("Instances", pair);
  project_->components->push_back(instances);
  input_connections_set(node->inst_input, {instances->output->id});

  auto* probe = new RecordStandIn("Probe", ResourceType::ModifierFactor);
  project_->components->push_back(probe);
  probe->record.call_template = ShaderText::shipped(probe_call(kWidth));
  probe->record.params_template = kProbeParams;
  const std::size_t probe_floats = std::size_t{kWidth} * kHeight * kProbeVec4s * 4;
  probe->record.params_buffer = storage("Probe", probe_floats * 4);

  SnippetNode* set_factor = snippet("ModifierFactorSet");
  set(set_factor, "Value", {0.375f});
  struct Case {
    const char* label;
    std::vector<EngineComponent*> before;
    bool world;    // the record's position is the world position (else the local one)
    float factor;  // the running factor the probe sees
  };
  const std::vector<Case> cases = {
      {"the probe alone: the local position and factor 1", {}, false, 1.0f},
      {"after Use World Position", {snippet("ModifierFactorUseWorldPosition")}, true, 1.0f},
      {"after Set, Use World Position, Use Local Position",
       {set_factor, snippet("ModifierFactorUseWorldPosition"), snippet("ModifierFactorUseLocalPosition")},
       false,
       0.375f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<EngineComponent*> fm = c.before;
    fm.push_back(probe);
    connect(node, {}, fm);
    ASSERT_FALSE(node->fragment_chain.bindings.empty());
    EXPECT_TRUE(fragment_chain_built(node, node->fragment_chain.bindings.back().name));
    buffer_clear(probe->record.params_buffer);
    frame(node);
    const std::vector<float> z = view_depths();
    const std::vector<float> p = read_f32(probe->record.params_buffer, probe_floats);
    // The worst difference of each quantity over the drawn pixels.
    float worst_radius = 0, worst_world = 0, worst_through_transforms = 0, worst_inverse = 0, worst_depth = 0,
          worst_position = 0, worst_factor = 0;
    auto worse = [](float* worst, float a, float b) { *worst = std::max(*worst, std::fabs(a - b)); };
    int written = 0, unmatched = 0, bad_instance = 0, per_instance[2] = {0, 0};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t pixel = static_cast<std::size_t>(y * kWidth + x);
        const float* v = &p[pixel * kProbeVec4s * 4];
        const bool drawn = !std::isnan(z[pixel]);
        if ((v[11] == 1.0f) != drawn) ++unmatched;
        if (!drawn || v[11] != 1.0f) continue;
        ++written;
        const vec3 local{v[4], v[5], v[6]};
        const int instance = static_cast<int>(v[7]);
        if (instance != 0 && instance != 1) {
          ++bad_instance;
          continue;
        }
        ++per_instance[instance];
        worse(&worst_radius, std::sqrt(local.x * local.x + local.y * local.y + local.z * local.z), 1.0f);
        const vec3 world{offsets[instance] + half * local.x, 0.1f + half * local.y, kSphereDistance + half * local.z};
        const vec3 position = c.world ? world : local;
        for (int k = 0; k < 3; ++k) {
          const float w = k == 0 ? world.x : (k == 1 ? world.y : world.z);
          const float at = k == 0 ? position.x : (k == 1 ? position.y : position.z);
          worse(&worst_world, v[8 + k], w);
          worse(&worst_through_transforms, v[12 + k], w);
          worse(&worst_position, v[k], at);
        }
        worse(&worst_inverse, v[15], 0.0f);
        // The camera is not rotated: view z is the world z less the camera's.
        worse(&worst_depth, world.z - camera_.position.z, z[pixel]);
        worse(&worst_factor, v[3], c.factor);
      }
    }
    EXPECT_EQ(unmatched, 0) << "pixels where the probe and the depth buffer disagree on what was drawn";
    EXPECT_EQ(bad_instance, 0) << "instance indexes other than 0 and 1";
    EXPECT_GT(per_instance[0], 20);
    EXPECT_GT(per_instance[1], 20);
    EXPECT_EQ(written, drawn_pixels(z));
    EXPECT_LT(worst_radius, 0.02f) << "local positions on the unit sphere";
    EXPECT_LT(worst_world, 1e-4f) << "camera-relative world position plus the camera's";
    EXPECT_LT(worst_through_transforms, 1e-4f) << "local position through the chain's instance and model matrices";
    EXPECT_LT(worst_inverse, 1e-5f) << "the model inverse";
    EXPECT_LT(worst_depth, 2e-3f) << "world positions against the depth buffer";
    EXPECT_LT(worst_position, 1e-4f) << "the running position";
    EXPECT_EQ(worst_factor, 0.0f) << "the running factor";
  }
}

}  // namespace
