// The deferred pass sequence: the walk that places the frame's requests, shadow
// maps and function rows of a table, and the rows' program makers (CPU only).
#include "engine/renderer/deferred_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/renderer/deferred_services.h"
#include "engine/scene/camera.h"
#include "engine/scene/light.h"
#include "renderer_fakes.h"
#include "support/peak_memory.h"
#include "support/thread_time.h"

namespace {

using rendertest::FakeComponent;
using rendertest::translation;

bool is_identity(const Matrix& m) {
  Matrix id{};
  matrix_identity(id);
  for (int i = 0; i < 16; ++i) {
    if (m.m[i] != id.m[i]) return false;
  }
  return true;
}

bool same(const Matrix& a, const Matrix& b) {
  for (int i = 0; i < 16; ++i) {
    if (std::abs(a.m[i] - b.m[i]) > 1e-5f) return false;
  }
  return true;
}

RenderPassRequest request_of(EngineComponent* owner, const Matrix& transform) {
  RenderPassRequest request;
  render_pass_request_init(
      &request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, owner, transform);
  return request;
}

// "<pass>" for a function instance, "<pass>:<owner>" for a request and
// "Shadowmap:<light's node>:<owner>" for a shadow map.
std::vector<std::string> names(const std::vector<RenderPassInstance>& instances) {
  std::vector<std::string> out;
  for (const RenderPassInstance& i : instances) {
    if (i.function) {
      out.push_back(render_pass_name(i.pass));
      continue;
    }
    std::string text = render_pass_name(i.pass) + ":";
    if (i.pass == Renderer::Shadowmap) text += i.camera->owner->name + ":";
    out.push_back(text + i.request->owner->name);
  }
  return out;
}

void no_run(EngineComponent*, const DeferredFrame&, Camera*, Timestep) {}

int made_first = 0;
int made_second = 0;
std::vector<int>* made_order = nullptr;
void make_first() {
  ++made_first;
  if (made_order) made_order->push_back(1);
}
void make_second() {
  ++made_second;
  if (made_order) made_order->push_back(2);
}

using K = DeferredEntryKind;

// A sequence in the scene player's order: every request group and one function
// row per pass kind between them.
constexpr DeferredPassRow kTable[] = {
    {K::Function, Renderer::RenderBegin, false, nullptr, no_run},
    {K::GeometryRequests, Renderer::Geometry},
    {K::ShadowRequests, Renderer::Shadowmap},
    {K::Function, Renderer::ShadowmapFinalize, false, nullptr, no_run},
    {K::Function, Renderer::GeometryPartition, false, nullptr, no_run},
    {K::Function, Renderer::Voxelization, false, nullptr, no_run},
    {K::DeferredRequests, Renderer::Deferred},
    {K::Function, Renderer::ComponentPicking, true, nullptr, no_run},
    {K::TracedRequests, Renderer::Deferred},
    {K::Function, Renderer::VolumetricFog, false, nullptr, no_run},
    {K::Function, Renderer::VoxelLighting, false, nullptr, no_run},
    {K::Function, Renderer::ScreenSpaceAmbientOcclusion, false, nullptr, no_run},
    {K::Function, Renderer::Background, false, nullptr, no_run},
    {K::Function, Renderer::VoxelizationDebug, false, nullptr, no_run},
    {K::Function, Renderer::Lighting, false, nullptr, no_run},
    {K::Function, Renderer::RenderEnd, false, nullptr, no_run},
    {K::Function, Renderer::RenderWireframe, false, nullptr, no_run},
    {K::Function, Renderer::Composite, false, nullptr, no_run},
    {K::Function, Renderer::ShadowmapCleanup, false, nullptr, no_run},
};
constexpr std::size_t kTableRows = std::size(kTable);
constexpr std::size_t kWireframeRow = 16;
static_assert(kTable[kWireframeRow].pass == Renderer::RenderWireframe);

// Each function row's programs are made once, in table order; request groups and
// rows without programs of their own are passed over.
TEST(DeferredSequenceTest, MakeProgramsRunsEachRowsOwnMakerOnceInTableOrder) {
  std::vector<int> order;
  made_order = &order;
  made_first = made_second = 0;
  const DeferredPassRow rows[] = {
      {K::Function, Renderer::Lighting, false, make_second, no_run},
      {K::GeometryRequests, Renderer::Geometry, false, make_first, nullptr},  // a group makes nothing
      {K::Function, Renderer::RenderEnd, false, nullptr, no_run},
      {K::Function, Renderer::Composite, false, make_first, no_run},
  };
  deferred_sequence_make_programs(rows);
  made_order = nullptr;
  EXPECT_EQ(made_first, 1);
  EXPECT_EQ(made_second, 1);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

class DeferredSequenceWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requests_.push_back(request_of(&mesh_, translation(0, 0, 0)));
    requests_.push_back(request_of(&tracer_, translation(1, 0, 0)));
    // The lamp's node queues its gizmo scaled by 2 at z = 5.
    Matrix placed = translation(0, 0, 5);
    for (int i = 0; i < 3; ++i) placed.m[i * 4 + i] = 2.0f;
    requests_.push_back(request_of(&lamp_node_, placed));
    lamp_.owner = &lamp_node_;
    lamp_.casts_shadows = 1;
    lamp_.intensity = 1.0f;
    unplaced_.owner = &idle_node_;  // its node queued nothing
    unplaced_.casts_shadows = 1;
    unplaced_.intensity = 1.0f;
    lamp_.cascade_matrices[0] = translation(7, 8, 9);
    lights_ = {&lamp_, nullptr, &unplaced_};
    camera_.view = translation(0, 0, -3);
    camera_.projection = translation(0.5f, 0.25f, 0);
  }
  DeferredSequenceInputs inputs() {
    DeferredSequenceInputs in;
    in.requests = &requests_;
    in.lights = &lights_;
    in.camera = &camera_;
    in.traced_owner = &tracer_;
    in.record = [this](std::size_t row) { return row == left_out_ ? nullptr : &records_[row]; };
    return in;
  }

  FakeComponent mesh_{"mesh"}, tracer_{"tracer"}, lamp_node_{"lamp"}, idle_node_{"idle"};
  Light lamp_, unplaced_;
  Camera camera_;
  std::vector<RenderPassRequest> requests_;
  std::vector<Light*> lights_;
  std::array<FunctionPassRequest, kTableRows> records_{};
  std::size_t left_out_ = kWireframeRow;
};

TEST_F(DeferredSequenceWalkTest, PlacesRequestsShadowMapsAndStepsInTableOrder) {
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(kTable, inputs(), &out);
  const std::vector<std::string> want = {
      "RenderBegin", "Geometry:mesh", "Geometry:tracer", "Geometry:lamp", "Shadowmap:lamp:mesh",
      "Shadowmap:lamp:tracer", "Shadowmap:lamp:lamp", "ShadowmapFinalize", "GeometryPartition", "Voxelization",
      "Deferred:mesh", "Deferred:lamp", "ComponentPicking", "Deferred:tracer", "VolumetricFog", "VoxelLighting",
      "ScreenSpaceAmbientOcclusion", "Background", "VoxelizationDebug", "Lighting", "RenderEnd",
      // RenderWireframe has no record: left out.
      "Composite", "ShadowmapCleanup"};
  EXPECT_EQ(names(out), want);

  for (const RenderPassInstance& i : out) {
    SCOPED_TRACE(render_pass_name(i.pass));
    EXPECT_EQ(i.visited, 0);
    if (i.function) {
      EXPECT_EQ(i.camera, &camera_);
      // Only picking reads through the camera; the other steps carry identity.
      if (i.pass == Renderer::ComponentPicking) {
        EXPECT_TRUE(same(i.view, camera_.view));
        EXPECT_TRUE(same(i.projection, camera_.projection));
      } else {
        EXPECT_TRUE(is_identity(i.view));
        EXPECT_TRUE(is_identity(i.projection));
      }
    } else if (i.pass == Renderer::Shadowmap) {
      EXPECT_EQ(i.camera, &lamp_);
      EXPECT_TRUE(same(i.projection, lamp_.cascade_matrices[0]));
      // Placed at z = 5 without the gizmo's scale: the view moves z = 5 to the origin.
      Matrix want_view = translation(0, 0, -5);
      EXPECT_TRUE(same(i.view, want_view));
    } else {
      EXPECT_TRUE(same(i.view, camera_.view));
      EXPECT_TRUE(same(i.projection, camera_.projection));
    }
  }
  // The light's placement is kept on the light for its passes.
  EXPECT_TRUE(same(lamp_.world, translation(0, 0, 5)));
  EXPECT_TRUE(same(lamp_.view, translation(0, 0, -5)));
}

TEST_F(DeferredSequenceWalkTest, EachFunctionInstanceRunsItsOwnRowsRecord) {
  left_out_ = kTableRows;  // every row has its record
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(kTable, inputs(), &out);
  size_t functions = 0;
  for (std::size_t row = 0; row < kTableRows; ++row) {
    if (kTable[row].kind != K::Function) continue;
    const auto found = std::find_if(out.begin(), out.end(),
                                    [&](const RenderPassInstance& i) { return i.function == &records_[row]; });
    ASSERT_NE(found, out.end()) << render_pass_name(kTable[row].pass);
    EXPECT_EQ(found->pass, kTable[row].pass);
    ++functions;
  }
  EXPECT_EQ(functions, 15u);
}

TEST_F(DeferredSequenceWalkTest, WithoutCameraOrTracedOwnerRequestsTakeIdentityAndKeepTheirOrder) {
  DeferredSequenceInputs in = inputs();
  in.camera = nullptr;
  in.traced_owner = nullptr;
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(kTable, in, &out);
  std::vector<std::string> deferred;
  for (const RenderPassInstance& i : out) {
    if (i.request && i.pass == Renderer::Deferred) deferred.push_back(i.request->owner->name);
    if (i.request && i.pass != Renderer::Shadowmap) {
      EXPECT_TRUE(is_identity(i.view));
      EXPECT_TRUE(is_identity(i.projection));
    }
  }
  EXPECT_EQ(deferred, (std::vector<std::string>{"mesh", "tracer", "lamp"}));
}

// Shadow maps are made only for the lights whose maps the frame reads: a light
// that casts shadows, is not disabled and is kept by the light list (the first 16
// of the lights it takes, in order), or whose node reads its map itself. Every
// light its node placed is placed, whether it renders a map or not. Each light has
// a node of its own that queues one request, as light nodes do, so a frame of
// 4,000 lights once made 4,000 x 4,003 shadow instances (2.6 GB).
// The settings of the shadow test's lights, by their place in the scene.
void no_shadow(int, Light&) {}
void casting(int, Light& l) { l.casts_shadows = 1; }
void casting_disabled(int, Light& l) {
  l.casts_shadows = 1;
  l.disabled = 1;
}
void casting_dark(int, Light& l) {
  l.casts_shadows = 1;
  l.intensity = 0.0f;
}
void casting_dark_read_by_node(int, Light& l) {
  casting_dark(0, l);
  l.shadow_map_read_by_owner = 1;
}
void casting_seventeenth(int i, Light& l) { l.casts_shadows = i == 16; }
void casting_first_four_dark(int i, Light& l) {
  l.casts_shadows = 1;
  if (i < 4) l.intensity = 0.0f;
}
void casting_every_hundredth(int i, Light& l) { l.casts_shadows = i % 100 == 0; }

TEST(DeferredSequenceShadowTest, ShadowMapsOnlyForTheLightsWhoseMapsTheFrameReads) {
  struct Case {
    const char* label;
    int lights;
    void (*set)(int place, Light& light);
    std::vector<int> shadowing;  // the lights that render maps, in order
  };
  const std::vector<int> first_sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<int> after_four = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const Case cases[] = {
      {"a light that casts no shadow", 1, no_shadow, {}},
      {"a light that casts shadows", 1, casting, {0}},
      {"disabled", 1, casting_disabled, {}},
      {"without intensity: not listed", 1, casting_dark, {}},
      {"without intensity, its map read by its node", 1, casting_dark_read_by_node, {0}},
      {"seventeen casting lights: the first sixteen are listed", 17, casting, first_sixteen},
      {"sixteen listed lights before a casting one", 17, casting_seventeenth, {}},
      {"lights the list leaves out take no place in it", 20, casting_first_four_dark, after_four},
      {"4,000 lights, every hundredth casting", 4000, casting_every_hundredth, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::deque<FakeComponent> nodes;
    std::vector<std::unique_ptr<Light>> owned;
    std::vector<Light*> lights;
    std::vector<RenderPassRequest> requests;
    FakeComponent mesh("mesh");
    requests.push_back(request_of(&mesh, translation(0, 0, 0)));
    for (int i = 0; i < c.lights; ++i) {
      FakeComponent& node = nodes.emplace_back("light" + std::to_string(i));
      requests.push_back(request_of(&node, translation(static_cast<float>(i), 0, 5)));
      auto& light = owned.emplace_back(std::make_unique<Light>());
      light->owner = &node;
      light->listed = 1;
      light->intensity = 1.0f;
      c.set(i, *light);
      lights.push_back(light.get());
    }
    DeferredSequenceInputs in;
    in.requests = &requests;
    in.lights = &lights;
    const DeferredPassRow shadows[] = {{K::ShadowRequests, Renderer::Shadowmap}};
    std::vector<RenderPassInstance> out;
    const testenv::PeakMemory memory;
    const double start = testenv::thread_cpu_seconds();
    deferred_sequence_build(shadows, in, &out);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0,
                                     std::string(c.label) + ": the sequence of one frame"));
    EXPECT_LT(memory.rise_mb(), 64u) << "the sequence of one frame, in megabytes";

    std::vector<int> shadowing;
    for (std::size_t k = 0; k < out.size(); k += requests.size()) {
      const auto at = std::find(lights.begin(), lights.end(), out[k].camera);
      ASSERT_NE(at, lights.end());
      shadowing.push_back(static_cast<int>(at - lights.begin()));
      // Each shadowing light draws every request, in request order, from its place.
      for (std::size_t r = 0; r < requests.size(); ++r) {
        ASSERT_LT(k + r, out.size());
        EXPECT_EQ(out[k + r].camera, out[k].camera);
        EXPECT_EQ(out[k + r].request, &requests[r]);
        EXPECT_EQ(out[k + r].pass, Renderer::Shadowmap);
      }
    }
    EXPECT_EQ(shadowing, c.shadowing);
    EXPECT_EQ(out.size(), c.shadowing.size() * requests.size());
    // Every light was placed by its own node's request, shadowing or not.
    for (int i : {0, c.lights - 1}) {
      EXPECT_FLOAT_EQ(lights[static_cast<std::size_t>(i)]->world.m[3], static_cast<float>(i)) << i;
      EXPECT_FLOAT_EQ(lights[static_cast<std::size_t>(i)]->view.m[11], -5.0f) << i;
    }
  }
}

TEST(DeferredSequenceScaleTest, WithoutScaleNormalisesAxesAndKeepsDegenerateOnes) {
  Matrix m = translation(1, 2, 3);
  m.m[0] = 3.0f;          // x axis length 3
  m.m[4 * 2 + 2] = 0.0f;  // z axis zero
  const Matrix out = deferred_without_scale(m);
  EXPECT_FLOAT_EQ(out.m[0], 1.0f);
  EXPECT_FLOAT_EQ(out.m[5], 1.0f);
  EXPECT_FLOAT_EQ(out.m[10], 0.0f) << "a zero axis stays zero";
  EXPECT_FLOAT_EQ(out.m[3], 1.0f) << "the translation is kept";
  EXPECT_FLOAT_EQ(out.m[7], 2.0f);
  EXPECT_FLOAT_EQ(out.m[11], 3.0f);
}

}  // namespace
