#include "fx/scene/camerafx.h"

#include "engine/graph/project.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/ui_requests.h"
#include "system/render_size.h"

namespace {

const char* const kCameraTypes[] = {"Perspective", nullptr};
constexpr int32_t kCameraTypeIndex = 8;
constexpr int32_t kGizmoFrustum = 3;
constexpr int32_t kPinTypeTarget = 4;  // the "target obj" look-at input

}  // namespace

camerafx::camerafx(const std::string& node_name) : EngineComponent(kCameraTypeIndex, node_name) {
  CvarTreeNode* previous = CvarTreeCurrent();
  tree = std::make_unique<CvarTreeNode>(node_name);
  CvarTreeSetCurrent(tree.get());

  camera.reset(camera_create(90.0f));
  camera->owner = this;

  camera_controller_init(&controller, "Controller");
  if (Project* project = current_project()) {
    project->fly_camera = &controller;
  }
  controller.followed = camera.get();

  const float zero[3] = {0.0f, 0.0f, 0.0f};
  CvarTreeRegisterEnum(&type, "Type", kCameraTypes, 0);
  CvarTreeRegisterFloat(&fov, "FOV", 45.0f, 5.0f, 120.0f);
  CvarTreeRegisterFloat(&near, "Near", 0.01f, 0.01f, 10.0f);
  CvarTreeRegisterFloat(&far, "Far", 100.0f, 1.0f, 5000.0f);
  CvarTreeRegisterVec3(&position, "Position", zero);
  CvarTreeRegisterVec3(&rotation, "Rotation", zero);
  position.keyable = true;
  rotation.keyable = true;
  fov.keyable = true;

  tree->owner = this;
  CvarTreeSetCurrent(previous);

  target_input = component_add_input(this, "target obj", {kPinTypeTarget}, 0);
  record = std::make_unique<CameraResource>(camera.get());
  output = EngineComponentAddPin(this, "cmr", ResourceType::Camera);
  output->record = record.get();
}

camerafx::~camerafx() {
  if (Project* project = current_project(); project && project->fly_camera == &controller) {
    project->fly_camera = nullptr;
  }
  for (Project* project : project_list()) {
    if (project && project->fly_camera == &controller) project->fly_camera = nullptr;
  }
}

bool camerafx::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = &position;
  *rotation_out = &rotation;
  *scale_out = nullptr;
  return true;
}

void camerafx::Process(RenderPassRequestList* requests, Timestep) {
  const RenderSize& size = render_size();
  camera->name = name;
  camera->fov = fov.value[0];
  camera->aspect = static_cast<float>(size.width) / static_cast<float>(size.height);
  camera->near_plane = near.value[0];
  camera->far_plane = far.value[0];
  camera_projection_update(camera.get());

  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* cam, const Matrix* model, Renderer::Pass pass, Timestep step) {
        camera_node_draw(this, cam, model, pass, step);
      },
      this, camera_node_matrix(this));
  render_pass_request_add(requests, request);
}

void camerafx::OnCvarChanged(Cvar* cvar) {
  if (cvar != &position && cvar != &rotation) {
    return;
  }
  camera->position = {position.value[0], position.value[1], position.value[2]};
  camera->rotation = {rotation.value[0], rotation.value[1], rotation.value[2]};
}

void camerafx::SetSelected(bool flag) {
  selected = flag;
  camera->selected = flag ? 1 : 0;
}

Matrix camera_node_matrix(const camerafx* node) {
  Matrix m = matrix_from_euler(node->rotation.value[0], node->rotation.value[1], node->rotation.value[2]);
  m.m[3] = node->position.value[0];
  m.m[7] = node->position.value[1];
  m.m[11] = node->position.value[2];
  m.m[12] = 0.0f;
  m.m[13] = 0.0f;
  m.m[14] = 0.0f;
  m.m[15] = 1.0f;
  return m;
}

void camera_node_draw(camerafx* node, Camera*, const Matrix*, Renderer::Pass pass, Timestep) {
  if (pass != Renderer::Geometry) {
    return;
  }
  const SceneHierarchyNode hierarchy = scene_hierarchy_node_by_id(node->id);
  const float bounds[6] = {0, 0, 0, 0, 0, 0};
  UiRequest* request = uiPushActiveTransformationForComponentForSubcomponent(
      node, -1, nullptr, camera_node_matrix(node), hierarchy.world, bounds, kGizmoFrustum);
  if (request) {
    request->label = node->name;
  }
}

EngineComponent* camera_node_create(const std::string& name) { return new camerafx(name); }
