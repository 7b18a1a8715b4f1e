// The deferred pipeline's pass sequence: one fixed table of steps that a view's
// frame walks in order, and the walk that turns it into pass instances from the
// frame's requests, lights and the caller's function records.
//
// The table holds two kinds of entries: a function step (one of DeferredStep,
// each scheduled exactly once) and a request group (the frame's requests placed
// as instances of one pass kind: every request as Geometry, the shadow maps of
// every light, the G-buffer draws, and the traced draws that follow picking).
// The caller (the scene player) parameterises the walk with a record per step,
// the camera and the owner whose draws are traced.
//
// Main thread only; the table is constant.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/renderer/render_pass.h"

class Camera;
class Light;
class EngineComponent;

// The function steps of the sequence.
enum class DeferredStep : int32_t {
  RenderBegin = 0,
  ShadowmapFinalize,
  GeometryPartition,
  Voxelization,
  ComponentPicking,
  VolumetricFog,
  VoxelLighting,
  ScreenSpaceAmbientOcclusion,
  Background,
  VoxelizationDebug,
  Lighting,
  RenderEnd,
  RenderWireframe,
  Composite,
  ShadowmapCleanup,
};
inline constexpr int32_t kDeferredStepCount = 15;

enum class DeferredEntryKind : int32_t {
  Function,          // one function instance of `step`
  GeometryRequests,  // every request, as a Geometry instance
  ShadowRequests,    // per placed light, every request it does not exclude, as Shadowmap
  DeferredRequests,  // every request except the traced owner's, as Deferred
  TracedRequests,    // the traced owner's requests, as Deferred
};

struct DeferredSequenceEntry {
  DeferredEntryKind kind = DeferredEntryKind::Function;
  DeferredStep step = DeferredStep::RenderBegin;  // function entries only
  Renderer::Pass pass = Renderer::Function;       // the pass kind of the instances
  // The function instance carries the camera's view and projection (else identity).
  bool camera_matrices = false;
};

// The table, in execution order.
std::span<const DeferredSequenceEntry> deferred_sequence();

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
  // The record of each function step; a step whose record is null is left out.
  std::function<FunctionPassRequest*(DeferredStep)> record;
};

// Appends the sequence to `out`: the table's entries in order. For the shadow
// entry every light is first placed from the request its node queued last (a face
// light of a point light by its point light's node), its scale removed and its view
// updated; a light whose node queued nothing this frame renders no shadow map.
void deferred_sequence_build(const DeferredSequenceInputs& inputs, std::vector<RenderPassInstance>* out);

// The matrix with each of its three axis columns made unit length (a zero or
// non-finite column stays as it is).
Matrix deferred_without_scale(const Matrix& m);
