#include "engine/renderer/deferred_sequence.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "engine/graph/component.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "engine/scene/light.h"
#include "system/hash_map.h"

namespace {

using K = DeferredEntryKind;

RenderPassInstance function_instance(FunctionPassRequest* record, Renderer::Pass pass, Camera* camera,
                                     bool camera_matrices) {
  RenderPassInstance instance;
  matrix_identity(instance.view);
  matrix_identity(instance.projection);
  if (camera_matrices && camera) {
    instance.view = camera->view;
    instance.projection = camera->projection;
  }
  instance.camera = camera;
  instance.function = record;
  instance.pass = pass;
  instance.visited = 0;
  return instance;
}

RenderPassInstance request_instance(RenderPassRequest* request, Renderer::Pass pass, Camera* camera) {
  RenderPassInstance instance;
  if (camera) {
    instance.view = camera->view;
    instance.projection = camera->projection;
  } else {
    // A pass without camera takes the identity view and projection.
    matrix_identity(instance.view);
    matrix_identity(instance.projection);
  }
  instance.camera = camera;
  instance.request = request;
  instance.pass = pass;
  instance.visited = 0;
  return instance;
}

// The request of the node that owns each light (the last one it queued); a face
// light of a point light is placed by its point light's node. The requests are
// walked once, whatever the number of lights.
std::vector<RenderPassRequest*> light_requests(const std::vector<Light*>& lights,
                                               std::vector<RenderPassRequest>& requests) {
  std::vector<RenderPassRequest*> found(lights.size(), nullptr);
  if (lights.empty()) return found;
  HashMap<const EngineComponent*, RenderPassRequest*> last;
  last.reserve(requests.size());
  for (RenderPassRequest& request : requests) {
    if (request.owner) last[request.owner] = &request;
  }
  for (size_t i = 0; i < lights.size(); ++i) {
    const Light* light = lights[i];
    const EngineComponent* owner = light ? (light->face_of ? light->face_of->owner : light->owner) : nullptr;
    if (!owner) continue;
    if (const auto it = last.find(owner); it != last.end()) found[i] = it->second;
  }
  return found;
}

// Places every light its node placed this frame, and appends the shadow maps of
// the lights whose maps the frame reads: a light that casts shadows and that the
// light list keeps (the first kDeferredLightRecords it takes, in the scene's
// order, as deferred_light_list_build will), or whose node reads the map itself.
// Any other light's map would be drawn for nothing: a light that casts no shadow
// renders none, and a map past the list's records is bound to no pass.
void append_shadow_maps(const std::vector<Light*>& lights, const std::vector<RenderPassRequest*>& placed,
                        std::vector<RenderPassRequest>& requests, std::vector<RenderPassInstance>* out) {
  uint32_t listed = 0;
  for (size_t i = 0; i < lights.size(); ++i) {
    Light* light = lights[i];
    const bool kept = light && deferred_light_listed(*light) && listed++ < kDeferredLightRecords;
    RenderPassRequest* remembered = placed[i];
    if (!light || !remembered) {
      continue;  // its node queued nothing this frame: no placement to render from
    }
    // A node's request may carry the size of its gizmo (a capture's cone, an area
    // light's rectangle) as scale: the light's placement is its rotation and position.
    light->world = deferred_without_scale(remembered->transform);
    if (const Light* point = light->face_of) {
      const auto& faces = point->face_lights;
      const auto at = std::find(std::begin(faces), std::end(faces), light);
      light->world = point_light_face_world(remembered->transform, static_cast<int>(at - std::begin(faces)));
    }
    Matrix view{};
    matrix_inverse_affine(light->world, view);
    light->view = view;
    if (!light->casts_shadows || light->disabled || !(kept || light->shadow_map_read_by_owner)) {
      continue;
    }
    for (RenderPassRequest& request : requests) {
      if (!light->excluded_tags.empty() && component_has_tag(request.owner, light->excluded_tags)) {
        continue;
      }
      RenderPassInstance instance;
      instance.view = view;
      instance.projection = light->cascade_matrices[0];
      instance.camera = light;
      instance.request = &request;
      instance.pass = Renderer::Shadowmap;
      out->push_back(instance);
    }
  }
}

}  // namespace

void deferred_sequence_make_programs(std::span<const DeferredPassRow> table) {
  for (const DeferredPassRow& row : table) {
    if (row.kind == K::Function && row.make_programs) row.make_programs();
  }
}

Matrix deferred_without_scale(const Matrix& m) {
  Matrix out = m;
  for (int c = 0; c < 3; ++c) {
    const float len = std::sqrt(m.m[c] * m.m[c] + m.m[4 + c] * m.m[4 + c] + m.m[8 + c] * m.m[8 + c]);
    if (len <= 0.0f || !std::isfinite(len)) continue;
    for (int r = 0; r < 3; ++r) out.m[r * 4 + c] = m.m[r * 4 + c] / len;
  }
  return out;
}

void deferred_sequence_build(std::span<const DeferredPassRow> table, const DeferredSequenceInputs& in,
                             std::vector<RenderPassInstance>* out) {
  if (!out) return;
  std::vector<RenderPassRequest> no_requests;
  static const std::vector<Light*> no_lights;
  std::vector<RenderPassRequest>& requests = in.requests ? *in.requests : no_requests;
  const std::vector<Light*>& lights = in.lights ? *in.lights : no_lights;
  // Every light's placement request is found before any instance is made: the
  // lights are placed from the requests as their nodes queued them.
  const std::vector<RenderPassRequest*> placed = light_requests(lights, requests);
  Camera* camera = in.camera;
  for (std::size_t index = 0; index < table.size(); ++index) {
    const DeferredPassRow& entry = table[index];
    switch (entry.kind) {
      case K::Function:
        if (FunctionPassRequest* record = in.record ? in.record(index) : nullptr) {
          out->push_back(function_instance(record, entry.pass, camera, entry.camera_matrices));
        }
        break;
      case K::GeometryRequests:
        for (RenderPassRequest& request : requests) out->push_back(request_instance(&request, entry.pass, camera));
        break;
      case K::ShadowRequests:
        append_shadow_maps(lights, placed, requests, out);
        break;
      case K::DeferredRequests:
        for (RenderPassRequest& request : requests) {
          if (!in.traced_owner || request.owner != in.traced_owner) {
            out->push_back(request_instance(&request, entry.pass, camera));
          }
        }
        break;
      case K::TracedRequests:
        for (RenderPassRequest& request : requests) {
          if (in.traced_owner && request.owner == in.traced_owner) {
            out->push_back(request_instance(&request, entry.pass, camera));
          }
        }
        break;
    }
  }
}
