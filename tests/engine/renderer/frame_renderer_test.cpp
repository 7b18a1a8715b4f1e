// The frame renderer on the device: a project's frame collects the requests its
// components queue, orders them, writes the pass log and executes them by kind
// with the framebuffer and render-state stacks balanced.
#include "engine/renderer/frame_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/light.h"
#include "renderer_fakes.h"
#include "support/allocation_count.h"
#include "support/render_test_env.h"
#include "support/slowest_run.h"

KESTRUNE_COUNTING_OPERATOR_NEW()

namespace {

using rendertest::calls;
using rendertest::FakeComponent;
using rendertest::FakeScenePlayer;
using rendertest::translation;

class FrameRendererTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    project_ = project_create("p");
    project_list().push_back(project_);  // freed at the release of the process state
    project_set_current(project_);
    calls().clear();
    context_ = std::unique_ptr<DeferredContext>(deferred_context_create());
  }
  void TearDown() override {
    gputest::wait_idle();
    for (EngineComponent* c : *project_->components) delete c;
    project_->components->clear();
    deferred_particles_framebuffer() = nullptr;
    RenderTest::TearDown();
  }
  template <class T>
  T* add(T* component) {
    project_->components->push_back(component);
    return component;
  }
  FakeComponent* mesh(const std::string& name, const Matrix& m) {
    auto* c = add(new FakeComponent(name));
    c->root = true;
    c->queued = {m};
    return c;
  }
  GFXAPI::Framebuffer* colour_target(const std::string& name) {
    return framebuffer(name, {{kFramebufferSlotColour0, texture(name, 4, 4, IMAGE_TYPE_RGBA8)}});
  }
  void render() { project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false}); }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
};

TEST_F(FrameRendererTest, RequestsRunInTheScenePlayersOrderAndTheLogNamesThem) {
  auto* player = add(new FakeScenePlayer("Player"));
  FakeComponent* m = mesh("Mesh", translation(1.5f, 0.0f, -2.0f));
  FakeComponent* late = mesh("Late", translation(0, 0, 0));
  late->functions = {{{m, Renderer::Geometry}}, {}};
  render();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Mesh:Geometry", "Late:Function", "Late:Geometry", "Late:Function"}));
  std::vector<std::string> lines;
  for (const RenderPassLogEntry& e : render_pass_log()) lines.push_back(render_pass_log_line(e, e.owner->name));
  EXPECT_EQ(lines, (std::vector<std::string>{"RPI:Mesh / Geometry   1.5 0 -2", "RFI:Late / Function",
                                             "RPI:Late / Geometry   0 0 0", "RFI:Late / Function"}));
  EXPECT_EQ(render_pass_log()[0].component, m);
  EXPECT_EQ(render_pass_log()[1].component, nullptr);
  EXPECT_EQ(render_pass_log()[1].owner, late);
  (void)player;
}

// The frame's own bookkeeping (collection, ordering, the pass log) costs the same
// allocations for many passes as for one once the frames have settled: nothing
// per pass. The passes are of a kind without an executor, so no callback runs
// and what is counted is the renderer's alone, apart from what the Vulkan layers
// allocate on this thread for the frame's own GPU work. That share is the same for
// both frames but not from test to test: on the device the suite keeps, it differs
// with what ran before (about 20 or about 65 allocations a frame under the
// validation layer), and it can change between two frames. So the frames are counted in pairs, one pass then
// 8192 passes, and the pairs' differences are compared: their median is the
// renderer's share whatever the layers' share was at the time.
TEST_F(FrameRendererTest, ASteadyFrameAllocatesNothingPerPass) {
  auto* player = add(new FakeScenePlayer("Player"));
  player->kinds = {Renderer::Alpha};
  FakeComponent* meshes = mesh("Mesh with a long enough name", translation(1.5f, 0.0f, -2.0f));
  auto counted_frame = [&](size_t passes) {
    meshes->queued.assign(passes, translation(1.5f, 0.0f, -2.0f));
    const alloccount::Counter counter;
    render();
    return static_cast<int64_t>(counter.count());
  };
  // Settled at the larger size first: the frame keeps the room it grew to.
  for (int i = 0; i < 3; ++i) counted_frame(8192);
  std::vector<int64_t> differences;
  std::string counts;
  for (int i = 0; i < 7; ++i) {
    const int64_t one = counted_frame(1);
    const int64_t many = counted_frame(8192);
    differences.push_back(many - one);
    counts += " " + std::to_string(one) + "/" + std::to_string(many);
  }
  std::sort(differences.begin(), differences.end());
  // The request list and the collected instances keep their room from earlier
  // frames, so 8192 requests cost no more than one (growing them afresh would
  // take some seventeen allocations a frame); the margin is the layers'.
  EXPECT_LE(differences[differences.size() / 2], 8) << "allocations, one pass / 8192 passes:" << counts;
  ASSERT_EQ(render_pass_log().size(), 8192u);
  const RenderPassLogEntry& last = render_pass_log()[8191];
  EXPECT_EQ(render_pass_log_line(last, last.owner->name), "RPI:Mesh with a long enough name / Alpha   1.5 0 -2");
}

// The log is written every frame in every mode: it names each owner by
// reference and holds no text, however long the owner's name, and it is not
// read once components were made or deleted after it was written (an owner may
// be gone) until the next frame writes it again.
static_assert(std::is_trivially_copyable_v<RenderPassLogEntry>, "a pass log entry holds no text of its own");

TEST_F(FrameRendererTest, TheLogRefersToItsOwnersAndIsNotReadAfterAComponentWent) {
  add(new FakeScenePlayer("Player"));
  FakeComponent* m = mesh(std::string(1000000, 'M'), translation(1.5f, 0.0f, -2.0f));
  m->functions = {{}};
  render();
  ASSERT_EQ(render_pass_log().size(), 2u);
  for (const RenderPassLogEntry& e : render_pass_log()) {
    EXPECT_EQ(e.owner, m);
    EXPECT_EQ(render_pass_log_line(e, "M"), e.function ? "RFI:M / Function" : "RPI:M / Geometry   1.5 0 -2");
  }
  delete new FakeComponent("gone");
  EXPECT_TRUE(render_pass_log().empty()) << "an owner may have gone with it";
  render();
  EXPECT_EQ(render_pass_log().size(), 2u);
}

// Without a scene player nothing queues a Geometry pass; a function that
// depends on one still runs, in request order, rather than being dropped.
TEST_F(FrameRendererTest, WithoutAScenePlayerFunctionsWithDependenciesRunInRequestOrder) {
  FakeComponent* m = mesh("Mesh", translation(0, 0, 0));
  m->functions = {{}, {{m, Renderer::Geometry}}, {}};
  render();
  EXPECT_EQ(calls(), (std::vector<std::string>{"Mesh:Function", "Mesh:Function", "Mesh:Function"}));
}

TEST_F(FrameRendererTest, DeferredDrawsIntoTheTargetItsRequestSelects) {
  context_->deep = colour_target("deferred_deep");
  deferred_particles_framebuffer() = colour_target("deferred_particles");
  Camera camera;
  auto* player = add(new FakeScenePlayer("Player"));
  player->kinds = {Renderer::Deferred};
  player->camera = &camera;
  struct Case {
    int32_t target;
    GFXAPI::Framebuffer* expected;
  };
  const Case cases[] = {{kRenderTargetDeep, context_->deep},
                        {kRenderTargetParticles, deferred_particles_framebuffer()},
                        {3, context_->deep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeComponent* m = mesh("Mesh", translation(0, 0, 0));
    m->target = c.target;
    GFXAPI::Framebuffer* seen = nullptr;
    int32_t cull = -1;
    m->queued.clear();
    RenderPassRequest request;
    render_pass_request_init(
        &request,
        [&](Camera* cam, const Matrix*, Renderer::Pass pass, Timestep) {
          seen = fbGetCurrent();
          cull = render_state_top()->cull_mode;
          EXPECT_EQ(cam, &camera);
          EXPECT_EQ(pass, Renderer::Deferred);
        },
        m, translation(0, 0, 0));
    request.target = c.target;
    const int32_t depth = fbStackDepth();
    RenderPassRequestList list;
    render_pass_request_add(&list, request);
    std::vector<RenderPassInstance> ordered;
    render_passes_collect(*project_->components, &list, context_.get(), &ordered);
    render_passes_execute(ordered, context_.get(), Timestep{});
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(cull, 0) << "front faces culled";
    EXPECT_FLOAT_EQ(camera.view.m[3], 1.0f) << "the instance's view is installed";
    EXPECT_FLOAT_EQ(camera.projection.m[3], 4.0f);
    EXPECT_EQ(fbStackDepth(), depth);
    project_->components->pop_back();  // the player alone again
    delete m;
  }
}

// A project frame renders into the context it is handed, not the fixture's own:
// the scene player collects with it, the G-buffer draws go into its G-buffer, and
// the request list hands the components' Process its frame, which their callbacks
// capture.
TEST_F(FrameRendererTest, AFrameRendersIntoTheContextItIsHanded) {
  context_->deep = colour_target("current deep");
  DeferredContext handed;
  handed.deep = colour_target("handed deep");
  Camera camera;
  auto* player = add(new FakeScenePlayer("Player"));
  player->kinds = {Renderer::Deferred};
  player->camera = &camera;
  FakeComponent* m = mesh("Mesh", translation(0, 0, 0));
  project_frame_render(&handed, Timestep{1.0f, 0.0f, false});
  EXPECT_EQ(player->handed, &handed);
  EXPECT_EQ(m->frame_in_update, &handed) << "the request list carries the frame";
  EXPECT_EQ(m->seen_targets, (std::vector<GFXAPI::Framebuffer*>{handed.deep}));
  EXPECT_EQ(m->seen_frames, (std::vector<DeferredContext*>{&handed})) << "the callbacks capture it";
}

TEST_F(FrameRendererTest, AFullFramebufferStackIsLeftAsItWas) {
  context_->deep = colour_target("deferred_deep");
  Camera camera;
  auto* player = add(new FakeScenePlayer("Player"));
  player->kinds = {Renderer::Deferred};
  player->camera = &camera;
  FakeComponent* m = mesh("Mesh", translation(0, 0, 0));
  GFXAPI::Framebuffer* outer = colour_target("outer");
  fbMakeCurrent(outer);
  int pushes = 0;
  while (pushes < 16) {
    const int32_t before = fbStackDepth();
    fbPush();
    if (fbStackDepth() == before) break;
    ++pushes;
  }
  const int32_t full = fbStackDepth();
  ASSERT_GT(pushes, 0);
  RenderPassRequestList list;
  RenderPassRequest request;
  render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, m, translation(0, 0, 0));
  render_pass_request_add(&list, request);
  std::vector<RenderPassInstance> ordered;
  render_passes_collect(*project_->components, &list, context_.get(), &ordered);
  render_passes_execute(ordered, context_.get(), Timestep{});
  EXPECT_EQ(fbStackDepth(), full) << "no pop without its push";
  for (int i = 0; i < pushes; ++i) fbPop();
  EXPECT_EQ(fbGetCurrent(), outer);
}

TEST_F(FrameRendererTest, ShadowmapRendersEveryCascadeOfACastingLightAndSkipsTheOthers) {
  std::unique_ptr<Light> casting(light_create_directional(10.0f, 10.0f, true, 8, 8));
  std::unique_ptr<Light> plain(light_create_directional(10.0f, 10.0f, false, 8, 8));
  ASSERT_TRUE(casting && plain);
  casting->cascade_count = 2;
  casting->cull_mode = 2;
  casting->cascade_matrices[1].m[3] = 9.0f;
  light_shadow_targets_update(casting.get());
  ASSERT_NE(casting->shadow_targets[1], nullptr);
  auto* player = add(new FakeScenePlayer("Player"));
  player->kinds = {Renderer::Shadowmap};
  FakeComponent* m = mesh("Caster", translation(0, 0, 0));
  (void)m;
  for (Light* light : {plain.get(), casting.get()}) {
    SCOPED_TRACE(light->casts_shadows ? "casting" : "plain");
    player->shadow_camera = light;
    std::vector<GFXAPI::Framebuffer*> targets;
    std::vector<int32_t> culls;
    std::vector<float> projections;
    RenderPassRequestList list;
    RenderPassRequest request;
    render_pass_request_init(
        &request,
        [&](Camera* cam, const Matrix*, Renderer::Pass pass, Timestep) {
          EXPECT_EQ(cam, light);
          EXPECT_EQ(pass, Renderer::Shadowmap);
          targets.push_back(fbGetCurrent());
          culls.push_back(render_state_top()->cull_mode);
          projections.push_back(light->projection.m[3]);
        },
        m, translation(0, 0, 0));
    render_pass_request_add(&list, request);
    const float own_projection = light->projection.m[3];
    const int32_t depth = fbStackDepth();
    std::vector<RenderPassInstance> ordered;
    render_passes_collect(*project_->components, &list, context_.get(), &ordered);
    render_passes_execute(ordered, context_.get(), Timestep{});
    EXPECT_EQ(fbStackDepth(), depth) << "the stack stays balanced";
    if (light->casts_shadows) {
      EXPECT_EQ(targets, (std::vector<GFXAPI::Framebuffer*>{light->shadow_targets[0], light->shadow_targets[1]}));
      EXPECT_EQ(culls, (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(projections, (std::vector<float>{4.0f, 9.0f})) << "the instance's, then the second cascade's own";
      EXPECT_FLOAT_EQ(light->view.m[3], 1.0f);
      EXPECT_FLOAT_EQ(light->projection.m[3], own_projection) << "its own projection afterwards";
    } else {
      EXPECT_TRUE(targets.empty());
    }
  }
}

TEST_F(FrameRendererTest, EveryFrameStartsTheCurveRowsDrawCountAndRaytracerLookUpAfresh) {
  add(new FakeScenePlayer("Player"));
  EXPECT_EQ(frame_raytracer(), nullptr);
  auto* first = add(new FakeComponent("rt1", 4));
  add(new FakeComponent("rt2", 4));
  CvarCurve curve;
  curve_texture_add_curve(&curve);
  curve_texture_add_curve(&curve);
  frame_draw_count() = 40;
  render();
  EXPECT_EQ(frame_raytracer(), first);
  EXPECT_EQ(curve_texture_next_row(), 0);
  EXPECT_EQ(frame_draw_count(), 1);
}

TEST_F(FrameRendererTest, AFrameStartsOnTheContextsTargetsWithTheirClears) {
  Texture* colour = texture("colour", 4, 4, IMAGE_TYPE_RGBA8);
  Texture* normal = texture_mips("normal", 4, 4, IMAGE_TYPE_R32UI);
  Texture* tags = texture_mips("tags", 4, 4, IMAGE_TYPE_RGBA32UI);
  Texture* emissive = texture("emissive", 4, 4, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", 4, 4, IMAGE_TYPE_DEPTH32F_TARGET);
  Texture* shadow = texture("shadows", 4, 4, IMAGE_TYPE_RGBA8);
  for (Texture* t : {colour, emissive, shadow}) texture_clear_color_now(t, VkClearColorValue{{0.5f, 0.5f, 0.5f, 0.5f}});
  context_->deep = framebuffer("deferred_deep", {{kFramebufferSlotDepth, depth},
                                                 {kFramebufferSlotColour0, colour},
                                                 {kFramebufferSlotColour0 + 1, normal},
                                                 {kFramebufferSlotColour0 + 2, tags},
                                                 {kFramebufferSlotColour0 + 3, emissive}});
  context_->deep_shadow = framebuffer("deferred_deep_shadow", {{kFramebufferSlotColour0, shadow}});
  const int32_t stack = fbStackDepth();
  const int32_t index = context_->depth_index;
  render();
  gputest::wait_idle();
  EXPECT_EQ(context_->depth_index, index ^ 1) << "the ping-pong index flips every frame";
  EXPECT_EQ(fbStackDepth(), stack) << "the frame's push is popped";
  const std::vector<uint8_t> c = read_level(colour);
  for (std::size_t i = 0; i < c.size(); i += 4) {
    ASSERT_EQ((std::vector<uint8_t>{c[i], c[i + 1], c[i + 2], c[i + 3]}), (std::vector<uint8_t>{0, 0, 0, 255}));
  }
  for (uint8_t byte : read_level(emissive)) ASSERT_EQ(byte, 0);
  for (uint8_t byte : read_level(shadow)) ASSERT_EQ(byte, 0);
  for (int32_t mip = 0; mip < normal->mip_count; ++mip) {
    const std::vector<uint8_t> n = read_level(normal, mip);
    ASSERT_GE(n.size(), 4u);
    uint32_t value = 0;
    std::memcpy(&value, n.data(), 4);
    EXPECT_EQ(value, 2147483648u) << "mip " << mip;
    for (uint8_t byte : read_level(tags, mip)) ASSERT_EQ(byte, 0) << "mip " << mip;
  }
  const std::vector<uint8_t> d = read_level(depth);
  ASSERT_GE(d.size(), 4u);
  float depth_value = 0.0f;
  std::memcpy(&depth_value, d.data(), 4);
  EXPECT_FLOAT_EQ(depth_value, 1.0f);
}

// A node that draws `draws` times a frame, each draw asking for its tag mask as
// the surface, particle and raymarch draws do.
class TaggedDrawer : public FakeComponent {
 public:
  using FakeComponent::FakeComponent;
  void Process(RenderPassRequestList* list, Timestep) override {
    for (int i = 0; i < draws; ++i) {
      RenderPassRequest request;
      render_pass_request_init(
          &request,
          [this](Camera*, const Matrix*, Renderer::Pass, Timestep) {
            masks |= component_tag_mask(this);
            ++drawn;
          },
          this, translation(0, 0, 0));
      render_pass_request_add(list, request);
    }
  }
  int draws = 0;
  int drawn = 0;
  uint32_t masks = 0;
};

// Frames of a project whose node carries 2,500,000 tags: the tag map is gathered
// at the first frame and again only when the components change, and each draw
// finds the node's mask by the node. Gathered every frame and looked up tag by tag
// at every draw, such a node held the recorder at 0.24 frames a second.
TEST_F(FrameRendererTest, ANodeWithMillionsOfTagsCostsAFrameItsDrawsNotItsTags) {
  constexpr int kTags = 2'500'000;
  add(new FakeScenePlayer("Player"));
  auto* node = add(new TaggedDrawer("crowded"));
  node->root = true;
  node->draws = 50;
  node->tags.reserve(kTags);
  for (int i = 0; i < kTags; ++i) node->tags.push_back("t" + std::to_string(i));
  render();  // gathers the map
  ASSERT_EQ(node->drawn, 50);
  EXPECT_EQ(node->masks, 0xffffffffu);
  const double slowest = testenv::slowest_run_seconds(5, [&] { render(); });
  EXPECT_TRUE(testenv::cost_within(slowest, 1.0, "a frame after the first"));
  EXPECT_EQ(node->drawn, 300);
  EXPECT_EQ(component_tags().size(), static_cast<std::size_t>(kTags));
  // A new node changes the structure: its tag is in the next frame's map.
  FakeComponent* late = mesh("Late", translation(0, 0, 0));
  late->tags = {"late"};
  render();
  EXPECT_EQ(component_tags().at("late"), kTags);
}

}  // namespace
