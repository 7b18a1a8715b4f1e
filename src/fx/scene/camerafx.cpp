/*
 * Keeps a Camera in step with the node's parameters and offers it on the "cmr" output pin. Process
 * copies name, lens values and aspect every frame, while position and rotation are copied only
 * when OnCvarChanged reports one of them. The fly controller, the pin's record and the project's
 * fly_camera all hold plain pointers into this node, which is why the destructor has to withdraw
 * the controller from the projects.
 */
#include "fx/scene/camerafx.h"

#include <iterator>

#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/ui_requests.h"
#include "system/label_name.h"
#include "system/render_size.h"

namespace {

const char* const kCameraTypes[] = {"Perspective", nullptr};
constexpr int32_t kGizmoFrustum = 3;

// The parameters in saved order (CameraRow).
const NodeParam kCameraParams[] = {
    {.name = "Type", .type = ParamType::Enum, .items = kCameraTypes},
    {.name = "FOV", .type = ParamType::Float, .def = {45.0f}, .min = 5.0f, .max = 120.0f, .keyable = true},
    {.name = "Near", .type = ParamType::Float, .def = {0.01f}, .min = 0.01f, .max = 10.0f},
    {.name = "Far", .type = ParamType::Float, .def = {100.0f}, .min = 1.0f, .max = 5000.0f},
    {.name = "Position", .type = ParamType::Vec3, .keyable = true},
    {.name = "Rotation", .type = ParamType::Vec3, .keyable = true},
};
// Catches a row added to the table or the enum alone, provided Rotation stays last. It checks the
// count only, so the order must be kept by hand.
static_assert(std::size(kCameraParams) == CameraRow::Rotation + 1);

}  // namespace

camerafx::camerafx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kCameraParams, {.position = CameraRow::Position, .rotation = CameraRow::Rotation});

  camera.reset(camera_create(90.0f));
  camera->owner = this;

  // The controller's branch ("Controller") goes under the node's tree.
  CvarTreeNode* previous = CvarTreeCurrent();
  // The current tree is shared state: it is switched so that the controller's parameters register
  // under this node, then restored so that later registrations do not end up here.
  CvarTreeSetCurrent(GetCvarTree());
  camera_controller_init(&controller, "Controller");
  CvarTreeSetCurrent(previous);
  // The camera node built last takes over the project's fly camera; without a rendered project
  // nothing is registered.
  if (Project* project = rendered_project()) {
    project->fly_camera = &controller;
  }
  controller.followed = camera.get();

  target_input = component_add_input(this, "target obj", {ResourceType::Component}, 0);
  record = std::make_unique<CameraResource>(camera.get());
  output = EngineComponentAddPin(this, "cmr", ResourceType::Camera);
  output->record = record.get();
}

camerafx::~camerafx() {
  // The controller's branch lists the controller's parameters, which go before the
  // frame's tree would: the tree goes now.
  params.tree.reset();
  if (Project* project = rendered_project(); project && project->fly_camera == &controller) {
    project->fly_camera = nullptr;
  }
  // The project rendered now may not be the one that was rendered at construction, so the listed
  // projects are searched as well. Comparing with this controller leaves another camera's
  // registration alone.
  for (Project* project : project_list()) {
    if (project && project->fly_camera == &controller) project->fly_camera = nullptr;
  }
}

void camerafx::Process(RenderPassRequestList* requests, Timestep) {
  const RenderSize& size = render_size();
  camera->name = name;
  camera->fov = param(CameraRow::Fov)->value[0];
  // The casts keep the fraction: 1920 x 1080 gives about 1.78, where an integer division would
  // give 1.
  camera->aspect = static_cast<float>(size.width) / static_cast<float>(size.height);
  camera->near_plane = param(CameraRow::Near)->value[0];
  camera->far_plane = param(CameraRow::Far)->value[0];
  // Has to follow the assignments above, so that the projection is built from this frame's field
  // of view, aspect and planes.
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
  const Cvar& position = *param(CameraRow::Position);
  const Cvar& rotation = *param(CameraRow::Rotation);
  // Compares addresses, not names or values. A change to either parameter copies both vectors;
  // changes to the lens rows are left to Process.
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
  const Cvar& position = *node->param(CameraRow::Position);
  const Cvar& rotation = *node->param(CameraRow::Rotation);
  Matrix m = matrix_from_euler(rotation.value[0], rotation.value[1], rotation.value[2]);
  // The translation goes into elements 3, 7 and 11, so "Position" (1, 2, 3) puts the local origin
  // at (1, 2, 3). No scale is applied.
  m.m[3] = position.value[0];
  m.m[7] = position.value[1];
  m.m[11] = position.value[2];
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
  // The parent transform comes from the scene hierarchy by node id; the camera and model matrix
  // handed to the callback are not used.
  const SceneHierarchyNode hierarchy = scene_hierarchy_node_by_id(node->id);
  const float bounds[6] = {0, 0, 0, 0, 0, 0};
  UiRequest* request = uiPushActiveTransformationForComponentForSubcomponent(
      node, -1, nullptr, camera_node_matrix(node), hierarchy.world, bounds, kGizmoFrustum);
  // The push can return null, in which case there is no request to label.
  if (request) {
    request->label = fmt::format("{0}", label_name(node->name));
  }
}
