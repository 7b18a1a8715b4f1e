// The scene modules keep what they make in the process state, their GPU objects in
// device states tied to it: the release (the end of the program, every fixture's
// reset) puts each back to its start and lets its GPU objects go, and a device
// going takes its objects along, with no reset of its own to call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "engine/scene/light.h"
#include "engine/scene/skinning.h"
#include "geometry_test_util.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/process_state_cases.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/process_state.h"

namespace scene_process_state_test {

// A released buffer or texture waits in a deletion list until its frame slot comes
// round; either way it is no longer the module's.
bool in_deletion_lists(const std::vector<std::vector<int32_t>>& lists, int32_t id) {
  return std::any_of(lists.begin(), lists.end(),
                     [id](const std::vector<int32_t>& list) { return std::count(list.begin(), list.end(), id) > 0; });
}
bool buffer_released(int32_t id) {
  return gpu_buffer_record(id) == nullptr || in_deletion_lists(GFXAPI::GetDeviceContext().buffer_deletion_lists, id);
}
bool texture_released(int32_t id) {
  return texture_record_find(id) == nullptr || in_deletion_lists(GFXAPI::GetDeviceContext().texture_deletion_lists, id);
}

// An object with a geometry of its own, retired with it (as a node replacing its
// output does).
void retire_new_object() {
  Object* object = object_create_with_geometry(3, 1, geomtest::layout_of({VertexSlot::Coords}));
  ASSERT_NE(object, nullptr);
  object_destroy_after_frame(object, object->geometry);
}

GpuBuffer marker_buffer;
GpuBuffer* marker_source() { return &marker_buffer; }

class SceneProcessState : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    dataSetBasePath(dir_.str() + "/");  // no asset files: the built-in textures come out neutral
  }
  void TearDown() override {
    gputest::wait_idle();
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  testenv::TempDir dir_;
  testenv::LogCapture log_{dir_.path()};
};

TEST_F(SceneProcessState, EveryModuleIsBackAtItsStartAfterTheRelease) {
  // Ids of what a case made (0: nothing made yet), so its check can follow the
  // objects after the module let go of them.
  int32_t skinning_buffer = 0;
  int32_t curve = 0;
  int32_t gradient = 0;
  std::vector<int32_t> builtin;
  const std::string image_name = "scene.gltf/images/0/wood.png";
  const ProcessStateCase cases[] = {
      {"skinning parameter buffer",
       [&] {
         GpuBuffer* params = skinning_params_buffer();
         skinning_buffer = params ? params->id : -1;
       },
       [&] { return skinning_buffer == 0 || buffer_released(skinning_buffer); }},
      {"glTF image textures the loader keeps",
       [&] {
         testenv::write_text_file(dir_.path() / "wood.png", "the file the image names");
         GltfImageImport image;
         image.resource_name = image_name;
         image.source_path = "wood.png";
         DataStat status;
         ASSERT_TRUE(dataStat(image.source_path, &status));
         image.file = status.id;
         image.pixels = imgCreate(4, 4, IMAGE_TYPE_RGBA8);
         gltf_build_texture(image);  // the loader keeps it
       },
       [&] { return gltf_image_cache_find("wood.png") == nullptr; }},
      {"dummy attribute", [] { geometry_dummy_attribute_buffer_ensure(); },
       [] { return geometry_dummy_attribute_buffer() == nullptr; }},
      {"shared buffer source", [] { geometry_set_shared_buffer_source(marker_source); },
       [] { return geometry_shared_data_buffer() != &marker_buffer; }},
      {"objects waiting for the frame", retire_new_object, [] { return object_pending_destruction_count() == 0; }},
      {"lights waiting for the frame", [] { light_destroy_after_frame(light_create_point(50, false, 64, 64)); },
       [] { return light_pending_destruction_count() == 0; }},
      {"curve texture",
       [&] {
         curve_texture_update();
         curve = curve_texture() ? curve_texture()->id : -1;
       },
       [&] { return curve_texture() == nullptr && (curve == 0 || texture_released(curve)); }},
      {"gradient texture", [&] { gradient = gradient_texture_binding_id(); },
       [&] { return gradient_texture() == nullptr && (gradient == 0 || texture_released(gradient)); }},
      {"built-in textures",
       [&] {
         builtin_lookup_textures_create();
         for (int32_t slot = 0; slot < kBuiltinTextureCount; ++slot) builtin.push_back(builtin_texture_id(slot));
       },
       [&] {
         bool all = true;
         for (int32_t slot = 0; slot < kBuiltinTextureCount; ++slot) all = all && builtin_texture_id(slot) == 0;
         for (int32_t id : builtin) all = all && id != 0 && texture_released(id);
         return all;
       }},
  };
  ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
  EXPECT_NE(skinning_buffer, -1);
  EXPECT_NE(curve, -1);
  EXPECT_NE(gradient, 0);
  // No frame advances in between: what waits for the frame must go with the release.
  process_state_release();
  process_state_cases_expect_at_start(cases);
}

// What waits for the end of the frame belongs to the device whose frame it waits
// for: the device going destroys it (its buffers and shadow targets are that
// device's), and the next device's frame advance destroys what is retired on it.
TEST_F(SceneProcessState, WhatWaitsForTheFrameGoesWithItsDevice) {
  retire_new_object();
  light_destroy_after_frame(light_create_point(50, false, 64, 64));
  ASSERT_EQ(object_pending_destruction_count(), 1u);
  ASSERT_EQ(light_pending_destruction_count(), 1u);

  gputest::shutdown();
  EXPECT_EQ(object_pending_destruction_count(), 0u);
  EXPECT_EQ(light_pending_destruction_count(), 0u);

  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  gputest::forgive_validation_errors();
  // A release between the rounds drops what waits, not the frame hooks: those are
  // installed once per device, not once per retirement nor per release.
  std::size_t hooks = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    retire_new_object();
    light_destroy_after_frame(light_create_point(50, false, 64, 64));
    EXPECT_EQ(object_pending_destruction_count(), 1u);
    EXPECT_EQ(light_pending_destruction_count(), 1u);
    gputest::advance_frames(1);
    EXPECT_EQ(object_pending_destruction_count(), 0u);
    EXPECT_EQ(light_pending_destruction_count(), 0u);
    const std::size_t now = GFXAPI::GetDeviceContext().advance_hooks_after_reset.size();
    if (round > 0) {
      EXPECT_EQ(now, hooks);
    }
    hooks = now;
    gputest::process_state_reset();
  }
}

}  // namespace scene_process_state_test
