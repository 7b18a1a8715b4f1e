// Particle snippets: the kind-11 record that particle emitters and modifiers
// publish (the snippet record plus extra buffer bindings, extra texture bindings
// and extra inline blocks), and the stitching a particle container does with the
// records connected to it.
//
// Stitching takes the records in connection order. Every record of kind 11 or 22
// gets the next chain name "VM{0}" (0, 1, ...) whether or not it has a params
// buffer; null records and other kinds are skipped and take no number. "{Name}"
// is replaced by the chain name in both templates, in the keys and texts of the
// extra inline blocks and, at binding time, in the extra binding names. A later
// record's inline block or binding of the same resulting name replaces an
// earlier one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/api/binding.h"
#include "engine/graph/snippet_chain.h"

struct GpuBuffer;

struct ParticleModifierResource : ModifierResource {
  BindingMap extra_bindings;
  // Bindings read from their producer when the chain is bound, for buffers another
  // node may reallocate between this node's Process and the container's step (an
  // instance set that grows in the Geometry pass); added after `extra_bindings`,
  // with "{Name}" replaced the same way. Empty: none.
  std::function<void(BindingMap* extra)> bind_at_use;
  TextureBindingMap extra_texture_bindings;  // declared with the record; nothing reads it
  std::map<std::string, ShaderText> extra_inline_blocks;
  ParticleModifierResource() : ModifierResource(ResourceType::ParticleModifier) {}
};

// Kind 11, the name, both templates and the buffer; the three maps emptied.
void particle_modifier_resource_init(ParticleModifierResource* record, const std::string& name,
                                     const ShaderText& call_template, const ShaderText& params_template,
                                     GpuBuffer* params_buffer);

// What one stitching produced.
struct ParticleChain {
  ShaderText params_text;                           // "INLINE_PARTICLE_MODIFIERS_PARAMS_BLOCK"
  ShaderText transform_text;                        // "INLINE_PARTICLE_MODIFIERS_TRANSFORM_BLOCK"
  std::map<std::string, ShaderText> inline_blocks;  // extra slots, names replaced
  // One entry per numbered snippet (index = chain number), its params buffer or null.
  std::vector<GpuBuffer*> params_buffers;
  // The records stitched, by chain number (not owned; valid while their nodes live).
  std::vector<const ModifierResource*> records;
};

inline constexpr const char* kParticleParamsSlot = "INLINE_PARTICLE_MODIFIERS_PARAMS_BLOCK";
inline constexpr const char* kParticleTransformSlot = "INLINE_PARTICLE_MODIFIERS_TRANSFORM_BLOCK";

// Stitches the records (see above).
ParticleChain particle_chain_stitch(const std::vector<const Resource*>& records);

// The chain's per-step bindings: every numbered snippet's params buffer under its
// chain name (snippets without a buffer get none), then the extra bindings of each
// kind-11 record (its fixed ones, then those its bind_at_use reads now) with
// "{Name}" in the binding name replaced.
void particle_chain_bindings(const ParticleChain& chain, BindingMap* map);

// Puts the extra inline blocks and the two slots into a program's defines (entries
// of earlier stitchings that this one does not name are kept).
void particle_chain_write_defines(const ParticleChain& chain, DefineMap* defines);
