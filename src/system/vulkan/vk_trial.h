// Trial builds of a pipeline on a device of their own: the compiler process has
// the driver build a stage the program is about to use, so that a stage the
// driver cannot build within the process's limits ends that process and not the
// program. The device is the one the program chose (found again by its
// identity), created with the same features, without a surface or swapchain.
//
// A trial builds the pipeline and destroys it at once; nothing runs on the
// device. One thread at a time per trial device.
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
};

// Creates the instance and the device `identity` names (empty name and zero
// UUID: the device the program picks without -gpu_name), with the features and
// extensions the program negotiates. False with `failure` set (and nothing left
// to destroy) when there is no such device or it cannot be created.
bool vk_trial_device_create(VulkanTrialDevice* trial, const VulkanDeviceIdentity& identity, bool validation,
                            std::string* failure);
void vk_trial_device_destroy(VulkanTrialDevice* trial);

struct VulkanTrialBinding {
  uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  uint32_t count = 1;
};

// One stage of a trial: its SPIR-V (entry point "main") and the bindings of the
// one descriptor set it uses; every set below it is empty, as in the program's
// own layouts.
struct VulkanTrialStage {
  VkShaderStageFlagBits stage = VK_SHADER_STAGE_COMPUTE_BIT;
  const std::vector<uint32_t>* spirv = nullptr;
  uint32_t set = 0;
  std::vector<VulkanTrialBinding> bindings;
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

// Builds the pipeline and destroys it with everything made for it. False with
// `failure` naming the Vulkan call and its result when the driver refused.
bool vk_trial_build(VulkanTrialDevice* trial, const VulkanTrialPipeline& pipeline, std::string* failure);
