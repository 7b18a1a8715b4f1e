// The voxelizer's GPU work on the raytracing partition, once per frame from the
// scene player's Voxelization pass:
//   GeometryRender  every submitted surface slot is rasterised (one indexed indirect
//                   draw per slot, each face along its dominant axis at 256 x 256)
//                   into the partition's "VoxelOcclusionBuffer" (fragments per
//                   cell) and "VoxelColorsBuffer" (the surface's lit colour);
//   CopyToTexture   both buffers into mips 0, 1 and 2 of "VoxelColors" (rgba8,
//                   alpha = coverage) and "VoxelOccupancy" (r8), box-filtered, and
//                   the buffers cleared for the next frame;
//   Downsample      mips 3 and 4 box-filtered from mip 2 (also in frames without
//                   surfaces);
// then the record's lighting settings are refreshed from its parameters.
//
// And the debug view: one cube per occupied voxel into the current framebuffer (the
// G-buffer). A real GPU draws every voxel of the 256^3 grid; on a software device
// the view draws mip 2 (64^3 cells, one warning), which keeps a frame in the range
// of a second rather than minutes.
//
// The passes work on a Voxelizer record: what they need of the voxelizer node (its
// materials, framebuffer and parameter values) and what they leave for the rest of
// the frame (the lighting settings). The node holds the record as a VoxelizerNode,
// through which the scene player reaches it without knowing the node's class.
//
// The compute programs are the passes' own, loaded once for the process and shared
// by every voxelizer.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/graph/node_record.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "system/timestep.h"

class Camera;

// The records of the debug view's draw: the camera's TransformParamsBuffer
// (shaders/materials/material_common.glsl) and BaseMaterialPropertiesBuffer
// (shaders/materials/material_fragment.glsl) of its material.
inline constexpr RecordMember kVoxelDebugTransformMembers[] = {
    {"model", 0, 64},
    {"view", 64, 64},
    {"normal_matrix", 128, 64},
    {"model_view", 192, 64},
    {"model_view_inverse_transpose", 256, 64},
    {"projection", 320, 64},
    {"reserved", 384, 64},
    {"camera_world", 448, 64},
    {"camera_position", 512, 12},
    {"padding", 524, 4},
};
inline constexpr RecordLayout kVoxelDebugTransformLayout{"TransformParamsBuffer", kVoxelDebugTransformMembers};
inline constexpr RecordMember kVoxelDebugMaterialMembers[] = {
    {"color", 0, 16},
    {"reserved", 16, 12},
    {"draw_index", 28, 4},
    {"tag_mask", 32, 4},
};
inline constexpr RecordLayout kVoxelDebugMaterialLayout{"BaseMaterialPropertiesBuffer", kVoxelDebugMaterialMembers};
class EngineComponent;
class Material;
struct Program;
struct RaytracerPartition;
struct RenderContext;
namespace GFXAPI {
struct Framebuffer;
}

inline constexpr const char* kVoxelizerCopyProgramPath =
    "shaders/geometry_partitioning/copy_voxel_color_to_texture.comp";
inline constexpr const char* kVoxelizerMipsProgramPath = "shaders/geometry_partitioning/voxel_texture_build_mips.comp";
inline constexpr const char* kVoxelizerBounceProgramPath =
    "shaders/geometry_partitioning/raytrace_voxel_gi_bounce.comp";

// The compute programs, loaded once for the process and shared by every voxelizer.
struct VoxelizerPrograms {
  Program* copy = nullptr;       // CopyToTexture
  Program* copy_list = nullptr;  // CopyToTexture's list of the grid regions to copy
  Program* mips = nullptr;       // Downsample
  Program* bounce = nullptr;     // dispatched by no pass; must compile
  bool ready = false;            // copy, its list and bounce compiled
};
// Loads the voxelizer node's programs unless they are ready (the node's
// constructor asks; the name is the node's); true once the copy (both of its
// programs) and the bounce program compiled (a failed mips program only skips the
// Downsample pass). A false result loads them all again at the next call.
bool voxelizationfx_programs_load();
const VoxelizerPrograms& voxelizer_programs();
// Forgets the programs (they stay with the shader pipeline), so the next load
// reads them from the files as they are now.
void voxelizer_programs_forget();

// The node's parameter values the passes act on, read by the node as they are when
// a pass runs (VoxelizerNode::voxelizer_parameters_read).
struct VoxelizerParameters {
  float light_smoothing[3] = {};  // position, normal, colour factors
  float light_falloff = 0.0f;
  float occlusion_falloff = 0.0f;
  float light_trace_distance_scale = 0.0f;
  float trace_max_range = 0.0f;
  float reprojection_tolerance = 0.0f;
  bool enabled = false;
  bool diffuse = false;
  bool specular = false;
  float render_debug = 0.0f;         // 0 off, 1 opaque cubes, 2 (above 1.95) additive cubes
  bool render_debug_bounce = false;  // the debug view shows the bounce colours
};

// What the passes take of the voxelizer and what they leave for the frame's voxel
// passes (the lighting settings).
struct Voxelizer {
  const EngineComponent* owner = nullptr;            // named in messages; its tags go on the debug cubes
  Material* partitioning_material = nullptr;         // GeometryRender's; null: the pass is skipped
  Material* visualize_material = nullptr;            // the debug view's; null: nothing is drawn
  std::unique_ptr<GFXAPI::Framebuffer> framebuffer;  // GeometryRender's: 256 x 256, no attachments
  VoxelizerParameters parameters;
  VoxelLightingSettings lighting_settings = voxel_lighting_settings_initial();
  int32_t draw_index = 0;  // the debug cubes' draw record; the scene player writes it every frame

  Voxelizer();
  ~Voxelizer();
  Voxelizer(const Voxelizer&) = delete;
  Voxelizer& operator=(const Voxelizer&) = delete;
};

// The voxelizer node as the renderer sees it: it holds the record and reads its
// parameters into it on request (the scene player does so before each of its
// passes that use them).
class VoxelizerNode {
 public:
  virtual ~VoxelizerNode() = default;
  // Writes the node's parameter values into voxelizer.parameters.
  virtual void voxelizer_parameters_read() = 0;
  Voxelizer voxelizer;
};
// The component as a voxelizer (null for null or any other component).
VoxelizerNode* voxelizer_node_of(EngineComponent* component);

// "VoxelizationDispatchParamsBuffer" (4 bytes): the frame's light count.
struct VoxelizationDispatchParams {
  uint32_t light_count = 0;
};

// What the last voxelization recorded (tests and statistics).
struct VoxelizationRecord {
  bool geometry_render = false;  // the geometry pass drew the slots
  uint32_t slots_drawn = 0;
  bool copy_to_texture = false;
  bool downsample = false;
  bool debug_drawn = false;      // the last RenderDebug call drew
  int32_t debug_grid_level = 0;  // the mip level it drew
};
VoxelizationRecord& voxelization_last();

// The three passes into the partition (none without one), then the settings
// refresh; the enabled flag of the settings is cleared first and set only when
// the passes ran ("enabled" on).
void voxelization_run(Voxelizer* voxelizer, RaytracerPartition* partition, Timestep timestep);
// The three passes one by one, each recorded as a child of `parent` (a begun
// context); what voxelization_run records between its label.
void voxelization_geometry_render(Voxelizer* voxelizer, RaytracerPartition* partition, RenderContext* parent);
void voxelization_copy_to_texture(RaytracerPartition* partition, RenderContext* parent);
void voxelization_downsample(RaytracerPartition* partition, RenderContext* parent);
// The settings fields the parameters give (see VoxelLightingSettings).
void voxelization_settings_refresh(Voxelizer* voxelizer);
// The debug view into the current framebuffer.
void voxelization_render_debug(Voxelizer* voxelizer, Camera* camera, RaytracerPartition* partition);
// The mip level the debug view draws on this device: 0 on a GPU, 2 on a software
// device.
int32_t voxelization_debug_grid_level();
