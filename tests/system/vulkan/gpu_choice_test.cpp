/*
 * Checks gpu_choose, which picks a device from a list of names and types and an optional name
 * pattern, so plain data is enough and no GPU is needed. A matching pattern decides first, then
 * the first discrete GPU, then device 0. The tests cover the choice itself, the text that reports
 * it and the separate line for a pattern that matched nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "system/vulkan/vk_gpu_choice.h"

namespace {

constexpr VkPhysicalDeviceType kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// One row of the table. override_index is -1 unless the pattern matched, and then equals index;
// announced is false where device 0 is taken only for want of anything better.
struct Case {
  const char* what;
  std::vector<GpuCandidate> devices;
  std::optional<std::string> pattern;
  uint32_t index;
  int override_index;
  bool announced;
};

TEST(GpuChoice, Table) {
  // The integrated GPU stands first, so choosing the first discrete one gives 1 and cannot be
  // mistaken for the fallback to 0. "NVIDIA" matches devices 1 and 2, and the later match gives 2.
  const std::vector<GpuCandidate> mixed = {
      {"Intel UHD 630", kIntegrated}, {"NVIDIA RTX 3070", kDiscrete}, {"NVIDIA RTX 4090", kDiscrete}};
  const std::vector<Case> cases = {
      {"first discrete GPU", mixed, std::nullopt, 1, -1, true},
      {"only a CPU device: device 0, silently", {{"llvmpipe (LLVM 15.0.6, 256 bits)", kCpu}}, std::nullopt, 0, -1,
       false},
      {"no discrete: device 0, silently", {{"a", kIntegrated}, {"b", kCpu}}, std::nullopt, 0, -1, false},
      {"pattern matching two: the later one", mixed, std::string("NVIDIA"), 2, 2, true},
      {"pattern matching one", mixed, std::string("UHD"), 0, 0, true},
      {"pattern matching none: first discrete", mixed, std::string("Radeon"), 1, -1, true},
      {"pattern matching none, no discrete", {{"a", kIntegrated}, {"b", kCpu}}, std::string("zzz"), 0, -1, false},
      {"pattern is case sensitive", mixed, std::string("nvidia"), 1, -1, true},
      {"pattern overrides the discrete preference", mixed, std::string("Intel"), 0, 0, true},
      {"no devices", {}, std::nullopt, 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no devices the index is still 0 although it points at nothing, so it means something
    // only when the list is not empty.
    GpuChoice choice = gpu_choose(c.devices, c.pattern);
    EXPECT_EQ(choice.index, c.index);
    EXPECT_EQ(choice.override_index, c.override_index);
    EXPECT_EQ(choice.announced, c.announced);
  }
}

TEST(GpuChoice, ReportLines) {
  // "Card B" is also the beginning of "Card B2", so that pattern matches two devices.
  const std::vector<GpuCandidate> devices = {{"Card A", kIntegrated}, {"Card B", kDiscrete}, {"Card B2", kDiscrete}};
  EXPECT_EQ(gpu_choose(devices, std::nullopt).report,
            "GPU List (use -gpu_name 'pattern' to override. pattern is case sensitive)\n"
            "GPU:0 Card A\n"
            "GPU:1 Card B\n"
            "GPU:2 Card B2\n"
            "Running on:Card B\n");
  // Each match writes its override line before the list line of the same device, and the last
  // match is the one run on.
  EXPECT_EQ(gpu_choose(devices, std::string("Card B")).report,
            "GPU List (use -gpu_name 'pattern' to override. pattern is case sensitive)\n"
            "GPU:0 Card A\n"
            "GPU Override to Card B\n"
            "GPU:1 Card B\n"
            "GPU Override to Card B2\n"
            "GPU:2 Card B2\n"
            "Running on:Card B2\n");
  // A choice that is not announced ends the report after the list, with no "Running on" line.
  EXPECT_EQ(gpu_choose({{"llvmpipe", kCpu}}, std::nullopt).report,
            "GPU List (use -gpu_name 'pattern' to override. pattern is case sensitive)\n"
            "GPU:0 llvmpipe\n");
}

// A pattern that matches no device runs on the usual choice, and the choice
// carries the line that says so; a match, or no pattern, says nothing more.
TEST(GpuChoice, APatternMatchingNoDeviceIsSaid) {
  const std::vector<GpuCandidate> devices = {{"Card A", kIntegrated}, {"Card B", kDiscrete}};
  EXPECT_EQ(gpu_choose(devices, std::string("Radeon")).unmatched,
            "-gpu_name <Radeon> matches no GPU name: running on Card B");
  // The fallback device is named here even though its report stays silent about it.
  EXPECT_EQ(gpu_choose({{"llvmpipe", kCpu}}, std::string("card")).unmatched,
            "-gpu_name <card> matches no GPU name: running on llvmpipe");
  EXPECT_EQ(gpu_choose(devices, std::string("Card A")).unmatched, "");
  EXPECT_EQ(gpu_choose(devices, std::nullopt).unmatched, "");
  EXPECT_EQ(gpu_choose({}, std::string("x")).unmatched, "") << "no device: nothing runs";
}

}  // namespace
