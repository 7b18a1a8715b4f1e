// The start of a GPU benchmark: a private asset folder holding the shader folders
// and files it needs (copied from the source tree), made the working folder and the
// asset base, and a headless device (with the validation layer when asked for).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "engine/api/vk_setup.h"
#include "engine/api/grd_context.h"
#include "engine/scene/asset_limits.h"
#include "system/data.h"
#include "system/log.h"
#include "system/vulkan/vk_debug.h"

// False (with the reason on stderr) when no device could be made.
inline bool bench_device_start(const std::string& name, std::initializer_list<const char*> shader_items) {
  namespace fs = std::filesystem;
  log_set_console_echo(false);
  const fs::path root = fs::temp_directory_path() / ("kestrune_" + name + "_" + std::to_string(::getpid()));
  const fs::path source = fs::path(__FILE__).parent_path().parent_path() / "assets/shaders";
  fs::create_directories(root / "assets/shaders");
  for (const char* item : shader_items) {
    fs::copy(source / item, root / "assets/shaders" / item,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  fs::current_path(root);
  dataSetBasePath((root / "assets").string() + "/");
  VulkanSetupOptions options;
  options.presentation = false;
  options.validation = vk_validation_requested();
  const VulkanSetupResult r = vulkan_setup_init(options);
  if (!r.ok) {
    std::fprintf(stderr, "No Vulkan device: %s\n", r.message.c_str());
    return false;
  }
  asset_limits_device_ready(GFXAPI::GetDeviceContext());  // as the program's start does
  return true;
}
