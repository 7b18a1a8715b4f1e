// Indirect-argument passes: five single-workgroup compute passes that write the
// arguments of draws and dispatches whose counts are only known on the GPU (instance
// counts, generated triangles or points, transformed geometry).
//
// Each builder binds its parameter block, the output range, a source and the caller's
// instance parameters (the std140 InstanceParams record), and dispatches one
// workgroup of one entry of "shaders/materials/commons_indirect.glsl". The output is a
// standard Vulkan indirect command: an indexed draw (5 words), a non-indexed draw (4
// words) or a dispatch (3 words). Callers usually take the output range from the
// indirect ring (indirect_ring_alloc) and then draw or dispatch indirectly from it.
//
// Each builder makes its own render context, so its dispatch joins the frame's root
// command buffer when one exists and runs before the caller's later indirect draw;
// the barrier after it makes the arguments visible to that draw.
//
// Never stale: when a builder cannot run (its program failed to compile, a binding was
// refused), the commands it would have written are filled with zeros instead, so the
// draw or dispatch that reads them does nothing.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <span>

#include "engine/api/grd_buffer.h"

struct Program;

inline constexpr uint32_t kDrawElementsCommandBytes = 20;
inline constexpr uint32_t kDrawArraysCommandBytes = 16;
inline constexpr uint32_t kDispatchCommandBytes = 12;

enum class IndirectProgram : int32_t {
  kElementsFromBuffer = 0,
  kTrianglesFromGeometry = 1,
  kPointsFromGeometry = 2,
  kDispatchFromBuffer = 3,
  kDispatchFromTransformedGeometry = 4,
};
inline constexpr int32_t kIndirectProgramCount = 5;

// Builds the five programs; nothing after its first call.
void indirect_args_setup();
// The program of a builder (null before setup).
Program* indirect_args_program(IndirectProgram which);
// The entry define of a builder ("MAIN_BUILD_..."), built with the value "main".
const char* indirect_args_entry(IndirectProgram which);

// Indexed draw `command_index` of the output (bytes 20 x index ..): index count =
// source[source_index] x 3, instance count from the instance parameters.
void build_draw_elements_indirect_from_buffer(const BufferBinding& output, int32_t command_index,
                                              const BufferBinding& instance_params, GpuBuffer* source,
                                              int32_t source_index);
// One indexed draw per surface 0..last_surface of a geometry from its record: index
// count = the surface's triangle count x 3, first index = the surface's place in the
// shared data buffer for a GPU-placed geometry, else 0; plus, for surface s,
// first_indices[s] (where its index buffer starts in the Vulkan buffer it lies in,
// gpu_buffer_first_index; 0 past the span's end).
void build_draw_triangles_indirect_from_geometry(const BufferBinding& output, const BufferBinding& instance_params,
                                                 const BufferBinding& geometry_params, int32_t last_surface,
                                                 std::span<const uint32_t> first_indices = {});
// One non-indexed draw of all the geometry's vertices for all instances.
void build_draw_points_indirect_from_geometry(const BufferBinding& output, const BufferBinding& instance_params,
                                              const BufferBinding& geometry_params);
// A dispatch of ceil(source[source_index] x instances / 64) groups (split over y past
// 65535).
void build_dispatch_indirect_from_buffer(const BufferBinding& output, const BufferBinding& instance_params,
                                         GpuBuffer* source, int32_t source_index);
// A dispatch of ceil(faces / 64) groups over the faces of surface slot `value` of the
// transformed-data location buffer.
void build_dispatch_indirect_from_transformed_geometry(const BufferBinding& output,
                                                       const BufferBinding& instance_params,
                                                       GpuBuffer* transformed_data, int32_t value);

// Test hook: forgets the programs, the rest of the process state kept, so the next
// setup builds them again.
void indirect_args_test_clear();
