// A whole deferred frame on the device: the "flat" root material draws a plane
// into the G-buffer, the lighting pass lights it with a point light placed off the
// view axis, and the composite writes the final target. The result is checked
// against a CPU reference of every pixel, so the conventions the passes share
// (stored depth, row order, normal packing, the material table) agree end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/renderer/deferred_services.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/geometry.h"
#include "engine/scene/light.h"
#include "engine/scene/materials.h"
#include "support/deferred_scene_env.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace deferred_pipeline_test {

namespace {

// The fixture makes a 16 by 12 scene, and context_ carries its targets from step to step. The test
// starts the frame, which pushes a framebuffer, then clears, draws, builds the light list, lights
// and composites; that order matters because each pass works on what the earlier ones left. A
// command observer is installed around lighting and composite and reports through two file-level
// variables, which are checked before the pixels. After the pop and the wait for the device, the
// final texture is read back as half floats and compared with values computed in double precision.
std::vector<std::string> labels;
int open_labels = 0;
// The callback gets no pointer to the test, so it reports through the two variables above. A null
// name is stored as an empty string, since a std::string cannot be built from null.
void observe_labels(GpuCommandEvent event, VkCommandBuffer, const char* name) {
  if (event == GpuCommandEvent::LabelBegin) {
    labels.emplace_back(name ? name : "");
    ++open_labels;
  }
  if (event == GpuCommandEvent::LabelEnd) --open_labels;
}

// The unequal sides give an aspect of 4/3, so swapping width and height changes the expected
// values.
constexpr int kWidth = 16;
constexpr int kHeight = 12;

class DeferredPipelineTest : public DeferredSceneTest {
 protected:
  void SetUp() override {
    DeferredSceneTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_deferred_scene({"pipeline", kWidth, kHeight}));
  }
};

TEST_F(DeferredPipelineTest, AFlatPlaneIsLitAndCompositedAsTheReferenceSays) {
  DeferredContext& c = *context_;
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  {
    RenderContext clears;
    ASSERT_TRUE(render_context_begin(&clears));
    deferred_frame_clear(&clears, &c);
    render_context_end(&clears);
  }

  Camera camera;
  // The reference relies on the 60 degrees: it uses the tangent of half of it, 0.577, so at z = 5
  // the view reaches 2.887 up and down and 3.849 to each side.
  camera_at_origin(&camera, 60.0f, 0.5f, 50.0f);
  DrawMaterialRecord record;
  // The reference repeats these values by hand: the colour as albedo, roughness 0.5 squared as a =
  // 0.25, and metalness 0 as a reflectance of 0.04 with full diffuse. Change both places together.
  record.diffuse[0] = 0.6f;
  record.diffuse[1] = 0.4f;
  record.diffuse[2] = 0.2f;
  record.roughness = 0.5f;
  record.metalness = 0.0f;
  // One triangle covering the view at z = 5, facing the camera.
  ASSERT_NO_FATAL_FAILURE(draw_with_flat_material(camera, covering_triangle(), record));

  std::unique_ptr<Light> lamp(light_create_point(30.0f, false, 0, 0));
  lamp->position = {0.7f, 1.0f, 3.0f};  // off both axes: a mirrored row or column order shows
  lamp->intensity = 4.0f;
  entSetupTransformation(lamp.get());
  deferred_light_list_build({lamp.get()});
  labels.clear();
  open_labels = 0;
  GFXAPI::GetDeviceContext().command_observer = observe_labels;
  deferredRenderLights(deferred_frame_make(&c, DeferredCompositeSetup{}), "", c.deep);
  DeferredCompositeSetup setup;
  setup.set("new_frame_blend", 1.0f);
  deferred_composite(deferred_frame_make(&c, setup));
  GFXAPI::GetDeviceContext().command_observer = nullptr;
  fbPop();
  gputest::wait_idle();
  // Other labels are dropped so that the comparison does not depend on them. The merge label is
  // kept by the filter although it is not expected, so an unwanted merge fails the test.
  std::vector<std::string> ours;
  for (const std::string& l : labels) {
    if (l == "deferredRenderLights" || l == "Evaluate IBL" || l == "Lighting : Base" || l == "Lighting : Merge RT" ||
        l == "DeferredComposite") {
      ours.push_back(l);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"deferredRenderLights", "Evaluate IBL", "Lighting : Base",
                                            "DeferredComposite"}))
      << "no raytracer: no merge";
  EXPECT_EQ(open_labels, 0) << "every region ends";

  const std::vector<uint8_t> bytes = read_level(deferred_final_composite(&c));
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  const double t = std::tan(30.0 * 3.14159265358979 / 180.0);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  const double pi = 3.14159265358979;
  const double albedo[3] = {0.6, 0.4, 0.2};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Row 0 is the top of the picture.
      const double px = ((x + 0.5) / kWidth * 2 - 1) * t * aspect * 5.0;
      // For y = 0 the factor is 1 - 1/12 = 0.917, so py = 0.917 * 0.577 * 5 = 2.646; the last row
      // gives -2.646.
      const double py = (1 - (y + 0.5) / kHeight * 2) * t * 5.0;
      const double lx = 0.7 - px, ly = 1.0 - py, lz = 3.0 - 5.0;
      const double d = std::sqrt(lx * lx + ly * ly + lz * lz);
      // The normal is (0, 0, -1), so a dot product with it is the negated z. The lamp is 2 in
      // front of the plane, which keeps this positive without a clamp.
      const double n_dot_l = -lz / d;
      const double vlen = std::sqrt(px * px + py * py + 25.0);
      const double vx = -px / vlen, vy = -py / vlen, vz = -5.0 / vlen;
      double hx = vx + lx / d, hy = vy + ly / d, hz = vz + lz / d;
      const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
      hx /= hl;
      hy /= hl;
      hz /= hl;
      const double n_dot_v = -vz, n_dot_h = -hz, v_dot_h = vx * hx + vy * hy + vz * hz;
      const double a = 0.25, a2 = a * a;
      const double dd = n_dot_h * n_dot_h * (a2 - 1) + 1;
      const double distribution = a2 / (pi * dd * dd);
      const double visibility = 0.5 / (n_dot_l * std::sqrt(n_dot_v * n_dot_v * (1 - a2) + a2) +
                                       n_dot_v * std::sqrt(n_dot_l * n_dot_l * (1 - a2) + a2));
      const double fresnel = 0.04 + 0.96 * std::pow(1 - v_dot_h, 5.0);
      // The farthest pixel is about 6 from the lamp, where the window is still above 0.99; the
      // clamp matters beyond 30.
      const double window = std::pow(std::clamp(1 - std::pow(d / 30.0, 4.0), 0.0, 1.0), 2.0);
      const double radiance = 4.0 * window / (d * d);
      for (int ch = 0; ch < 3; ++ch) {
        const double want =
            ((1 - fresnel) * albedo[ch] / pi + distribution * visibility * fresnel) * n_dot_l * radiance;
        uint16_t h;
        // A pixel is four halves, 8 bytes: green of pixel (3, 2) starts at (2 * 16 + 3) * 8 + 2 =
        // 282.
        std::memcpy(&h, &bytes[(y * kWidth + x) * 8 + 2 * ch], 2);
        // The fixed 0.002 covers dark pixels, where one percent of the value would be too strict.
        EXPECT_NEAR(half_to_float(h), want, 0.002 + 0.01 * want) << "pixel " << x << "," << y << " channel " << ch;
      }
    }
  }
}

}  // namespace

}  // namespace deferred_pipeline_test
