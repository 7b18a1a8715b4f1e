#include "engine/scene/skinning.h"

#include <string>
#include <vector>

#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/model_import_gpu.h"
#include "engine/scene/skinning_cpu.h"
#include "engine/shaders/program.h"
#include "system/log.h"

namespace {

// What skinning made on the current device: the program (the shader pipeline owns
// it) and the parameter buffer. Both go with the device, or at the release of the
// process state, which takes the shader pipeline's programs along.
struct SkinningGpu : DeviceState {
  Program* program = nullptr;
  GpuBuffer* params = nullptr;

  ~SkinningGpu() override { gpu_buffer_release(params); }
};

// The attributes the shader reads or writes besides the parameter buffer.
constexpr const char* kSkinnedAttributes[] = {"VTXCoords", "VTXNormals", "VTXBonesWeights", kRestPositionsAttribute,
                                              kRestNormalsAttribute};

}  // namespace

Program* skinning_program() {
  if (const SkinningGpu* s = device_state_find<SkinningGpu>(); s && s->program) {
    return s->program;
  }
  Program* program = program_build_compute(kSkinningShaderPath, empty_define_map);
  if (!program) {
    return nullptr;
  }
  // Without a device nothing is kept: the next call builds it again.
  if (SkinningGpu* s = device_state_tied<SkinningGpu>()) {
    s->program = program;
  }
  return program;
}

GpuBuffer* skinning_params_buffer() {
  if (const SkinningGpu* s = device_state_find<SkinningGpu>(); s && s->params) {
    return s->params;
  }
  GpuBuffer* buffer = gpu_buffer_create_storage(kSkinningParamsBufferName, kSkinningParamsBufferSize);
  if (!buffer || buffer->id == 0 || buffer->size < kSkinningParamsBufferSize) {
    LOG_ERROR("The skinning parameter buffer <%s> of %u bytes could not be made", kSkinningParamsBufferName,
              kSkinningParamsBufferSize);
    gpu_buffer_release(buffer);
    return nullptr;
  }
  // The state is asked for only now, after the buffer: made first, it goes before
  // whatever making the buffer installed for the device's shutdown.
  SkinningGpu* s = device_state_tied<SkinningGpu>();
  if (!s) {
    gpu_buffer_release(buffer);
    return nullptr;
  }
  s->params = buffer;
  return buffer;
}

bool skinning_dispatch(Object* object, int32_t copy_index, float time_seconds) {
  if (!object || !object->gltf_scene) {
    return false;
  }
  GltfScene* scene = object->gltf_scene;
  if (scene->skins.empty() || scene->animations.empty()) {
    return false;
  }
  GeometryInformation* geometry = object->geometry;
  if (!geometry || geometry->gpu_allocated) {
    LOG_ERROR("Skinning <%s>: the object has no geometry of its own to pose", object->name.c_str());
    return false;
  }
  for (const char* name : kSkinnedAttributes) {
    if (geometry_attribute_index(geometry, name) < 0 || !geometry_find_attribute(geometry, name)) {
      LOG_ERROR("Skinning <%s>: the geometry has no attribute <%s>; not posed", object->name.c_str(), name);
      return false;
    }
  }

  Program* program = skinning_program();
  GpuBuffer* params = skinning_params_buffer();
  if (!params) {
    return false;
  }
  std::vector<Matrix> skinning;
  if (!skinning_compute_pose(scene, time_seconds, &skinning)) {
    return false;  // a skin with too many joints is logged there
  }
  std::vector<uint8_t> block;
  if (!skinning_params_block(geometry->vertex_count, copy_index, geometry->card_count, skinning, &block)) {
    return false;
  }
  if (geometry->vertex_count == 0) {
    return false;
  }

  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    LOG_ERROR("Skinning <%s>: the program <%s> cannot run; not posed", object->name.c_str(), kSkinningShaderPath);
    return false;
  }
  BindingMap bindings;
  for (const auto& [name, buffer] : geometry_named_buffers(geometry)) {
    if (buffer) {
      bindings[name] = buffer_binding_whole(buffer);
    }
  }
  bindings[kSkinningParamsBufferName] = buffer_binding_whole(params);
  GpuRecording recording = render_context_recording(&ctx);
  gpubufferUpdateRange(recording, params, 0, block.size(), block.data());
  BindBuffers(&ctx, &bindings);
  // A name left unbound is reported once by the check, and nothing is dispatched.
  const bool bound = render_context_check_bound(&ctx);
  if (bound) {
    render_context_dispatch(&ctx, skinning_group_count(geometry->vertex_count), 1, 1);
  }
  render_context_end(&ctx);
  return bound;
}
