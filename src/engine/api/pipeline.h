// Pipeline-state objects: the compute and graphics pipelines of programs, their
// pipeline layouts and per-stage descriptor-set layouts made from the programs'
// reflection, kept in a process-wide cache of `PsoRecord`s keyed by a 64-bit hash of
// the program's stage ids and, for graphics, of the render state and the attachment
// formats.
//
// - Descriptor sets are numbered by stage: vertex 0, fragment 1, geometry 2,
//   tessellation control 3, tessellation evaluation 4, compute 0. Each stage's set
//   holds the resources its reflection lists as statically used.
// - Layouts are built once per stage combination (stage ids identify compiled stage
//   outputs: a hot reload that changes a stage gives it a new id, so new records, and
//   old records are never looked up again). Every record of the same stages shares
//   them.
// - No binding is partially bound: every descriptor a shader statically uses must be
//   written before a draw or dispatch.
// - Graphics pipelines render with dynamic rendering (no render pass objects), one
//   pipeline per primitive-topology class, made on the first draw that needs it.
// - A program that cannot become a pipeline (failed stages, tessellation stages, a
//   graphics program without vertex and fragment stages, an enum outside its table,
//   more resources than the device allows) is logged once and gets no pipeline; the
//   process goes on.
// - Shader modules are made once per stage and kept with the cache.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/api/render_state.h"

struct Program;
struct Shader;
struct Texture;
namespace GFXAPI {
struct Framebuffer;
}

enum PsoKind : int32_t {
  kPsoKindGraphics = 2,
  kPsoKindCompute = 3,
};

// Topology classes: one graphics pipeline each.
enum PsoVariant : int32_t {
  kPsoVariantTriangles = 0,
  kPsoVariantPoints = 1,
  kPsoVariantLines = 2,
};
inline constexpr int32_t kPsoVariantCount = 3;

struct ReflectedBinding {
  int32_t image_type = 0;  // storage images: the ImageType the shader declares (0 when none)
  int32_t set = 0;
  int32_t highest_earlier_binding = 0;  // the set's highest binding among the resources before this one
  int32_t binding = 0;
  int32_t count = 0;  // 1 for buffers, the array size for images; 0 when not referenced
  int32_t descriptor_type = 0;  // VkDescriptorType: 7 storage buffer, 6 uniform buffer, 1 sampler, 3 storage image
  std::string name;
  uint8_t read_only = 0;  // uniform buffers, sampled images, storage images the shader does not write
};

struct PsoRecord {
  uint64_t key = 0;
  int32_t kind = 0;  // kPsoKindGraphics or kPsoKindCompute
  std::string name;  // given by the graphics begin; empty for compute
  VkPipeline compute_pipeline = VK_NULL_HANDLE;
  VkPipeline graphics_pipelines[kPsoVariantCount] = {};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::vector<VkDescriptorSetLayout> set_layouts;  // index = set number
  std::vector<uint32_t> highest_binding;           // per set
  std::unordered_map<std::string, std::vector<ReflectedBinding>> bindings_by_name;
  std::unordered_set<std::string> reflected_names;  // the names a recording must bind
  // Filled by the attachment set-up of each graphics begin.
  std::vector<VkRenderingAttachmentInfo> colour_attachment_infos;
  VkRenderingAttachmentInfo depth_attachment_info{};
  uint8_t has_depth = 0;
  uint8_t has_stencil = 0;
  // Beyond the pipeline data: what could not be made (logged once) and the full key.
  uint8_t layout_failed = 0;
  uint8_t compute_failed = 0;
  uint8_t variant_failed[kPsoVariantCount] = {};
  std::string key_bytes;
  std::string stage_key;  // the stage ids of the program it was made for (the leading key bytes)
};

// What a graphics pipeline is made for, taken from a framebuffer.
struct PsoAttachments {
  const Texture* colour[6] = {};  // the textures of the bound colour slots, in bound order
  uint32_t colour_count = 0;
  const Texture* depth_slot = nullptr;        // slot 0 (keyed)
  const Texture* stencil_slot = nullptr;      // slot 1 (keyed)
  const Texture* depth_attachment = nullptr;  // fb_depth_attachment: what rendering binds as depth
};
PsoAttachments pso_attachments_from_framebuffer(const GFXAPI::Framebuffer* fb);

// ----- key

inline constexpr uint64_t kFnv1OffsetBasis = 14695981039346656037ull;
inline constexpr uint64_t kFnv1Prime = 1099511628211ull;
// 64-bit FNV-1 (multiply, then XOR) over bytes, continuing from `hash`.
uint64_t fnv1_64(const void* data, std::size_t size, uint64_t hash = kFnv1OffsetBasis);

struct PsoKey {
  uint64_t hash = kFnv1OffsetBasis;
  std::string bytes;  // the hashed input, for a full comparison
};
// The key input, in this order: each present stage's id (fragment, vertex, geometry,
// compute, tessellation control, tessellation evaluation) as 8 little-endian bytes,
// zero-extended; for graphics the 56 bytes of the state, each sign-extended to 64 bits
// before it is hashed; each bound colour texture's kind and image type; the image type
// of the slot-0 texture, then of the slot-1 texture, when present (each a 32-bit value
// sign-extended to 8 little-endian bytes).
PsoKey pso_key_build(const Program& program, int32_t kind, const RenderState* state, const PsoAttachments* attachments);
uint64_t pso_key_hash(const Program& program, int32_t kind, const RenderState* state, const GFXAPI::Framebuffer* fb);

// ----- cache

// The record of a compute program: found, or made with its layouts and compute
// pipeline ("Creating new COMP Pipeline for hash %llx. Cache size: %d From:<%s>").
// Null when the program cannot become a compute pipeline (logged once).
PsoRecord* pso_get_compute(Program* program);
// The record of a graphics program drawing into the framebuffer with the state:
// found, or made with its layouts ("Creating new GFX Pipeline for hash %llx. Cache
// size: %d"); its pipelines come with graphics_pipeline_create. Null (logged) for a
// program that cannot become a graphics pipeline or a dirty framebuffer.
PsoRecord* pso_get_graphics(Program* program, const GFXAPI::Framebuffer* fb, const RenderState& state,
                            const std::string& name);
// A cached record by key (the first of that hash); null when none.
PsoRecord* pso_cache_find(uint64_t key);
std::size_t pso_cache_size();
// The valid, empty record plain recordings point at.
PsoRecord* pso_empty_record();

void pso_record_init(PsoRecord& record);
void pso_record_destroy(PsoRecord& record);

// Fills set layouts, highest bindings, bindings by name, reflected names and the
// pipeline layout from the program's reflection (shared with earlier records of the
// same stages). False (logged) when the layouts cannot be made.
bool vk_build_pipeline_layout(PsoRecord& record, const Program& program);

// Makes the variant's graphics pipeline unless it exists. False (logged once per
// record and variant) when it cannot be made.
bool graphics_pipeline_create(PsoRecord& record, int32_t variant, const Program& program, const RenderState& state,
                              const PsoAttachments& attachments);
// Topology (0 triangle list, 1 triangle list drawn as lines, 2 triangle strip,
// 3 point list, 4 line list) to its variant; -1 outside the table.
int32_t pso_variant_for_topology(int32_t topology);

// The stages of a pipeline (compute alone; or vertex, [geometry,] fragment), each with
// its module and entry point "main". Empty (logged) when the program has none that
// can be built.
std::vector<VkPipelineShaderStageCreateInfo> pipeline_stages_build(const Program& program);
// The module of a compiled stage, made on first use and kept. Null (logged) for a
// stage without SPIR-V.
VkShaderModule shader_module_create(const Shader& shader);
std::size_t shader_module_count();

// One descriptor set per set layout of the record from the current frame slot's pool,
// named "Layout for PSO {0:x} Stage {1}". False (logged) when the pool is exhausted.
bool pso_descriptor_sets_allocate(const PsoRecord& record, std::vector<VkDescriptorSet>* sets);

// Per-stage resource counts checked against the device's limits.
struct PsoStageCounts {
  uint32_t storage_buffers = 0;
  uint32_t uniform_buffers = 0;
  uint32_t sampled_images = 0;
  uint32_t storage_images = 0;
};
// True when the stages fit the limits; else false with the reason.
bool pso_counts_fit(const std::vector<PsoStageCounts>& stages, uint32_t set_count, const VkPhysicalDeviceLimits& limits,
                    std::string* problem);

// What the device lets pipelines use (queried once per device).
struct PsoDeviceCaps {
  bool polygon_mode_dynamic = false;  // VK_EXT_extended_dynamic_state3 polygon mode
  bool depth_clip_control = false;    // depth range -1..1
  bool conservative = false;          // VK_EXT_conservative_rasterization
  bool depth_clamp = false;
  bool independent_blend = false;
  bool shading_rate = false;
};
const PsoDeviceCaps& pso_device_caps();

// Releases what the cache made for the stages of a program that stopped using them
// (a destroyed program, or the stages a rebuild replaced), unless a live program
// still runs the same stage combination: its records (every pipeline), their
// layouts, and the shader modules of stages no live program uses leave the cache
// and are destroyed when the current frame slot is reused, so work already
// recorded in this frame or in flight still finds them. A later program with the
// same stages gets new ones. It costs what it releases: the shader pipeline's
// counts of stage users say what is still run, and the cache finds a combination's
// records by its stages. The shader pipeline calls it through its retire hook,
// which the cache installs when it makes its first record.
void pso_release_stages(const Program& retired);
// Released objects waiting for their frame slot (diagnostics and tests).
std::size_t pso_retired_pending();

// Destroys every pipeline, layout and shader module and empties the cache (the device
// shutdown runs it; tests use it as this module's reset hook, together with the
// shader pipeline's, since stage ids restart there).
void pso_cache_shutdown();
