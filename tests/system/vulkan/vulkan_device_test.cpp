/*
 * Checks the Vulkan device layer in two halves. The first half feeds result codes, queue families,
 * memory types, image layouts and extension names to lookup functions as plain data, filling in a
 * VulkanDevice by hand where one is needed. The second half uses the GpuTest fixture and the
 * device it shares through GFXAPI::GetDeviceContext() and vulkan_setup_state(). Tests there must
 * leave that device usable and forgive the validation errors they provoke on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "support/gpu_test_env.h"
#include "system/vulkan/VulkanDevice.h"
#include "engine/api/vk_setup.h"

namespace {

TEST(VkResultName, Table) {
  struct Case {
    // Held as a plain integer so that the table can also carry numbers that are not meant to have
    // a name.
    int64_t value;
    const char* name;
  };
  // The sign is part of the code: 1000001003 is the suboptimal result, while 1000001004 is the
  // out-of-date error with its sign turned round and so has no name.
  const std::vector<Case> cases = {
      {1, "NOT_READY"},
      {2, "TIMEOUT"},
      {3, "EVENT_SET"},
      {4, "EVENT_RESET"},
      {5, "INCOMPLETE"},
      {-1, "ERROR_OUT_OF_HOST_MEMORY"},
      {-2, "ERROR_OUT_OF_DEVICE_MEMORY"},
      {-3, "ERROR_INITIALIZATION_FAILED"},
      {-4, "ERROR_DEVICE_LOST"},
      {-5, "ERROR_MEMORY_MAP_FAILED"},
      {-6, "ERROR_LAYER_NOT_PRESENT"},
      {-7, "ERROR_EXTENSION_NOT_PRESENT"},
      {-8, "ERROR_FEATURE_NOT_PRESENT"},
      {-9, "ERROR_INCOMPATIBLE_DRIVER"},
      {-10, "ERROR_TOO_MANY_OBJECTS"},
      {-11, "ERROR_FORMAT_NOT_SUPPORTED"},
      {-1000000000, "ERROR_SURFACE_LOST_KHR"},
      {-1000000001, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
      {1000001003, "SUBOPTIMAL_KHR"},
      {-1000001004, "ERROR_OUT_OF_DATE_KHR"},
      {-1000003001, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
      {-1000011001, "ERROR_VALIDATION_FAILED_EXT"},
      {-1000012000, "ERROR_INVALID_SHADER_NV"},
      // Everything else, success included.
      {0, "UNKNOWN_ERROR"},
      {-12, "UNKNOWN_ERROR"},
      {-13, "UNKNOWN_ERROR"},
      {1000001004, "UNKNOWN_ERROR"},
  };
  for (const auto& c : cases) {
    // Compares the characters, not the pointers, and prints the number of the row that failed.
    EXPECT_STREQ(vk_result_name(static_cast<VkResult>(c.value)), c.name) << c.value;
  }
}

TEST(VkResultCheck, FailureLineNamesResultFileAndLine) {
  testing::internal::CaptureStdout();
  // The check has to stay on the line straight after this one, because its own line number is what
  // the message must contain. Anything put between the two makes the test fail.
  const int line = __LINE__ + 1;
  const bool ok = VK_CHECK_RESULT(VK_ERROR_DEVICE_LOST);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  // The path is expected from the tests directory on, straight after "in", so the message must not
  // carry the absolute path of the build machine.
  const std::string expected = "Fatal : VkResult is \"ERROR_DEVICE_LOST\" in tests/system/vulkan/"
                               "vulkan_device_test.cpp at line " +
                               std::to_string(line) + "\n";
  // Searches within the output, so other text may stand before or after the line.
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST(VkResultCheck, SuccessPrintsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(VK_CHECK_RESULT(VK_SUCCESS));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A family with one queue; the fields left at zero play no part in these tests.
VkQueueFamilyProperties family(VkQueueFlags flags) {
  VkQueueFamilyProperties p{};
  p.queueFlags = flags;
  p.queueCount = 1;
  return p;
}

constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT;
constexpr VkQueueFlags C = VK_QUEUE_COMPUTE_BIT;
constexpr VkQueueFlags T = VK_QUEUE_TRANSFER_BIT;

TEST(QueueFamily, Choice) {
  struct Case {
    std::vector<VkQueueFlags> families;
    VkQueueFlags request;
    uint32_t expected;
  };
  // The result is an index into the list, or UINT32_MAX when no family has the flag. In the fifth
  // row family 1 has compute and transfer, which does not count as dedicated transfer, so the
  // search falls back to family 0, the first with the flag.
  const std::vector<Case> cases = {
      {{G | C | T}, G, 0},
      {{G | C | T}, C, 0},                 // no dedicated compute family: the shared one
      {{G | C | T, C | T}, C, 1},          // dedicated compute family preferred
      {{G | C | T, C | T, T}, T, 2},       // dedicated transfer family preferred
      {{G | C | T, C | T}, T, 0},          // no transfer-only family: the first with the flag
      {{T, G | C}, G, 1},
      {{G, C}, C, 1},
      {{T}, G, UINT32_MAX},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<VkQueueFamilyProperties> families;
    for (VkQueueFlags f : cases[i].families) families.push_back(family(f));
    EXPECT_EQ(vk_find_queue_family_in(families, cases[i].request), cases[i].expected) << "case " << i;
  }
}

// One queue per distinct family the plan uses: a compute family of its own gets a
// second queue, a compute family shared with graphics none.
TEST(QueueFamily, PlanCreatesAQueuePerDistinctFamily) {
  struct Case {
    const char* what;
    std::vector<VkQueueFlags> families;
    uint32_t graphics, compute, transfer;
    std::vector<uint32_t> created;
  };
  // In the first row family 1 is transfer-only, which the lookup above would prefer, yet the plan
  // keeps transfer on family 0. In both rows three roles need fewer than three queues.
  const std::vector<Case> cases = {
      {"shared compute family: one queue", {G | C | T, T}, 0, 0, 0, {0}},
      // The transfer family is the graphics family.
      {"dedicated compute family: a second queue", {G | C | T, C | T}, 0, 1, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<VkQueueFamilyProperties> families;
    for (VkQueueFlags f : c.families) families.push_back(family(f));
    const VulkanQueuePlan plan = vk_plan_queues(families);
    EXPECT_EQ(plan.indices.graphics, c.graphics);
    EXPECT_EQ(plan.indices.compute, c.compute);
    EXPECT_EQ(plan.indices.transfer, c.transfer);
    // A family index appears once however many roles share it. Vulkan does not allow the same
    // family twice, with the same flags, among the queues of a new device.
    EXPECT_EQ(plan.families_to_create, c.created);
  }
}

TEST(QueueFamily, NoGraphicsFamilyThrows) {
  VulkanDevice dev;
  // Only the family list is filled in, as the lookup needs no real device.
  dev.queue_family_properties = {family(T)};
  try {
    vkdev_find_queue_family(dev, G);
    // Reached only if the call returned. The explicit try block is there because the text of the
    // exception is checked too.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not find a matching queue family index");
  }
}

// Makes one memory type per entry, in the order given, so an entry's position is its type index.
// All of them sit in a single heap of 1 GiB. The Vulkan struct has a fixed array of 32 types, so
// the list must not be longer.
VkPhysicalDeviceMemoryProperties memory_props(const std::vector<VkMemoryPropertyFlags>& types) {
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryHeapCount = 1;
  p.memoryHeaps[0].size = 1ull << 30;
  p.memoryTypeCount = static_cast<uint32_t>(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    p.memoryTypes[i].propertyFlags = types[i];
    p.memoryTypes[i].heapIndex = 0;
  }
  return p;
}

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

TEST(MemoryType, HostVisibleCoherentLookup) {
  VulkanDevice dev;
  // Bit i of the mask allows type i. With 0xF all four are allowed: type 0 is not host visible,
  // type 1 is not coherent, so type 2 is the first that fits. With 0x8 only type 3 is left.
  dev.memory_properties = memory_props({DL, HV, HV | HC, DL | HV | HC});
  EXPECT_EQ(vkdev_find_memory_type(dev, 0xF), 2u);  // lowest index with both flags
  EXPECT_EQ(vkdev_find_memory_type(dev, 0x8), 3u);  // only type 3 allowed
  try {
    vkdev_find_memory_type(dev, 0x1);  // device-local only
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not find a matching memory type");
  }
  // This form takes the wanted flags as an argument and returns UINT32_MAX instead of throwing.
  // Mask 0x2 allows only type 1, which is host visible but not coherent, so the search for the
  // coherent flag finds nothing.
  EXPECT_EQ(vk_find_memory_type_in(dev.memory_properties, 0xF, DL), 0u);
  EXPECT_EQ(vk_find_memory_type_in(dev.memory_properties, 0x2, HC), UINT32_MAX);
}

TEST(ImageLayoutBarrier, AccessMasksFollowLayouts) {
  struct Case {
    VkImageLayout from, to;
    VkAccessFlags src, dst;
  };
  // The replacement of an empty source mask goes with shader reading as the destination: the first
  // row also starts from an undefined layout and keeps 0. The general and present layouts add no
  // access on either side.
  const std::vector<Case> cases = {
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT},
      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_ACCESS_SHADER_READ_BIT},
      // From a layout without access the source becomes host write plus transfer write.
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
       VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT},
      {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT},
      {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
       VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT},
      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
       VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
      {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT, 0},
      {VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_HOST_WRITE_BIT,
       VK_ACCESS_TRANSFER_WRITE_BIT},
      {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    VulkanLayoutAccess a = vk_layout_access_masks(cases[i].from, cases[i].to);
    EXPECT_EQ(a.src, cases[i].src) << "case " << i;
    EXPECT_EQ(a.dst, cases[i].dst) << "case " << i;
  }
}

TEST(DeviceExtensions, MissingNames) {
  const std::vector<std::string> supported = {"VK_KHR_swapchain", "VK_EXT_a"};
  // The result keeps the order of the request. Names are compared with their case, so "vk_ext_a"
  // is missing although "VK_EXT_a" is supported.
  EXPECT_EQ(vk_missing_extensions({"VK_KHR_swapchain", "VK_EXT_b", "VK_EXT_a", "vk_ext_a"}, supported),
            (std::vector<std::string>{"VK_EXT_b", "vk_ext_a"}));
  EXPECT_TRUE(vk_missing_extensions({}, supported).empty());
}

// ----- on the device

TEST_F(GpuTest, HeadlessDeviceIsUpWithEveryHandleNamedAndStored) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VulkanSetupState& st = vulkan_setup_state();
  // Stops the test here when there is no device, since the lines below read through the pointer.
  ASSERT_NE(ctx.device, nullptr);
  // The context points at the device held in the setup state and has no copy of its own, so both
  // show the same object.
  EXPECT_EQ(ctx.device, &st.device);
  EXPECT_NE(ctx.vk_device(), VK_NULL_HANDLE);
  EXPECT_NE(ctx.graphics_queue, VK_NULL_HANDLE);
  EXPECT_EQ(ctx.graphics_queue_family, st.device.queue_family_indices.graphics);
  EXPECT_NE(ctx.allocator, nullptr);
  EXPECT_NE(st.device.command_pool, VK_NULL_HANDLE);
  EXPECT_GT(ctx.max_storage_buffer_range, 0u);
  EXPECT_GE(st.device.properties.apiVersion, VK_API_VERSION_1_3);
  // Headless: no swapchain extension asked for.
  for (const auto& e : st.device.enabled_extensions) {
    EXPECT_NE(e, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }
  // Only offered extensions were enabled.
  EXPECT_TRUE(vk_missing_extensions(
                  [&] {
                    // The request side takes C strings. These pointers lead into the strings held
                    // by the setup state, which outlive the call.
                    std::vector<const char*> v;
                    for (const auto& e : st.device.enabled_extensions) v.push_back(e.c_str());
                    return v;
                  }(),
                  st.device.supported_extensions)
                  .empty());
  // Object names and markers exist only with the debug utilities extension, so without it there is
  // nothing to check here.
  if (st.debug_utils_enabled) {
    EXPECT_NE(ctx.set_object_name, nullptr);
    EXPECT_GT(ctx.debug_names_set, 0u);
    EXPECT_TRUE(st.device.debug_markers_enabled);
  }
  // The flag in the context, the function pointer and the flag in the setup state have to agree; a
  // flag without its function would lead to a call through null.
  EXPECT_EQ(ctx.fragment_shading_rate_supported != 0, st.fragment_shading_rate_supported);
  EXPECT_EQ(ctx.cmd_set_fragment_shading_rate != nullptr, st.fragment_shading_rate_supported);
}

// The program's device takes robust buffer and image access wherever the
// physical device offers them, as the compiler process's trial device does, so
// that a project's stage runs under the rules it was tried under.
TEST_F(GpuTest, TheProgramsDeviceTakesRobustAccessWhereOffered) {
  VulkanSetupState& st = vulkan_setup_state();
  // Asks the physical device directly, so that what was enabled is compared with a fresh answer
  // and not with the setup's own record. Both sType values and the link must be set before the
  // query, because the driver finds the image structure through pNext.
  VkPhysicalDeviceImageRobustnessFeatures image{};
  image.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES;
  VkPhysicalDeviceFeatures2 offered{};
  offered.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  offered.pNext = &image;
  vkGetPhysicalDeviceFeatures2(st.device.physical_device, &offered);
  EXPECT_EQ(st.device.enabled_features.robustBufferAccess, offered.features.robustBufferAccess);
  EXPECT_EQ(st.robust_buffer_access, offered.features.robustBufferAccess == VK_TRUE);
  EXPECT_EQ(st.robust_image_access, image.robustImageAccess == VK_TRUE);
  for (const char* feature : {"robustBufferAccess", "robustImageAccess"}) {
    const bool missing = std::find(st.missing.begin(), st.missing.end(), feature) != st.missing.end();
    const bool has = std::string(feature) == "robustBufferAccess" ? st.robust_buffer_access : st.robust_image_access;
    // Exactly one of the two must hold. A feature that is both enabled and listed fails, and so
    // does one that is neither.
    EXPECT_NE(missing, has) << feature << ": enabled, or said to be missing";
  }
}

TEST_F(GpuTest, MissingExtensionIsReportedBeforeCreationFails) {
  VulkanDevice dev;
  // A separate VulkanDevice on the same physical device, so the failed creation leaves the
  // fixture's device alone.
  vkdev_init(dev, vulkan_setup_state().device.physical_device);
  VkPhysicalDeviceFeatures none{};
  testing::internal::CaptureStderr();
  VkResult r = vkdev_create_device(dev, none, {"VK_KESTRUNE_no_such_extension"}, nullptr, false);
  const std::string err = testing::internal::GetCapturedStderr();
  gputest::forgive_validation_errors();  // the layer may report the bad name too
  EXPECT_EQ(r, VK_ERROR_EXTENSION_NOT_PRESENT);
  // Creation failed, so there is no logical device, and without one there can be no command pool
  // either.
  EXPECT_EQ(dev.logical_device, VK_NULL_HANDLE);
  EXPECT_EQ(dev.command_pool, VK_NULL_HANDLE);
  // The result code alone does not say which extension was at fault, so the message must name it.
  EXPECT_NE(err.find("Enabled device extension \"VK_KESTRUNE_no_such_extension\" is not present at device level\n"),
            std::string::npos)
      << err;
}

TEST_F(GpuTest, OneShotCommandBufferRunsToCompletion) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VulkanDevice& dev = *ctx.device;
  // A host-visible buffer that the GPU fills; the CPU sees the value after the wait.
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // 4096 bytes make the 1024 words of 32 bits read back below.
  info.size = 4096;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateBuffer(ctx.vk_device(), &info, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(ctx.vk_device(), buffer, &req);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  // The default lookup asks for host visible and coherent memory, so the mapping further down
  // needs no invalidate call. The size comes from the requirements because it may be larger than
  // the buffer's own.
  alloc.memoryTypeIndex = vkdev_find_memory_type(dev, req.memoryTypeBits);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateMemory(ctx.vk_device(), &alloc, nullptr, &memory), VK_SUCCESS);
  ASSERT_EQ(vkBindBufferMemory(ctx.vk_device(), buffer, memory, 0), VK_SUCCESS);

  VkCommandBuffer cmd = vkdev_create_command_buffer(dev, dev.command_pool);
  ASSERT_NE(cmd, VK_NULL_HANDLE);
  // Recorded straight away, as the command buffer is handed over already in the recording state.
  vkCmdFillBuffer(cmd, buffer, 0, 4096, 0xA5A5A5A5u);
  // Waiting for the GPU to finish does not by itself make its writes visible to the CPU. This
  // barrier makes the transfer write available to host reads.
  VkMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr,
                       0, nullptr);
  // Ends the recording, submits it and waits. The memory is mapped right afterwards with no other
  // wait in between, so this call must not return early.
  vkdev_finish_command_buffer(dev, cmd, ctx.graphics_queue, dev.command_pool);

  void* mapped = nullptr;
  ASSERT_EQ(vkMapMemory(ctx.vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
  std::vector<uint32_t> words(1024);
  // Copying the words out lets the memory be unmapped before they are checked.
  std::memcpy(words.data(), mapped, 4096);
  vkUnmapMemory(ctx.vk_device(), memory);
  for (uint32_t w : words) {
    // Stops at the first wrong word, which avoids up to 1024 reports of the same failure.
    ASSERT_EQ(w, 0xA5A5A5A5u);
  }
  // The buffer goes before the memory bound to it, so it is never left without its backing.
  vkDestroyBuffer(ctx.vk_device(), buffer, nullptr);
  vkFreeMemory(ctx.vk_device(), memory, nullptr);

  // A null command buffer is accepted and nothing is submitted; the test only needs the call to
  // return.
  vkdev_finish_command_buffer(dev, VK_NULL_HANDLE, ctx.graphics_queue, dev.command_pool);  // nothing
}

TEST_F(GpuTest, ValidationErrorsAreCountedWhenTheLayerRuns) {
  if (!gputest::validation_active()) {
    GTEST_SKIP() << "validation layer not running (KESTRUNE_VALIDATION=1 turns it on)";
  }
  // The counter may already hold errors from earlier, so the check is for growth and not for a
  // fixed number.
  const uint32_t before = gputest::validation_errors();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = 0;  // invalid: a buffer needs a size
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  testing::internal::CaptureStderr();
  vkCreateBuffer(GFXAPI::GetDeviceContext().vk_device(), &info, nullptr, &buffer);
  const std::string err = testing::internal::GetCapturedStderr();
  // The layer reports the bad size but need not stop the call, so the driver may still have made a
  // buffer that has to be destroyed.
  if (buffer != VK_NULL_HANDLE) {
    vkDestroyBuffer(GFXAPI::GetDeviceContext().vk_device(), buffer, nullptr);
  }
  EXPECT_GT(gputest::validation_errors(), before);
  EXPECT_NE(err.find("Vulkan validation error"), std::string::npos);
  // Comes after the count has been read. The error was provoked on purpose and should not be held
  // against the run.
  gputest::forgive_validation_errors();
}

TEST_F(GpuTest, SetUpTwiceIsRefused) {
  // The fixture has already set up a device, so these options, valid in themselves, must be
  // refused.
  VulkanSetupOptions options;
  options.presentation = false;
  VulkanSetupResult r = vulkan_setup_init(options);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.exit_code, 0);
  // The refusal must leave the first device running, as the other tests share it.
  EXPECT_TRUE(gputest::device_active());
}

}  // namespace
