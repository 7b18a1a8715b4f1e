/*
 * Turns lists of modifier snippets into shader text, compiles that text into an instancing program
 * and runs the program over an instance set. The build step fills a chain's three text blocks and
 * its binding map; the rebuild step puts the blocks into the program's defines and compiles; the
 * dispatch step binds the chain's map beside the set's buffers. Build and rebuild must therefore
 * see the same chain, or the block names in the shader and the bound names drift apart. A build
 * error blocks dispatches until the chain is built again or reset, while a program error lasts
 * only until the next dispatch that gets past that check.
 */
#include "engine/renderer/instance_modifiers.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/barriers.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/pipeline.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/strings.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr std::string_view kNamePlaceholder = "{Name}";

// The chain name of a snippet: "VM{i}" when it has a params buffer, else empty.
std::string chain_name(const ModifierResource* r, int32_t index) {
  // The empty name makes the replacement return the template as it is, so such a snippet gets no
  // numbered block.
  return r->params_buffer ? snippet_name(index) : std::string();
}

// Appends the snippet's params template to the params block and its call template
// to `block`, and binds its params buffer under its name.
void append_snippet(const ModifierResource* r, ShaderText* block, int32_t* index, InstanceModifierChain* chain) {
  // Taken before the index moves on, because both templates and the binding key must carry the
  // same name. With snippets A (buffer), B (none) and C (buffer), A gets index 0, B none and C
  // index 1.
  const std::string name = chain_name(r, *index);
  // Params as storage blocks: see snippet_params_as_storage.
  chain->params_block += snippet_replace_name_instancing(snippet_params_as_storage(r->params_template), name);
  *block += snippet_replace_name_instancing(r->call_template, name);
  if (r->params_buffer) {
    chain->bindings[name] = buffer_binding_whole(r->params_buffer);
    ++*index;
  }
}

}  // namespace

void instance_modifier_chain_init(InstanceModifierChain* chain) {
  // Assigning a fresh chain drops texts, bindings and both errors together, so a field added to
  // the struct is reset too.
  if (chain) *chain = InstanceModifierChain{};
}

void instance_modifier_chain_destroy(InstanceModifierChain* chain) {
  if (chain) *chain = InstanceModifierChain{};
}

ShaderText snippet_replace_name_instancing(const ShaderText& text, std::string_view name) {
  return text.derived(snippet_replace_name_instancing(std::string_view(text.text()), name));
}

std::string snippet_replace_name_instancing(std::string_view text, std::string_view name) {
  if (name.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    // The search runs over the input, not the output, so a placeholder inside an inserted name is
    // not expanded again. For "{Name}_a + {Name}_b" and "VM2" the hits are at 0 and 11, and the
    // result is "VM2_a + VM2_b".
    const std::size_t found = text.find(kNamePlaceholder, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(name);
    at = found + kNamePlaceholder.size();
  }
  // Here `at` is at most the text's length, so the tail may be empty but the call stays in range.
  out.append(text.substr(at));
  return out;
}

bool instance_modifier_chain_build(const std::vector<const ModifierResource*>& spawn,
                                   const std::vector<const ModifierResource*>& im, InstanceModifierChain* chain) {
  if (!chain) return false;
  // The program error is left alone by an ordinary build; the next dispatch resets it.
  chain->bindings.clear();
  chain->params_block.clear();
  chain->pre_spawn_block.clear();
  chain->post_spawn_block.clear();
  chain->build_error = 0;
  chain->build_error_text.clear();
  int32_t index = 0;

  for (const ModifierResource* r : spawn) {
    if (!r) continue;
    if (r->type != ResourceType::ModifierFactor) {
      // Earlier snippets of this list may already have been appended. Clearing them means a
      // rebuild after this error writes three empty blocks.
      chain->bindings.clear();
      chain->params_block.clear();
      chain->pre_spawn_block.clear();
      chain->post_spawn_block.clear();
      chain->program_error = 0;
      chain->program_error_text.clear();
      chain->build_error = 1;
      chain->build_error_text = fmt::format(fmt::runtime(kSpawnKindError), text_shown(r->name));
      return false;
    }
    append_snippet(r, &chain->pre_spawn_block, &index, chain);
  }

  bool after_modifier = false;
  for (const ModifierResource* r : im) {
    if (!r) continue;
    if (r->type == ResourceType::InstanceModifier) {
      append_snippet(r, &chain->post_spawn_block, &index, chain);
      after_modifier = true;
    } else if (r->type == ResourceType::ModifierFactor) {
      // A modifier may have moved the instance, so the next factor needs the position read afresh;
      // factors that follow directly share it. For factor, modifier, factor, factor the line is
      // added once, before the second factor.
      if (after_modifier) {
        chain->post_spawn_block += ShaderText::shipped(std::string(kFactorPositionLine));
        after_modifier = false;
      }
      append_snippet(r, &chain->post_spawn_block, &index, chain);
    } else {
      // Blocks and bindings gathered so far stay, so a rebuild still compiles them, but the build
      // error keeps the dispatch from running.
      chain->build_error = 1;
      chain->build_error_text = fmt::format(fmt::runtime(kImKindError), text_shown(r->name));
      return false;
    }
  }
  return true;
}

bool instance_program_fits_device(const Program& program, std::string* problem) {
  const Shader* stage = program.compute;
  if (!stage) return true;
  PsoStageCounts counts;
  for (const auto& [name, r] : stage->output.buffer_resources) counts.storage_buffers += r.referenced ? 1 : 0;
  for (const auto& [name, r] : stage->output.uniform_buffer_resources) counts.uniform_buffers += r.referenced ? 1 : 0;
  for (const auto& [name, r] : stage->output.sampled_resources) {
    // An image array takes one slot per element, and a size of 0 or less counts as one: size 8
    // adds 8, size 0 adds 1. Unreferenced resources add nothing.
    counts.sampled_images += r.referenced ? static_cast<uint32_t>(std::max(1, r.array_size)) : 0;
  }
  for (const auto& [name, r] : stage->output.image_resources) {
    counts.storage_images += r.referenced ? static_cast<uint32_t>(std::max(1, r.array_size)) : 0;
  }
  const DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!ctx.device) return true;  // no device: nothing to check against
  return pso_counts_fit({counts}, 1, ctx.device->properties.limits, problem);
}

ProgramRebuild instance_modifier_program_rebuild(const InstanceModifierChain& chain, Program* program,
                                                 std::string* problem) {
  if (!program) return ProgramRebuild::NoProgram;
  // Copied before the slots are overwritten, since both failure paths restore it.
  const DefineMap previous = program->defines;
  program->defines[kInlineModifiersParams] = chain.params_block;
  program->defines[kInlineModifiersPreSpawn] = chain.pre_spawn_block;
  program->defines[kInlineModifiersPostSpawn] = chain.post_spawn_block;
  if (!shaderReloadProgram(*program)) {
    program->defines = previous;  // the running stages were built from these
    return ProgramRebuild::Failed;
  }
  std::string why;
  // The fit can be judged only after compiling, because the counts come from the compiled stage's
  // resource lists.
  if (instance_program_fits_device(*program, &why)) return ProgramRebuild::Built;
  program->defines = previous;
  if (!shaderReloadProgram(*program)) {
    LOG_ERROR("Program <%s>: its previous texts did not build again", program->name.c_str());
  }
  // Set only on refusal; a failed compile leaves the caller's string untouched.
  if (problem) *problem = why;
  return ProgramRebuild::Refused;
}

namespace {

// The dispatch of both forms: direct with `groups`, or indirect from `indirect`.
void dispatch_over_set(InstanceBufferSet* set, Program* program, uint32_t count, const BufferBinding* indirect,
                       const BindingMap& extra, const TextureBindingMap* textures, InstanceModifierChain* chain,
                       const RaytracerPartitionBuffers* partition, const std::string& label) {
  if (!set || !chain) {
    LOG_ERROR("Instance modifier dispatch <%s> without %s", label.c_str(), set ? "chain" : "instance set");
    return;
  }
  // Returning here leaves the program error of an earlier dispatch in place.
  if (chain->build_error) return;
  chain->program_error = 0;
  chain->program_error_text.clear();

  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    chain->program_error = 1;
    chain->program_error_text = kModifierProgramError;
    if (program && program->compute && !program->compute->output.messages.empty()) {
      chain->program_error_text = program->compute->output.messages.front();
    }
    // The context is ended on this path too; the debug marker is not open yet, so there is none to
    // close.
    render_context_end(&ctx);
    return;
  }
  debug_marker_begin(&ctx, label);

  BindingMap bindings = global_property_bindings();
  instance_buffer_bindings(set, &bindings, "");
  if (partition) {
    for (const auto& [name, binding] : voxel_occlusion_bindings(partition)) bindings[name] = binding;
  }
  // Inline data is copied into the frame's constant ring by the binding call below.
  const uint32_t count_block[4] = {set->count, 0, 0, 0};
  // The shader receives the set's own count, while the number of groups comes from the `count`
  // argument or the indirect record.
  bindings[kProcessInstanceModifiersParams] = buffer_binding_inline(count_block, 4);
  // The attribute buffers of colour and custom factors, which read an instance as
  // a vertex without attributes.
  factor_chain_context_bindings(&bindings);
  for (const auto& [name, binding] : chain->bindings) bindings[name] = binding;
  for (const auto& [name, binding] : extra) bindings[name] = binding;
  BindBuffers(&ctx, &bindings);
  if (textures) BindTextures(&ctx, textures);

  if (indirect) {
    render_context_dispatch_indirect(&ctx, indirect);
  } else {
    // Rounds up: 0 gives 0 groups, 64 gives 1, 65 gives 2. The sum is made in 64 bits because a
    // count near the 32-bit limit would wrap to a tiny value and dispatch nothing.
    const uint32_t groups =
        static_cast<uint32_t>((uint64_t{count} + kInstanceModifierGroupSize - 1) / kInstanceModifierGroupSize);
    if (groups > 0 && render_context_check_bound(&ctx)) {
      render_context_dispatch(&ctx, groups, 1, 1);
    }
  }
  // Recorded between the dispatch and the copy below, so later commands see what the program
  // wrote.
  render_context_barrier_written(&ctx);
  // Without modifier blocks the program writes every instance back unchanged.
  if (!chain->pre_spawn_block.empty() || !chain->post_spawn_block.empty()) {
    // Without this, an upload of unchanged shadows would be skipped and the next run would start
    // from already modified instances: a shift of 1 would become 2 on the second frame.
    instance_buffers_mark_written(set);
  }
  // Only a record that lives in a buffer can be copied; an inline one has no source region.
  if (set->params_binding.kind == 1 && set->params_binding.buffer && set->readback) {
    GpuRecording rec = render_context_recording(&ctx);
    // Asking for the area also marks it as copied in this frame, so the call belongs only where a
    // copy is really recorded.
    buffer_copy_region_at(rec, set->params_binding.buffer, set->params_binding.offset, set->readback,
                          instance_buffers_readback_area(set), sizeof(InstanceParams));
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

}  // namespace

void modifier_program_dispatch(InstanceBufferSet* set, Program* program, uint32_t count, const BindingMap& extra,
                               const TextureBindingMap* textures, InstanceModifierChain* chain,
                               const RaytracerPartitionBuffers* partition, const std::string& label) {
  dispatch_over_set(set, program, count, nullptr, extra, textures, chain, partition, label);
}

void modifier_program_dispatch_indirect(InstanceBufferSet* set, Program* program, const BufferBinding& indirect,
                                        const BindingMap& extra, const TextureBindingMap* textures,
                                        InstanceModifierChain* chain, const RaytracerPartitionBuffers* partition,
                                        const std::string& label) {
  // The zero count is not read on this path, since the group counts come from the indirect record.
  dispatch_over_set(set, program, 0, &indirect, extra, textures, chain, partition, label);
}
