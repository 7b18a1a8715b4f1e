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
#include "engine/renderer/pass_bindings.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/scene/light.h"
#include "engine/scene/materials.h"
#include "support/deferred_scene_env.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace deferred_pipeline_test {

namespace {

std::vector<std::string> labels;
int open_labels = 0;
void observe_labels(GpuCommandEvent event, VkCommandBuffer, const char* name) {
  if (event == GpuCommandEvent::LabelBegin) {
    labels.emplace_back(name ? name : "");
    ++open_labels;
  }
  if (event == GpuCommandEvent::LabelEnd) --open_labels;
}

constexpr int kWidth = 16;
constexpr int kHeight = 12;

class DeferredPipelineTest : public DeferredSceneTest {
 protected:
  void SetUp() override {
    DeferredSceneTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_deferred_scene({"pipeline", kWidth, kHeight}));
  }
  void TearDown() override {
    gputest::wait_idle();
    geometry_destroy(plane_);
    DeferredSceneTest::TearDown();
  }

  GeometryInformation* plane_ = nullptr;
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
  camera.fov = 60.0f;
  camera.aspect = static_cast<float>(kWidth) / kHeight;
  camera.near_plane = 0.5f;
  camera.far_plane = 50.0f;
  entSetupTransformation(&camera);
  matrix_inverse_rigid(camera.world, camera.view);
  deferred_camera_set(context_.get(), &camera);

  // One triangle covering the view at z = 5, facing the camera.
  plane_ = geometry_create(
      3, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
  ASSERT_NE(plane_, nullptr);
  const float corners[3][3] = {{-30, -30, 5}, {30, -30, 5}, {0, 40, 5}};
  const float facing[3] = {0, 0, -1};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memcpy(geometry_attribute_data(plane_, VertexSlot::Coords, i), corners[i], 12);
    std::memcpy(geometry_attribute_data(plane_, VertexSlot::Normals, i), facing, 12);
  }
  surface_add_triangle(plane_->surfaces[0], 0, 1, 2);
  geometry_upload_dirty(plane_);

  const int32_t draw = deferred_draw_index_take();
  DrawMaterialRecord& record = draw_material_records()[draw];
  record.diffuse[0] = 0.6f;
  record.diffuse[1] = 0.4f;
  record.diffuse[2] = 0.2f;
  record.roughness = 0.5f;
  record.metalness = 0.0f;
  deferred_material_table_build();

  Material* flat = findRootMaterial("flat");
  ASSERT_NE(flat, nullptr);
  RenderState gbuffer_state = render_state_default_record();
  gbuffer_state.cull_mode = kCullNone;
  {
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, flat, kMaterialPassMain, c.deep, &gbuffer_state));
    Matrix identity;
    matrix_identity(identity);
    Matrix model_view = camera.view;
    Matrix transform[8] = {identity, camera.view, identity, model_view, model_view, camera.projection, identity,
                           camera.world};
    float transform_block[132] = {};
    std::memcpy(transform_block, transform, sizeof(transform));
    struct {
      float colour[4] = {0.6f, 0.4f, 0.2f, 1.0f};
      int32_t reserved[3] = {};
      int32_t draw_index = 0;
      uint32_t tag_mask = 0;
    } base;
    base.draw_index = draw;
    BindingMap bindings = global_property_bindings();
    geometry_bindings_add(plane_, &bindings, "");
    default_instance_bindings(&bindings, "");
    global_variables_bindings(&bindings, Timestep{});
    bindings["TransformParamsBuffer"] = buffer_binding_inline(transform_block, sizeof(transform_block));
    bindings["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(&base, sizeof(base));
    bind_material_textures(&ctx, material_texture_table());  // as the renderers do
    BindBuffers(&ctx, &bindings);
    ASSERT_TRUE(render_context_check_bound(&ctx));
    render_context_draw_indexed(&ctx, kTopologyTriangles, 0, plane_->surfaces[0]->index_buffer, 3, 1);
    render_context_end(&ctx);
  }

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
  setup.set(108, 1.0f);
  deferred_composite(deferred_frame_make(&c, setup));
  GFXAPI::GetDeviceContext().command_observer = nullptr;
  fbPop();
  gputest::wait_idle();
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
      const double py = (1 - (y + 0.5) / kHeight * 2) * t * 5.0;
      const double lx = 0.7 - px, ly = 1.0 - py, lz = 3.0 - 5.0;
      const double d = std::sqrt(lx * lx + ly * ly + lz * lz);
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
      const double window = std::pow(std::clamp(1 - std::pow(d / 30.0, 4.0), 0.0, 1.0), 2.0);
      const double radiance = 4.0 * window / (d * d);
      for (int ch = 0; ch < 3; ++ch) {
        const double want =
            ((1 - fresnel) * albedo[ch] / pi + distribution * visibility * fresnel) * n_dot_l * radiance;
        uint16_t h;
        std::memcpy(&h, &bytes[(y * kWidth + x) * 8 + 2 * ch], 2);
        EXPECT_NEAR(half_to_float(h), want, 0.002 + 0.01 * want) << "pixel " << x << "," << y << " channel " << ch;
      }
    }
  }
}

}  // namespace

}  // namespace deferred_pipeline_test
