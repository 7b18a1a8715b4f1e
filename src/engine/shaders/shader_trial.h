// The trial build of a compiled stage, as the compiler process runs it: the
// pipeline the program would make of the stage, built by the driver on a device
// of the compiler process's own (system/vulkan/vk_trial.h), so that a stage the
// driver cannot build within that process's limits never reaches the program's
// driver.
//
// What is built per stage:
// - compute: the compute pipeline, its layout from the reflection;
// - fragment: a graphics pipeline with a generated pass-through vertex stage
//   that writes every input the fragment stage reads (same location, type and
//   interpolation), colour attachments for the outputs it writes;
// - vertex: a graphics pipeline of the stage alone, the rasterizer discarding.
// The pipeline is then run once (a workgroup, a triangle) on zero-filled
// stand-ins for every binding the stage's SPIR-V declares, so that a driver
// that compiles at first use does so here. A compute stage whose workgroup size
// (its default specialization included) passes the device's limits is refused
// before the driver sees it.
// Geometry and tessellation stages are not built on trial (no project text
// supplies one); shader_trial_supported says which.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shaders/shader_types.h"
#include "system/vulkan/vk_trial.h"

bool shader_trial_supported(int32_t stage);

enum class ShaderTrialEnd {
  Passed,
  // The stage asks for more than the device allows, or for something the trial
  // cannot stand in for; the driver was not asked (`failure` says what).
  Refused,
  // The driver or the companion stage failed (`failure` names the call).
  Failed,
};

// Builds the stage's pipeline on `device`, runs it once and destroys it again.
ShaderTrialEnd shader_trial_build(VulkanTrialDevice* device, const std::string& name, int32_t stage,
                                  const SpirvCompilationOutput& output, std::string* failure);
