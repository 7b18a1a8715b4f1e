/*
 * Turns a sampler type number into a Vulkan sampler through a fixed table of settings. The first
 * grdGetSampler call on a device creates one sampler per type and stores each under an id; later
 * calls only translate the type to its id, and sampler_record_get translates the id to the handle.
 * The records, the type-to-id list and the id counter share one per-device state object, whose
 * destructor destroys the samplers, so ids and handles must not be kept beyond it.
 */
#include "engine/api/sampler.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "engine/api/grd_context.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// One filter serves both magnification and minification, and one address mode serves all three
// axes.
struct SamplerRow {
  VkFilter filter;
  VkSamplerMipmapMode mip;
  VkSamplerAddressMode address;
  float max_lod;
  float max_anisotropy;
  bool compare;
};

constexpr VkSamplerAddressMode kEdge = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
constexpr VkSamplerAddressMode kRepeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
constexpr VkSamplerAddressMode kBorder = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
constexpr VkFilter kLinear = VK_FILTER_LINEAR;
constexpr VkFilter kNearest = VK_FILTER_NEAREST;
constexpr VkSamplerMipmapMode kMipLinear = VK_SAMPLER_MIPMAP_MODE_LINEAR;
constexpr VkSamplerMipmapMode kMipNearest = VK_SAMPLER_MIPMAP_MODE_NEAREST;

// Indexed directly by type, so the row order must follow SamplerType. With the minimum LOD at 0, a
// maximum of 0 clamps sampling to the base level of the view, whatever the mip mode says; 1000
// exceeds any real mip chain and so sets no limit.
constexpr SamplerRow kRows[kSamplerTypeCount] = {
    {kLinear, kMipLinear, kEdge, 1000.0f, 4.0f, false},     // 0
    {kLinear, kMipLinear, kRepeat, 0.0f, 1.0f, false},      // 1
    {kNearest, kMipNearest, kRepeat, 0.0f, 1.0f, false},    // 2
    {kLinear, kMipLinear, kEdge, 0.0f, 1.0f, false},        // 3
    {kNearest, kMipNearest, kEdge, 0.0f, 1.0f, false},      // 4
    {kLinear, kMipLinear, kEdge, 1000.0f, 4.0f, false},     // 5
    {kLinear, kMipLinear, kRepeat, 1000.0f, 4.0f, false},   // 6
    {kLinear, kMipLinear, kBorder, 1000.0f, 4.0f, false},   // 7
    {kNearest, kMipNearest, kBorder, 1000.0f, 1.0f, false}, // 8
    {kLinear, kMipNearest, kEdge, 1000.0f, 1.0f, true},     // 9
    {kLinear, kMipLinear, kBorder, 0.0f, 1.0f, false},      // 10
    {kLinear, kMipLinear, kBorder, 0.0f, 1.0f, false},      // 11
};

// The samplers of one device: made together on the first ask, destroyed with the
// device's state (ids start at 1 again on the next device).
struct SamplerState : DeviceState {
  std::unordered_map<uint32_t, SamplerRecord> records;
  std::vector<uint32_t> by_type;  // type -> id
  // Starts at 1 so that 0 can stand for no sampler, which is what grdGetSampler returns without a
  // device.
  uint32_t next_id = 1;

  // Without a device handle there is nothing to destroy the samplers with, so the records are
  // simply dropped.
  ~SamplerState() override {
    VkDevice device = GFXAPI::GetDeviceContext().vk_device();
    if (device == VK_NULL_HANDLE) {
      return;
    }
    for (auto& [id, record] : records) {
      if (record.sampler != VK_NULL_HANDLE) {
        vkDestroySampler(device, record.sampler, nullptr);
      }
    }
  }
};

// Makes the type a valid index for by_type: 12, for instance, is logged and becomes 4.
int32_t checked_type(int32_t type) {
  if (type < 0 || type >= kSamplerTypeCount) {
    LOG_ERROR("Invalid sampler type %d; the nearest clamp-to-edge sampler (type 4) is used", type);
    return kSamplerNearestClamp;
  }
  return type;
}

}  // namespace

VkSamplerCreateInfo sampler_create_info(int32_t type) {
  // Repeats the range check without logging, since this function and sampler_create can be called
  // without passing through checked_type.
  if (type < 0 || type >= kSamplerTypeCount) {
    type = kSamplerNearestClamp;
  }
  const SamplerRow& row = kRows[type];
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.flags = 0;
  info.magFilter = row.filter;
  info.minFilter = row.filter;
  info.mipmapMode = row.mip;
  info.addressModeU = row.address;
  info.addressModeV = row.address;
  info.addressModeW = row.address;
  info.mipLodBias = 0.0f;
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = row.max_anisotropy;
  info.compareEnable = row.compare ? VK_TRUE : VK_FALSE;
  // For type 9 the shader's reference value passes when it is greater than or equal to the stored
  // depth. For the other types the operation has no effect, as comparison is disabled.
  info.compareOp = row.compare ? VK_COMPARE_OP_GREATER_OR_EQUAL : VK_COMPARE_OP_NEVER;
  info.minLod = 0.0f;
  info.maxLod = row.max_lod;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  return info;
}

// Takes the id before trying to create the sampler, so a failure still uses one up and later ids
// keep their place: on fresh state type 3 gets id 4 even if type 2 failed. The record is only
// filled here; grdGetSampler is what adds it to the map.
void sampler_create(SamplerRecord& record, int32_t type) {
  SamplerState* s = device_state<SamplerState>();
  record.id = s ? s->next_id++ : 0;
  record.sampler = VK_NULL_HANDLE;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!s || ctx.vk_device() == VK_NULL_HANDLE) {
    LOG_ERROR("No GPU device: sampler of type %d not created", type);
    return;
  }
  const VkSamplerCreateInfo info = sampler_create_info(type);
  if (!VK_CHECK_RESULT(vkCreateSampler(ctx.vk_device(), &info, nullptr, &record.sampler))) {
    record.sampler = VK_NULL_HANDLE;
    return;
  }
  grdSetDebugName(VK_OBJECT_TYPE_SAMPLER, record.sampler, fmt::format("Sampler:{0}", type));
}

uint32_t grdGetSampler(int32_t type) {
  type = checked_type(type);
  SamplerState* s = device_state_find<SamplerState>();
  if (!s || s->records.empty()) {
    if (GFXAPI::GetDeviceContext().vk_device() == VK_NULL_HANDLE) {
      LOG_ERROR("No GPU device: no samplers");
      return 0;
    }
    s = device_state<SamplerState>();
    if (!s) {
      LOG_ERROR("GPU device going away: no samplers");
      return 0;
    }
    s->by_type.assign(kSamplerTypeCount, 0);
    for (int32_t t = 0; t < kSamplerTypeCount; ++t) {
      SamplerRecord record;
      sampler_create(record, t);
      s->by_type[t] = record.id;
      // Failed samplers are stored too, with a null handle. The map is then no longer empty, so
      // later calls do not repeat the creation.
      s->records.emplace(record.id, record);
    }
  }
  return s->by_type[type];
}

// An id of 0 matches no record, so a missing device ends in a null handle here.
VkSampler grdGetVkSampler(int32_t type) { return sampler_record_get(grdGetSampler(type)).sampler; }

SamplerRecord sampler_record_get(uint32_t id) {
  const SamplerState* s = device_state_find<SamplerState>();
  if (!s) {
    return SamplerRecord{};
  }
  auto it = s->records.find(id);
  return it == s->records.end() ? SamplerRecord{} : it->second;
}

uint32_t sampler_count() {
  const SamplerState* s = device_state_find<SamplerState>();
  return s ? static_cast<uint32_t>(s->records.size()) : 0u;
}

void sampler_registry_shutdown() { device_state_drop<SamplerState>(); }
