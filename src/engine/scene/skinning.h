// GPU skinning of imported glTF meshes: poses an object at a time (its scene's first
// animation played onto the node hierarchy, the skinning matrices of its first skin)
// and rewrites the object's positions and normals on the GPU from the rest pose kept
// beside them, in one compute dispatch.
//
// The CPU side (posing, the parameter block, the reference rule the shader follows)
// is skinning_cpu.h; the geometry layout (rest copies "VTXCoordsCopy" and
// "VTXNormalsCopy") is model_import_gpu.h.
//
// Main thread only. The program and the parameter buffer belong to the current
// device, made on first use; they go with the device or at the release of the
// process state.
#pragma once

#include <cstdint>

class Object;
struct GpuBuffer;
struct Program;

// The compute shader, under the asset base path.
inline constexpr const char* kSkinningShaderPath = "shaders/materials/geom_apply_skinning.comp";
// The parameter buffer's name, also the GLSL block it is bound to.
inline constexpr const char* kSkinningParamsBufferName = "ApplySkinningParamsBuffer";

// Poses the object at `time_seconds` (seconds, the unit of the file's key times) into
// copy min(copy_index, card count - 1) of its geometry: the skinning matrices of the
// scene's first skin are computed (skinning_compute_pose), the first 16 + 64 x n bytes
// of the parameter buffer are written, and skinning_group_count(vertex count) groups
// of 32 vertices are dispatched, recorded into the frame's command buffer.
//
// True when the dispatch was recorded. False with no work and no message when the
// object has no scene, or its scene no skin or no animation; false with a logged error
// when the skin has more joints than the parameter buffer holds, the geometry lacks
// one of the skinned attributes, or the program cannot be used (the shader's own
// errors are logged by the shader pipeline); false when a name the shader declares
// stays unbound (reported once by the render context, nothing dispatched).
//
// The geometry must have been uploaded (the import does it); the pass reads the
// GPU copies of the rest pose and the joints and weights.
bool skinning_dispatch(Object* object, int32_t copy_index, float time_seconds);

// The device's program and parameter buffer, made on first use (null while they
// cannot be made).
Program* skinning_program();
GpuBuffer* skinning_params_buffer();
