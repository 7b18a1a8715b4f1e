// Walks along the connections of the current component list, from an output pin
// towards the components that consume it. A consumer of an output is a component
// with an input whose connection list holds the output's id. Everything is
// visited in component-list order.
//
// A connection that leads back to a component already on the walk (a cycle) is
// reported once per component for the run and not followed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/graph/node_types.h"
#include "system/mathlib.h"

class EngineComponent;

// The node types of the renderers that draw a node's output
// (Primitive, Meshrenderer, ParticleRendererBlended, ParticleRendererInstanced,
// ParticleRendererRibbon, ParticleRendererTrails).
extern const std::vector<int32_t> kDownstreamRendererTypes;

// The consumers of the output, each once, limited to the node type unless it is
// 121 ("Any").
std::vector<EngineComponent*> components_consuming_output(int32_t type_index, int32_t output_id);

// For each consumer of the output, in list order: one whose type is in the set is
// appended, once per connection it has to that output, and the walk stops there;
// any other consumer is walked through, from each of its outputs in order. Paths
// through different components find the same component again. Returns whether
// anything was appended. Deep graphs do not exhaust the stack.
bool downstream_traverse(const std::vector<int32_t>& types, int32_t output_id, std::vector<EngineComponent*>* result);

// The local transforms of the renderers downstream of the output that were
// placed in the scene this frame: `local_matrix_of` answers the frame's scene
// hierarchy look-up (null for a renderer without an entry). One copy per renderer
// found, in walk order.
std::vector<Matrix> downstream_renderers_find(int32_t output_id,
                                              const std::function<const Matrix*(EngineComponent*)>& local_matrix_of);

// Whether any consumer of the output (of any type) has an input pin, connected
// or not, that accepts instance modifiers (type 20).
bool consumer_accepts_instance_modifier(int32_t output_id);
