// Shadow targets of lights on the headless device: what the factories make, how
// the targets follow a change of settings, and that a replaced or destroyed
// light's depth textures outlive the frame slot that may still use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/scene/light.h"
#include "engine/scene/scene.h"
#include "scene_test_util.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"

namespace {

using scenetest::LightPtr;
using testenv::LogCapture;

class LightShadowTargetsTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
  }
  void TearDown() override {
    gputest::process_state_reset();
    gputest::wait_idle();
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    GpuTest::TearDown();
  }

  // The ids of the light's depth textures, slot by slot (0 for an empty slot).
  static std::vector<int32_t> depth_ids(const Light& light) {
    std::vector<int32_t> ids;
    for (const GFXAPI::Framebuffer* fb : light.shadow_targets) {
      const Texture* depth = fb ? fb->slots[kFramebufferSlotDepth].texture : nullptr;
      ids.push_back(depth ? depth->id : 0);
    }
    return ids;
  }
  static bool alive(int32_t id) {
    const TextureGpuRecord* record = texture_record_find(id);
    return record && record->image != VK_NULL_HANDLE;
  }

  // Every slot below `count` holds a ready "shadow" target of the size; the rest are empty.
  static void expect_targets(const Light& light, uint32_t count, uint32_t width, uint32_t height,
                             const std::string& what) {
    for (uint32_t j = 0; j < kLightMaxCascades; ++j) {
      SCOPED_TRACE(what + ", cascade " + std::to_string(j));
      const GFXAPI::Framebuffer* fb = light.shadow_targets[j];
      if (j >= count) {
        EXPECT_EQ(fb, nullptr);
        continue;
      }
      ASSERT_NE(fb, nullptr);
      EXPECT_EQ(fb->name, "shadow");
      EXPECT_EQ(fb->dirty, 0) << "attachments counted at creation";
      EXPECT_EQ(fbGetWidth(fb), static_cast<int32_t>(width));
      EXPECT_EQ(fbGetHeight(fb), static_cast<int32_t>(height));
      EXPECT_EQ(fb->bound_colour_count, 0);
      const Texture* depth = fb->slots[kFramebufferSlotDepth].texture;
      ASSERT_NE(depth, nullptr);
      EXPECT_EQ(fb_depth_attachment(fb), depth);
      EXPECT_EQ(depth->image_type, IMAGE_TYPE_DEPTH32F_TARGET);
      EXPECT_EQ(depth->width, static_cast<int32_t>(width));
      EXPECT_EQ(depth->height, static_cast<int32_t>(height));
      const TextureGpuRecord* record = texture_record_find(depth->id);
      ASSERT_NE(record, nullptr);
      EXPECT_NE(record->image, VK_NULL_HANDLE);
      EXPECT_EQ(record->format, VK_FORMAT_D32_SFLOAT);
      EXPECT_EQ(record->name, light.name + "/shadow" + std::to_string(j));
      for (int32_t slot = 1; slot < kFramebufferSlotCount; ++slot) {
        EXPECT_EQ(fb->slots[slot].texture, nullptr) << "slot " << slot;
      }
    }
  }

  // Every texel of the target's depth texture.
  static std::vector<float> read_depth(const GFXAPI::Framebuffer* fb) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(texture_read_level_now(fb->slots[kFramebufferSlotDepth].texture->id, 0, 0, &bytes));
    std::vector<float> depth(bytes.size() / 4);
    std::memcpy(depth.data(), bytes.data(), depth.size() * 4);
    return depth;
  }
};

TEST_F(LightShadowTargetsTest, FactoriesMakeOneClearedTargetPerCascadeOfShadowCastingLights) {
  struct Case {
    const char* what;
    Light* light;
    uint32_t count, width, height;
  };
  const uint64_t names_before = GFXAPI::GetDeviceContext().debug_names_set;
  const Case cases[] = {
      {"spot with shadows", light_create_spot(45, true, 64, 32), 1, 64, 32},
      {"spot without shadows", light_create_spot(45, false, 64, 32), 0, 0, 0},
      {"directional with shadows", light_create_directional(10, 10, true, 48, 48), 1, 48, 48},
      {"directional without shadows", light_create_directional(10, 10, false, 48, 48), 0, 0, 0},
      {"point without shadows", light_create_point(30, false, 16, 16), 0, 0, 0},
  };
  for (const Case& c : cases) {
    LightPtr light(c.light);
    expect_targets(*light, c.count, c.width, c.height, c.what);
    for (uint32_t j = 0; j < c.count; ++j) {
      const std::vector<float> depth = read_depth(light->shadow_targets[j]);
      ASSERT_EQ(depth.size(), size_t{c.width} * c.height) << c.what;
      for (float d : depth) ASSERT_EQ(d, 1.0f) << c.what << ": cleared to the far plane";
    }
  }
  if (GFXAPI::GetDeviceContext().set_object_name) {
    EXPECT_GT(GFXAPI::GetDeviceContext().debug_names_set, names_before) << "the depth images are named";
  }

  // A point light with shadows has no target of its own; each face light has one.
  LightPtr point(light_create_point(30, true, 32, 16));
  expect_targets(*point, 0, 0, 0, "point light");
  ASSERT_EQ(point->face_light_list.size(), size_t{kPointLightFaceCount});
  std::vector<int32_t> ids;
  for (const Light* face : point->face_light_list) {
    expect_targets(*face, 1, 32, 16, "face light");
    ids.push_back(depth_ids(*face)[0]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "six textures of their own";
}

TEST_F(LightShadowTargetsTest, TargetsFollowChangedSettingsAndOldOnesLiveUntilTheirSlotComesRound) {
  LightPtr light(light_create_directional(10, 10, true, 32, 32));
  Scene scene;
  scene.lights.push_back(light.get());
  Camera camera;
  camera.aspect = 1.0f;
  scene_add_camera(&scene, &camera);

  // Unchanged settings keep the very same targets.
  GFXAPI::Framebuffer* first = light->shadow_targets[0];
  const std::vector<int32_t> first_ids = depth_ids(*light);
  scene_update_transforms(&scene);
  scene_update_shadow_matrices(&scene, &camera);
  EXPECT_EQ(light->shadow_targets[0], first);
  EXPECT_EQ(depth_ids(*light), first_ids);

  struct Step {
    const char* what;
    uint8_t casts;
    uint32_t cascades, width, height;
    uint32_t expected_count;
  };
  const Step steps[] = {
      {"bigger map", 1, 1, 64, 16, 1},   {"three cascades", 1, 3, 64, 16, 3}, {"nine cascades", 1, 9, 8, 8, 4},
      {"one cascade", 1, 1, 8, 8, 1},    {"shadows off", 0, 1, 8, 8, 0},      {"shadows on again", 1, 2, 24, 24, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::vector<int32_t> before = depth_ids(*light);
    light->casts_shadows = step.casts;
    light->cascade_count = step.cascades;
    light->shadow_map_size[0] = step.width;
    light->shadow_map_size[1] = step.height;
    LogCapture log;  // nine cascades are capped with a logged error
    scene_update_transforms(&scene);
    scene_update_shadow_matrices(&scene, &camera);
    expect_targets(*light, step.expected_count, step.width, step.height, step.what);
    for (uint32_t j = 0; j < step.expected_count; ++j) {
      for (float d : read_depth(light->shadow_targets[j])) ASSERT_EQ(d, 1.0f);
    }
    // The replaced textures go through the deletion list: still there now,
    // destroyed once the GPU finished the slot they were released in.
    std::vector<int32_t> replaced;
    for (int32_t id : before) {
      if (id != 0) replaced.push_back(id);
    }
    for (int32_t id : replaced) EXPECT_TRUE(alive(id)) << "texture " << id << " released before its slot came round";
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    for (int32_t id : replaced) EXPECT_FALSE(alive(id)) << "texture " << id << " never released";
  }
}

TEST_F(LightShadowTargetsTest, ReplacedTargetsStayValidForWorkAlreadyRecorded) {
  LightPtr light(light_create_spot(60, true, 16, 16));
  const int32_t old_id = depth_ids(*light)[0];
  // A pass records into the old target, then the node changes the resolution
  // before the frame's work is submitted. The validation layer reports a
  // destroyed image in a submitted command buffer.
  RenderContext ctx;
  ASSERT_TRUE(render_context_begin(&ctx));
  GpuRecording rec = render_context_recording(&ctx);
  texture_clear_depth(rec, old_id, 0.25f);
  light->shadow_map_size[0] = 32;
  light_shadow_targets_update(light.get());
  EXPECT_NE(depth_ids(*light)[0], old_id);
  EXPECT_TRUE(alive(old_id));
  render_context_end(&ctx);
  gputest::wait_idle();
  expect_targets(*light, 1, 32, 16, "after the change");
}

TEST_F(LightShadowTargetsTest, DestroyedLightReleasesItsTargetsThroughTheDeletionList) {
  Light* light = light_create_directional(10, 10, true, 16, 16);
  light->cascade_count = 2;
  light_shadow_targets_update(light);
  const std::vector<int32_t> ids = depth_ids(*light);
  ASSERT_NE(ids[0], 0);
  ASSERT_NE(ids[1], 0);
  delete light;
  for (int j = 0; j < 2; ++j) EXPECT_TRUE(alive(ids[j])) << "cascade " << j << " destroyed while in use";
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  for (int j = 0; j < 2; ++j) EXPECT_FALSE(alive(ids[j])) << "cascade " << j << " leaked";
}

// A light let go twice before the frame ends (replaced by its node, then the node
// deleted) waits once and is destroyed once, at the frame's end: its depth
// texture enters the deletion lists once. The lights waiting are forgotten with
// them, so a light made afterwards (perhaps at a destroyed one's address) waits
// when it is let go.
TEST_F(LightShadowTargetsTest, ALightRetiredTwiceIsDestroyedOnceAtTheFramesEnd) {
  const auto times_released = [](int32_t id) {
    std::size_t count = 0;
    for (const std::vector<int32_t>& list : GFXAPI::GetDeviceContext().texture_deletion_lists) {
      count += static_cast<std::size_t>(std::count(list.begin(), list.end(), id));
    }
    return count;
  };
  Light* shadowed = light_create_directional(10, 10, true, 16, 16);
  Light* plain = light_create_point(50, false, 64, 64);
  const int32_t depth = depth_ids(*shadowed)[0];
  ASSERT_NE(depth, 0);
  for (Light* light : {shadowed, plain, shadowed, plain, shadowed}) light_destroy_after_frame(light);
  EXPECT_EQ(light_pending_destruction_count(), 2u);
  EXPECT_EQ(times_released(depth), 0u) << "destroyed before the frame's end";
  gputest::advance_frames(1);
  EXPECT_EQ(light_pending_destruction_count(), 0u);
  EXPECT_EQ(times_released(depth), 1u);
  EXPECT_TRUE(alive(depth)) << "its slot has not come round";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Light* light = light_create_point(50, false, 64, 64);
    light_destroy_after_frame(light);
    light_destroy_after_frame(light);
    EXPECT_EQ(light_pending_destruction_count(), 1u);
    gputest::advance_frames(1);
    EXPECT_EQ(light_pending_destruction_count(), 0u);
  }
}

TEST_F(LightShadowTargetsTest, TargetsPutInByHandBelongToWhoeverPutThemThere) {
  Texture* depth = txtCreate("hand", kTextureKind2D, 8, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  GFXAPI::Framebuffer* fb = fbCreate("hand");
  fbAttach(fb, kFramebufferSlotDepth, depth);
  {
    Light light;
    light.casts_shadows = 1;
    light.cascade_count = 1;
    light.shadow_targets[0] = fb;
  }
  EXPECT_EQ(fb->slots[kFramebufferSlotDepth].texture, depth);
  EXPECT_TRUE(alive(depth->id));
  txtRelease(depth);
  delete fb;
}

TEST_F(LightShadowTargetsTest, ZeroSizedShadowMapGivesNoTargetAndOneReport) {
  LogCapture log;
  LightPtr light(light_create_spot(60, true, 0, 16));
  expect_targets(*light, 0, 0, 0, "zero width");
  light_shadow_targets_update(light.get());
  EXPECT_EQ(log.count("casts shadows with a shadow map size of 0x16"), 1u) << "reported once per change";
  light->shadow_map_size[0] = 16;
  light_shadow_targets_update(light.get());
  expect_targets(*light, 1, 16, 16, "size given");
}

}  // namespace
