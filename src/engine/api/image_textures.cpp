/*
 * Turns image files and HDR environment maps into GPU textures, and fills a 2D texture's mip chain
 * with one compute dispatch. Loading runs decode, capacity check, texture creation and upload in
 * that order, and a failure up to creation yields null. Mip generation picks a compute program by
 * image type, plans the group counts and target levels, then records a counter clear, the bindings
 * and the dispatch into a render context. Programs and already logged warnings are kept per
 * process, while the atomic counter buffer is kept per device.
 */
#include "engine/api/image_textures.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <vulkan/vulkan.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/api/asset_capacity.h"
#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/image/envmap_convert.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_files.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/envmap_filter.h"
#include "engine/api/texture_transfer.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct ImageTextureState {
  // Plain pointers: clearing the map forgets the programs without freeing them.
  std::map<int32_t, Program*> mip_programs;  // by image type; built on first use
  uint64_t programs_generation = 0;           // of the shader pipeline they were built in
  // Keys of the warnings already logged; dropping the state lets them appear again.
  std::set<std::string> reported;
};

ImageTextureState& state() { return process_state<ImageTextureState>(); }

// The mip generation's atomic counter on one device; it goes with the device or at
// the next release of the process state.
struct MipCounter : DeviceState {
  // Stays null until atomic_buffer() first needs it.
  GpuBuffer* buffer = nullptr;
  ~MipCounter() override { gpu_buffer_release(buffer); }
};

// The key alone decides, not the message: a second texture of an already reported kind logs
// nothing, even though its name differs.
void warn_once(const std::string& key, const std::string& message) {
  if (state().reported.insert(key).second) {
    LOG_WARN("%s", message.c_str());
  }
}

// Returns null for an image type without a shader format. A program that failed to build is cached
// like any other, so callers must check `invalid`, and the build is not tried again until the
// pipeline generation changes.
Program* mip_program(int32_t image_type) {
  const char* format = mip_program_format(image_type);
  if (!format) {
    return nullptr;
  }
  ImageTextureState& s = state();
  // Has to come before the lookup, which could otherwise return a pointer to a program from the
  // previous pipeline.
  if (s.programs_generation != shader_pipeline_generation()) {
    s.mip_programs.clear();  // gone with a reset of the shader pipeline
    s.programs_generation = shader_pipeline_generation();
  }
  auto it = s.mip_programs.find(image_type);
  if (it == s.mip_programs.end()) {
    DefineMap defines;
    defines[kMipFormatDefine] = format;
    it = s.mip_programs.emplace(image_type, program_build_compute(kMipShaderPath, defines)).first;
  }
  return it->second;
}

// Null when the device has no state to tie the counter to. The buffer may also come back with id
// 0, so callers check both.
GpuBuffer* atomic_buffer() {
  MipCounter* counter = device_state_tied<MipCounter>();
  if (!counter) {
    return nullptr;
  }
  if (!counter->buffer) {
    counter->buffer = gpu_buffer_create_storage("MipAtomicBuffer", 256);
  }
  return counter->buffer;
}

// The layout of the "MipConstants" block (std140).
struct MipConstants {
  uint32_t mips;
  uint32_t num_work_groups;
  uint32_t work_group_offset[2];
  float inv_input_size[2];
};
// Two 4-byte integers followed by two pairs at offsets 8 and 16 make 24 bytes, which meets the
// 8-byte alignment std140 gives a two-component vector without padding.
static_assert(sizeof(MipConstants) == 24);

}  // namespace

const char* mip_program_format(int32_t image_type) {
  switch (image_type) {
    case IMAGE_TYPE_RGBA8: return "rgba8";
    case IMAGE_TYPE_RGBA16F: return "rgba16f";
    case IMAGE_TYPE_R8: return "r8";
    case IMAGE_TYPE_R16F: return "r16f";
    default: return nullptr;
  }
}

// Without a positive size and at least two mips the plan is returned as constructed, with no
// target levels.
MipDispatchPlan mip_dispatch_plan(int32_t width, int32_t height, int32_t mip_count) {
  MipDispatchPlan plan;
  if (width <= 0 || height <= 0 || mip_count <= 1) {
    return plan;
  }
  // Rounds up so that a partial tile at the edge gets its own group: a width of kMipTileSize + 1
  // gives 2 groups.
  plan.groups_x = static_cast<uint32_t>((width + kMipTileSize - 1) / kMipTileSize);
  plan.groups_y = static_cast<uint32_t>((height + kMipTileSize - 1) / kMipTileSize);
  plan.written_levels = std::min(mip_count - 1, kMipMaxLevels);
  // Always fills kMipMaxLevels entries, repeating the last written level. With 4 mips and a limit
  // above 3, written_levels is 3 and the list runs 1, 2, 3, 3 and so on, so no entry names a level
  // the texture lacks.
  for (int32_t i = 0; i < kMipMaxLevels; ++i) {
    plan.dst_mips.push_back(std::min(i + 1, plan.written_levels));
  }
  return plan;
}

Texture* txtCreateFromFile(const std::string& name, const std::string& path) {
  CpuImagePtr image = GFXAPI::imgLoad(path);
  if (!image) {
    return nullptr;
  }
  // Asked before creation, so a refused image never takes GPU memory.
  if (!texture_capacity_admit(path, image->width, image->height, 1, image->image_type, true)) {
    return nullptr;
  }
  Texture* texture = txtCreateWithMips(name, kTextureKind2D, static_cast<int32_t>(image->width),
                                       static_cast<int32_t>(image->height), image->image_type);
  // Failed creation shows as id 0 on an object that still exists, which is why it is released here
  // before returning null.
  if (texture->id == 0) {
    LOG_ERROR("Texture <%s> from <%s> could not be made", name.c_str(), path.c_str());
    txtRelease(texture);
    return nullptr;
  }
  txtUpdate(texture, image.get(), 0);
  // Set after the image exists: the flags tell later users what the texture holds.
  if (image->image_type == IMAGE_TYPE_RGBA8 || image->image_type == IMAGE_TYPE_RGB8) {
    texture->colour_image = 1;
    texture->sampled_only = 1;
  }
  return texture;
}

// The result has six entries in every case. When loading or conversion fails they are all null, so
// callers can index it without checking its size.
std::vector<CpuImagePtr> hdr_cube_faces_load(const std::string& path) {
  std::vector<CpuImagePtr> faces(6);
  CpuImagePtr equirect = GFXAPI::imgLoadTypeHDR(path, IMAGE_TYPE_RGB32F);
  if (!equirect) {
    return faces;
  }
  std::vector<CpuImagePtr> converted = equirect_to_cubemap(*equirect);
  if (converted.size() != faces.size()) {
    LOG_ERROR("Environment map <%s> could not be converted into cube faces", path.c_str());
    return faces;
  }
  for (std::size_t i = 0; i < faces.size(); ++i) {
    faces[i] = std::move(converted[i]);
  }
  return faces;
}

Texture* txtCreateCubemapFromHDR(const std::string& name, const std::string& path) {
  std::vector<CpuImagePtr> faces = hdr_cube_faces_load(path);
  if (!faces[0]) {
    return nullptr;
  }
  // Counts six layers, one per cube face, at the size of the first face.
  if (!texture_capacity_admit(path, faces[0]->width, faces[0]->height, 6, faces[0]->image_type, true)) {
    return nullptr;
  }
  Texture* texture = txtCreateWithMips(name, kTextureKindCube, static_cast<int32_t>(faces[0]->width),
                                       static_cast<int32_t>(faces[0]->height), faces[0]->image_type);
  if (texture->id == 0) {
    LOG_ERROR("Cube texture <%s> from <%s> could not be made", name.c_str(), path.c_str());
    txtRelease(texture);
    return nullptr;
  }
  for (int32_t i = 0; i < 6; ++i) {
    if (faces[i]) {
      txtUpdate(texture, faces[i].get(), i);
      // Lets go of each face right after its upload, so the CPU copies do not pile up until
      // filtering. txtUpdate must therefore be finished with the pixels when it returns.
      faces[i].reset();
    }
  }
  // Gets only the texture, so the faces have to be uploaded before this call.
  txtFilterCubemap(texture, 2.0f);
  return texture;
}

// Returns 1 on every path, including the skipped ones, so the result does not tell whether mips
// were written.
int32_t txtGenerateMipmaps(Texture* texture) {
  if (!texture || texture->mip_count <= 1) {
    return 1;
  }
  if (texture->kind != kTextureKind2D || texture->layers != 1) {
    warn_once(fmt::format("kind {0}", texture->kind),
              fmt::format("Mip generation is for 2D textures; <{0}> (kind {1}, {2} layers) is left alone",
                          texture->name, texture->kind, texture->layers));
    return 1;
  }
  Program* program = mip_program(texture->image_type);
  if (!program) {
    warn_once(fmt::format("type {0}", texture->image_type),
              fmt::format("No mip program for image type {0}: <{1}> keeps its mips", texture->image_type,
                          texture->name));
    return 1;
  }
  if (program->invalid) {
    warn_once("invalid", fmt::format("The mip program <{0}> did not build; no mips are generated", kMipShaderPath));
    return 1;
  }
  TextureGpuRecord* record = texture_record_find(texture->id);
  GpuBuffer* counter = atomic_buffer();
  if (!record || record->image == VK_NULL_HANDLE || !counter || counter->id == 0) {
    return 1;
  }

  const MipDispatchPlan plan = mip_dispatch_plan(texture->width, texture->height, texture->mip_count);
  if (texture->mip_count - 1 > kMipMaxLevels) {
    warn_once("levels", fmt::format("<{0}>: only mips 1 to {1} are generated", texture->name, kMipMaxLevels));
  }
  MipConstants constants{};
  constants.mips = static_cast<uint32_t>(texture->mip_count);
  // Must agree with the group counts passed to the dispatch below: a 4 by 3 plan gives 12.
  constants.num_work_groups = plan.groups_x * plan.groups_y;
  constants.inv_input_size[0] = 1.0f / static_cast<float>(texture->width);
  constants.inv_input_size[1] = 1.0f / static_cast<float>(texture->height);

  RenderContext rc;
  // Once this succeeds the context has to reach render_context_end, so an early return added
  // further down must end it too.
  if (!BeginRenderCompute(&rc, program)) {
    return 1;
  }
  debug_marker_begin(&rc, "Generate MipMaps");
  // One image is both sampled at mip 0 and written as storage at the other levels; GENERAL is the
  // layout that permits both.
  image_layout_transition(&rc, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
  // The last group sets the counter back to 0; clearing it first keeps a run that
  // was cut short from spoiling the next one.
  buffer_fill(&rc, counter->id, 0, static_cast<uint32_t>(counter->size), 0);
  // Makes the clear visible to the shader; without it the dispatch could count from a stale value.
  render_context_buffer_barriers(&rc, {buffer_binding_whole(counter)});

  BindingMap buffers;
  // Refers to the local `constants`, which must stay alive and unchanged until the dispatch is
  // recorded.
  buffers["MipConstants"] = buffer_binding_inline(&constants, sizeof(constants));
  buffers["MipAtomicBuffer"] = buffer_binding_whole(counter);
  TextureBindingMap textures;
  binding_descriptor_init_mip0(&textures["imgSrc"], texture, 0, kSamplerLinearClamp);
  // One array binding with an element per planned entry, all on the same texture and differing
  // only in mip level.
  BindingDescriptor& dst = textures["imgDst"];
  binding_descriptor_clear(&dst);
  dst.image_type = texture->image_type;
  for (int32_t mip : plan.dst_mips) {
    dst.textures.push_back(BindingTexture{texture->id, mip});
  }
  BindBuffers(&rc, &buffers);
  BindTextures(&rc, &textures);
  render_context_dispatch(&rc, plan.groups_x, plan.groups_y, 1);
  // Whoever reads the mips next in the same command buffer waits for the dispatch.
  render_context_barrier_written(&rc);
  debug_marker_end(&rc);
  render_context_end(&rc);
  return 1;
}

// Drops the program cache, the warning keys and the device's counter together; the next mip
// generation creates them anew.
void image_textures_test_clear() {
  process_state_drop<ImageTextureState>();
  device_state_drop<MipCounter>();
}
