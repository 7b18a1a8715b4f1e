// The material parameter block: the 27 material-override parameters that a
// surface-drawing node keeps per surface, their declaration into the node's
// parameter tree, the reset to initial values, the choice of the effective
// override shader text, and the upload into the per-surface material record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/graph/resource.h"

class Material;
struct MaterialBlock;

inline constexpr int32_t kMaterialBlockParameterCount = 27;

// Slots of the block's parameters (their position in the record).
namespace MaterialSlot {
enum : int32_t {
  MaterialOverride = 0,
  Diffuse = 1,
  Emissive = 2,
  Transparency = 3,
  Roughness = 4,
  Metalness = 5,
  NormalFactor = 6,
  EmissiveFactor = 7,
  Flat = 8,
  Reflective = 9,
  Ssr = 10,
  Doublesided = 11,
  Shader = 12,
  MaterialVariant = 13,
  AlbedoTexture = 14,
  EmissiveTexture = 15,
  NormalTexture = 16,
  MetalicRoughnessTexture = 17,
  TextureMappingMode = 18,
  TriplanarScale = 19,
  Visible = 20,
  TemporalAccumulation = 21,
  ShadowmapBias = 22,
  TerminateRaytracing = 23,
  SpecularVxLighting = 24,
  DiffuseVxLighting = 25,
  ReprojectLighting = 26,
};
}  // namespace MaterialSlot

// The slots in declaration order (the order of the branch, the panel and the saved JSON).
extern const int32_t kMaterialBlockDeclarationOrder[kMaterialBlockParameterCount];

// The default text of "shader": six GLSL hooks, each disabled inside "#if 0".
std::string_view material_override_template();

// A material node's published record (type 17, "Material Nodes/{0}"): its five
// override switches and its block (may be null).
struct MaterialResource : Resource {
  uint8_t override_textures = 0;
  uint8_t override_texture_mapping = 0;
  uint8_t override_properties = 0;
  uint8_t override_color = 0;
  uint8_t override_shader = 0;
  MaterialBlock* block = nullptr;
  MaterialResource() : Resource(ResourceType::Material, {}) {}
};

// The per-surface material values a drawing node hands to its material program.
// material_block_upload writes these fields; the drawing node owns the record.
struct SurfaceMaterialProperties {
  uint64_t component_uuid = 0;
  float diffuse[3] = {0, 0, 0};
  float emissive[3] = {0, 0, 0};
  float transparency = 0.0f;
  float roughness = 0.0f;
  float metalness = 0.0f;
  float normal_factor = 0.0f;
  float shadowmap_bias = 0.0f;
  float emissive_factor = 1.0f;
  float temporal_accumulation = 1.0f;
  float triplanar_scale[3] = {1, 1, 1};
  Texture* albedo_texture = nullptr;
  Texture* emissive_texture = nullptr;
  Texture* metallic_roughness_texture = nullptr;
  Texture* normal_texture = nullptr;
  int32_t texture_mapping_mode = 0;
  uint8_t visible = 1;
  uint8_t reflective = 0;
  uint8_t ssr = 0;
  uint8_t doublesided = 0;
  uint8_t flat = 0;
  uint8_t terminate_raytracing = 0;
  uint8_t specular_vx_lighting = 1;
  uint8_t diffuse_vx_lighting = 1;
  uint8_t reproject_lighting = 1;
};

// A new block has 27 fresh parameters and no material.
//
// The tree holds pointers to the block's parameters, so a block remembers the
// branch it was declared into: moving a block (as a growing std::vector of blocks
// does) points that branch's entries at the new parameters, and a comparison
// visibility condition that refers to a parameter of the same block follows it.
// Destroying a block does not touch the branch (the node's tree may be gone
// already); call material_block_destroy to take a block's parameters out of a
// tree that lives on.
struct MaterialBlock {
  Cvar parameters[kMaterialBlockParameterCount];
  Material* material = nullptr;
  CvarTreeNode* branch = nullptr;  // where the block was last declared

  MaterialBlock() = default;
  ~MaterialBlock() = default;
  MaterialBlock(MaterialBlock&& other) noexcept;
  MaterialBlock& operator=(MaterialBlock&& other) noexcept;
  MaterialBlock(const MaterialBlock&) = delete;
  MaterialBlock& operator=(const MaterialBlock&) = delete;

  Cvar& operator[](int32_t slot) { return parameters[slot]; }
  const Cvar& operator[](int32_t slot) const { return parameters[slot]; }
};

// Registers the 27 parameters, in declaration order, into the selected branch,
// each with its current value as its default ("shader" with the template), with
// the ranges, items, labels, flags and visibility conditions of the block.
void material_block_declare_cvars(MaterialBlock* block, int32_t selector = kCvarCurrent,
                                  CvarTreeNode* branch = nullptr);

// Sets the initial values (texture names, "Material Override", "shader" and
// "material" are left alone), hides "ssr" and, when raytracing_switch is 0,
// "terminate raytracing".
void material_block_reset(MaterialBlock* block, int32_t raytracing_switch);

// Takes the block's parameters out of the branch they were declared into and
// makes them fresh parameters; the material pointer becomes null.
void material_block_destroy(MaterialBlock* block);

// Grows or shrinks a node's list of blocks. New blocks are fresh (the node
// declares and resets them); blocks that go are destroyed first, so their
// parameters leave the tree; blocks that stay keep their values and their
// place in the tree.
void material_block_vector_resize(std::vector<MaterialBlock>& blocks, size_t count);

// The material record (type 17) the block's "Material Override" names in the
// current registry, or null (also when the name is empty).
const MaterialResource* material_block_linked_record(const MaterialBlock& block);

// The "shader" text that applies: the linked material block's when the record's
// "Override Shader" switch is on, else the block's own: a project's text, unless
// it is the template byte for byte. The template only names the hooks, each
// inside "#if 0", so a block that still holds it runs the program's own code
// alone: it is handed on as the program's text (its stages are then the
// program's own, compiled in this process, work that always ends).
ShaderText material_block_shader_name(const MaterialBlock& block);

// Writes the block's values, group by group from the linked block or from this
// one, into the fields of the surface record listed above.
void material_block_upload(uint64_t component_uuid, const MaterialBlock& block, SurfaceMaterialProperties* record);
