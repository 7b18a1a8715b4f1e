/*
 * Creates and keeps the one partition record for the device: its storage buffers, volume textures,
 * staging pairs and attachment-free framebuffer. The record hangs on a device-state holder whose
 * destructor releases it, while the compute programs sit in process state and are only forgotten.
 * raytracer_partition_ensure must have succeeded before the lookups return anything but null.
 * Within a frame, the reset comes first, submissions then raise the counts, and
 * partition_readback_cycle ends the build by reading an earlier frame's copy and recording a new
 * one. Capacities come from the sizes the buffers really got, not from the constants.
 */
#include "engine/renderer/raytracer_partition.h"

#include <algorithm>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/device_state_tie.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr const char* kPartitionGeometryFile = "shaders/geometry_partitioning/raytrace_partition_geometry.comp";
constexpr const char* kAllocateCellsFile = "shaders/geometry_partitioning/raytrace_allocate_cells.comp";

// One row per compute program. The entry name is defined as "main" when the file is compiled, so
// one source file yields several programs: the row with "mainSubmitSurface" turns that function
// into the shader's main.
struct ProgramDesc {
  const char* file;
  const char* entry;
  // Adds the define PASS_1 = 1 to the build of this program.
  bool pass_1;
};

// In the order of PartitionProgram.
constexpr ProgramDesc kPrograms[kPartitionProgramCount] = {
    {kPartitionGeometryFile, "mainInitializeRTStructures", true},
    {kPartitionGeometryFile, "mainSubmitSurfaceProlog", false},
    {kPartitionGeometryFile, "mainSubmitSurface", false},
    {kPartitionGeometryFile, "mainCalculateBoundingBoxForSurface", false},
    {kPartitionGeometryFile, "mainFinalizeBoundingBox", false},
    {kAllocateCellsFile, "mainAllocateMemoryForCells", false},
    {kPartitionGeometryFile, "mainGenerateDrawIndirectCommands", false},
};

// The programs belong to the shader pipeline: they are forgotten, not destroyed,
// with the process state.
struct PartitionState {
  std::array<Program*, kPartitionProgramCount> programs{};
  // Set only once the four required programs are valid; until then each load call builds the whole
  // set again.
  bool programs_complete = false;
};

PartitionState& state() { return process_state<PartitionState>(); }

// Declared ahead because the holder's destructor below needs it.
void release_partition(RaytracerPartition* p);

// The record and its GPU objects live on one device.
struct PartitionGpu : DeviceState {
  // Owned by the holder. It stays null between the holder's creation and the assignment in
  // raytracer_partition_ensure, which release_partition accepts.
  RaytracerPartition* partition = nullptr;

  ~PartitionGpu() override { release_partition(partition); }
};

RaytracerPartition* made_partition() {
  const PartitionGpu* made = device_state_find<PartitionGpu>();
  return made ? made->partition : nullptr;
}

// A buffer smaller than requested is kept with a warning instead of failing. This works because
// the capacity functions divide the actual size, so the limits they give shrink with the buffer.
GpuBuffer* make_storage(const char* name, uint64_t bytes) {
  GpuBuffer* b = gpu_buffer_create_storage(name, bytes);
  if (b && b->id != 0 && b->size < bytes) {
    LOG_WARN("Raytracer partition: <%s> holds %llu of its %llu bytes on this device; larger scenes are clipped",
             name, static_cast<unsigned long long>(b->size), static_cast<unsigned long long>(bytes));
  }
  return b;
}

Texture* make_volume(const char* name, int32_t w, int32_t h, int32_t d, int32_t image_type, int32_t sampler) {
  Texture* t = txtCreateWithMips3D(name, w, h, d, image_type);
  if (t) t->sampler_type = sampler;
  return t;
}

bool buffer_ok(const GpuBuffer* b) { return b && b->id != 0; }

// Also used on a half-built record: members start as null and each is tested, so create_partition
// can call it at whichever check fails. The copies in `buffers` own nothing and are not released
// separately.
void release_partition(RaytracerPartition* p) {
  if (!p) return;
  for (GpuBuffer* b : {p->bbox_buffer, p->geometry_buffer, p->index_buffer, p->faces_buffer, p->voxel_colors_buffer,
                       p->voxel_occlusion_buffer, p->face_list_buffer, p->face_list_tails_buffer, p->location_buffer}) {
    if (b) gpu_buffer_release(b);
  }
  for (PartitionReadbackSlot& slot : p->readback_slots) {
    if (slot.locations) gpu_buffer_release(slot.locations);
    if (slot.bbox) gpu_buffer_release(slot.bbox);
  }
  for (Texture* t : {p->grid_markers, p->voxel_colors, p->voxel_occupancy, p->voxel_bounce_colors}) {
    if (t) txtRelease(t);
  }
  delete p->framebuffer;
  delete p;
}

// Zeroes the mapped memory so that a slot never exposes leftover bytes. It runs before the buffers
// are checked, hence it tolerates null and unmapped ones.
void clear_staging(GpuBuffer* b) {
  if (const GpuBufferRecord* r = b ? gpu_buffer_record(b->id) : nullptr; r && r->mapped) {
    std::memset(r->mapped, 0, b->size);
  }
}

RaytracerPartition* create_partition() {
  auto* p = new RaytracerPartition;
  p->bbox_buffer = make_storage("BBoxBuffer", kPartitionBBoxBytes);
  p->geometry_buffer = make_storage("GeometryRaytrace", kPartitionGeometryBytes);
  // An index buffer with storage use; its memory is not cleared by the buffer layer.
  p->index_buffer = gpu_buffer_create_index("TransformedDataIndices", kPartitionIndexBytes);
  p->faces_buffer = make_storage("TransformedDataFaces", kPartitionFacesBytes);
  p->voxel_colors_buffer = make_storage("VoxelColorsBuffer", kPartitionVoxelBytes);
  p->voxel_occlusion_buffer = make_storage("VoxelOcclusionBuffer", kPartitionVoxelBytes);
  p->face_list_buffer = make_storage("GeometryIndicesList", kPartitionFaceListBytes);
  p->face_list_tails_buffer = make_storage("GeometryIndicesListTails", kPartitionFaceListTailsBytes);
  p->location_buffer = make_storage("TransformedDataLocationBuffer", kPartitionLocationBytes);
  for (PartitionReadbackSlot& slot : p->readback_slots) {
    slot.locations = gpu_buffer_create_staging("TransformedDataLocationReadbackBuffer", kPartitionLocationBytes);
    slot.bbox = gpu_buffer_create_staging("BBoxBufferReadback", kPartitionBBoxBytes);
    clear_staging(slot.locations);
    clear_staging(slot.bbox);
  }
  // All buffers are requested first and checked together, so one failure path covers them all. No
  // holder owns the record yet, so it has to be released here.
  for (const GpuBuffer* b : {p->bbox_buffer, p->geometry_buffer, p->index_buffer, p->faces_buffer,
                             p->voxel_colors_buffer, p->voxel_occlusion_buffer, p->face_list_buffer,
                             p->face_list_tails_buffer, p->location_buffer}) {
    if (!buffer_ok(b)) {
      LOG_ERROR("Raytracer partition: a buffer could not be made; no partition");
      release_partition(p);
      return nullptr;
    }
  }
  for (const PartitionReadbackSlot& slot : p->readback_slots) {
    if (!buffer_ok(slot.locations) || !buffer_ok(slot.bbox)) {
      LOG_ERROR("Raytracer partition: a read-back buffer could not be made; no partition");
      release_partition(p);
      return nullptr;
    }
  }
  // Done only after the checks, when the buffer is known to exist.
  buffer_clear(p->index_buffer);

  p->grid_markers = make_volume("GridMarkers", kPartitionGridSize[0], kPartitionGridSize[1], kPartitionGridSize[2],
                                IMAGE_TYPE_R32UI, kSamplerNearestClamp);
  p->voxel_colors = make_volume("VoxelColors", kPartitionVoxelSize, kPartitionVoxelSize, kPartitionVoxelSize,
                                IMAGE_TYPE_RGBA8, kSamplerLinearMipsBorder);
  p->voxel_occupancy = make_volume("VoxelOccupancy", kPartitionVoxelSize, kPartitionVoxelSize, kPartitionVoxelSize,
                                   IMAGE_TYPE_R8, kSamplerLinearMipsBorder);
  p->voxel_bounce_colors = make_volume("VoxelBounceColors", kPartitionVoxelSize, kPartitionVoxelSize,
                                       kPartitionVoxelSize, IMAGE_TYPE_RGBA8, kSamplerLinearMipsBorder);
  for (Texture* t : {p->grid_markers, p->voxel_colors, p->voxel_occupancy, p->voxel_bounce_colors}) {
    if (!t || t->id == 0) {
      LOG_ERROR("Raytracer partition: a 3D texture could not be made; no partition");
      release_partition(p);
      return nullptr;
    }
    // No pass may read undefined texels, "VoxelBounceColors" included (nothing writes it).
    texture_clear_color_all_mips_now(t, VkClearColorValue{});
  }

  // There is no attachment to take a size from, so the extent is set explicitly before the bind.
  p->framebuffer = fbCreate("raytracer_partitioning");
  p->framebuffer->set_width = kPartitionRasterSize;
  p->framebuffer->set_height = kPartitionRasterSize;
  fbBind(p->framebuffer);

  // Minimum and maximum start out equal, so the manual box has no volume until someone sets it.
  for (auto& b : p->bounds) b[0] = b[1] = b[2] = -0.5f;
  p->bbox_from_raytraced = 1;
  // Sized once to the full slot capacity, so the read-back can copy any clamped range of names
  // without checking the vector's length.
  p->surface_names.assign(kTransformedSlotCapacity, std::string());
  // Positional initialisation: the order here must follow the field order of
  // RaytracerPartitionBuffers.
  p->buffers = RaytracerPartitionBuffers{p->bbox_buffer,         p->geometry_buffer,    p->index_buffer,
                                         p->faces_buffer,        p->voxel_colors_buffer, p->voxel_occlusion_buffer,
                                         p->face_list_buffer,    p->face_list_tails_buffer, p->location_buffer};
  return p;
}

// Whole elements that fit, rounded down; a null buffer gives 0. The clamp comes before the
// narrowing cast, so a huge count saturates instead of wrapping.
uint32_t elements(const GpuBuffer* b, uint64_t stride) {
  if (!b) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(b->size / stride, 0xFFFFFFFFu));
}

// The flags are independent bits, so several warnings can come from one value: 5 (1 + 4) reports
// vertices and cell lists. Bit 8 differs from the others in that nothing was clipped from the
// buffer; the list is just longer than a ray will test.
void warn_clipped(uint32_t flags) {
  if (flags & 1u) LOG_WARN("Raytracer partition: the scene outgrew <GeometryRaytrace>; vertices were clipped");
  if (flags & 2u) {
    LOG_WARN("Raytracer partition: the scene outgrew <TransformedDataIndices>/<TransformedDataFaces>; faces were "
             "clipped");
  }
  if (flags & 4u) LOG_WARN("Raytracer partition: the scene outgrew <GeometryIndicesList>; cell lists were clipped");
  if (flags & 8u) {
    LOG_WARN("Raytracer partition: a cell of <GeometryIndicesListTails> lists more faces than a ray tests there "
             "(%u); rays may miss faces in it",
             kPartitionCellReadLimit);
  }
}

}  // namespace

RaytracerPartition* raytracer_partition() { return made_partition(); }

RaytracerPartition* raytracer_partition_ensure() {
  if (RaytracerPartition* made = made_partition()) return made;
  RaytracerPartition* p = create_partition();
  if (!p) return nullptr;
  // Made after the partition's buffers: it then goes before whatever making them
  // installed for the device's shutdown.
  PartitionGpu* kept = device_state_tied<PartitionGpu>();
  // Without a holder nothing would ever release the record, so it is given up here.
  if (!kept) {
    LOG_ERROR("Raytracer partition: made while the device is going away; released");
    release_partition(p);
    return nullptr;
  }
  // From here on the holder owns the record. The result of the program load does not affect the
  // return value: a record can exist while partition_program still gives null.
  kept->partition = p;
  partition_programs_load();
  return p;
}

RaytracerPartition* frame_partition() { return frame_raytracer() ? made_partition() : nullptr; }

void raytracer_partition_frame_reset() {
  RaytracerPartition* p = made_partition();
  if (!p) return;
  // Must be saved before the count is zeroed. Names, read-back and voxel_fill_count carry over to
  // the new frame.
  p->previous_surface_count = p->surface_count;
  p->surface_count = 0;
  p->surface_count_2 = 0;
  p->refused_this_frame = 0;
  p->voxel_volume_current = false;
}

VoxelVolume partition_voxel_volume(const RaytracerPartition* partition) {
  VoxelVolume v;
  if (!partition) return v;
  // The maximum with 1 keeps a current volume from looking empty: a count of 0 gives 1 and 7 gives
  // 7, while a volume that is not current gives 0 whatever the count. Textures and buffers are
  // handed out in either case, so users must test `filled`.
  v.filled = partition->voxel_volume_current ? std::max(partition->voxel_fill_count, 1u) : 0u;
  v.colors = partition->voxel_colors;
  v.occupancy = partition->voxel_occupancy;
  v.buffers = partition->buffers;
  return v;
}

bool partition_programs_load() {
  PartitionState& s = state();
  if (s.programs_complete) return true;
  for (int32_t i = 0; i < kPartitionProgramCount; ++i) {
    const ProgramDesc& d = kPrograms[i];
    DefineMap defines;
    if (d.pass_1) defines.insert_or_assign("PASS_1", ShaderText("1"));
    defines.insert_or_assign(d.entry, ShaderText("main"));
    // The old program is destroyed only after its replacement is stored. A repeated load replaces
    // even programs that had compiled, so pointers from partition_program must not be kept across
    // a load that can still rebuild.
    Program* previous = s.programs[i];
    s.programs[i] = program_build_compute(d.file, defines);
    if (s.programs[i]) s.programs[i]->name = d.entry;
    program_destroy(previous);
  }
  auto ok = [&s](PartitionProgram p) {
    const Program* program = s.programs[static_cast<int32_t>(p)];
    return program && program->invalid == 0;
  };
  // The submit prolog, cell allocation and draw-indirect programs are not required here. They may
  // be missing although the load returns true, so their users must handle null.
  s.programs_complete = ok(PartitionProgram::kInitialize) && ok(PartitionProgram::kSubmit) &&
                        ok(PartitionProgram::kSurfaceBox) && ok(PartitionProgram::kFinalizeBox);
  if (!s.programs_complete) LOG_ERROR("Raytracer partition: the partition programs did not all compile");
  return s.programs_complete;
}

Program* partition_program(PartitionProgram which) {
  const int32_t i = static_cast<int32_t>(which);
  if (i < 0 || i >= kPartitionProgramCount) return nullptr;
  Program* p = state().programs[i];
  return p && p->invalid == 0 ? p : nullptr;
}

uint32_t partition_vertex_capacity(const RaytracerPartition* p) {
  return p ? elements(p->geometry_buffer, sizeof(TransformedVertex)) : 0;
}

uint32_t partition_face_capacity(const RaytracerPartition* p) {
  // A face needs three 4-byte indices in one buffer and one 4-byte word in the other, so the
  // scarcer one decides. At full size both give 6,000,000 (72,000,000 / 12 and 24,000,000 / 4); an
  // index buffer capped to 36,000,000 bytes would lower the result to 3,000,000.
  return p ? std::min(elements(p->index_buffer, 12), elements(p->faces_buffer, 4)) : 0;
}

uint32_t partition_face_list_capacity(const RaytracerPartition* p) {
  return p ? elements(p->face_list_buffer, 4) : 0;
}

void partition_readback_cycle(RaytracerPartition* p) {
  if (!p) return;
  // This slot's fence was waited for when the frame entered it, so its copy is done.
  const uint32_t index = GFXAPI::GetDeviceContext().command_ring.current % kFrameSlotCount;
  PartitionReadbackSlot& slot = p->readback_slots[index];
  // The old copy has to be read before the new one is recorded below, since both use the same
  // staging pair. On the first visit to a slot there is nothing to read.
  if (slot.written) {
    const GpuBufferRecord* locations = gpu_buffer_record(slot.locations->id);
    const GpuBufferRecord* bbox = gpu_buffer_record(slot.bbox->id);
    // If either buffer is not mapped, the previous read-back stays as it was.
    if (locations && locations->mapped && bbox && bbox->mapped) {
      PartitionReadback& r = p->readback;
      r.valid = true;
      r.surface_count = std::min<uint32_t>(slot.surface_count, kTransformedSlotCapacity);
      r.names = slot.names;
      r.locations.resize(r.surface_count);
      // An empty vector's data() may be null, which memcpy must never get.
      if (r.surface_count > 0) {
        std::memcpy(r.locations.data(), locations->mapped, r.surface_count * sizeof(TransformedDataLocation));
      }
      const auto* box = static_cast<const uint8_t*>(bbox->mapped);
      std::memcpy(r.bbox_min, box + kBBoxMinOffset, sizeof(r.bbox_min));
      std::memcpy(r.bbox_max, box + kBBoxMaxOffset, sizeof(r.bbox_max));
      // The flags are a 32-bit word index, so word 9 is read at byte 36, ahead of the box at 128
      // and 144.
      std::memcpy(&r.clip_flags, box + 4 * kBBoxClipFlagsWord, sizeof(r.clip_flags));
      warn_clipped(r.clip_flags);
    }
  }
  RenderContext copy;
  // On failure the slot keeps its earlier copy together with the matching names and count, so its
  // contents remain consistent.
  if (!render_context_begin(&copy)) return;
  GpuRecording rec = render_context_recording(&copy);
  buffer_copy_region(rec, p->location_buffer, kPartitionLocationBytes, slot.locations);
  buffer_copy_region(rec, p->bbox_buffer, kPartitionBBoxBytes, slot.bbox);
  render_context_end(&copy);
  slot.written = true;
  // Count and names are stored beside the copy because the record's own values will belong to a
  // later frame by the time this slot is read. The clamp keeps the name range inside
  // surface_names.
  slot.surface_count = std::min<uint32_t>(p->surface_count, kTransformedSlotCapacity);
  slot.names.assign(p->surface_names.begin(), p->surface_names.begin() + slot.surface_count);
}
