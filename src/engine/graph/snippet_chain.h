// GLSL snippet chains: what a consumer node assembles from the `ModifierResource`
// records that snippet nodes (vertex modifiers, modifier factors, particle and
// instance modifiers) publish on their outputs.
//
// Snippets are taken in the consumer's list order. Only snippets that have a
// params buffer consume a number, starting at the consumer's first index, and
// are named "VM{0}" with it; the others get the empty name. "{Name}" in both
// templates is replaced by that name. The consumer places the two blocks into
// its program's inline slots (define names beginning "INLINE_") and rebuilds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/resource.h"
#include "engine/shaders/shader_types.h"

class EngineComponent;
struct GpuBuffer;

// What a snippet node publishes (kinds 11, 16, 20 and 22; the kind is the
// record's resource type). Kinds with more fields derive from it.
struct ModifierResource : Resource {
  // Shader text (shader_text.h): a node the user writes GLSL into publishes a
  // project's text, and the chains stitched from it stay a project's.
  ShaderText call_template;    // goes into the consumer's transform block
  ShaderText params_template;  // goes into the consumer's parameter block
  GpuBuffer* params_buffer = nullptr;
  explicit ModifierResource(int32_t kind = ResourceType::VertexModifier, std::string record_name = {})
      : Resource(kind, std::move(record_name)) {}
  int32_t kind() const { return type; }
};

// A snippet's parameter buffer under the snippet's name; the consumer binds
// every entry by name before it dispatches or draws.
struct SnippetBinding {
  std::string name;
  GpuBuffer* buffer = nullptr;
};

struct ModifierChain {
  std::vector<SnippetBinding> bindings;  // in chain order, one per numbered snippet
  ShaderText params_block;
  ShaderText transform_block;
  bool consumer_flag = false;  // the consumer's own; the builders leave it alone
  std::string consumer_text;   // the consumer's own; the builders leave it alone
  bool build_error = false;
  std::string build_error_text;
};

// Inserted into a vertex chain's transform block before the first modifier
// factor that follows a vertex modifier: two line feeds, a tab,
// "modifier_factor.position = vtx_input.pos.xyz;" and two line feeds.
extern const std::string_view kModifierFactorResetLine;

// The name of a numbered snippet: "VM{0}" with the index.
std::string snippet_name(int32_t index);

// A copy of the template with every "{Name}" replaced by name, left to right,
// the search resuming after each inserted name.
std::string snippet_replace_name(std::string_view text, std::string_view name);
// The same for shader text, keeping its origin.
ShaderText snippet_replace_name(const ShaderText& text, std::string_view name);
inline std::string snippet_replace_name(const char* text, std::string_view name) {
  return snippet_replace_name(std::string_view(text), name);
}

// The params template with every "uniform {Name}" block declared as a std140
// "readonly buffer {Name}" block instead (same layout, same member access); the
// chains place their params blocks through it. The software driver (Mesa 22.3
// lavapipe) inlines uniform-block values that feed branches and, for the fourth
// and later uniform block of a stage, writes its bookkeeping past its table: the
// draw then overruns a stack array in the driver's queue thread and the process
// aborts. Storage blocks are never inlined, and a stage may hold 32 of them
// against 15 uniform blocks.
std::string snippet_params_as_storage(std::string_view text);
ShaderText snippet_params_as_storage(const ShaderText& text);
inline std::string snippet_params_as_storage(const char* text) {
  return snippet_params_as_storage(std::string_view(text));
}

// Builds a vertex-modifier chain from kinds 16 (vertex modifier) and 22 (modifier
// factor); null entries are skipped. A record of another kind sets the build
// error with a text naming the component that publishes it (when one does) and
// stops the chain; what was appended stays. The names are quoted as messages
// quote them (text_shown), so the text is short whatever their length.
// `publishers`, when given, holds the publisher of each record at the same place
// (the owner of the output it was read from, or null); without it the publisher
// is the first of the current components with an output holding the record,
// found by a walk of the list. Returns false on a build error.
bool vertex_modifier_chain_build(const std::vector<const ModifierResource*>& records, int32_t first_index,
                                 ModifierChain* chain, std::span<const EngineComponent* const> publishers = {});

// The same for modifier factors only (kind 22), without the reset line.
bool modifier_factor_chain_build(const std::vector<const ModifierResource*>& records, int32_t first_index,
                                 ModifierChain* chain, std::span<const EngineComponent* const> publishers = {});

// The build errors of the chains, one a line, in order; empty when none failed.
std::string modifier_chains_failure(std::initializer_list<const ModifierChain*> chains);

// Puts the chain's params and transform blocks into the consumer's inline slots.
// Both slot names must begin with "INLINE_"; otherwise nothing is written and an
// error naming the slot is logged. Returns whether the defines were written.
bool modifier_chain_write_slots(const ModifierChain& chain, const std::string& params_slot,
                                const std::string& transform_slot, DefineMap* defines);
