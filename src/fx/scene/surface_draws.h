// What the nodes that draw an object surface by surface share (the mesh renderer
// and the primitive): the frame's draw record of a material block, the snippet
// records and instance set of their inputs, the GPU-built indexed-indirect
// commands (one per surface), the chain injection into the blocks' programs and
// the per-surface draws of the "Deferred" and "Shadowmap" passes.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"
#include "system/timestep.h"

struct GeometryInformation;
struct InputPin;
struct Material;
struct Object;
struct RaytracerPartition;
struct InstanceBufferSet;
struct Surface;
struct TransformParams;
struct Cvar;
struct CvarTreeNode;
class EngineComponent;

// Bytes of one indexed-indirect draw command.
inline constexpr uint32_t kSurfaceCommandBytes = 20;

// The four inline slots a chain rebuild fills in the material programs.
inline constexpr const char* kInlineVertexParams = "INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK";
inline constexpr const char* kInlineVertexTransform = "INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK";
inline constexpr const char* kInlineFragmentParams = "INLINE_FRAGMENT_MODIFIERS_PARAMS_BLOCK";
inline constexpr const char* kInlineFragmentTransform = "INLINE_FRAGMENT_MODIFIERS_TRANSFORM_LOCAL_BLOCK";

// The node switches a draw record carries besides the block's values.
struct DrawRecordFlags {
  bool voxelize = false;
  bool reflect = false;
  bool shadow_cast = true;
  bool shadow_receive = true;
};

// The draw record of a block: its uploaded values with the node's switches.
DrawMaterialRecord material_block_draw_record(uint64_t component_uuid, const MaterialBlock& block,
                                              const DrawRecordFlags& flags);

// Gives the block a variant of the named root material when it has none.
void material_block_give_variant(MaterialBlock& block, const char* root_name);
// Declares the block's parameters in its branch "Material {index}" below
// `materials`, owned by `owner`; the current branch is left as it was.
CvarTreeNode* material_block_declare_branch(EngineComponent* owner, CvarTreeNode* materials, MaterialBlock& block,
                                            int32_t index);
// Blocks 0..n-1 stand for surfaces of the geometry: their branches are shown, saved
// and labelled with the surface's name; the others are hidden, not saved and
// unlabelled. With `copy` the blocks in use take the surfaces' imported values.
void material_blocks_show_surfaces(std::span<MaterialBlock> blocks, const GeometryInformation* geometry,
                                   std::size_t n, bool copy);
// What a changed parameter of a block asks of its node: a rebuild countdown of 50
// ("shader" text), 1 ("Material Override", "flat" and the three textures) or 0
// (nothing). A changed "shader" or "Material Override" also renames the program
// source of the block's material.
int32_t material_blocks_cvar_changed(std::span<MaterialBlock> blocks, const Cvar* cvar);

// Takes a record of the frame's draw table for each drawable surface 0..surfaces-1
// (identity transform, the block's record) and notes its index; stops when the table
// is full. `draw_indices` must hold `surfaces` entries.
void surface_draw_records_take(const GeometryInformation* geometry, std::size_t surfaces,
                               std::span<int32_t> draw_indices,
                               const std::function<DrawMaterialRecord(std::size_t)>& record_of);
// The raytracer-partition work of a renderer's "Geometry" pass, once a partition
// exists: the object's transformed draw through block 0's partition-pass program,
// then one submission per drawable surface ("{node} SRF:{i}"), inside the labels and
// profile scopes "{prefix}:{node}:GEOM:Geometry" and "{prefix}:{node}:SURF:Geometry".
struct PartitionSubmitJob {
  const EngineComponent* node = nullptr;
  const char* label_prefix = "";  // "MeshRenderer", "PrimitiveFX"
  Object* object = nullptr;       // the object given to the partition
  Material* material = nullptr;   // block 0's material
  const ModifierChain* vertex_chain = nullptr;
  const InstanceBufferSet* instances = nullptr;
  const TransformParams* transform = nullptr;
  std::span<const int32_t> draw_indices;  // per surface
  std::span<int32_t> slots;               // per surface: the slot taken, or -1
  bool raytraced = false;
  bool voxelized = false;
  Timestep timestep;
};
// Sets every slot to -1, then, when either switch is on, draws and submits. A
// surface is only submitted when the transformed draw ran: its faces index the
// vertices that draw writes. Returns whether the draw ran.
bool surfaces_submit_to_partition(const PartitionSubmitJob& job, RaytracerPartition* partition);

// The partition slots that are not -1, in surface order.
std::vector<int32_t> partition_slots_in_use(std::span<const int32_t> slots);
// Destroys the blocks' material variants.
void material_blocks_release(std::span<MaterialBlock> blocks);

// The records connected to a list input, in connection order (null where an output
// is gone; the chain builders check each record's kind). With `publishers`, it is
// filled with the owner of each record's output at the same place, found through
// the pin index, for the builders' messages.
std::vector<const ModifierResource*> input_chain_records(const InputPin* pin,
                                                         std::vector<const EngineComponent*>* publishers = nullptr);
// The instance set of the record on the first connection of an "inst" input, or null.
const InstanceBufferSet* input_instance_set(const InputPin* pin);

// A surface has something to draw: triangles, or indices that live in the shared
// data buffer of GPU-placed geometry.
bool surface_drawable(const Surface* surface);

// One indexed-indirect command per surface 0..surfaces-1 written on the GPU from the
// geometry's record, where each surface's index buffer starts in the buffer it lies
// in (render_context_draw_indexed_indirect) and the instance parameters (the set's,
// or one instance), in a range of this frame's indirect ring; an empty binding when
// there is nothing to draw or the ring is full.
BufferBinding surface_commands_build(const GeometryInformation* geometry, std::size_t surfaces,
                                     const InstanceBufferSet* set);

// Builds the vertex chain (from `vm`, numbered from 0) and the fragment chain (from
// `fm`, numbered on) and writes both into the main and shadow programs of the first
// `surfaces` blocks; the main programs also take the block's material defines from
// `record_of`. A material whose programs' defines changed, or whose last rebuild
// failed, rebuilds at its next use; the others keep their programs (rebuilding an
// unchanged program only makes the same stages again).
void material_blocks_inject_chains(std::span<MaterialBlock> blocks, std::size_t surfaces, const InputPin* vm,
                                   const InputPin* fm, ModifierChain* vertex_chain, ModifierChain* fragment_chain,
                                   const std::function<DrawMaterialRecord(const MaterialBlock&)>& record_of);
// Reports, as component status 2, every main or shadow program of the first
// `surfaces` blocks whose latest build failed (the previous program keeps drawing) or
// that has never built.
void material_blocks_report_programs(EngineComponent* node, std::span<MaterialBlock> blocks, std::size_t surfaces);
// After a build of the chains: the errors of either, one a line, are kept on the
// node and told once as component status 2 (component_chain_built), or a failure
// an earlier build kept goes.
void chains_report_built(EngineComponent* node, const ModifierChain& vertex_chain, const ModifierChain& fragment_chain);

// Everything the per-surface draws of one pass need.
struct SurfaceDrawJob {
  EngineComponent* node = nullptr;
  GeometryInformation* geometry = nullptr;
  std::span<MaterialBlock> blocks;
  std::span<const int32_t> draw_indices;  // the surfaces' draw-record indices of this frame
  const BufferBinding* commands = nullptr;
  const ModifierChain* vertex_chain = nullptr;
  const ModifierChain* fragment_chain = nullptr;
  const InstanceBufferSet* instances = nullptr;
  const TransformParams* transform = nullptr;
  std::size_t surface_limit = 0;
  bool wireframe = false;
  bool depth_clamp = false;
};

// Draws every surface with triangles, a material and a visible draw record of this
// frame, with its block's program for the pass (main for "Deferred", shadow for
// "Shadowmap"); a program that does not begin skips its surface.
void surface_draws_record(const SurfaceDrawJob& job, Renderer::Pass pass, Timestep timestep);
