// The deferred renderer's targets and parameter blocks: the byte layouts the
// shaders read, the shared and per-context targets at a small render size, and the
// start of a deferred frame (ping-pong flip, cameras, attachments, destination).
#include "engine/renderer/deferred_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "support/render_test_env.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace deferred_targets_test {

namespace {

// Reads parameter blocks back by byte offset instead of by field name, so a moved field fails even
// though the C++ still compiles. Those tests need no fixture: they give the cameras distinct
// numbers, build a block and compare it with values worked out by hand. The later tests share a
// fixture that fixes the render size, makes the shared targets and then one context. A successful
// frame start pushes its destination on the framebuffer stack, so the tests pop after it, and the
// context's depth index flips with each start, failed ones included.
template <class T>
T at(const void* block, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof(T));
  return value;
}

// A matrix whose element k is base + k.
Matrix counting(float base) {
  Matrix m;
  // No two elements are equal, so a transposed or shifted copy cannot pass. Callers choose bases
  // far enough apart to tell one matrix from another.
  for (int k = 0; k < 16; ++k) m.m[k] = base + static_cast<float>(k);
  return m;
}

// Elements are compared in storage order, so the block must hold the matrix exactly as Matrix
// stores it, without a transpose.
void expect_matrix_at(const void* block, std::size_t offset, const Matrix& expected, const char* what) {
  for (int k = 0; k < 16; ++k) {
    EXPECT_FLOAT_EQ(at<float>(block, offset + 4 * k), expected.m[k]) << what << " element " << k;
  }
}

Matrix identity() {
  Matrix m;
  matrix_identity(m);
  return m;
}

// The jitter sits in elements 2 and 6 of the projection, the two that the parameter block is
// expected to strip and report separately. The world matrix counts up from 100 except for its
// bottom row, which is 0, 0, 0, 1.
Camera test_camera(float fov, float jitter_x, float jitter_y) {
  Camera camera;
  camera.fov = fov;
  camera.near_plane = 0.5f;
  camera.far_plane = 200.0f;
  camera.position = {1.0f, 2.0f, 3.0f};
  camera.world = counting(100.0f);
  camera.world.m[12] = camera.world.m[13] = camera.world.m[14] = 0.0f;
  camera.world.m[15] = 1.0f;
  camera.view = identity();
  camera.view.m[3] = -1.0f;  // a translation: the inverse moves by +1
  camera.projection = counting(10.0f);
  camera.projection.m[2] = jitter_x;
  camera.projection.m[6] = jitter_y;
  return camera;
}

TEST(DeferredParamsLayout, FieldsSitAtTheirOffsetsWithAndWithoutJitter) {
  struct Case {
    float jitter_x, jitter_y;
  };
  // Without jitter the stripped projection equals the camera's own, so the second case is the one
  // that proves the stripping; its unequal values also show a swap of x and y.
  for (const Case c : {Case{0.0f, 0.0f}, Case{0.125f, -0.25f}}) {
    SCOPED_TRACE(c.jitter_x);
    DeferredContext context;
    context.camera = test_camera(60.0f, c.jitter_x, c.jitter_y);
    // The previous camera gets a jitter of its own, because its projection must arrive with
    // elements 2 and 6 intact, unlike the current one.
    context.previous_camera = test_camera(30.0f, 0.5f, 0.5f);
    context.previous_camera.world = counting(300.0f);
    context.previous_camera.view = counting(400.0f);
    const DeferredParams p = deferred_params_fill(&context, nullptr, 40, 20);
    Matrix projection = context.camera.projection;
    projection.m[2] = projection.m[6] = 0.0f;
    expect_matrix_at(&p, 0, projection, "projection without jitter");
    expect_matrix_at(&p, 64, context.previous_camera.projection, "previous projection unchanged");
    expect_matrix_at(&p, 128, context.camera.world, "world");
    expect_matrix_at(&p, 192, context.previous_camera.world, "previous world");
    Matrix inverse_view = identity();
    inverse_view.m[3] = 1.0f;
    expect_matrix_at(&p, 256, inverse_view, "inverse view");
    expect_matrix_at(&p, 320, context.previous_camera.view, "previous view");
    EXPECT_FLOAT_EQ(at<float>(&p, 384), 1.0f);
    EXPECT_FLOAT_EQ(at<float>(&p, 388), 2.0f);
    EXPECT_FLOAT_EQ(at<float>(&p, 392), 3.0f);
    EXPECT_EQ(at<uint32_t>(&p, 396), 0u) << "reserved bytes are zero";
    // The size 40 by 20 gives an aspect of 2. With t = 0.577 the four floats are full width 2.309,
    // full height 1.155, half width 1.155 and half height 0.577, at distance 1.
    const float t = std::tan(30.0f * 3.14159265f / 180.0f);
    const float frustum[4] = {2 * t * 2.0f, 2 * t, t * 2.0f, t};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(at<float>(&p, 400 + 4 * k), frustum[k], 1e-6f);
      // The second group equals the first although the previous camera has a field of view of 30
      // degrees, so these floats do not follow the previous camera.
      EXPECT_NEAR(at<float>(&p, 416 + 4 * k), frustum[k], 1e-6f);
    }
    // Near plane, far plane, the far plane's value again, and far minus near: 200 - 0.5 = 199.5.
    const float depth[4] = {0.5f, 200.0f, 200.0f, 199.5f};
    const float size[4] = {40.0f, 20.0f, 1.0f / 40.0f, 1.0f / 20.0f};
    for (int k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(at<float>(&p, 432 + 4 * k), depth[k]);
      EXPECT_FLOAT_EQ(at<float>(&p, 448 + 4 * k), size[k]);
    }
    // The values removed from the projection at offset 0 are kept here, so a shader can still get
    // at them.
    EXPECT_FLOAT_EQ(at<float>(&p, 464), c.jitter_x);
    EXPECT_FLOAT_EQ(at<float>(&p, 468), c.jitter_y);
  }
}

// The given camera differs from the context's in field of view, position, near plane and world
// matrix, so each checked field tells which camera it came from. Byte 412 is the fourth frustum
// float, the half height: tan 45 degrees = 1.
TEST(DeferredParamsLayout, AGivenCameraReplacesEveryCameraFieldButThePreviousOnes) {
  DeferredContext context;
  context.camera = test_camera(60.0f, 0.0f, 0.0f);
  context.previous_camera = test_camera(30.0f, 0.0f, 0.0f);
  context.previous_camera.world = counting(300.0f);
  Camera other = test_camera(90.0f, 0.0f, 0.0f);
  other.world = counting(500.0f);
  other.position = {7.0f, 8.0f, 9.0f};
  other.near_plane = 1.0f;
  const DeferredParams p = deferred_params_fill(&context, &other, 10, 10);
  expect_matrix_at(&p, 128, other.world, "world of the given camera");
  expect_matrix_at(&p, 192, context.previous_camera.world, "previous world of the context");
  EXPECT_FLOAT_EQ(at<float>(&p, 384), 7.0f);
  EXPECT_NEAR(at<float>(&p, 412), 1.0f, 1e-6f) << "t of a 90 degree field of view";
  EXPECT_FLOAT_EQ(at<float>(&p, 432), 1.0f);
}

TEST(BasicDeferredParamsLayout, WithACamera) {
  Camera camera = test_camera(60.0f, 0.0f, 0.0f);
  BasicDeferredParams block;
  basic_deferred_params_build(&block, &camera);
  expect_matrix_at(&block, 0, camera.world, "world");
  Matrix plane = identity();
  // Element 11 is the z translation, so this is an identity moved by -1 along z.
  plane.m[11] = -1.0f;
  expect_matrix_at(&block, 64, plane, "plane matrix");
  expect_matrix_at(&block, 128, camera.world, "world again");
  Matrix ortho;
  matrix_orthographic(ortho, -0.5f, 0.5f, 0.5f, -0.5f, 100.0f, -100.0f);
  expect_matrix_at(&block, 192, ortho, "orthographic");
  const float t = std::tan(30.0f * 3.14159265f / 180.0f);
  // The builder is given no size, so the aspect has to come from the global render size, whatever
  // it is when this test runs.
  const float aspect = static_cast<float>(render_size().width) / static_cast<float>(render_size().height);
  const float frustum[4] = {2 * t * aspect, 2 * t, t * aspect, t};
  const float depth[4] = {0.5f, 200.0f, 200.0f, 199.5f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(at<float>(&block, 256 + 4 * k), frustum[k], 1e-6f);
    EXPECT_FLOAT_EQ(at<float>(&block, 272 + 4 * k), depth[k]);
  }
  EXPECT_FLOAT_EQ(at<float>(&block, 288), 1.0f);
  EXPECT_FLOAT_EQ(at<float>(&block, 292), 2.0f);
  EXPECT_FLOAT_EQ(at<float>(&block, 296), 3.0f);
  // The fourth float beside the position is 1 with a camera; the next test expects 0 there without
  // one.
  EXPECT_FLOAT_EQ(at<float>(&block, 300), 1.0f);
}

TEST(BasicDeferredParamsLayout, WithoutACameraTheFrustumBytesKeepTheCallersMemory) {
  BasicDeferredParams block;
  // The fill value differs from zero, so bytes the builder skips can be told from bytes it sets to
  // zero.
  std::memset(static_cast<void*>(&block), 0x5A, sizeof(block));
  basic_deferred_params_build(&block, nullptr);
  expect_matrix_at(&block, 0, identity(), "world");
  expect_matrix_at(&block, 128, identity(), "world again");
  for (int k = 256; k < 272; ++k) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&block)[k], 0x5A) << k;
  const float depth[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(at<float>(&block, 272 + 4 * k), depth[k]);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(at<float>(&block, 288 + 4 * k), 0.0f);
  // A fresh block is zero-filled, so nothing undefined reaches the GPU.
  BasicDeferredParams fresh;
  basic_deferred_params_build(&fresh, nullptr);
  for (int k = 256; k < 272; ++k) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&fresh)[k], 0) << k;
}

// Gives each test a context of its own at a fixed render size. The order in both methods matters:
// the size is set before anything is made from it, and the context goes before the base class
// takes its part down.
class DeferredTargetsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // Both sides are even, so the half-resolution targets come out as exactly 8 by 5.
    render_size() = RenderSize{16, 10};
    deferred_framebuffers_create();
    context_.reset(deferred_context_create());
  }
  void TearDown() override {
    // Commands still running may use the context's textures, so the device has to finish before
    // they are freed.
    gputest::wait_idle();
    fb_stack_test_clear();  // the stack lets go of the context's framebuffers before they go
    // Left to the member's destructor, the context would be freed only after RenderTest::TearDown
    // had run.
    context_.reset();
    RenderTest::TearDown();
  }
  std::unique_ptr<DeferredContext> context_;
};

TEST_F(DeferredTargetsTest, SharedAndContextTargetsFollowTheRenderSize) {
  const DeferredShared& s = deferred_shared();
  struct Case {
    const Texture* texture;
    const char* name;
    int32_t type;
    int32_t width, height;
  };
  const DeferredContext& c = *context_;
  // In the framebuffers listed here, slot 0 is the depth attachment and the colour attachments
  // start at slot 2, so slot 3 is the second colour. Some rows take index 0 of a pair and some
  // index 1, which covers the number at the end of the name.
  const Case cases[] = {
      {s.ssr_source->slots[2].texture, "SSRSource", IMAGE_TYPE_RGBA16F, 16, 10},
      {s.ssr_dest->slots[2].texture, "SSRDest", IMAGE_TYPE_RGBA16F, 16, 10},
      {s.linear_depth_texture, "txtDeferredLinearDepth", IMAGE_TYPE_R32F, 16, 10},
      {deferred_particles_framebuffer()->slots[2].texture, "BlendedParticles", IMAGE_TYPE_RGBA16F, 16, 10},
      {s.wireframe->slots[2].texture, "txtWireframeColor", IMAGE_TYPE_RGBA8, 16, 10},
      {s.wireframe->slots[0].texture, "txtWireframeDepth", IMAGE_TYPE_DEPTH32F_TARGET, 16, 10},
      {s.emissive, "txtDeferredEmissive", IMAGE_TYPE_RGBA16F, 16, 10},
      {s.temp_rgba16f, "txtTempRGBA16F", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.depth_targets[1], "txtDeferredDepth1", IMAGE_TYPE_DEPTH32F_STENCIL8, 16, 10},
      {c.colour_targets[0], "txtDeferredColor0", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.half_depth_targets[1], "txtDeferredDepthHalfRes1", IMAGE_TYPE_DEPTH32F_STENCIL8, 8, 5},
      {c.normal, "txtDeferredNormalAttribute", IMAGE_TYPE_R32UI, 16, 10},
      {c.material_tags, "txtDeferredMetalnessRoughnessMaterialTags", IMAGE_TYPE_RGBA32UI, 16, 10},
      {c.global_shadows, "txtDeferredGlobalShadows", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.hbao, "txtDeferredHBAO", IMAGE_TYPE_R16F, 16, 10},
      {c.final_composite[1], "FinalComposite1", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.debug[0], "Debug0", IMAGE_TYPE_RGBA8, 16, 10},
      {c.voxel_lighting[1]->slots[3].texture, "VXOcclusion1", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.volumetric_fog[0]->slots[2].texture, "VolumetricFog0", IMAGE_TYPE_RGBA16F, 16, 10},
      {c.raytrace[1]->slots[3].texture, "RaytraceHitInfo1", IMAGE_TYPE_RGBA8UI, 16, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.texture, nullptr);
    EXPECT_NE(k.texture->id, 0);
    EXPECT_EQ(k.texture->name, k.name);
    EXPECT_EQ(k.texture->image_type, k.type);
    EXPECT_EQ(k.texture->width, k.width);
    EXPECT_EQ(k.texture->height, k.height);
  }
  EXPECT_EQ(c.material_tags->sampler_type, 8);
  EXPECT_EQ(c.depth_index, 0);
  EXPECT_EQ(c.camera.kind, EntityKind::Camera);
  EXPECT_EQ(c.previous_camera.kind, EntityKind::Camera);
  EXPECT_NE(geometry_find_attribute(s.projection_plane, "VTXDeferredProjectionPlane"), nullptr);
}

// What the renderer shares lives on the device it was made on: after that device
// is gone, the next one gets targets and built-in textures of its own (the old
// ones' ids name other textures there, or none).
TEST_F(DeferredTargetsTest, ANewDeviceGetsSharedTargetsAndBuiltinTexturesOfItsOwn) {
  builtin_lookup_textures_create();
  ASSERT_NE(builtin_texture(kBuiltinLtc1), nullptr);
  // The context belongs to the device that is about to go, so it is freed while that device still
  // exists. TearDown's own reset then finds an empty pointer and does nothing.
  context_.reset();
  fb_stack_test_clear();  // nothing of the old device stays on the stack
  gputest::shutdown();
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  render_size() = RenderSize{16, 10};
  deferred_framebuffers_create();
  builtin_lookup_textures_create();

  const DeferredShared& s = deferred_shared();
  struct Case {
    const Texture* texture;
    const char* name;
  };
  // A framebuffer that was not made becomes a null texture here, so the loop reports it by name
  // instead of the table crashing while it is built.
  const Case cases[] = {
      {s.ssr_source ? s.ssr_source->slots[2].texture : nullptr, "SSRSource"},
      {s.ssr_dest ? s.ssr_dest->slots[2].texture : nullptr, "SSRDest"},
      {deferred_particles_framebuffer() ? deferred_particles_framebuffer()->slots[2].texture : nullptr,
       "BlendedParticles"},
      {s.wireframe ? s.wireframe->slots[2].texture : nullptr, "txtWireframeColor"},
      {s.emissive, "txtDeferredEmissive"},
      {builtin_texture(kBuiltinLtc1), "LTC1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.texture, nullptr);
    const TextureGpuRecord* record = texture_record_find(k.texture->id);
    ASSERT_NE(record, nullptr) << "the texture has no image on the new device";
    EXPECT_EQ(record->name, k.name);
    EXPECT_NE(record->image, VK_NULL_HANDLE);
  }
}

TEST_F(DeferredTargetsTest, TargetsAreClearedWhenMade) {
  const std::vector<uint8_t> normal = read_level(context_->normal);
  ASSERT_EQ(normal.size(), 16u * 10u * 4u);
  // The value is 2 to the power 31: just the top bit of the 32-bit texel is set.
  EXPECT_EQ(at<uint32_t>(normal.data(), 0), 2147483648u) << "no normal written";
  const std::vector<uint8_t> hbao = read_level(context_->hbao);
  // Texel 37 is column 5 of row 2 in a target 16 wide, and each texel takes 2 bytes. A texel
  // inside the picture shows that the clear reached past the first one.
  EXPECT_EQ(at<uint16_t>(hbao.data(), 2 * 37), float_to_half(1.0f)) << "unoccluded";
  for (Texture* t : {context_->final_composite[0], context_->final_composite[1], deferred_shared().temp_rgba16f}) {
    for (uint8_t byte : read_level(t)) ASSERT_EQ(byte, 0) << t->name << ": history starts at zero";
  }
}

TEST_F(DeferredTargetsTest, FrameStartFlipsThePairsKeepsThePreviousCameraAndAttachesTheCurrentTargets) {
  DeferredContext& c = *context_;
  // The value serves as a marker: the start must copy the current camera into the previous one, so
  // 42 has to turn up there.
  c.camera.fov = 42.0f;
  const int32_t stack = fbStackDepth();
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  EXPECT_EQ(c.depth_index, 1);
  EXPECT_FLOAT_EQ(c.previous_camera.fov, 42.0f);
  EXPECT_EQ(fbStackDepth(), stack + 1);
  EXPECT_EQ(fbGetCurrent(), c.deep_shadow);
  EXPECT_EQ(c.width, 16u);
  EXPECT_EQ(c.height, 10u);
  // The index is now 1, so depth and colour come from element 1 of their pairs. Normal, material
  // tags and emissive have a single texture and stay the same in either frame.
  EXPECT_EQ(c.deep->slots[0].texture, c.depth_targets[1]);
  EXPECT_EQ(c.deep->slots[2].texture, c.colour_targets[1]);
  EXPECT_EQ(c.deep->slots[3].texture, c.normal);
  EXPECT_EQ(c.deep->slots[4].texture, c.material_tags);
  EXPECT_EQ(c.deep->slots[5].texture, deferred_shared().emissive);
  EXPECT_EQ(c.deep_shadow->slots[0].texture, c.depth_targets[1]);
  EXPECT_EQ(c.deep_shadow->slots[2].texture, c.global_shadows);
  EXPECT_EQ(c.hbao_target->slots[2].texture, c.hbao);
  EXPECT_EQ(deferred_particles_framebuffer()->slots[0].texture, c.depth_targets[1]);
  EXPECT_EQ(deferred_shared().linear_depth->slots[2].texture, deferred_shared().linear_depth_texture);
  // With true the call gives the depth of the frame before, the element the index does not point
  // to.
  EXPECT_EQ(deferred_depth(&c, true), c.depth_targets[0]);
  fbPop();

  c.camera.fov = 50.0f;
  // The camera was not touched between the change to 50 and this start, so both cameras hold the
  // same field of view afterwards.
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  fbPop();
  EXPECT_EQ(c.depth_index, 0) << "two starts leave the index where it began";
  EXPECT_FLOAT_EQ(c.previous_camera.fov, c.camera.fov);
  EXPECT_EQ(c.deep->slots[0].texture, c.depth_targets[0]);
  EXPECT_EQ(fbStackDepth(), stack);
}

TEST_F(DeferredTargetsTest, DestinationSizeAndAnInvalidDestination) {
  DeferredContext& c = *context_;
  struct Case {
    int32_t set_width, set_height;
    uint32_t width, height;
  };
  // A set size of 0 means the attachment's full 16 by 10, a smaller size is taken as it is, and 64
  // by 64 is cut down to what the attachment has.
  for (const Case k : {Case{0, 0, 16, 10}, Case{8, 4, 8, 4}, Case{64, 64, 16, 10}}) {
    c.deep_shadow->set_width = k.set_width;
    c.deep_shadow->set_height = k.set_height;
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    fbPop();
    EXPECT_EQ(c.width, k.width) << k.set_width;
    EXPECT_EQ(c.height, k.height) << k.set_height;
  }
  // Back to 0, so the destination has its full size again.
  c.deep_shadow->set_width = c.deep_shadow->set_height = 0;

  GFXAPI::Framebuffer* empty = framebuffer("no attachments", {});
  const int32_t stack = fbStackDepth();
  GFXAPI::Framebuffer* before = fbGetCurrent();
  // Three starts from 0 leave the index at 1. The failed start with the empty framebuffer turns it
  // to 0 and the one with null turns it back to 1, so an even number of failures hides the flip.
  const int32_t index = c.depth_index;
  EXPECT_FALSE(deferred_render_begin(&c, empty));
  EXPECT_EQ(c.depth_index, index ^ 1) << "a failed start flips too";
  EXPECT_FALSE(deferred_render_begin(&c, nullptr));
  EXPECT_EQ(c.depth_index, index);
  // A failed start pushes nothing, so there is no pop to match it, and a caller must pop only
  // after a start that returned true.
  EXPECT_EQ(fbStackDepth(), stack);
  EXPECT_EQ(fbGetCurrent(), before);
  EXPECT_EQ(c.width, 16u) << "the size of the last good start stays";
}

TEST_F(DeferredTargetsTest, CameraSetWritesTheProjectionPlaneCorners) {
  DeferredContext& c = *context_;
  // The start records the 16 by 10 size in the context, and the corners below depend on that
  // aspect, so it has to come before the camera is set.
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  fbPop();
  Camera camera;
  camera.fov = 90.0f;
  camera.position = {4.0f, 5.0f, 6.0f};
  deferred_camera_set(context_.get(), &camera);
  EXPECT_FLOAT_EQ(c.camera.position.y, 5.0f);
  GpuBuffer* plane = geometry_find_attribute(deferred_shared().projection_plane, "VTXDeferredProjectionPlane");
  ASSERT_NE(plane, nullptr);
  // The corners are read from the buffer's CPU-side memory, so the test needs no read-back from
  // the device.
  ASSERT_NE(plane->shadow, nullptr);
  const float w = 2.0f * 16.0f / 10.0f;  // t = 1
  // With w = 3.2 the corners are at x = -1.6 and 1.6, y = -1 and 1, on the plane z = -1. They run
  // bottom left, bottom right, top right, top left, and the camera's position (4, 5, 6) does not
  // enter into them.
  const float expected[12] = {-w / 2, -1, -1, w / 2, -1, -1, w / 2, 1, -1, -w / 2, 1, -1};
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(at<float>(plane->shadow, 4 * k), expected[k], 1e-6f) << k;
}

}  // namespace

}  // namespace deferred_targets_test
