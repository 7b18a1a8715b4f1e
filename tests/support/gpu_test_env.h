// Shared GPU test fixture.
//
// GPU tests run on a headless device: no window, no surface, everything offscreen.
// The device context (instance, device, allocator, three frame slots, rings) is made
// once per test process, on first use, and kept until the process ends.
//
// Under the test command VK_ICD_FILENAMES selects Mesa's software driver and
// KESTRUNE_VALIDATION=1 turns on the Khronos validation layer; every validation error
// is then logged and counted.
//
// Use:
//
//   #include "support/gpu_test_env.h"
//
//   TEST_F(GpuTest, MyCase) {            // or derive your own fixture from GpuTest
//     GpuBuffer* b = gpu_buffer_create_storage("b", 256);
//     ...
//   }
//
// GpuTest::SetUp makes sure the device exists (the test fails with the reason when
// there is no Vulkan device) and notes the validation-error count; TearDown waits for
// the device to go idle and fails the test when any validation error was reported in
// between. A test that provokes validation errors on purpose calls
// gputest::forgive_validation_errors() afterwards.
//
// The render size (project.h render_size()) is set to kTestRenderWidth x
// kTestRenderHeight when the device is made and by GpuTest::SetUp; tests that need
// another size set it themselves before creating their targets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace gputest {

inline constexpr int kTestRenderWidth = 256;
inline constexpr int kTestRenderHeight = 144;

// Makes the headless device context when it does not exist yet. False (with the
// reason in *why) when it cannot be made.
bool ensure_device(std::string* why = nullptr);
// True when a device context exists.
bool device_active();
// Destroys the device context made by ensure_device (or any other set-up), so a test
// can make its own (the window tests do). ensure_device makes a new one afterwards.
void shutdown();

// True when the validation layer is running.
bool validation_active();
// Validation errors counted in this process.
uint32_t validation_errors();
// Accepts the validation errors reported so far in the current test.
void forgive_validation_errors();

// Sets the render size back to kTestRenderWidth x kTestRenderHeight. The release
// of the process state (process_state_release) clears the render size with the
// rest of it while the device stays; a GPU fixture that releases calls this after.
void use_test_render_size();
// Tells the model importers the device's figures again (mesh_capacity_set), which
// the device set-up told them and the release of the process state forgot.
void use_device_figures();

// Calls grdAdvanceFrame `count` times.
void advance_frames(int count);
// Waits until the GPU is idle.
void wait_idle();

}  // namespace gputest

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
