/*
 * Joins the shader snippets of a list of modifier records into one block of parameter declarations
 * and one block of transform calls, with the buffers those declarations need. A build clears the
 * chain, then walks the records in order, giving each record that has a params buffer the next
 * numbered name and putting that name into its templates. A record of the wrong kind stops the
 * build and leaves its message in the chain. After a successful build, the two blocks go into a
 * define map under inline slots, and the messages of several chains can be joined into one text.
 */
#include "engine/graph/snippet_chain.h"

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "system/log.h"
#include "system/strings.h"

namespace {

constexpr std::string_view kNamePlaceholder = "{Name}";

// The first component of the current list with an output publishing the record.
EngineComponent* find_publisher(const Resource* record) {
  // Null when there is no current list or no output holds this very record; records are matched by
  // pointer, not by name.
  ComponentList* list = current_components();
  if (!list) {
    return nullptr;
  }
  for (EngineComponent* component : *list) {
    if (!component) {
      continue;
    }
    for (const OutputPin* pin : component->outputs) {
      if (pin && pin->record == record) {
        return component;
      }
    }
  }
  return nullptr;
}

// Both builders start here, so a chain can be built again without keeping text, bindings or an
// error from the last time.
void clear_chain(ModifierChain* chain) {
  chain->bindings.clear();
  chain->params_block.clear();
  chain->transform_block.clear();
  chain->build_error = false;
  chain->build_error_text.clear();
}

// Appends one snippet; returns the name it got.
void append_snippet(const ModifierResource& record, int32_t* index, ModifierChain* chain) {
  std::string name;
  // A record without a params buffer gets an empty name, adds no binding and uses up no number.
  // With first index 3 and records buffered, unbuffered, buffered, the names are VM3, empty, VM4,
  // so the number after the chain is the first index plus the count of bindings.
  if (record.params_buffer) {
    name = snippet_name(*index);
  }
  // The conversion to storage must come before the naming, because it searches for the literal
  // {Name} that the naming replaces.
  chain->params_block += snippet_replace_name(snippet_params_as_storage(record.params_template), name);
  chain->transform_block += snippet_replace_name(record.call_template, name);
  if (record.params_buffer) {
    chain->bindings.push_back({name, record.params_buffer});
    ++*index;
  }
}

// The publisher of the record at `at`: the one handed in, else by a walk.
const EngineComponent* publisher_of(const ModifierResource& record, std::size_t at,
                                    std::span<const EngineComponent* const> publishers) {
  // A non-empty span runs parallel to the records, null records included. An index past its end
  // gives no publisher rather than starting a walk.
  return publishers.empty() ? find_publisher(&record) : at < publishers.size() ? publishers[at] : nullptr;
}

// The first format takes the component's name and then the record's; the second, used when no
// publisher is known, takes only the record's.
void wrong_kind(const ModifierResource& record, const EngineComponent* publisher, ModifierChain* chain,
                const char* with_component, const char* without_component) {
  chain->build_error = true;
  if (publisher) {
    chain->build_error_text =
        fmt::format(fmt::runtime(with_component), text_shown(publisher->name), text_shown(record.name));
  } else {
    chain->build_error_text = fmt::format(fmt::runtime(without_component), text_shown(record.name));
  }
}

}  // namespace

const std::string_view kModifierFactorResetLine = "\n\n\tmodifier_factor.position = vtx_input.pos.xyz;\n\n";

std::string snippet_name(int32_t index) { return fmt::format("VM{0}", index); }

// Turns each "uniform {Name}" into a read-only storage block. A bare "uniform {Name}" becomes
// "layout(std140) readonly buffer {Name}", while "layout(std430) uniform {Name}" keeps its packing
// and becomes "layout(std430) readonly buffer {Name}". Other uniforms stay as they are.
std::string snippet_params_as_storage(std::string_view text) {
  constexpr std::string_view kUniformBlock = "uniform {Name}";
  std::string out;
  out.reserve(text.size() + 32);
  size_t from = 0;
  while (true) {
    const size_t at = text.find(kUniformBlock, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    // The declaration's own qualifiers: the text since the previous statement or block ended.
    const size_t end = text.find_last_of(";}", at);
    // Starting after the last ; or } keeps an earlier declaration's std430 or readonly from being
    // taken for this one's.
    const size_t begin = end == std::string_view::npos ? 0 : end + 1;
    const std::string_view qualifiers = text.substr(begin, at - begin);
    out.append(text.substr(from, at - from));
    // Storage blocks default to std430; the params records are std140 unless the
    // declaration names its own packing.
    const bool packed = qualifiers.find("std140") != std::string_view::npos ||
                        qualifiers.find("std430") != std::string_view::npos ||
                        qualifiers.find("scalar") != std::string_view::npos;
    if (!packed) out.append("layout(std140) ");
    if (qualifiers.find("readonly") == std::string_view::npos) out.append("readonly ");
    out.append("buffer {Name}");
    from = at + kUniformBlock.size();
  }
}

// The search resumes after the placeholder in the source text, so an inserted name is never
// scanned again.
std::string snippet_replace_name(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (true) {
    const size_t at = text.find(kNamePlaceholder, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, at - from));
    out.append(name);
    from = at + kNamePlaceholder.size();
  }
}

ShaderText snippet_replace_name(const ShaderText& text, std::string_view name) {
  return text.derived(snippet_replace_name(std::string_view(text.text()), name));
}

ShaderText snippet_params_as_storage(const ShaderText& text) {
  return text.derived(snippet_params_as_storage(std::string_view(text.text())));
}

bool vertex_modifier_chain_build(const std::vector<const ModifierResource*>& records, int32_t first_index,
                                 ModifierChain* chain, std::span<const EngineComponent* const> publishers) {
  if (!chain) {
    LOG_ERROR("No chain to build the vertex modifiers into");
    return false;
  }
  clear_chain(chain);
  int32_t index = first_index;
  // True while a vertex modifier has been added since the last reset line. For vertex, factor,
  // factor, vertex, factor, the line goes before the first and third factors; factors that lead
  // the list get none.
  bool after_vertex_modifier = false;
  for (std::size_t at = 0; at < records.size(); ++at) {
    const ModifierResource* record = records[at];
    if (!record) {
      continue;
    }
    switch (record->kind()) {
      case ResourceType::VertexModifier:
        append_snippet(*record, &index, chain);
        after_vertex_modifier = true;
        break;
      case ResourceType::ModifierFactor:
        if (after_vertex_modifier) {
          chain->transform_block += ShaderText::shipped(std::string(kModifierFactorResetLine));
          after_vertex_modifier = false;
        }
        append_snippet(*record, &index, chain);
        break;
      default:
        wrong_kind(*record, publisher_of(*record, at, publishers), chain,
                   "Resource <{0}> : <{1}> in not an VertexModifier or ModifierFactor resource",
                   "Resource <{0}> in not an VertexModifier or ModifierFactor resource");
        // Snippets and bindings added before the wrong record stay in the chain, so a caller must
        // check the result before using them.
        return false;
    }
  }
  return true;
}

// Works as the vertex builder does, but accepts factors only and so needs no reset line.
bool modifier_factor_chain_build(const std::vector<const ModifierResource*>& records, int32_t first_index,
                                 ModifierChain* chain, std::span<const EngineComponent* const> publishers) {
  if (!chain) {
    LOG_ERROR("No chain to build the modifier factors into");
    return false;
  }
  clear_chain(chain);
  int32_t index = first_index;
  for (std::size_t at = 0; at < records.size(); ++at) {
    const ModifierResource* record = records[at];
    if (!record) {
      continue;
    }
    if (record->kind() != ResourceType::ModifierFactor) {
      wrong_kind(*record, publisher_of(*record, at, publishers), chain,
                 "Resource <{0}> : <{1}> in not a ModifierFactor resource",
                 "Resource <{0}> in not a ModifierFactor resource");
      return false;
    }
    append_snippet(*record, &index, chain);
  }
  return true;
}

bool modifier_chain_write_slots(const ModifierChain& chain, const std::string& params_slot,
                                const std::string& transform_slot, DefineMap* defines) {
  if (!defines) {
    LOG_ERROR("No define map for the snippet chain");
    return false;
  }
  // Both names are checked before either is written, so a refused slot leaves the map unchanged.
  for (const std::string* slot : {&params_slot, &transform_slot}) {
    if (slot->rfind("INLINE_", 0) != 0) {
      LOG_ERROR("Define <%s> is not an inline slot (it must begin with INLINE_); the snippet chain is not placed",
                slot->c_str());
      return false;
    }
  }
  (*defines)[params_slot] = chain.params_block;
  (*defines)[transform_slot] = chain.transform_block;
  return true;
}

// Null chains and those without an error are skipped; the messages keep the order given, one per
// line, and an empty result means no chain given recorded a failure.
std::string modifier_chains_failure(std::initializer_list<const ModifierChain*> chains) {
  std::string failure;
  for (const ModifierChain* chain : chains) {
    if (!chain || !chain->build_error) continue;
    if (!failure.empty()) failure += '\n';
    failure += chain->build_error_text;
  }
  return failure;
}
