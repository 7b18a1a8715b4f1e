// Trial builds of a pipeline on a device of their own: the compiler process has
// the driver build a stage the program is about to use, so that a stage the
// driver cannot build within the process's limits ends that process and not the
// program. The device is the one the program chose (found again by its
// identity), created with the same features (and robust buffer and image
// access where the device offers them), without a surface or swapchain.
//
// A trial builds the pipeline and then runs it once, because a driver may do
// most of its compiling at a pipeline's first dispatch or draw rather than at
// its creation: one workgroup of a compute pipeline, or one triangle over a
// 4 x 4 target of the trial's own for a graphics pipeline, with zero-filled
// stand-ins for every binding the stages declare. Then everything is destroyed.
// One thread at a time per trial device.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "system/vulkan/VulkanDevice.h"

// What names a physical device across processes: its UUID where the driver
// gives one, else its vendor, device id and name.
struct VulkanDeviceIdentity {
  std::array<uint8_t, VK_UUID_SIZE> uuid{};
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::string name;
  bool operator==(const VulkanDeviceIdentity&) const = default;
};
VulkanDeviceIdentity vk_device_identity(VkPhysicalDevice device);
// True when `identity` names `device` (the UUID decides when both have one).
bool vk_device_identity_matches(const VulkanDeviceIdentity& identity, const VulkanDeviceIdentity& device);

struct VulkanTrialDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VulkanDevice device;
  bool validation = false;  // the validation layer checks the trials
  bool robust_buffer_access = false;  // reads past a buffer's range return zero or its own values
  bool robust_image_access = false;   // accesses outside an image are harmless
  // Labels around the trial's run; null without the debug-utils extension.
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
};

// Creates the instance and the device `identity` names (empty name and zero
// UUID: the device the program picks without -gpu_name), with the features and
// extensions the program negotiates. False with `failure` set (and nothing left
// to destroy) when there is no such device or it cannot be created.
bool vk_trial_device_create(VulkanTrialDevice* trial, const VulkanDeviceIdentity& identity, bool validation,
                            std::string* failure);
void vk_trial_device_destroy(VulkanTrialDevice* trial);

// One binding of a stage and what its stand-in is made like.
struct VulkanTrialBinding {
  uint32_t set = 0;
  uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  uint32_t count = 1;  // elements of an array of them; each gets the same stand-in
  // Uniform and storage buffers: the bytes the block declares (a runtime array
  // at its end with one element). The stand-in is at most 1 MiB and within the
  // device's range limits; with robust buffer access a read past it is harmless.
  uint64_t bytes = 0;
  // Images and texel buffers: the view type and format of the stand-in
  // (texel buffers use the format only).
  VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
  VkFormat format = VK_FORMAT_UNDEFINED;
  bool multisampled = false;
  // A depth-comparing (shadow) sampler: the stand-in is a depth image, read
  // through a comparing sampler.
  bool depth_compare = false;
  std::string name;  // as the stage names it, for messages and debug names
};

// One stage of a trial: its SPIR-V (entry point "main"), the bindings it
// declares (sets between them stay empty, as in the program's own layouts) and
// the size of its push constant block (0: none).
struct VulkanTrialStage {
  VkShaderStageFlagBits stage = VK_SHADER_STAGE_COMPUTE_BIT;
  const std::vector<uint32_t>* spirv = nullptr;
  std::vector<VulkanTrialBinding> bindings;
  uint32_t push_constant_bytes = 0;
};

// What the driver is asked to build: a compute pipeline of one compute stage, or
// a graphics pipeline of a vertex stage and an optional fragment stage drawn
// with dynamic rendering into `colour_formats` (no vertex attributes, as the
// program pulls its vertices itself). A vertex stage alone is built with the
// rasterizer discarding everything.
struct VulkanTrialPipeline {
  std::vector<VulkanTrialStage> stages;
  std::vector<VkFormat> colour_formats;
  std::string name;  // for the debug names of the objects
};

// Builds the pipeline, runs it once on stand-ins (a dispatch of one workgroup,
// or a draw of one triangle: over the colour targets, or with the rasterizer
// discarding for a vertex stage alone), waits for it, and destroys everything
// made for it. False with `failure` naming the Vulkan call and its result when
// the driver refused, or what could not be stood in for.
bool vk_trial_build(VulkanTrialDevice* trial, const VulkanTrialPipeline& pipeline, std::string* failure);
