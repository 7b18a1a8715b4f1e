/*
 * Routes Vulkan's debug messages into the program's log and attaches readable names to Vulkan
 * objects. Messages arrive through one callback, which also keeps a count and the latest text of
 * validation errors for the accessors further down to read or reset. The layer and extension
 * queries need no instance, so they can run before one is created. Naming keeps its own state: a
 * device and its naming function have to be stored first, and until then a naming call does
 * nothing.
 */
#include "system/vulkan/vk_debug.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "system/log.h"

namespace {

// Atomic because Vulkan may run the callback on whichever thread made the offending call.
std::atomic<uint32_t> validation_errors{0};
// Guards the text alone; the callback raises the count before it takes this lock, so the two are
// not read as one snapshot.
std::mutex last_error_lock;
std::string last_error;

VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  const char* id = data && data->pMessageIdName ? data->pMessageIdName : "";
  const char* message = data && data->pMessage ? data->pMessage : "";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    // An error of general or performance type alone is logged and printed but leaves the count
    // unchanged.
    if (types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) {
      validation_errors.fetch_add(1);
      std::lock_guard<std::mutex> guard(last_error_lock);
      last_error = std::string(id) + ": " + message;
    }
    LOG_ERROR("Vulkan validation: %s: %s", id, message);
    std::fprintf(stderr, "Vulkan validation error: %s: %s\n", id, message);
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    LOG_WARN("Vulkan validation: %s: %s", id, message);
  }
  // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list) {
    if (std::strcmp(e.extensionName, name) == 0) {
      return true;
    }
  }
  return false;
}

// A null layer asks for what the loader and the drivers offer. A failed query, VK_INCOMPLETE
// included, gives an empty list, so callers see the extension as absent.
std::vector<VkExtensionProperties> instance_extensions(const char* layer) {
  uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(layer, &count, nullptr) != VK_SUCCESS) {
    return {};
  }
  std::vector<VkExtensionProperties> list(count);
  if (vkEnumerateInstanceExtensionProperties(layer, &count, list.data()) != VK_SUCCESS) {
    return {};
  }
  // The second call may write fewer entries than the first one counted; this drops the unfilled
  // tail.
  list.resize(count);
  return list;
}

}  // namespace

// The value has to be exactly "1": unset, empty or "true" all leave validation off.
bool vk_validation_requested() {
  const char* value = std::getenv("KESTRUNE_VALIDATION");
  return value && std::strcmp(value, "1") == 0;
}

bool vk_instance_layer_available(const char* layer) {
  uint32_t count = 0;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) {
    return false;
  }
  std::vector<VkLayerProperties> layers(count);
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(layers[i].layerName, layer) == 0) {
      return true;
    }
  }
  return false;
}

// An extension may come from the layer itself, so a miss in the general list is followed by the
// layer's own list when one is named.
bool vk_instance_extension_available(const char* extension, const char* layer) {
  if (has_extension(instance_extensions(nullptr), extension)) {
    return true;
  }
  return layer && has_extension(instance_extensions(layer), extension);
}

VkDebugUtilsMessengerCreateInfoEXT vk_debug_messenger_info() {
  VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = debug_callback;
  return info;
}

VkResult vk_debug_messenger_create(VkInstance instance, VkDebugUtilsMessengerEXT* messenger) {
  // An extension function has to be fetched through the instance; the lookup gives null when the
  // extension was not enabled on it.
  auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  if (!create) {
    return VK_ERROR_EXTENSION_NOT_PRESENT;
  }
  VkDebugUtilsMessengerCreateInfoEXT info = vk_debug_messenger_info();
  return create(instance, &info, nullptr, messenger);
}

// Has to run before the instance is destroyed, because both the lookup and the messenger belong to
// it.
void vk_debug_messenger_destroy(VkInstance instance, VkDebugUtilsMessengerEXT messenger) {
  if (instance == VK_NULL_HANDLE || messenger == VK_NULL_HANDLE) {
    return;
  }
  auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  if (destroy) {
    destroy(instance, messenger, nullptr);
  }
}

uint32_t vk_validation_error_count() { return validation_errors.load(); }

std::string vk_validation_last_error() {
  std::lock_guard<std::mutex> guard(last_error_lock);
  return last_error;
}

void vk_validation_error_count_reset() {
  validation_errors.store(0);
  std::lock_guard<std::mutex> guard(last_error_lock);
  last_error.clear();
}

namespace {

struct DebugNames {
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkSetDebugUtilsObjectNameEXT set_name = nullptr;
};

DebugNames& debug_names() {
  static DebugNames names;
  return names;
}

}  // namespace

// Replaces device and function together; passing null for either turns naming off again.
void vk_debug_names_use(VkDevice device, PFN_vkSetDebugUtilsObjectNameEXT set_name) {
  debug_names() = DebugNames{device, set_name};
}

void vk_debug_name_object(VkObjectType type, uint64_t handle, const std::string& name) {
  const DebugNames& names = debug_names();
  if (!names.set_name || names.device == VK_NULL_HANDLE || handle == 0) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  // Borrowed for the duration of the call, which the caller's string outlives.
  info.pObjectName = name.c_str();
  names.set_name(names.device, &info);
}
