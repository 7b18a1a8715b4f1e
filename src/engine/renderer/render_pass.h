// The contract between node classes and the frame renderer: the pass kinds, the
// requests a component's Process queues each frame, and the scheduled instances the
// scene player makes of them.
//
// A RenderPassRequest is drawing work called once per scheduled pass (with a camera,
// its model matrix and the pass kind); a FunctionPassRequest is a plain function
// called once with the frame's timestep. Nothing runs by itself: the frame renderer
// collects RenderPassInstances (BuildScenePasses of every component, plus one per
// function request), orders them by their dependencies and executes them.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "system/mathlib.h"
#include "system/timestep.h"

class Camera;
class EngineComponent;
struct DeferredContext;
struct DeferredFrame;
struct Resource;

namespace Renderer {

// The pass kinds, in this order (the values are stored and logged).
enum Pass : int32_t {
  Deferred = 0,
  Shadowmap = 1,
  Alpha = 2,
  Geometry = 3,
  GeometryPartition = 4,
  Raytrace = 5,
  Voxelization = 6,
  VoxelLighting = 7,
  VolumetricFog = 8,
  ScreenSpaceAmbientOcclusion = 9,
  Background = 10,
  Lighting = 11,
  Composite = 12,
  VoxelizationDebug = 13,
  RenderBegin = 14,
  RenderEnd = 15,
  SceneHierarchy = 16,
  RenderWireframe = 17,
  Function = 18,
  ShadowmapCleanup = 19,
  ShadowmapFinalize = 20,
  ComponentPicking = 21,
};

inline constexpr int32_t kPassCount = 22;

}  // namespace Renderer

// The stored name of a pass kind ("Deferred", ..., "ComponentPicking"); a kind
// outside 0..21 gives "Invalid" rather than reading past the table.
const std::string& render_pass_name(int32_t pass);
// True for the kinds 0..21.
bool render_pass_valid(int32_t pass);

using RenderCallback = std::function<void(Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep)>;
using FunctionCallback = std::function<void(Camera* camera, Timestep timestep)>;

// The instances of `component` of kind `pass` must run first.
struct RenderPassDependency {
  EngineComponent* component = nullptr;
  Renderer::Pass pass = Renderer::Deferred;
};

// Selectors of the framebuffer a request draws into in the "Deferred" pass.
inline constexpr int32_t kRenderTargetDeep = 1;       // the G-buffer ("deferred_deep")
inline constexpr int32_t kRenderTargetParticles = 2;  // the blended particles ("deferred_particles")

struct RenderPassRequest {
  RenderCallback callback;
  EngineComponent* owner = nullptr;
  // Model matrix; the scene hierarchy rewrites it in place (parents, look-at targets)
  // before execution, and the callback receives a pointer to it.
  Matrix transform{};
  std::vector<RenderPassDependency> dependencies;
  int32_t target = kRenderTargetDeep;  // every value but kRenderTargetParticles selects the G-buffer
};

struct FunctionPassRequest {
  FunctionCallback callback;
  EngineComponent* owner = nullptr;
  std::vector<RenderPassDependency> dependencies;
};

// The per-frame list handed to every Process. Records are owned by value; pointers
// into the arrays stay valid from the end of the update pass until the list goes,
// since nothing is appended after the update pass.
struct RenderPassRequestList {
  std::vector<RenderPassRequest> requests;
  std::vector<FunctionPassRequest> functions;
  // The view the frame renders (its deferred context and the shared targets). A
  // callback's arguments carry no frame, so a Process that queues work on the
  // G-buffer captures this pointer in its callback. The frame renderer sets it for
  // the frame's update pass and execution, and the frame outlives every callback
  // of the list; null outside a project frame (the callbacks then draw without a
  // G-buffer).
  const DeferredFrame* frame = nullptr;
};

// One scheduled execution. Exactly one of `request` and `function` is set.
struct RenderPassInstance {
  Matrix view{};        // installed as the camera's (or light's) view before a Deferred or Shadowmap call
  Matrix projection{};  // installed with it
  Camera* camera = nullptr;  // the Light for Shadowmap instances; may be null for functions
  RenderPassRequest* request = nullptr;
  FunctionPassRequest* function = nullptr;
  Renderer::Pass pass = Renderer::Deferred;
  uint8_t visited = 0;
};

// What BuildScenePasses appends to: the instances collected so far this frame.
struct ScenePassCollection {
  std::vector<RenderPassInstance> instances;
};
// What BuildScenePasses reads: the frame's request list and the deferred context
// the frame renders into (null: the passes that need its targets do nothing).
struct ScenePassContext {
  RenderPassRequestList* requests = nullptr;
  DeferredContext* deferred = nullptr;
};

// Appends a copy of the request (callable, owner, transform, dependencies, target).
void render_pass_request_add(RenderPassRequestList* list, const RenderPassRequest& request);
// Builds a request in place: the callable is moved in, the matrix copied, no
// dependencies, target kRenderTargetDeep.
void render_pass_request_init(RenderPassRequest* request, RenderCallback&& callback, EngineComponent* owner,
                              const Matrix& transform);

// The current project's components of the node type, in component-list order,
// and their number (from the graph's index: asked by nodes every frame).
std::vector<EngineComponent*> components_of_type(int32_t type_index);
size_t components_of_type_count(int32_t type_index);
// The record published by the output pin with the id among the current project's
// components (list order, combined outputs), or null.
Resource* output_data_by_pin_id(int32_t pin_id);
