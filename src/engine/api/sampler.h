// The twelve fixed samplers, chosen by a `SamplerType` number; shaders never describe
// their own sampling. All twelve are created together on the first request (ids 1 to
// 12 in type order) and live until the device goes.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

//   type  filter           mip      address          max LOD  anisotropy  compare
//   0     linear           linear   clamp to edge    1000     4           off
//   1     linear           linear   repeat           0        1           off
//   2     nearest          nearest  repeat           0        1           off
//   3     linear           linear   clamp to edge    0        1           off
//   4     nearest          nearest  clamp to edge    0        1           off
//   5     linear           linear   clamp to edge    1000     4           off
//   6     linear           linear   repeat           1000     4           off
//   7     linear           linear   clamp to border  1000     4           off
//   8     nearest          nearest  clamp to border  1000     1           off
//   9     linear           nearest  clamp to edge    1000     1           greater-or-equal
//   10    linear           linear   clamp to border  0        1           off
//   11    linear           linear   clamp to border  0        1           off
// All: LOD bias 0, minimum LOD 0, transparent black float border, normalised
// coordinates, anisotropic filtering off (the anisotropy value is kept all the same).
enum SamplerType : int32_t {
  kSamplerLinearMipsClamp = 0,
  kSamplerLinearRepeat = 1,
  kSamplerNearestRepeat = 2,
  kSamplerLinearClamp = 3,
  kSamplerNearestClamp = 4,  // the binding default and the editor's
  kSamplerLinearMipsClampAniso = 5,
  kSamplerLinearMipsRepeat = 6,
  kSamplerLinearMipsBorder = 7,
  kSamplerNearestMipsBorder = 8,
  kSamplerDepthCompare = 9,
  kSamplerLinearBorder = 10,
  kSamplerLinearBorder2 = 11,
};
inline constexpr int32_t kSamplerTypeCount = 12;

struct SamplerRecord {
  uint32_t id = 0;
  VkSampler sampler = VK_NULL_HANDLE;
};

// The id of the sampler of a type, creating all twelve on the first call. A type
// outside 0..11 is logged and answered with type 4's sampler.
uint32_t grdGetSampler(int32_t type);
// The Vulkan sampler of a type (grdGetSampler, then its record).
VkSampler grdGetVkSampler(int32_t type);
// The record of an id; an id without record gives an empty record (null sampler).
SamplerRecord sampler_record_get(uint32_t id);
// Fills a record with a new id and the Vulkan sampler of a type.
void sampler_create(SamplerRecord& record, int32_t type);
// The creation parameters of a type's sampler (a type outside 0..11 gives type 4's).
VkSamplerCreateInfo sampler_create_info(int32_t type);
// Number of sampler records.
uint32_t sampler_count();

// Destroys every sampler and restarts the ids at 1 (the device shutdown runs it, and
// tests use it as this module's reset hook).
void sampler_registry_shutdown();
