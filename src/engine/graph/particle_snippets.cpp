/*
 * Joins a list of modifier records into shader text, then supplies the bindings and defines that
 * text needs. Each accepted record is named after its position in the chain, and
 * particle_chain_bindings derives the same names again from the vector positions, so the order
 * must not change between the two. The chain keeps pointers to the records, which must outlive its
 * use.
 */
#include "engine/graph/particle_snippets.h"

void particle_modifier_resource_init(ParticleModifierResource* record, const std::string& name,
                                     const ShaderText& call_template, const ShaderText& params_template,
                                     GpuBuffer* params_buffer) {
  if (!record) return;
  record->type = ResourceType::ParticleModifier;
  record->name = name;
  record->call_template = call_template;
  record->params_template = params_template;
  record->params_buffer = params_buffer;
  // Extras from an earlier use are dropped, so callers add theirs after this call.
  record->extra_bindings.clear();
  record->extra_texture_bindings.clear();
  record->extra_inline_blocks.clear();
}

ParticleChain particle_chain_stitch(const std::vector<const Resource*>& records) {
  ParticleChain chain;
  int32_t index = 0;
  for (const Resource* r : records) {
    // Skipped records use up no index: for null, a factor and a particle modifier, the last two
    // get names 0 and 1.
    if (!r || (r->type != ResourceType::ParticleModifier && r->type != ResourceType::ModifierFactor)) {
      continue;
    }
    const auto* record = static_cast<const ModifierResource*>(r);
    const std::string name = snippet_name(index++);
    // Params as storage blocks: see snippet_params_as_storage.
    chain.params_text += snippet_replace_name(snippet_params_as_storage(record->params_template), name);
    chain.transform_text += snippet_replace_name(record->call_template, name);
    // Pushed even when null, to keep buffer positions in step with the names.
    chain.params_buffers.push_back(record->params_buffer);
    chain.records.push_back(record);
    if (r->type == ResourceType::ParticleModifier) {
      const auto* particle = static_cast<const ParticleModifierResource*>(r);
      for (const auto& [key, text] : particle->extra_inline_blocks) {
        // The key is renamed too, so the same modifier used twice keeps separate blocks if its key
        // holds the name.
        chain.inline_blocks[snippet_replace_name(key, name)] = snippet_replace_name(text, name);
      }
    }
  }
  return chain;
}

void particle_chain_bindings(const ParticleChain& chain, BindingMap* map) {
  if (!map) return;
  for (std::size_t i = 0; i < chain.params_buffers.size(); ++i) {
    GpuBuffer* buffer = chain.params_buffers[i];
    // A missing buffer gets no binding, yet its position still counts for those after it.
    if (buffer && buffer->id != 0) {
      (*map)[snippet_name(static_cast<int32_t>(i))] = buffer_binding_whole(buffer);
    }
  }
  for (std::size_t i = 0; i < chain.records.size(); ++i) {
    const ModifierResource* record = chain.records[i];
    if (!record || record->type != ResourceType::ParticleModifier) continue;
    const auto* particle = static_cast<const ParticleModifierResource*>(record);
    const std::string name = snippet_name(static_cast<int32_t>(i));
    for (const auto& [key, binding] : particle->extra_bindings) {
      (*map)[snippet_replace_name(key, name)] = binding;
    }
    // Runs on every call and after the fixed extras, so a late binding replaces an extra with the
    // same key. The separate map is needed because its keys still have to be renamed.
    if (particle->bind_at_use) {
      BindingMap late;
      particle->bind_at_use(&late);
      for (const auto& [key, binding] : late) {
        (*map)[snippet_replace_name(key, name)] = binding;
      }
    }
  }
}

void particle_chain_write_defines(const ParticleChain& chain, DefineMap* defines) {
  if (!defines) return;
  // Blocks go in before the two slots, so the chain's own text wins if a key collides. An empty
  // chain still sets both slots.
  for (const auto& [key, text] : chain.inline_blocks) {
    (*defines)[key] = text;
  }
  (*defines)[kParticleParamsSlot] = chain.params_text;
  (*defines)[kParticleTransformSlot] = chain.transform_text;
}
