/*
 * Makes one headless Vulkan device on demand and judges each GpuTest by how far a validation-error
 * count moves. SetUp gets the device, restores the render size and mesh capacity, then stores the
 * count in baseline. TearDown compares the count with baseline once the device is idle.
 */
#include "support/gpu_test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/scene/asset_limits.h"
#include "engine/api/grd_context.h"
#include "system/render_size.h"
#include "system/vulkan/vk_debug.h"
#include "engine/api/vk_setup.h"

namespace gputest {
namespace {

// The count itself is not reset here, only compared: with 3 errors before a test, baseline is 3
// and a count of 4 at TearDown fails it.
uint32_t baseline = 0;

void prepare_environment() {
  // The loader complains without a private runtime folder.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kestrune-test-xdg-" + std::to_string(getuid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories leaves an existing folder's mode as it is, so the owner-only mode is set
    // separately.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
  }
}

}  // namespace

bool device_active() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

bool ensure_device(std::string* why) {
  if (device_active()) {
    return true;
  }
  prepare_environment();
  VulkanSetupOptions options;
  options.validation = vk_validation_requested();
  options.presentation = false;
  VulkanSetupResult result = vulkan_setup_init(options);
  if (!result.ok) {
    if (why) {
      *why = result.message;
    }
    return false;
  }
  use_test_render_size();
  return true;
}

void use_test_render_size() { render_size() = RenderSize{kTestRenderWidth, kTestRenderHeight}; }

void use_device_figures() {
  if (device_active()) {
    mesh_capacity_set(device_mesh_capacity(GFXAPI::GetDeviceContext()));
  }
}

void shutdown() {
  vulkan_setup_shutdown();
}

bool validation_active() { return vulkan_setup_state().validation_enabled; }
uint32_t validation_errors() { return vk_validation_error_count(); }
void forgive_validation_errors() { baseline = vk_validation_error_count(); }

void advance_frames(int count) {
  for (int i = 0; i < count; ++i) {
    grdAdvanceFrame();
  }
}

void wait_idle() {
  VkDevice device = GFXAPI::GetDeviceContext().vk_device();
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no device here.
  if (device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device);
  }
}

}  // namespace gputest

void GpuTest::SetUp() {
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the GPU tests: " << why;
  // A test before this one in the process may have reset or changed the size.
  gputest::use_test_render_size();
  gputest::use_device_figures();
  // Comes last so that errors from device set-up are not charged to this test.
  gputest::forgive_validation_errors();
}

void GpuTest::TearDown() {
  // Waiting first lets errors reported while submitted work finishes enter the count.
  gputest::wait_idle();
  const uint32_t now = vk_validation_error_count();
  EXPECT_EQ(now, gputest::baseline) << "Validation errors during the test; the last one: "
                                    << vk_validation_last_error();
  gputest::baseline = now;
}
