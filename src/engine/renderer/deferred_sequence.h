// The deferred pipeline's pass sequence: a table of rows, one per pass, that a
// view's frame walks in order, and the walk that turns it into pass instances
// from the frame's requests, lights and the caller's function records.
//
// A row is either a function pass (one instance of the caller's record for that
// row, which runs the row's `run` on the frame) or a request group (the frame's
// requests placed as instances of one pass kind: every request as Geometry, the
// shadow maps of the lights whose maps the frame reads, the G-buffer draws, and
// the traced draws that follow picking). The table belongs to its caller (the
// scene player's pass table), which also makes the passes' programs through the
// rows; a new pass is a row there and a file of its own.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/renderer/render_pass.h"

class Camera;
class Light;
class EngineComponent;
struct DeferredFrame;

enum class DeferredEntryKind : int32_t {
  Function,          // one function instance of the row's record
  GeometryRequests,  // every request, as a Geometry instance
  ShadowRequests,    // per placed light whose map is read, every request it does not exclude, as Shadowmap
  DeferredRequests,  // every request except the traced owner's, as Deferred
  TracedRequests,    // the traced owner's requests, as Deferred
};

// What a function pass runs: the component whose sequence it belongs to (the
// owner of the row's record), the frame the sequence was built with, the
// instance's camera and the frame's timestep.
using DeferredPassRun = void (*)(EngineComponent* owner, const DeferredFrame& frame, Camera* camera,
                                 Timestep timestep);

// One pass of a sequence.
struct DeferredPassRow {
  DeferredEntryKind kind = DeferredEntryKind::Function;
  Renderer::Pass pass = Renderer::Function;  // the pass kind of the instances (its name: render_pass_name)
  // The function instance carries the camera's view and projection (else identity).
  bool camera_matrices = false;
  // Function rows: makes the pass's programs (and the targets they need) once per
  // device, after the shared deferred targets; null when it has none of its own.
  void (*make_programs)() = nullptr;
  // Function rows: the pass itself. Null for request groups.
  DeferredPassRun run = nullptr;
};

// What the walk is parameterised with.
struct DeferredSequenceInputs {
  // The frame's requests; instances point into it, so it must outlive them.
  std::vector<RenderPassRequest>* requests = nullptr;
  // The scene's lights (null entries are skipped).
  const std::vector<Light*>* lights = nullptr;
  // The view's camera; null gives identity view and projection.
  Camera* camera = nullptr;
  // The owner whose Deferred draws run after picking (the raytracer), or null.
  const EngineComponent* traced_owner = nullptr;
  // The record of the function row at `index` of the table; a row whose record is
  // null is left out.
  std::function<FunctionPassRequest*(std::size_t index)> record;
};

// Makes the programs of every function row of the table that has its own (each
// row's make_programs, in table order).
void deferred_sequence_make_programs(std::span<const DeferredPassRow> table);

// Appends the sequence of `table` to `out`: the rows in order. For the shadow
// entry every light is first placed from the request its node queued last (a face
// light of a point light by its point light's node; the requests are looked up
// once, not per light), its scale removed and its view updated; a light whose node
// queued nothing this frame renders no shadow map. Shadow maps are rendered only
// for lights that cast shadows, are not disabled and whose map the frame reads:
// those the light list keeps (deferred_light_listed, the first
// kDeferredLightRecords of the lights in order, as deferred_light_list_build keeps
// them) and those whose node reads the map itself (shadow_map_read_by_owner). So
// the instances grow with the requests, not with lights times requests.
void deferred_sequence_build(std::span<const DeferredPassRow> table, const DeferredSequenceInputs& inputs,
                             std::vector<RenderPassInstance>* out);

// The matrix with each of its three axis columns made unit length (a zero or
// non-finite column stays as it is).
Matrix deferred_without_scale(const Matrix& m);
