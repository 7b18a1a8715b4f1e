/*
 * Turns the partition's surfaces into voxel textures for lighting and can draw those voxels as
 * cubes. voxelization_run records the passes as children of one context, and their order matters:
 * rasterised fragments land in the partition's buffers, the copy moves them into mips 0 to 2, and
 * the downsample reads mip 2. Programs must have been loaded and the voxelizer's parameters read
 * beforehand, since nothing here does either for the caller. Two process-wide objects are shared
 * by every voxelizer: the compute programs and a record of what the last run and debug draw did.
 * The debug view comes after the passes, because it samples the textures they leave.
 */
#include "engine/renderer/voxelization_passes.h"

#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kMaterialPassZero = 0;
// The debug view: a 14-vertex strip per cube; no more than 64^3 cubes on a
// software device.
constexpr uint32_t kCubeStripVertices = 14;
constexpr int32_t kSoftwareDebugLevel = 2;
// CopyToTexture writes mips 0 to 2, Downsample the two above; the voxel passes
// read no level above the last of them.
constexpr int32_t kCopiedLevels = 3;
// With 3 copied levels (mips 0, 1, 2) the top level has to be 4, because Downsample writes exactly
// mips 3 and 4. Changing either constant alone stops the build here.
static_assert(kVoxelTopLevel == kCopiedLevels + 1, "Downsample builds the two levels above the copied ones");
// CopyToTexture lists the regions of 16^3 cells (4^3 of its blocks) to copy.
constexpr uint32_t kVoxelCopyRegionsPerAxis = kPartitionVoxelSize / 16;
// For the 256-cell grid this is 256 / 16 = 16 regions per axis and 16 * 16 * 16 = 4096 in all. The
// division drops any remainder, so the grid size has to stay a multiple of 16.
constexpr uint32_t kVoxelCopyRegions = kVoxelCopyRegionsPerAxis * kVoxelCopyRegionsPerAxis * kVoxelCopyRegionsPerAxis;
// Four 32-bit words, the same size as the header array that voxelization_copy_to_texture writes;
// the region words follow at byte 16.
constexpr uint32_t kVoxelCopyListHeaderBytes = 16;

// The warning flag sits beside the record rather than in it, because voxelization_run replaces the
// record on each call and would otherwise let the debug warning repeat.
struct PassState {
  VoxelizationRecord last;
  bool debug_warned = false;
};

PassState& voxelization_passes_state() { return process_state<PassState>(); }

// Mutable access for the loader; other code gets the const view from voxelizer_programs.
VoxelizerPrograms& voxelizer_shared_programs() { return process_state<VoxelizerPrograms>(); }

// A build can hand back a program object that is marked invalid, so a non-null pointer alone does
// not mean it can be dispatched.
bool voxelizer_usable(const Program* p) { return p && p->invalid == 0; }

// Identity at byte offsets 0, 192, 256, 320 and 448 of the 528-byte block.
void identity_transform(uint8_t (&block)[528]) {
  // Clearing first leaves everything outside the five matrices zero. By kVoxelDebugTransformLayout
  // the offsets are model, model_view, model_view_inverse_transpose, projection and camera_world,
  // so view (64) and normal_matrix (128) stay zero.
  std::memset(block, 0, sizeof(block));
  for (uint32_t offset : {0u, 192u, 256u, 320u, 448u}) {
    float* m = reinterpret_cast<float*>(block + offset);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
  }
}

// Culling and depth are both off because a voxel grid needs every surface layer: back faces and
// geometry hidden behind other geometry must produce fragments too.
RenderState geometry_state() {
  RenderState voxelization_passes_state;
  render_state_default(&voxelization_passes_state);
  voxelization_passes_state.cull_mode = kCullNone;
  voxelization_passes_state.depth_test = 0;
  voxelization_passes_state.depth_write = 0;
  voxelization_passes_state.depth_range = 1;
  // Where the device has it; elsewhere plain rasterisation (edge cells may differ).
  voxelization_passes_state.conservative = 1;
  return voxelization_passes_state;
}

}  // namespace

// Defined here and not in the header, which only forward-declares Framebuffer: the unique_ptr
// member needs the complete type to destroy it.
Voxelizer::Voxelizer() = default;
Voxelizer::~Voxelizer() = default;

// A cast across to an interface that EngineComponent does not declare; it succeeds only when the
// object's actual class also derives from VoxelizerNode.
VoxelizerNode* voxelizer_node_of(EngineComponent* component) { return dynamic_cast<VoxelizerNode*>(component); }

bool voxelizationfx_programs_load() {
  VoxelizerPrograms& p = voxelizer_shared_programs();
  if (p.ready) return true;
  const DefineMap none;
  Program* built[4] = {program_build_compute(kVoxelizerCopyProgramPath, none),
                       program_build_compute(kVoxelizerCopyProgramPath, DefineMap{{"VOXEL_COPY_LIST", "1"}}),
                       program_build_compute(kVoxelizerMipsProgramPath, none),
                       program_build_compute(kVoxelizerBounceProgramPath, none)};
  Program** slots[4] = {&p.copy, &p.copy_list, &p.mips, &p.bounce};
  // All four are rebuilt whenever the set is not ready, including those that compiled last time,
  // so pointers taken before a retry are dead afterwards. The slots are null on the first load, so
  // program_destroy has to accept null.
  for (int i = 0; i < 4; ++i) {
    program_destroy(*slots[i]);
    *slots[i] = voxelizer_usable(built[i]) ? built[i] : nullptr;
    if (!voxelizer_usable(built[i])) program_destroy(built[i]);
  }
  if (p.copy) p.copy->name = "copy_voxel_color_to_texture";
  if (p.copy_list) p.copy_list->name = "copy_voxel_color_to_texture (regions)";
  if (p.mips) p.mips->name = "voxel_texture_build_mips";
  if (p.bounce) p.bounce->name = "raytrace_voxel_gi_bounce";
  // mips is left out on purpose of readiness: voxelization_downsample checks for it by itself.
  // Once the set is ready, a failed mips program is not tried again until the programs are
  // forgotten.
  p.ready = p.copy && p.copy_list && p.bounce;
  if (!p.mips) LOG_ERROR("Voxelizer: <%s> did not compile; the voxel mips 3 and 4 are not built", kVoxelizerMipsProgramPath);
  return p.ready;
}

const VoxelizerPrograms& voxelizer_programs() { return voxelizer_shared_programs(); }

void voxelizer_programs_forget() { process_state_drop<VoxelizerPrograms>(); }

// Draws each surface slot with its own indirect command, all taken from one ring allocation that
// the partition fills first. The record's geometry_render and slots_drawn are set only if the
// render pass could begin, so they stay at their reset values after any early exit.
void voxelization_geometry_render(Voxelizer* voxelizer, RaytracerPartition* partition, RenderContext* parent) {
  const uint32_t count = partition->surface_count;
  const BufferBinding region = indirect_ring_alloc(count * kDrawElementsCommandBytes);
  // Without ring space there is nowhere to put the draw commands, so the whole pass is skipped for
  // this frame.
  if (!region.buffer) return;
  partition_generate_draw_indirect_voxelize(partition, region);

  debug_marker_begin(parent, "VX Partitioning:GeometryRender");
  {
    ProfileScope scope(parent, "VXPartition:GeometryRender");
    const RenderState raster = geometry_state();
    uint8_t transform[528];
    identity_transform(transform);
    VoxelizationDispatchParams dispatch{};
    // Capped at the number of light records, so a shader looping up to this count does not run
    // past the end of the light buffer.
    dispatch.light_count = static_cast<uint32_t>(std::min<int32_t>(deferred_light_count(), kDeferredLightRecords));
    BindingMap bindings = global_property_bindings();
    // Applied after the global bindings so that the partition's buffers win wherever both maps use
    // the same name.
    binding_map_overwrite(&bindings, voxel_light_bindings(&partition->buffers));
    bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
    bindings["VoxelizationDispatchParamsBuffer"] = buffer_binding_inline(&dispatch, sizeof(dispatch));

    RenderContext ctx;
    render_context_init_child(&ctx, parent);
    if (voxelizer->partitioning_material && BeginRenderGfx(&ctx, voxelizer->partitioning_material, kMaterialPassZero,
                                                           voxelizer->framebuffer.get(), &raster)) {
      for (uint32_t i = 0; i < count; ++i) {
        debug_marker_begin(&ctx, fmt::format("Instance {0}", i));
        bind_light_samplers(&ctx, light_table());
        bind_material_textures(&ctx, material_texture_table());
        // The first word tells the shader which slot is being drawn. It changes with each draw, so
        // the binding is replaced and BindBuffers repeated inside the loop.
        const uint32_t draw_params[4] = {i, 0, 0, 0};
        bindings["PartitionGeometryDrawParamsBuffer"] = buffer_binding_inline(draw_params, sizeof(draw_params));
        BindBuffers(&ctx, &bindings);
        // The commands lie back to back in the region: slot 0 reads at offset 0, slot 3 at 3 *
        // kDrawElementsCommandBytes.
        render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, partition->index_buffer, &region,
                                             i * kDrawElementsCommandBytes);
        debug_marker_end(&ctx);
      }
      // The copy pass reads the buffers these draws write, so the writes have to be made visible
      // before this context ends.
      render_context_barrier_written(&ctx);
      render_context_end(&ctx);
      voxelization_passes_state().last.geometry_render = true;
      voxelization_passes_state().last.slots_drawn = count;
    }
    render_context_destroy(&ctx);
  }
  debug_marker_end(parent);
}

// Works in two dispatches: the first lists the regions that need copying and counts them into the
// list's header, the second is dispatched indirectly from that header and writes mips 0 to 2. The
// cost therefore follows the occupied regions, not the full grid. Both programs are required; with
// either missing the textures are left as they are.
void voxelization_copy_to_texture(RaytracerPartition* partition, RenderContext* parent) {
  Program* program = voxelizer_programs().copy;
  Program* list_program = voxelizer_programs().copy_list;
  if (!program || !list_program) return;
  // The regions to copy: dispatch arguments (x counted up by the list dispatch, 1,
  // 1), a spare word and one word per region. The ring is host memory the device
  // does not use in this frame slot, so the header is written from here.
  const BufferBinding list = indirect_ring_alloc(kVoxelCopyListHeaderBytes + 4u * kVoxelCopyRegions);
  if (list.kind != 1 || !list.buffer) {
    LOG_WARN(
        "Voxelizer: no room in the frame's indirect ring for the list of voxel regions; the voxel textures "
        "keep the last frame's scene");
    return;
  }
  // The group count x starts at 0, so when the list dispatch adds no region the indirect dispatch
  // runs no groups. With 37 regions listed it becomes (37, 1, 1).
  const uint32_t header[4] = {0u, 1u, 1u, 0u};
  gpu_buffer_write(list.buffer, list.offset, sizeof(header), header);

  BindingMap buffers;
  buffers["ColorInputData"] = buffer_binding_whole(partition->voxel_colors_buffer);
  buffers["OcclusionInputData"] = buffer_binding_whole(partition->voxel_occlusion_buffer);
  buffers["VoxelCopyRegionList"] = list;

  debug_marker_begin(parent, "VX Partitioning:CopyToTexture");
  ProfileScope scope(parent, "VXPartition:CopyToTexture");
  RenderContext listing;
  render_context_init_child(&listing, parent);
  if (BeginRenderCompute(&listing, list_program)) {
    {
      ProfileScope list_scope(&listing, "VXPartition:CopyToTexture:Regions");
      render_context_barrier_written(&listing);
      // No clear of the levels: the copy rewrites every block occupied now or at
      // the last copy, zeros included, and the others hold zeros already.
      render_context_image_barriers(&listing, {partition->voxel_colors->id, partition->voxel_occupancy->id});
      TextureBindingMap images;
      // Mip 2 still holds the last copy's occupancy at this point, one texel per 4^3 block. That
      // is how regions that have since become empty get listed and overwritten with zeros, so the
      // listing has to run before the copy changes this level.
      binding_descriptor_init_level(&images["imTarget2Occupancy"], partition->voxel_occupancy, kCopiedLevels - 1);
      BindTextures(&listing, &images);
      BindBuffers(&listing, &buffers);
      render_context_buffer_barriers(&listing, {buffers["OcclusionInputData"]});
      render_context_dispatch(&listing, kVoxelCopyRegionsPerAxis, kVoxelCopyRegionsPerAxis, kVoxelCopyRegionsPerAxis);
      // The next dispatch takes its group count and region words from this buffer, so the list's
      // writes must be finished before it is read.
      render_context_buffer_barriers(&listing, {list});
    }
    render_context_end(&listing);
  }

  RenderContext ctx;
  render_context_init_child(&ctx, parent);
  if (BeginRenderCompute(&ctx, program)) {
    TextureBindingMap images;
    // Binds six images, imTarget0Color to imTarget2Color and the matching Occupancy names, each a
    // single mip of its texture.
    for (int32_t level = 0; level < kCopiedLevels; ++level) {
      binding_descriptor_init_level(&images[fmt::format("imTarget{0}Color", level)], partition->voxel_colors, level);
      binding_descriptor_init_level(&images[fmt::format("imTarget{0}Occupancy", level)], partition->voxel_occupancy,
                                    level);
    }
    BindTextures(&ctx, &images);
    BindBuffers(&ctx, &buffers);
    render_context_buffer_barriers(&ctx, {buffers["ColorInputData"], buffers["OcclusionInputData"]});
    // One group of 4^3 blocks (16^3 cells) per listed region.
    render_context_dispatch_indirect(&ctx, &list);
    // Downsample reads mip 2 of both textures next, so the image writes need to be complete by
    // then.
    render_context_image_barriers(&ctx, {partition->voxel_colors->id, partition->voxel_occupancy->id});
    render_context_barrier_written_buffers(&ctx);
    render_context_end(&ctx);
    voxelization_passes_state().last.copy_to_texture = true;
  }
  debug_marker_end(parent);
}

// Builds both remaining levels in one dispatch from mip 2, so it depends on the copy having
// finished. For the 256-cell grid the source is 64^3 and the targets are 32^3 and 16^3.
void voxelization_downsample(RaytracerPartition* partition, RenderContext* parent) {
  Program* program = voxelizer_programs().mips;
  RenderContext ctx;
  render_context_init_child(&ctx, parent);
  if (!program || !BeginRenderCompute(&ctx, program)) return;
  debug_marker_begin(&ctx, "VX Partitioning:Downsample");
  {
    ProfileScope scope(&ctx, "VXPartition:Downsample");
    TextureBindingMap images;
    const int32_t source = kCopiedLevels - 1;
    binding_descriptor_init_level(&images["imSourceColor"], partition->voxel_colors, source);
    binding_descriptor_init_level(&images["imTarget0Color"], partition->voxel_colors, source + 1);
    binding_descriptor_init_level(&images["imTarget1Color"], partition->voxel_colors, source + 2);
    binding_descriptor_init_level(&images["imSourceOccupancy"], partition->voxel_occupancy, source);
    binding_descriptor_init_level(&images["imTarget0Occupancy"], partition->voxel_occupancy, source + 1);
    binding_descriptor_init_level(&images["imTarget1Occupancy"], partition->voxel_occupancy, source + 2);
    BindTextures(&ctx, &images);
    // These group counts are literals and do not follow kPartitionVoxelSize; a different grid size
    // needs them changed together with the shader's group size.
    render_context_dispatch(&ctx, 4, 4, 8);
    render_context_image_barriers(&ctx, {partition->voxel_colors->id, partition->voxel_occupancy->id});
    // Puts both textures in the general layout with shader-read access for the passes that sample
    // them later. A texture without a GPU record is passed over.
    for (Texture* t : {partition->voxel_occupancy, partition->voxel_colors}) {
      if (TextureGpuRecord* record = grdGetTextureRecord(t->id)) {
        image_layout_transition(&ctx, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT);
      }
    }
    voxelization_passes_state().last.downsample = true;
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

namespace {

void record_voxelization(Voxelizer* voxelizer, RaytracerPartition* partition) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) return;
  debug_marker_begin(&ctx, "VX Partitioning");
  // With no surfaces, the draw and the copy are skipped and the textures keep their contents,
  // while the downsample still runs.
  if (partition->surface_count > 0) voxelization_geometry_render(voxelizer, partition, &ctx);
  if (partition->surface_count > 0) voxelization_copy_to_texture(partition, &ctx);
  voxelization_downsample(partition, &ctx);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
  // Counts recorded runs, not successful copies: it also rises in a frame without surfaces.
  ++partition->voxel_fill_count;
  // Only a copy puts this frame's scene into the textures; without one they keep
  // an earlier frame's.
  if (voxelization_passes_state().last.copy_to_texture) partition->voxel_volume_current = true;
}

// With no physical device yet the answer is false, which makes the debug view choose the full
// grid, level 0.
bool software_device() {
  const VkPhysicalDevice device = GFXAPI::GetDeviceContext().physical_device;
  if (device == VK_NULL_HANDLE) return false;
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(device, &properties);
  return properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

}  // namespace

VoxelizationRecord& voxelization_last() { return voxelization_passes_state().last; }

// Copies values only and does not ask the node for them, so voxelizer_parameters_read must have
// run first. It also writes voxel_enabled from the parameters, which can turn voxel lighting back
// on after voxelization_run has cleared it.
void voxelization_settings_refresh(Voxelizer* voxelizer) {
  const VoxelizerParameters& p = voxelizer->parameters;
  VoxelLightingSettings& s = voxelizer->lighting_settings;
  for (int i = 0; i < 3; ++i) s.light_smoothing[i] = p.light_smoothing[i];
  s.light_falloff = p.light_falloff;
  s.occlusion_falloff = p.occlusion_falloff;
  s.light_trace_distance_scale = p.light_trace_distance_scale;
  s.trace_max_range = p.trace_max_range;
  s.voxel_enabled = p.enabled ? 1 : 0;
  s.voxel_diffuse = p.diffuse ? 1 : 0;
  s.voxel_specular = p.specular ? 1 : 0;
  s.reprojection_tolerance = p.reprojection_tolerance;
}

void voxelization_run(Voxelizer* voxelizer, RaytracerPartition* partition, Timestep) {
  VoxelizationRecord& last = voxelization_passes_state().last;
  // The debug fields describe the last debug draw, not this run, so they are carried across the
  // reset.
  const bool debug_drawn = last.debug_drawn;
  const int32_t debug_level = last.debug_grid_level;
  last = VoxelizationRecord{};
  last.debug_drawn = debug_drawn;
  last.debug_grid_level = debug_level;
  // Cleared before the enabled test so that a disabled voxelizer does not leave the flag on from
  // an earlier frame. With the voxelizer enabled but no partition, no pass is recorded, yet the
  // refresh below still sets the flag to 1.
  voxelizer->lighting_settings.voxel_enabled = 0;
  if (!voxelizer->parameters.enabled) return;
  {
    ProfileScope scope("VXPartition", true);
    if (partition) record_voxelization(voxelizer, partition);
  }
  voxelization_settings_refresh(voxelizer);
}

int32_t voxelization_debug_grid_level() { return software_device() ? kSoftwareDebugLevel : 0; }

// Draws one instanced cube strip per cell of the chosen mip into the framebuffer that is current
// at the call. Any early return leaves debug_drawn false, while debug_grid_level keeps the level
// of the last real draw.
void voxelization_render_debug(Voxelizer* voxelizer, Camera* camera, RaytracerPartition* partition) {
  voxelization_passes_state().last.debug_drawn = false;
  const VoxelizerParameters& parameters = voxelizer->parameters;
  // The value works as a mode with thresholds: 0.5 draws nothing, 1 and 1.5 draw opaque cubes, 2
  // draws additive ones.
  if (parameters.render_debug < 1.0f) return;
  GFXAPI::Framebuffer* target = fbGetCurrent();
  if (!target || !partition || !camera || !voxelizer->visualize_material) return;

  RenderState render_state;
  render_state_default(&render_state);
  render_state.cull_mode = kCullNone;
  if (parameters.render_debug > 1.95f) {
    render_state.blend_op = kBlendAdd;
    render_state.blend_src = kBlendOne;
    render_state.blend_dst = kBlendOne;
  } else {
    render_state.blend_op = kBlendOff;
  }
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, voxelizer->visualize_material, kMaterialPassZero, target, &render_state)) return;
  // The context has already begun here, so this exit has to end it, unlike the returns above.
  if (partition->surface_count == 0) {
    render_context_end(&ctx);
    return;
  }
  const int32_t level = voxelization_debug_grid_level();
  const std::string name = voxelizer->owner ? voxelizer->owner->name : std::string();
  // The flag is per process, so only the first voxelizer to reach this point is named in the log.
  // At level 2 the message reports 256 >> 2 = 64 cells per axis.
  if (level > 0 && !voxelization_passes_state().debug_warned) {
    voxelization_passes_state().debug_warned = true;
    const int32_t cells = kPartitionVoxelSize >> level;
    LOG_WARN("Voxelizer <%s>: on a software GPU the voxel debug view draws the grid's mip %d (%d x %d x %d cells), "
             "not every voxel",
             name.c_str(), level, cells, cells, cells);
  }
  ProfileScope scope("VX:Debug Render");
  debug_marker_begin_now("VX Debug Visualization");

  const bool bounce = parameters.render_debug_bounce;
  Texture* colours = bounce ? partition->voxel_bounce_colors : partition->voxel_colors;
  TextureBindingMap textures;
  // Each texture is bound twice, once with nearest sampling for exact cell values and once with
  // filtering across mips. The bounce option swaps the colours only; occupancy comes from the same
  // texture either way.
  binding_descriptor_init(&textures["s_voxel_colors"], colours, kSamplerNearestClamp);
  binding_descriptor_init(&textures["s_voxel_colors_filtered"], colours, kSamplerLinearMipsClampAniso);
  binding_descriptor_init(&textures["s_voxel_occupancy"], partition->voxel_occupancy, kSamplerNearestClamp);
  binding_descriptor_init(&textures["s_voxel_occupancy_filtered"], partition->voxel_occupancy,
                          kSamplerLinearMipsClampAniso);

  // The camera's transform block: the cubes are placed in world space (identity
  // model), seen by the camera.
  uint8_t transform[528] = {};
  const RecordWriter transform_rec{transform, kVoxelDebugTransformLayout, name};
  Matrix identity;
  matrix_identity(identity);
  record_put_matrix(transform_rec, "model", identity);
  record_put_matrix(transform_rec, "view", camera->view);
  record_put_matrix(transform_rec, "normal_matrix", identity);
  // With an identity model, model * view is just the view matrix. Fields not written here, such as
  // reserved and padding, stay zero from the array's initialiser.
  record_put_matrix(transform_rec, "model_view", camera->view);
  record_put_matrix(transform_rec, "model_view_inverse_transpose", identity);
  record_put_matrix(transform_rec, "projection", camera->projection);
  record_put_matrix(transform_rec, "camera_world", camera->world);
  // The translation sits in elements 3, 7 and 11, the last column of a matrix stored row by row.
  const float position[3] = {camera->world.m[3], camera->world.m[7], camera->world.m[11]};
  record_put_floats(transform_rec, "camera_position", position, 3);

  // Colour white; "reserved" carries 1, the grid level (0: every voxel), 1; the
  // draw index and the tag mask.
  uint8_t material[36] = {};
  const RecordWriter material_rec{material, kVoxelDebugMaterialLayout, name};
  const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const int32_t reserved[3] = {1, level, 1};
  record_put_floats(material_rec, "color", white, 4);
  record_put_ints(material_rec, "reserved", reserved, 3);
  record_put_int(material_rec, "draw_index", voxelizer->draw_index);
  record_put_int(material_rec, "tag_mask", static_cast<int32_t>(component_tag_mask(voxelizer->owner)));

  BindingMap buffers = global_property_bindings();
  binding_map_overwrite(&buffers, voxel_light_bindings(&partition->buffers));
  buffers["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
  buffers["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(material, sizeof(material));

  bind_material_textures(&ctx, material_texture_table());
  BindBuffers(&ctx, &buffers);
  BindTextures(&ctx, &textures);
  const uint32_t side = static_cast<uint32_t>(kPartitionVoxelSize >> level);
  // One instance per cell, empty cells included, since occupancy is not tested on the CPU. Level 0
  // gives 256^3 = 16,777,216 instances of 14 vertices, level 2 gives 64^3 = 262,144.
  render_context_draw_indexed(&ctx, kTopologyTriangleStrip, 0, nullptr, kCubeStripVertices, side * side * side);
  voxelization_passes_state().last.debug_drawn = true;
  voxelization_passes_state().last.debug_grid_level = level;
  debug_marker_end_now();
  render_context_end(&ctx);
}
