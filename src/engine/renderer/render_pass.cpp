/*
 * Supplies the small helpers around render pass requests: pass names, filling and queueing of
 * requests, and lookups of components and pin outputs. The lookups go through the graph's indexes
 * and keep no state here.
 */
#include "engine/renderer/render_pass.h"

#include <array>

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"

namespace {

// Indexed by the Pass value, so the order must match the enum (5 is "Raytrace"). Too few entries
// would still compile and leave empty names at the end, so enum, count and table change together.
const std::array<std::string, Renderer::kPassCount>& pass_names() {
  // Built on first use (thread-safe static initialisation), kept until exit.
  static const std::array<std::string, Renderer::kPassCount> names = {
      "Deferred",   "Shadowmap",       "Alpha",          "Geometry",     "GeometryPartition",
      "Raytrace",   "Voxelization",    "VoxelLighting",  "VolumetricFog", "ScreenSpaceAmbientOcclusion",
      "Background", "Lighting",        "Composite",      "VoxelizationDebug", "RenderBegin",
      "RenderEnd",  "SceneHierarchy",  "RenderWireframe", "Function",    "ShadowmapCleanup",
      "ShadowmapFinalize", "ComponentPicking"};
  return names;
}

}  // namespace

bool render_pass_valid(int32_t pass) { return pass >= 0 && pass < Renderer::kPassCount; }

const std::string& render_pass_name(int32_t pass) {
  static const std::string kInvalid = "Invalid";
  return render_pass_valid(pass) ? pass_names()[static_cast<std::size_t>(pass)] : kInvalid;
}

void render_pass_request_add(RenderPassRequestList* list, const RenderPassRequest& request) {
  if (list) {
    list->requests.push_back(request);
  }
}

void render_pass_request_init(RenderPassRequest* request, RenderCallback&& callback, EngineComponent* owner,
                              const Matrix& transform) {
  request->callback = std::move(callback);
  // A moved-from std::function has an unspecified value; this makes the caller's one reliably
  // empty.
  callback = nullptr;
  request->owner = owner;
  request->transform = transform;
  // Clearing makes a reused request start without its old dependencies.
  request->dependencies.clear();
  request->target = kRenderTargetDeep;
}

// Copies the pointers, so the caller's list is separate from the index; the components are not
// owned.
std::vector<EngineComponent*> components_of_type(int32_t type_index) {
  const std::span<EngineComponent* const> found = component_type_list(type_index);
  return std::vector<EngineComponent*>(found.begin(), found.end());
}

size_t components_of_type_count(int32_t type_index) { return component_type_list(type_index).size(); }

Resource* output_data_by_pin_id(int32_t pin_id) {
  // Through the graph's pin index: nodes look their inputs' records up every
  // frame, and a search of every output for each would cost the scene's square.
  const OutputPin* pin = output_pin_find(pin_id);
  return pin ? pin->record : nullptr;
}
