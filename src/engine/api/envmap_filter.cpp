/*
 * Fills the smaller mips of a cube texture with blurred copies on the GPU, one compute dispatch
 * per mip and face. A compute program is picked by the cube's pixel format and cached in process
 * state, then one render context records the whole chain. The cube is both read and written, so it
 * is put in GENERAL layout first and each dispatch sits between two barriers on the face it
 * writes. The texture record carries the layout and access from one barrier to the next.
 */
#include "engine/api/envmap_filter.h"

#include <map>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image_format.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr VkAccessFlags kMemoryAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

struct FilterState {
  // The map does not own the programs: clearing it only drops the pointers.
  std::map<int32_t, Program*> cube_programs;  // by VkFormat of the cube
  uint64_t programs_generation = 0;            // of the shader pipeline they were built in
};

FilterState& state() { return process_state<FilterState>(); }

// A GLSL storage format for the cube's real format (the shader declares it).
const char* storage_format_for(VkFormat format) {
  static constexpr int32_t kTypes[] = {IMAGE_TYPE_RGBA8,   IMAGE_TYPE_RGBA32F,  IMAGE_TYPE_RGBA16F, IMAGE_TYPE_R8,
                                       IMAGE_TYPE_R16F,    IMAGE_TYPE_R32F,     IMAGE_TYPE_RG8,     IMAGE_TYPE_RG32F,
                                       IMAGE_TYPE_RG16F};
  for (int32_t type : kTypes) {
    if (static_cast<VkFormat>(image_type_vk_format(type)) == format) {
      return image_type_shader_format_name(type);
    }
  }
  return nullptr;
}

Program* cube_program(VkFormat format) {
  FilterState& s = state();
  // Must run before the lookup, because cached pointers from an earlier generation may no longer
  // be used.
  if (s.programs_generation != shader_pipeline_generation()) {
    s.cube_programs.clear();  // gone with a reset of the shader pipeline
    s.programs_generation = shader_pipeline_generation();
  }
  auto it = s.cube_programs.find(static_cast<int32_t>(format));
  if (it != s.cube_programs.end()) {
    return it->second;
  }
  const char* glsl_format = storage_format_for(format);
  if (!glsl_format) {
    LOG_ERROR("Cube filter: no storage format for cube format %d", static_cast<int>(format));
    return nullptr;
  }
  DefineMap defines;
  defines["CUBE_FORMAT"] = glsl_format;
  Program* program = program_build_compute("shaders/blurcube.comp", defines);
  // The result is stored even when null, so a failed build is not tried again until the cache is
  // cleared. An unsupported format returns earlier, stores nothing and is logged on each call.
  s.cube_programs[static_cast<int32_t>(format)] = program;
  return program;
}

// A barrier on one mip of one face into GENERAL; the tracked layout becomes GENERAL.
void face_barrier(VkCommandBuffer cmd, TextureGpuRecord& record, uint32_t mip, uint32_t face, VkAccessFlags access) {
  vk_image_barrier(cmd, record.image, record.access, access, record.layout, VK_IMAGE_LAYOUT_GENERAL,
                   {VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, face, 1}, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  record.layout = VK_IMAGE_LAYOUT_GENERAL;
  record.access = access;
}

}  // namespace

void txtFilterCubemap(Texture* cube, float roughness_step) {
  TextureGpuRecord* record = cube ? texture_record_find(cube->id) : nullptr;
  if (!record || record->image == VK_NULL_HANDLE || !record->cube) {
    LOG_ERROR("Cube filter refused: %s", record ? "not a cube texture" : "no texture");
    return;
  }
  if (record->mip_count <= 1) {
    LOG_WARN("Cubemap didn't have mips assigned to it");
    return;
  }
  Program* program = cube_program(record->format);
  RenderContext ctx;
  if (!program || !BeginRenderCompute(&ctx, program)) {
    return;
  }
  debug_marker_begin(&ctx, "FilterCubeMap");
  image_layout_transition(&ctx, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT);
  struct Params {
    float face;
    float roughness;
    float one;
    uint32_t unused;
    int32_t face_index;
    float epsilon;
    float source_mip;
    uint32_t target_size;
  };
  static_assert(sizeof(Params) == 32, "the parameter block is 32 bytes");
  // Mip 0 is the source and is never written. With a step of 0.2 and a 256-wide cube, mip 3 gets
  // roughness 0.6, source mip 2 and target size 32, dispatched as 4 by 4 groups.
  for (int32_t e = 1; e < record->mip_count; ++e) {
    for (int32_t f = 0; f < 6; ++f) {
      if (VkCommandBuffer cmd = render_context_barrier_command_buffer(&ctx)) {
        face_barrier(cmd, *record, static_cast<uint32_t>(e), static_cast<uint32_t>(f), kMemoryAccess);
      }
      Params params{static_cast<float>(f),
                    static_cast<float>(e) * roughness_step,
                    1.0f,
                    0,
                    f,
                    0.0001f,
                    static_cast<float>(e - 1),
                    static_cast<uint32_t>(record->width) >> e};
      BindingMap buffers;
      buffers["FilterCubemapParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
      TextureBindingMap textures;
      binding_descriptor_init_mip0(&textures["sSourceCubemapMip"], cube, 0, kSamplerLinearClamp);
      BindingDescriptor& target = textures["imTarget"];
      binding_descriptor_init_level(&target, cube, e);
      // Has to follow the init call, which sets the flags to 0. Without the layer flag the view
      // would cover all layers instead of face f.
      target.flags |= kBindingUseLayer;
      target.array_layer = f;
      // The inline block is copied here, so params need not outlive this iteration.
      BindBuffers(&ctx, &buffers);
      BindTextures(&ctx, &textures);
      render_context_dispatch(&ctx, (static_cast<uint32_t>(record->width) >> e) / 8,
                              (static_cast<uint32_t>(record->height) >> e) / 8, 1);
      // Makes the face just written visible to shader reads in later dispatches.
      if (VkCommandBuffer cmd = render_context_barrier_command_buffer(&ctx)) {
        face_barrier(cmd, *record, static_cast<uint32_t>(e), static_cast<uint32_t>(f), VK_ACCESS_SHADER_READ_BIT);
      }
    }
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
}

void envmap_filter_test_clear() { state().cube_programs.clear(); }
