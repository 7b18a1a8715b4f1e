#include "engine/renderer/render_pass.h"

#include <array>

#include "engine/graph/component.h"
#include "engine/graph/project.h"

namespace {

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
  callback = nullptr;
  request->owner = owner;
  request->transform = transform;
  request->dependencies.clear();
  request->target = kRenderTargetDeep;
}

std::vector<EngineComponent*> components_of_type(int32_t type_index) {
  std::vector<EngineComponent*> found;
  if (const ComponentList* list = current_components()) {
    for (EngineComponent* component : *list) {
      if (component && component->type_index == type_index) {
        found.push_back(component);
      }
    }
  }
  return found;
}

Resource* output_data_by_pin_id(int32_t pin_id) {
  if (const ComponentList* list = current_components()) {
    for (EngineComponent* component : *list) {
      if (!component) continue;
      for (const OutputPin* pin : component->outputs) {
        if (pin && pin->id == pin_id) {
          return pin->record;
        }
      }
    }
  }
  return nullptr;
}
