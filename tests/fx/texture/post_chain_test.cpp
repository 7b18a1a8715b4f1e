// The output buffer's post chain with real and recording effects: the input layer
// is only read, the chain alternates two transient targets, "Apply Postprocess"
// off or an empty list shows the input, an effect that cannot draw passes its
// input on, and the chain always hands its effects a camera (the layer's, the
// deferred context's, or the identity camera), also through every real effect
// with neither.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/graph_manager.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postcustomexternalfx.h"
#include "fx/texture/postcustomfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postscreenshotfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "post_test_env.h"
#include "support/host_gate.h"
#include "support/source_assets.h"
#include "support/test_env.h"

namespace {

using posttest::Picture;
using posttest::PostTest;

// Publishes a layer over the test's own textures on its "img" output.
class LayerSource : public EngineComponent {
 public:
  LayerSource(Texture* colour, Texture* depth, const Camera* camera) : EngineComponent(0, "LayerSource") {
    layer = std::make_unique<LayerResource>("test/source", camera);
    layer->color_target = colour;
    layer->depth_target = depth;
    layer->hidden = 1;
    out = EngineComponentAddPin(this, "img", ResourceType::Layer);
    out->record = layer.get();
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  std::unique_ptr<LayerResource> layer;
  OutputPin* out = nullptr;
};

// Records what the chain hands it.
class SpyEffect : public EngineComponent {
 public:
  explicit SpyEffect(const std::string& n) : EngineComponent(52, n) {
    effect.update = [this](Camera* camera, Timestep) { update_camera = camera; };
    effect.apply = [this](Camera* camera, GFXAPI::Framebuffer* src, GFXAPI::Framebuffer* dst, Renderer::Pass pass,
                          Timestep) {
      apply_camera = camera;
      source = src->slots[kFramebufferSlotColour0].texture;
      destination = dst->slots[kFramebufferSlotColour0].texture;
      pass_kind = pass;
      ++applied;
      if (gate) gate->hold();
      return true;
    };
    out = EngineComponentAddPin(this, "post", ResourceType::PostEffect);
    out->record = &effect;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  PostEffectCallbacks effect;
  OutputPin* out = nullptr;
  Camera* update_camera = nullptr;
  Camera* apply_camera = nullptr;
  Texture* source = nullptr;
  Texture* destination = nullptr;
  Renderer::Pass pass_kind = Renderer::Geometry;
  int applied = 0;
  gputest::HostGate* gate = nullptr;  // when set, the effect's work holds the device on it
};

struct StatusLines : ComponentStatusListener {
  std::vector<std::string> lines;
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    lines.push_back(std::to_string(uuid) + ":" + std::to_string(status) + ":" + text);
  }
};

}  // namespace

class PostChainTest : public PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    input_ = posttest::Picture(32, 24);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) input_.set(x, y, static_cast<float>(x) / 8.0f, static_cast<float>(y) / 24.0f, 0.5f);
    }
    colour_ = texture("test/layer_colour", 32, 24, IMAGE_TYPE_RGBA16F);
    posttest::upload_rgba16f(colour_, input_);
    depth_ = texture("test/layer_depth", 32, 24, IMAGE_TYPE_DEPTH32F_TARGET);
    output_ = dynamic_cast<outputbufferfx*>(node_type_create(node_type_find("OutputBuffer"), "Output"));
    ASSERT_NE(output_, nullptr);
    project_->components->push_back(output_);
  }
  LayerSource* source(const Camera* camera) {
    auto* s = new LayerSource(colour_, depth_, camera);
    project_->components->push_back(s);
    EXPECT_TRUE(component_connect_from_editor(output_, output_->image_input, s->out->id));
    return s;
  }
  void connect(OutputPin* pin) { ASSERT_TRUE(component_connect_from_editor(output_, output_->post_input, pin->id)); }
  void run() {
    cached_texture_release_all();
    output_buffer_apply(output_, handed_, Timestep{0.5f, 1.0f / 60.0f});
    gputest::wait_idle();
  }

  Picture input_;
  Texture* colour_ = nullptr;
  Texture* depth_ = nullptr;
  outputbufferfx* output_ = nullptr;
};

TEST_F(PostChainTest, OffOrEmptyShowsTheInputLayer) {
  source(&camera_);
  run();
  EXPECT_EQ(output_->layer->color_target, colour_) << "an empty list";
  auto* tm = make<posttonemapfx>("PostTonemap", "tm");
  ASSERT_NE(tm, nullptr);
  connect(tm->output);
  output_->param(OutputBufferRow::ApplyPostprocess)->value[0] = 0.0f;
  run();
  EXPECT_EQ(output_->layer->color_target, colour_) << "\"Apply Postprocess\" off";
}

TEST_F(PostChainTest, OneEffectWritesATransientAndNeverTheInputLayer) {
  source(&camera_);
  auto* tm = make<posttonemapfx>("PostTonemap", "tm");
  ASSERT_NE(tm, nullptr);
  tm->param(TonemapParam::Type)->value[0] = 3.0f;
  connect(tm->output);
  run();
  Texture* shown = output_->layer->color_target;
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, colour_);
  const Picture after = posttest::download_rgba16f(colour_);
  ASSERT_EQ(after.rgba.size(), input_.rgba.size());
  for (std::size_t i = 0; i < input_.rgba.size(); ++i) {
    ASSERT_NEAR(after.rgba[i], input_.rgba[i], 2e-3f * std::max(1.0f, input_.rgba[i])) << "input pixel " << i / 4;
  }
  const Picture out = posttest::download_rgba16f(shown);
  const float x = input_.at(20, 3)[0];
  EXPECT_NEAR(out.at(20, 3)[0], x / (1.0f + x), 2e-3f) << "the effect's result is shown";
}

TEST_F(PostChainTest, ThreeEffectsAlternateTwoTransients) {
  source(&camera_);
  SpyEffect* spies[3];
  for (int i = 0; i < 3; ++i) {
    spies[i] = new SpyEffect("spy" + std::to_string(i));
    project_->components->push_back(spies[i]);
    connect(spies[i]->out);
  }
  run();
  for (SpyEffect* s : spies) {
    EXPECT_EQ(s->applied, 1);
    EXPECT_EQ(s->pass_kind, Renderer::Deferred);
    EXPECT_NE(s->destination, colour_);
    EXPECT_NE(s->destination, s->source);
  }
  EXPECT_EQ(spies[0]->source, colour_);
  EXPECT_EQ(spies[1]->source, spies[0]->destination);
  EXPECT_EQ(spies[2]->source, spies[1]->destination);
  EXPECT_EQ(spies[2]->destination, spies[0]->destination);
  EXPECT_EQ(output_->layer->color_target, spies[2]->destination);
}

// A post effect whose work holds the device, in the Output's chain as a frame
// runs it (inside the Output's own work mark): the device's marks name the
// effect, not the Output, so the wait, the end's message and the held nodes
// file name it. Noted as the wait notes it, the next load keeps it alone from
// running: the chain passes it over (its status says why), and the Output and
// the other effects run. The Output used to be named and kept whole, its
// message advising to lower a loop count it has not.
TEST_F(PostChainTest, AnEffectWhoseWorkHoldsTheDeviceIsNamedAndKeptFromRunningAlone) {
  source(&camera_);
  SpyEffect* effects[3];
  const char* names[3] = {"Before", "Slow", "After"};
  for (int i = 0; i < 3; ++i) {
    effects[i] = new SpyEffect(names[i]);
    project_->components->push_back(effects[i]);
    connect(effects[i]->out);
  }
  SpyEffect* slow = effects[1];

  std::optional<WorkMarkOwner> held;
  {
    gputest::advance_frames(kFrameSlotCount);  // no earlier frame's marks
    gputest::HostGate gate;
    slow->gate = &gate;
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    {
      const ComponentWorkMark output_mark(output_);
      cached_texture_release_all();
      output_buffer_apply(output_, handed_, Timestep{0.5f, 1.0f / 60.0f});
    }
    render_context_end(&root);  // submits
    held = gputest::held_mark_within(std::chrono::seconds(20));
    slow->gate = nullptr;
    gate.open();
    gputest::wait_idle();
  }
  ASSERT_TRUE(held.has_value()) << "no mark held while the effect's work holds the device";
  EXPECT_EQ(held->node, "Slow");
  EXPECT_EQ(held->uuid, slow->uuid);
  EXPECT_EQ(held->project, project_->name);
  EXPECT_FALSE(work_marks_held().has_value()) << "the work ended";

  ASSERT_TRUE(held_node_note(held->project, held->uuid, held->node, held->type, "its work held the device for 15 s"));
  held_nodes_load(project_);
  EXPECT_TRUE(component_kept_from_running(slow));
  EXPECT_FALSE(component_kept_from_running(output_));
  EXPECT_FALSE(component_kept_from_running(effects[0]));
  EXPECT_FALSE(component_kept_from_running(effects[2]));

  static StatusLines status;  // listed until the process state goes, after the test
  status.lines.clear();
  component_status_listener_add(&status);
  for (SpyEffect* e : effects) e->applied = 0;
  run();
  EXPECT_EQ(effects[0]->applied, 1);
  EXPECT_EQ(slow->applied, 0) << "kept from running";
  EXPECT_EQ(effects[2]->applied, 1);
  EXPECT_EQ(effects[2]->source, effects[0]->destination) << "the chain passed the kept effect over";
  EXPECT_EQ(output_->layer->color_target, effects[2]->destination);
  const std::string said = std::to_string(slow->uuid) + ":" + std::to_string(kKeptFromRunningStatus) +
                           ":Node <Slow> of project <" + project_->name + "> is kept from running";
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0].rfind(said, 0), 0u) << status.lines[0];
}

TEST_F(PostChainTest, TwoEffectsOfTheSameClassEachRunOnTheOthersResult) {
  source(&camera_);
  for (const char* name : {"first", "second"}) {
    auto* tm = make<posttonemapfx>("PostTonemap", name);
    ASSERT_NE(tm, nullptr);
    tm->param(TonemapParam::Type)->value[0] = 3.0f;
    connect(tm->output);
  }
  run();
  const Picture out = posttest::download_rgba16f(output_->layer->color_target);
  const float x = input_.at(30, 2)[0];
  const float once = x / (1.0f + x);
  EXPECT_NEAR(out.at(30, 2)[0], once / (1.0f + once), 3e-3f);
}

TEST_F(PostChainTest, TheChainsCameraFallsBackToTheContextsThenTheIdentity) {
  DeferredContext* context = context_.get();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(post_chain_camera(&camera_, context), &camera_);
  EXPECT_EQ(post_chain_camera(nullptr, context), &context->camera);
  Camera* identity = post_chain_camera(nullptr, nullptr);
  ASSERT_NE(identity, nullptr);
  for (int k = 0; k < 16; ++k) {
    const float one = (k % 5 == 0) ? 1.0f : 0.0f;
    EXPECT_EQ(identity->projection.m[k], one) << k;
    EXPECT_EQ(identity->view.m[k], one) << k;
  }

  source(nullptr);
  auto* spy = new SpyEffect("spy");
  project_->components->push_back(spy);
  connect(spy->out);
  run();
  EXPECT_EQ(spy->update_camera, &context->camera);
  EXPECT_EQ(spy->apply_camera, &context->camera);
  handed_ = nullptr;
  run();
  handed_ = &frame_;
  EXPECT_EQ(spy->apply_camera, identity);
}

TEST_F(PostChainTest, ACameraLessLayerThroughEveryEffectWithoutADeferredContext) {
  source(nullptr);
  const char* keys[] = {"PostTonemap", "PostGlow", "PostDepthOfField", "PostSimpleImage2D", "PostDisplace",
                        "PostAberration"};
  for (const char* key : keys) {
    auto* node = make<PostNode>(key, key);
    ASSERT_NE(node, nullptr) << key;
    connect(node->output);
  }
  handed_ = nullptr;
  run();
  run();
  handed_ = &frame_;
  Texture* shown = output_->layer->color_target;
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, colour_);
  const Picture out = posttest::download_rgba16f(shown);
  // The tonemap (Simple) then a glow of the bright parts: every pixel is finite and
  // at least as bright as the clipped input.
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_TRUE(std::isfinite(out.at(x, y)[0])) << x << "," << y;
      ASSERT_GE(out.at(x, y)[1] + 0.02f, std::min(input_.at(x, y)[1], 1.0f)) << x << "," << y;
    }
  }
}

TEST_F(PostChainTest, TheCustomEffectsAndTheScreenshotRunInTheChain) {
  ASSERT_TRUE(testenv::copy_source_asset("shaders/custom", asset("")));
  source(&camera_);
  auto* custom = make<postcustomfx>("PostCustom", "custom");
  auto* external = make<postcustomexternalfx>("PostCustomExternal", "external");
  auto* shot = make<postscreenshotfx>("PostScreenshot", "shot");
  ASSERT_TRUE(custom && external && shot);
  external->ConfigurationLoaded();
  custom->param(PostCustomParam::Param1)->value[0] = 0.5f;
  external->param(PostCustomExternalParam::Param1)->value[0] = 0.5f;
  for (PostNode* node : {static_cast<PostNode*>(custom), static_cast<PostNode*>(external),
                         static_cast<PostNode*>(shot)}) {
    connect(node->output);
  }
  run();
  // The screenshot's read-back from inside the output buffer's chain.
  testenv::TempDir work;
  {
    testenv::ScopedCwd cwd(work.path());
    shot->param(PostScreenshotParam::Screenshot)->value[0] = 1.0f;
    run();
    shot->param(PostScreenshotParam::Screenshot)->value[0] = 0.0f;
  }
  EXPECT_TRUE(std::filesystem::exists(work.path() / kPostScreenshotFile));
  EXPECT_EQ(custom->build_count, 1);
  EXPECT_EQ(shot->last_reset_sent, 0);
  Texture* shown = output_->layer->color_target;
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, colour_);
  const Picture out = posttest::download_rgba16f(shown);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(out.at(x, y)[c], 0.25f * input_.at(x, y)[c], 2e-3f * std::max(1.0f, input_.at(x, y)[c]))
            << x << "," << y << " channel " << c;
      }
    }
  }
}

// Effects that cannot draw (a built-in effect whose shader file fails, a custom
// block whose first build fails, a file effect with a missing file or no path),
// before or after a working effect in a real chain, leave exactly the working
// effect's picture; alone they show the input. The pool targets are never
// cleared by the chain, so an effect that is wrongly taken as written shows
// whatever they held.
TEST_F(PostChainTest, AnEffectThatCannotDrawPassesItsInputOn) {
  ASSERT_TRUE(testenv::copy_source_asset("shaders/custom", asset("")));
  write_asset("shaders/post/glow.fsh", "#version 450\nthis does not compile\n");
  post_programs_forget();  // the programs load again, glow from the broken file
  source(&camera_);
  auto* tm = make<posttonemapfx>("PostTonemap", "tm");
  ASSERT_NE(tm, nullptr);
  tm->param(TonemapParam::Type)->value[0] = 3.0f;  // x / (1 + x)
  auto chain = [&](std::vector<PostNode*> nodes) {
    input_connections_set(output_->post_input, {});
    for (PostNode* n : nodes) connect(n->output);
    run();
    return posttest::download_rgba16f(output_->layer->color_target);
  };
  const Picture alone = chain({tm});
  for (int x = 0; x < 32; x += 5) {
    const float r = input_.at(x, 7)[0];
    ASSERT_NEAR(alone.at(x, 7)[0], r / (1.0f + r), 2e-3f) << "the working effect alone, x " << x;
  }

  auto* glow = make<postglowfx>("PostGlow", "glow");
  auto* custom = make<postcustomfx>("PostCustom", "custom");
  auto* missing = make<postcustomexternalfx>("PostCustomExternal", "missing");
  auto* no_path = make<postcustomexternalfx>("PostCustomExternal", "no_path");
  ASSERT_TRUE(glow && custom && missing && no_path);
  ASSERT_FALSE(post_program_ok(glow->merge));
  custom->param(PostCustomParam::Program)->text = "\n{\n    outColor = vec4(1.0, 0.0;\n}\n";
  missing->param(PostCustomExternalParam::Path)->text = "shaders/custom/post/missing.fsh";
  missing->ConfigurationLoaded();
  no_path->param(PostCustomExternalParam::Path)->text.clear();
  no_path->ConfigurationLoaded();

  auto expect_picture = [&](const Picture& got, const Picture& want) {
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        for (int c = 0; c < 4; ++c) {
          ASSERT_NEAR(got.at(x, y)[c], want.at(x, y)[c], 2e-3f * std::max(1.0f, want.at(x, y)[c]))
              << x << "," << y << " channel " << c;
        }
      }
    }
  };
  for (PostNode* failing : std::initializer_list<PostNode*>{glow, custom, missing, no_path}) {
    SCOPED_TRACE(failing->label());
    {
      SCOPED_TRACE("before the working effect");
      expect_picture(chain({failing, tm}), alone);
    }
    {
      SCOPED_TRACE("after the working effect");
      expect_picture(chain({tm, failing}), alone);
    }
    {
      SCOPED_TRACE("on both sides");
      expect_picture(chain({failing, tm, failing}), alone);
    }
    {
      SCOPED_TRACE("alone: the input");
      expect_picture(chain({failing}), input_);
    }
  }
  EXPECT_EQ(custom->program, nullptr) << "the broken block never built";
}
