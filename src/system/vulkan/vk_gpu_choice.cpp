/*
 * Picks the GPU in two passes over the device list, the first finding the override and the second
 * the device to run on, and builds the text to print along the way.
 */
#include "system/vulkan/vk_gpu_choice.h"

#include <fmt/format.h>

#include "system/cmdline.h"

GpuChoice gpu_choose(const std::vector<GpuCandidate>& devices, const std::optional<std::string>& pattern) {
  GpuChoice choice;
  choice.report = "GPU List (use -gpu_name 'pattern' to override. pattern is case sensitive)\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string& name = devices[i].name;
    if (pattern && name.find(*pattern) != std::string::npos) {
      choice.report += fmt::format("GPU Override to {0}\n", name);
      // No break here, so a later match replaces an earlier one: with "Card A" and "Card B", the
      // pattern "Card" leaves index 1.
      choice.override_index = static_cast<int>(i);
    }
    choice.report += fmt::format("GPU:{0} {1}\n", i, name);
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool qualifies = choice.override_index < 0 ? devices[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
                                                     : static_cast<int>(i) == choice.override_index;
    if (qualifies) {
      choice.index = static_cast<uint32_t>(i);
      choice.announced = true;
      choice.report += fmt::format("Running on:{0}\n", devices[i].name);
      break;
    }
  }
  // The check for an empty list protects the devices[choice.index] lookup, as the index is 0 even
  // without devices.
  if (pattern && choice.override_index < 0 && !devices.empty()) {
    choice.unmatched = fmt::format("-gpu_name {0} matches no GPU name: running on {1}", cmdline_shown_value(*pattern),
                                   devices[choice.index].name);
  }
  return choice;
}
