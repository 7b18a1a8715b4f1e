// Numbers made finite where they are stored.
//
// A value chain's result, the timeline's interpolation between far keys, a
// number typed past the float range, a drag or a paste's offset can make a
// parameter, a key or a node's position infinite or not a number at run time.
// The project files hold only finite numbers (JSON has no others, and a reader
// takes null where a number belongs for a default), so each place that stores
// such a number makes it finite there: an infinity becomes the largest finite
// float of its sign (the nearest finite value), not a number the value's
// default. It is said in the log and the Event log, naming the node, the
// parameter and the value: once per parameter value and source for the
// parameter's life (a chain that overflows every frame says it once, not once a
// frame), once per node for its position.
//
// Main thread only.
#pragma once

#include <cstdint>

class EngineComponent;
struct Cvar;

// Where a number came from, as the message names it. Each source is said once
// per value.
enum class FiniteSource : uint8_t {
  kValueChain,  // a value chain's result copied into an exposed parameter
  kTimeline,    // the timeline's keys evaluated into a parameter
  kKey,         // a key set on the timeline
  kEdit,        // the editor: a typed or dragged number, a gizmo, the camera's flight, a paste
  kModel,       // a model's transform taken into a node
};

// Makes the parameter's saved numbers in `values` finite: the type's count of
// them from values[0] (one for a float, int, enum or bool; two, three or four
// for a vector or a colour), read from the parameter's own value or from one
// about to be stored in it or keyed for it; NaN becomes the parameter's default.
// True when one was changed. The message names `owner` (null: the parameter
// alone, as for a global variable).
bool cvar_keep_finite(Cvar* cvar, float* values, const EngineComponent* owner, FiniteSource source);
// The same for the parameter's own value, and for a texture parameter's remap
// pair too (defaults 0 and 1).
bool cvar_keep_finite(Cvar* cvar, const EngineComponent* owner, FiniteSource source);
// The keys of a curve parameter's curve (a pass over them): NaN becomes 0, and
// keys that lie out of order by x after that are sorted again.
bool cvar_curve_keep_finite(Cvar* cvar, const EngineComponent* owner, FiniteSource source);
// A node's place on the canvas: NaN becomes 0.
bool component_position_keep_finite(EngineComponent* component, float* x, float* y, FiniteSource source);
