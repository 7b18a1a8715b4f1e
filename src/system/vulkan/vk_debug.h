// Validation layer and debug-utils messenger.
//
// With KESTRUNE_VALIDATION=1 in the environment the instance enables the Khronos
// validation layer (when it is installed) and a debug-utils messenger. Every
// validation error the messenger receives is logged and counted, so tests can fail
// when a GPU operation produced one.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";

// True when the environment asks for the validation layer (KESTRUNE_VALIDATION=1).
bool vk_validation_requested();

// Instance-level queries (work before any instance exists).
bool vk_instance_layer_available(const char* layer);
// Offered by the loader and its implicit layers, or by `layer` when given.
bool vk_instance_extension_available(const char* extension, const char* layer = nullptr);

// Create info for the messenger (also chained into VkInstanceCreateInfo so instance
// creation and destruction are covered).
VkDebugUtilsMessengerCreateInfoEXT vk_debug_messenger_info();
VkResult vk_debug_messenger_create(VkInstance instance, VkDebugUtilsMessengerEXT* messenger);
void vk_debug_messenger_destroy(VkInstance instance, VkDebugUtilsMessengerEXT messenger);

// Validation errors reported since the process started (or the last reset).
uint32_t vk_validation_error_count();
// The text of the newest validation error ("" when none).
std::string vk_validation_last_error();
// Test hook.
void vk_validation_error_count_reset();

// Debug names of the objects this layer makes (swapchain, one-shot command buffers
// and fences). The GPU layer hands over the device and its naming entry point once it
// loaded them (null again at shutdown); nothing is named before, or without one.
void vk_debug_names_use(VkDevice device, PFN_vkSetDebugUtilsObjectNameEXT set_name);
void vk_debug_name_object(VkObjectType type, uint64_t handle, const std::string& name);
template <typename Handle>
void vk_debug_name(VkObjectType type, Handle handle, const std::string& name) {
  vk_debug_name_object(type, reinterpret_cast<uint64_t>(handle), name);
}
