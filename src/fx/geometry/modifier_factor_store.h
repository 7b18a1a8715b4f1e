// Evaluating a modifier-factor chain over a geometry and storing the factor of every
// vertex in the geometry's "VTXCustom0" attribute (as float bits), in one compute
// pass of "shaders/commons/evaluate_and_store_modifiers.comp" with the chain
// stitched in.
//
// Programs are cached for the process by the chain's text (transform-local block
// followed by params block) and built on first use; a text that does not compile
// keeps its failed program, which never begins, so it is not retried every frame.
//
// Main thread only.
#pragma once

#include <cstddef>

#include "engine/graph/snippet_chain.h"

struct GeometryInformation;
struct Program;

inline constexpr const char* kEvaluateAndStoreShader = "shaders/commons/evaluate_and_store_modifiers.comp";
inline constexpr uint32_t kEvaluateAndStoreGroups = 1024;

// One dispatch of 1024 groups of 64 over the geometry (geometry_source_bindings_add:
// under "In", and without a prefix for the chain's snippets), with the
// chain's bindings and "EvaluateAndStoreModifierParamsBuffer" (16 bytes, word 0 = 0).
// Nothing for a null geometry; a program that does not begin skips the pass.
void EvaluateAndStoreModifierFactor(GeometryInformation* geometry, const ModifierChain& chain);

// The cached program of the chain's text, built when missing.
Program* evaluate_and_store_program(const ModifierChain& chain);
// Programs in the cache.
std::size_t evaluate_and_store_cache_size();
