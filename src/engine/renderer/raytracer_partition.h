// The raytracing partition: one process-wide record holding the scene geometry of
// the current frame in a form the GPU can trace rays through. Geometry renderers
// write their transformed vertices and submit their surfaces into it
// (partition_submit.h), the scene player builds the face grid over it once per frame
// (partition_build.h), and the voxel, raytrace and instancing passes read it through
// voxel_occlusion_bindings / voxel_light_bindings of `buffers`.
//
// Every buffer and texture is made once, at its fixed size (or the device's storage
// range where that is smaller), and cleared when it is made; no frame allocates.
// The record is never freed while the process runs (the test hook releases it).
//
// Read-backs: the location table and the box are copied at the end of every build
// into the current frame slot's staging pair, and read from a slot only after that
// slot's fence (when the frame enters it again), together with the names and the
// count of the frame that wrote them.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/transformed_geometry.h"

struct GpuBuffer;
struct Program;
struct Texture;
class EngineComponent;
namespace GFXAPI {
struct Framebuffer;
}

// Fixed sizes of the partition's buffers (bytes) and grid.
inline constexpr uint64_t kPartitionGeometryBytes = 320000000;
inline constexpr uint64_t kPartitionIndexBytes = 72000000;
inline constexpr uint64_t kPartitionFacesBytes = 24000000;
inline constexpr uint64_t kPartitionVoxelBytes = 67108864;
inline constexpr uint64_t kPartitionFaceListBytes = 256000004;
inline constexpr uint64_t kPartitionFaceListTailsBytes = 67108864;
inline constexpr uint64_t kPartitionLocationBytes = kTransformedSlotCapacity * sizeof(TransformedDataLocation);
inline constexpr uint64_t kPartitionBBoxBytes = 224;
inline constexpr int32_t kPartitionGridSize[3] = {64, 64, 128};
inline constexpr int32_t kPartitionVoxelSize = 256;
inline constexpr int32_t kPartitionRasterSize = 256;

// "BBoxBuffer": the scene box at bytes 128 (minimum) and 144 (maximum); the words
// before it are the partition shaders' working values (see partition_grid.glsl).
inline constexpr uint32_t kBBoxMinOffset = 128;
inline constexpr uint32_t kBBoxMaxOffset = 144;
// Bits: 1 vertices, 2 faces, 4 face lists clipped; 8 a cell lists more faces than a
// ray tests in one cell (kPartitionCellReadLimit).
inline constexpr uint32_t kBBoxClipFlagsWord = 9;
inline constexpr uint32_t kPartitionCellReadLimit = 256;

// The compute program set.
enum class PartitionProgram : int32_t {
  kInitialize = 0,
  kSubmitProlog,
  kSubmit,
  kSurfaceBox,
  kFinalizeBox,
  kAllocate,
  kGenerateDrawIndirect,
};
inline constexpr int32_t kPartitionProgramCount = 7;

// What a build read back, resolved against the frame that produced it.
struct PartitionReadback {
  bool valid = false;
  uint32_t surface_count = 0;
  std::vector<std::string> names;                    // surface_count entries
  std::vector<TransformedDataLocation> locations;    // surface_count entries
  float bbox_min[3] = {0, 0, 0};
  float bbox_max[3] = {0, 0, 0};
  uint32_t clip_flags = 0;
};

struct PartitionReadbackSlot {
  GpuBuffer* locations = nullptr;  // "TransformedDataLocationReadbackBuffer"
  GpuBuffer* bbox = nullptr;       // "BBoxBufferReadback"
  bool written = false;
  uint32_t surface_count = 0;
  std::vector<std::string> names;
};

struct RaytracerPartition {
  uint32_t surface_count = 0;
  uint32_t surface_count_2 = 0;
  uint32_t previous_surface_count = 0;
  GpuBuffer* bbox_buffer = nullptr;             // "BBoxBuffer"
  GpuBuffer* geometry_buffer = nullptr;         // "GeometryRaytrace"
  GpuBuffer* index_buffer = nullptr;            // "TransformedDataIndices"
  GpuBuffer* faces_buffer = nullptr;            // "TransformedDataFaces"
  GpuBuffer* voxel_colors_buffer = nullptr;     // "VoxelColorsBuffer"
  GpuBuffer* voxel_occlusion_buffer = nullptr;  // "VoxelOcclusionBuffer"
  GpuBuffer* face_list_buffer = nullptr;        // "GeometryIndicesList"
  GpuBuffer* face_list_tails_buffer = nullptr;  // "GeometryIndicesListTails"
  GpuBuffer* location_buffer = nullptr;         // "TransformedDataLocationBuffer"
  Texture* grid_markers = nullptr;              // "GridMarkers", 64 x 64 x 128 r32ui
  Texture* voxel_colors = nullptr;              // "VoxelColors"
  Texture* voxel_occupancy = nullptr;           // "VoxelOccupancy"
  Texture* voxel_bounce_colors = nullptr;       // "VoxelBounceColors"
  // The third and fourth are the manual box minimum and maximum (the voxelizer's).
  float bounds[4][3] = {};
  uint8_t bbox_from_raytraced = 1;
  GFXAPI::Framebuffer* framebuffer = nullptr;   // "raytracer_partitioning", 256 x 256, no attachments
  std::vector<std::string> surface_names;       // kTransformedSlotCapacity slots

  // The buffers above under the binding sets' fields.
  RaytracerPartitionBuffers buffers;
  // One staging pair per frame slot, and the last pair read after its fence.
  std::array<PartitionReadbackSlot, kFrameSlotCount> readback_slots;
  PartitionReadback readback;
  // Submissions refused this frame (past the slot capacity); one warning per frame.
  uint32_t refused_this_frame = 0;
  // Voxelizations recorded into the voxel grid since the record was made: 0 while
  // "VoxelColors" and "VoxelOccupancy" hold nothing the voxelizer wrote.
  uint32_t voxel_fill_count = 0;
  // The two voxel textures hold this frame's scene: a voxelization copied the grid
  // into them since the frame began (cleared at every frame start). A frame whose
  // voxelizer is off or has no surface leaves them holding an earlier frame's.
  bool voxel_volume_current = false;
};

// The record; null until the first raytracer made it.
RaytracerPartition* raytracer_partition();
// The record, made on the first call (buffers, textures, framebuffer, all cleared);
// null (logged) when a buffer or texture cannot be made. Later calls make nothing.
RaytracerPartition* raytracer_partition_ensure();

// The partition every user reaches this frame: the record when the frame has a
// raytracer (frame_raytracer) and the record exists, else null.
RaytracerPartition* frame_partition();

// The frame's raytracer is found at every project frame start (frame_renderer.h);
// tools and suites that run the partition's users outside a project frame set it
// here (defined with the frame renderer's state).
void frame_raytracer_set(EngineComponent* raytracer);

// Frame start: previous_surface_count := surface_count, both counts := 0, and the
// per-frame refusal warning is armed again. Nothing without a record.
void raytracer_partition_frame_reset();

// The voxelized scene as the fog and voxel lighting read it; `filled` is 0 unless
// the textures hold this frame's voxelization (voxel_volume_current), so that the
// passes never trace an earlier frame's volume.
VoxelVolume partition_voxel_volume(const RaytracerPartition* partition);

// Loads the compute programs (initialise, submit prolog, submit, surface box,
// finalise box, allocate; and the draw-indirect generation). True once the
// initialise, submit, surface-box and finalise-box programs exist; later calls
// then return at once; otherwise the next call loads all of them again.
bool partition_programs_load();
// A program of the set; null when it is missing or failed to compile.
Program* partition_program(PartitionProgram which);

// Slot capacities that the buffers give on this device (after any capping).
uint32_t partition_vertex_capacity(const RaytracerPartition* partition);
uint32_t partition_face_capacity(const RaytracerPartition* partition);
uint32_t partition_face_list_capacity(const RaytracerPartition* partition);

// The read-back of the current frame slot, taken when its copy has finished (after
// the slot's fence): updates `partition->readback` when the slot held a copy, then
// records this frame's copy (location table, box, names, count) into that slot.
// Called at the end of every build; logs one warning per clipped buffer.
void partition_readback_cycle(RaytracerPartition* partition);
