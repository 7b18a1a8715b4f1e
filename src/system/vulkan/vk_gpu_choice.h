// Choice of the GPU among the physical devices, as a pure function over their
// names and types so it can be tested without the devices.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GpuCandidate {
  std::string name;
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
};

struct GpuChoice {
  uint32_t index = 0;        // the device to use (0 when the list is empty)
  int override_index = -1;   // the last device whose name contains the pattern, -1 when none
  bool announced = false;    // "Running on:" was reported (false for the silent fallback to 0)
  std::string report;        // the lines printed on standard output
  // When a pattern matched no device: the line that says which device runs
  // instead (standard error and the log); empty otherwise.
  std::string unmatched;
};

// `pattern`: the value of "-gpu_name" (case-sensitive substring of the device name);
// no value means no override. The last matching device wins; without a match the
// first discrete GPU; without one device 0, silently.
GpuChoice gpu_choose(const std::vector<GpuCandidate>& devices, const std::optional<std::string>& pattern);
