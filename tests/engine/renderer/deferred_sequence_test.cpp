// The deferred pass sequence: the table's order and the walk that places the
// frame's requests, shadow maps and function steps (CPU only).
#include "engine/renderer/deferred_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/scene/camera.h"
#include "engine/scene/light.h"
#include "renderer_fakes.h"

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

TEST(DeferredSequenceTest, TableKeepsTheFrameOrderWithEveryStepOnce) {
  std::vector<std::string> order;
  std::set<int32_t> steps;
  for (const DeferredSequenceEntry& entry : deferred_sequence()) {
    switch (entry.kind) {
      case DeferredEntryKind::Function:
        EXPECT_TRUE(steps.insert(static_cast<int32_t>(entry.step)).second)
            << "step scheduled twice: " << render_pass_name(entry.pass);
        order.push_back(render_pass_name(entry.pass));
        break;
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
  }
  EXPECT_EQ(steps.size(), static_cast<size_t>(kDeferredStepCount)) << "every step is scheduled";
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
    unplaced_.owner = &idle_node_;  // its node queued nothing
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
    in.record = [this](DeferredStep step) {
      return step == left_out_ ? nullptr : &records_[static_cast<size_t>(step)];
    };
    return in;
  }

  FakeComponent mesh_{"mesh"}, tracer_{"tracer"}, lamp_node_{"lamp"}, idle_node_{"idle"};
  Light lamp_, unplaced_;
  Camera camera_;
  std::vector<RenderPassRequest> requests_;
  std::vector<Light*> lights_;
  std::array<FunctionPassRequest, kDeferredStepCount> records_{};
  DeferredStep left_out_ = DeferredStep::RenderWireframe;
};

TEST_F(DeferredSequenceWalkTest, PlacesRequestsShadowMapsAndStepsInTableOrder) {
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(inputs(), &out);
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

TEST_F(DeferredSequenceWalkTest, EachFunctionInstanceRunsItsOwnStepsRecord) {
  left_out_ = static_cast<DeferredStep>(-1);
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(inputs(), &out);
  size_t functions = 0;
  for (const DeferredSequenceEntry& entry : deferred_sequence()) {
    if (entry.kind != DeferredEntryKind::Function) continue;
    const auto found = std::find_if(out.begin(), out.end(), [&](const RenderPassInstance& i) {
      return i.function == &records_[static_cast<size_t>(entry.step)];
    });
    ASSERT_NE(found, out.end()) << render_pass_name(entry.pass);
    EXPECT_EQ(found->pass, entry.pass);
    ++functions;
  }
  EXPECT_EQ(functions, static_cast<size_t>(kDeferredStepCount));
}

TEST_F(DeferredSequenceWalkTest, WithoutCameraOrTracedOwnerRequestsTakeIdentityAndKeepTheirOrder) {
  DeferredSequenceInputs in = inputs();
  in.camera = nullptr;
  in.traced_owner = nullptr;
  std::vector<RenderPassInstance> out;
  deferred_sequence_build(in, &out);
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
