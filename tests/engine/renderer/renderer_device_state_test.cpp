// What the renderer keeps on the GPU between frames belongs to the device it was
// made on: it goes when that device goes (the validation layer reports any object
// that would outlive it), nothing is made or kept while there is no device, and
// the next device makes its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/renderer/component_picking.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/transformed_geometry.h"
#include "support/render_test_env.h"
#include "system/render_size.h"

namespace renderer_device_state_test {

namespace {

// The name the current device gives the buffer, or "" when it has none there.
std::string buffer_on_device(const GpuBuffer* buffer) {
  const GpuBufferRecord* record = buffer ? gpu_buffer_record(buffer->id) : nullptr;
  return record ? record->name.str() : "";
}

std::string texture_on_device(const Texture* texture) {
  const TextureGpuRecord* record = texture ? texture_record_find(texture->id) : nullptr;
  return record ? record->name : "";
}

const uint32_t kLightWord = 0x5EED;

// Each asks the module for its state and tells what of it exists on the current
// device ("" for nothing).
struct Case {
  const char* what;
  std::function<std::string()> ask;
  std::string on_device;
};

std::vector<Case> cases() {
  return {
      {"empty partition",
       [] {
         const RaytracerPartitionBuffers* empty = transformed_geometry_empty_partition();
         return buffer_on_device(empty ? empty->transformed_data_location : nullptr);
       },
       "EmptyPartitionLocations"},
      {"shared instance set",
       [] {
         const InstanceBufferSet* set = default_instances_create();
         return buffer_on_device(set ? set->transforms : nullptr);
       },
       "InstancingTransforms"},
      {"picking", [] { return std::string(component_picking_ready() ? "ready" : ""); }, "ready"},
      {"deferred tables",
       [] {
         deferred_property_bindings().light_properties = buffer_binding_inline(&kLightWord, sizeof(kLightWord));
         const BufferBinding kept = global_property_bindings().at("LightPropertiesBuffer");
         return std::string(kept.size == sizeof(kLightWord) ? "kept" : "");
       },
       "kept"},
      {"deferred shared targets",
       [] {
         deferred_framebuffers_create();
         const GFXAPI::Framebuffer* ssr = deferred_shared().ssr_dest;
         return texture_on_device(ssr ? ssr->slots[kFramebufferSlotColour0].texture : nullptr);
       },
       "SSRDest"},
  };
}

class RendererDeviceStateTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    render_size() = RenderSize{16, 10};
  }
  void device_back() {
    RenderTest::device_back();
    render_size() = RenderSize{16, 10};
  }
};

TEST_F(RendererDeviceStateTest, NothingIsKeptWithoutADeviceAndTheNextDeviceMakesItsOwn) {
  for (const Case& c : cases()) EXPECT_EQ(c.ask(), c.on_device) << c.what << " on the first device";

  device_gone();
  EXPECT_EQ(gputest::validation_errors(), errors_) << "an object outlived its device";
  for (const Case& c : cases()) EXPECT_EQ(c.ask(), "") << c.what << " without a device";

  device_back();
  // The tables written on the first device name its buffers: the next starts empty.
  EXPECT_EQ(global_property_bindings().at("LightPropertiesBuffer").size, 0u);
  EXPECT_FALSE(deferred_shared().created);
  for (const Case& c : cases()) EXPECT_EQ(c.ask(), c.on_device) << c.what << " on the next device";

  // The second device's state goes with it as the first one's did.
  device_gone();
  EXPECT_EQ(gputest::validation_errors(), errors_) << "an object outlived its device";
  device_back();
  for (const Case& c : cases()) EXPECT_EQ(c.ask(), c.on_device) << c.what << " on the third device";
}

}  // namespace

}  // namespace renderer_device_state_test
