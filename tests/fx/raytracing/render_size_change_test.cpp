// A change of the render size inside one process, as the raytracer's benchmark
// once did between its sizes: the raytracer node, the deferred context and the
// render-size targets made at one size, a frame traced on both paths and
// composited, then everything that follows the render size let go (the node, the
// context, the raytracer's textures, the deferred targets, the transient pools)
// and made again at the next size, and at the end the usual teardown. Each size's
// pictures have that size. Run under AddressSanitizer too: no size leaves a
// pointer into another size's targets behind.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/deferred_test_env.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/raytracing/raytracer_render.h"
#include "fx/raytracing/raytracer_trace.h"
#include "fx/raytracing/raytracerfx.h"
#include "support/deferred_pass_programs.h"
#include "support/real_partition.h"
#include "system/render_size.h"

namespace render_size_change_test {

namespace {

class RenderSizeChangeTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("sizes", 96, 54);
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    ASSERT_GT(materials_create_builtin_roots(), 0);
    std::vector<MaterialPropertiesEntry> entries(512);
    entries[1].emissive[0] = 1.0f;
    entries[1].emissive_factor = 1.0f;
    entries[2].diffuse[0] = entries[2].diffuse[1] = entries[2].diffuse[2] = 1.0f;
    entries[2].metalness = 1.0f;
    entries[2].flags = 0x1;  // the mirror: reflective
    GpuBuffer* table = storage("MaterialPropertiesData", entries.size() * sizeof(MaterialPropertiesEntry));
    gpu_buffer_write(table, 0, entries.size() * sizeof(MaterialPropertiesEntry), entries.data());
    realpart::bind_frame_tables(table, storage("LightProperties", 16 * 736));
    cube_ = realpart::make_cube();
    ASSERT_NE(cube_, nullptr);
    object_ = object_create(cube_);
  }
  void TearDown() override {
    gputest::wait_idle();
    frame_raytracer_set(nullptr);
    delete node_;
    node_ = nullptr;
    object_destroy_after_frame(object_, cube_);
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    tear_down_deferred();
    RenderTest::TearDown();
    project_destroy(project_);  // not listed: the release leaves it
    project_ = nullptr;
  }

  // Everything that follows the render size goes, as between the benchmark's sizes.
  void release_size() {
    gputest::wait_idle();
    frame_raytracer_set(nullptr);
    delete node_;
    node_ = nullptr;
    fb_stack_test_clear();
    context_.reset();
    raytracer_release();
    deferred_renderer_shutdown();
    transient_pools_test_clear();
    gputest::wait_idle();
    grdAdvanceFrame();
  }
  // The targets, the context and a raytracer at the size.
  void make_size(int width, int height) {
    render_size() = RenderSize{width, height};
    deferred_framebuffers_create();
    testenv::make_deferred_pass_programs();
    context_.reset(deferred_context_create());
    node_ = static_cast<raytracerfx*>(raytracerfx_create("Raytracer"));
    ASSERT_NE(node_, nullptr);
    node_->ConfigurationLoaded();
    frame_raytracer_set(node_);
  }
  // One frame: a mirror G-buffer facing the camera, the cube behind the camera in
  // the partition, both trace paths, the composite.
  void frame() {
    DeferredContext& c = *context_;
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    fbPop();
    Camera camera;
    camera.fov = 90.0f;
    camera.aspect = static_cast<float>(render_size().width) / static_cast<float>(render_size().height);
    camera.near_plane = 0.1f;
    camera.far_plane = 100.0f;
    entSetupTransformation(&camera);
    matrix_inverse_rigid(camera.world, camera.view);
    c.camera = camera;
    const float n = camera.near_plane, f = camera.far_plane, z = 10.0f;
    texture_clear_depth_now(deferred_depth(&c)->id, ((f + n) - 2.0f * n * f / z) / (f - n));
    texture_clear_color_now(deferred_colour(&c), VkClearColorValue{{1.0f, 1.0f, 1.0f, 1.0f}});
    VkClearColorValue normal{};
    normal.uint32[0] = 0x7FFF7FFFu;
    texture_clear_color_now(c.normal, normal);
    VkClearColorValue tags{};
    tags.uint32[0] = 65535;
    tags.uint32[2] = 1;
    tags.uint32[3] = 2;
    texture_clear_color_now(c.material_tags, tags);
    raytracer_partition_frame_reset();
    const float behind[3] = {0.0f, 0.0f, -6.0f};
    realpart::submit(node_->partition, object_, behind);
    PartitionBuildSettings settings;
    settings.count_material = findRootMaterial("raytrace_partitioning_count");
    settings.insert_material = findRootMaterial("raytrace_partitioning");
    partition_build(node_->partition, settings);
    for (float legacy : {1.0f, 0.0f}) {
      node_->param(RaytracerParam::UseLegacyCodepath)->value[0] = legacy;
      const DeferredFrame handed = deferred_frame_make(&c);
      raytracer_render(node_, &handed, &camera, nullptr, Renderer::Deferred, Timestep{});
    }
    DeferredCompositeSetup setup;
    setup.set("rt_strength", 1.0f);
    setup.set("new_frame_blend", 1.0f);
    deferred_composite(deferred_frame_make(&c, setup));
    gputest::wait_idle();
  }

  raytracerfx* node_ = nullptr;
  GeometryInformation* cube_ = nullptr;
  Object* object_ = nullptr;
};

TEST_F(RenderSizeChangeTest, EachSizeRendersAtItsSizeAndTheLastTearsDownClean) {
  // The fixture made the first size's targets; the node comes with the first size.
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{96, 54}, {48, 27}, {128, 72}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << " x " << size.height);
    if (&size != &sizes[0]) {
      release_size();
      ASSERT_NO_FATAL_FAILURE(make_size(size.width, size.height));
    } else {
      node_ = static_cast<raytracerfx*>(raytracerfx_create("Raytracer"));
      ASSERT_NE(node_, nullptr);
      node_->ConfigurationLoaded();
      frame_raytracer_set(node_);
    }
    for (int k = 0; k < 2; ++k) ASSERT_NO_FATAL_FAILURE(frame());
    Texture* picture = deferred_final_composite(context_.get());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, size.width);
    EXPECT_EQ(picture->height, size.height);
    Texture* traced = deferred_pair_slot(context_->raytrace, context_.get(), kFramebufferSlotColour0);
    ASSERT_NE(traced, nullptr);
    EXPECT_LE(traced->width, size.width);
    EXPECT_GT(traced->width, 0);
    EXPECT_TRUE(raytracer_render_last().traced);
  }
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

}  // namespace

}  // namespace render_size_change_test
