/*
 * Runs a modifier chain over a geometry's vertex data in one fixed-size compute dispatch. Programs
 * are compiled on first use and kept by the text of the chain, so callers with equal chains share
 * one and must not destroy it.
 */
#include "fx/geometry/modifier_factor_store.h"

#include <string>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/barriers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "fx/geometry/geometry_processor.h"
#include "system/hash_map.h"
#include "system/process_state.h"

namespace {

// Invocations of the fixed dispatch (1024 groups of 64).
constexpr uint32_t kThreads = kEvaluateAndStoreGroups * 64;

// By chain text. The shader pipeline owns the programs; the process state only
// names them.
struct EvaluateAndStorePrograms {
  HashMap<std::string, Program*> programs;
};

HashMap<std::string, Program*>& cache() { return process_state<EvaluateAndStorePrograms>().programs; }

}  // namespace

// Only the chain's two text blocks and their origin choose the program; its buffers are bound at
// each run, so changed parameter values need no new compile.
Program* evaluate_and_store_program(const ModifierChain& chain) {
  // With the origin: the same characters from a project are another program.
  const bool from_project = chain.transform_block.from_project() || chain.params_block.from_project();
  const std::string key = (from_project ? "p" : "s") + chain.transform_block.text() + chain.params_block.text();
  auto it = cache().find(key);
  if (it != cache().end()) return it->second;
  DefineMap defines;
  defines["GPU_THREADS_COUNT"] = ShaderText::shipped(std::to_string(kThreads));
  defines["INLINE_MODIFIERS_PARAMS_BLOCK"] = chain.params_block;
  defines["INLINE_MODIFIERS_TRANSFORM_LOCAL_BLOCK"] = chain.transform_block;
  Program* program = program_build_compute(kEvaluateAndStoreShader, defines);
  // A null from a failed build is stored too, so the same chain text is not compiled again on
  // later calls.
  cache().emplace(key, program);
  return program;
}

// Does nothing for a null geometry. The geometry must already be filled, as its buffers are bound
// as they are at this point.
void EvaluateAndStoreModifierFactor(GeometryInformation* geometry, const ModifierChain& chain) {
  if (!geometry) return;
  Program* program = evaluate_and_store_program(chain);
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return;
  {
    ProfileScope scope("EvaluateAndStoreModifierFactor");
    BindingMap bindings = global_property_bindings();
    geometry_source_bindings_add(geometry, &bindings);
    BindingMap links;
    modifier_chain_bindings(chain, &links);
    binding_map_merge(&bindings, links);
    const uint32_t params[4] = {0, 0, 0, 0};
    binding_map_add_entry(&bindings, "EvaluateAndStoreModifierParamsBuffer",
                          buffer_binding_inline(params, sizeof(params)));
    // Binding reads the inline params record, so that array has to be alive here.
    BindBuffers(&ctx, &bindings);
    render_context_dispatch(&ctx, kEvaluateAndStoreGroups, 1, 1);
    render_context_barrier_written(&ctx);
  }
  render_context_end(&ctx);
}

// Counts failed builds as well, since they keep their entry.
std::size_t evaluate_and_store_cache_size() { return cache().size(); }
