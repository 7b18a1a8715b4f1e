// The camera node: its parameters, controller and pins, its model matrix, when
// parameter changes reach its camera, its request and frustum gizmo, and the graph
// file round trip through the node-type table.
#include "fx/scene/camerafx.h"

#include <gtest/gtest.h>

#include "engine/graph/graph_file.h"
#include "scene_node_test_env.h"

namespace {

using scenetest::expect_matrix;
using scenetest::expect_vec3;
using scenetest::names_of;
using scenetest::v3;

// These tests create Camera nodes through the graph's factory and check the node, the camera it
// owns and what it hands to the renderer. Values go in through the inherited set helper. Placement
// can be read from the camera straight away, while lens values, the render request and the gizmo
// appear only once frame has run the node. The fixture's project, request list and gizmo list are
// shared state that the tests read back after such a call.
class CameraNodeTest : public SceneNodeTest {
 protected:
  // The cast gives null both when nothing was created and when the node is of another class, so
  // one null check covers both.
  camerafx* camera_node(const std::string& name) { return dynamic_cast<camerafx*>(create("Camera", name)); }
};

TEST_F(CameraNodeTest, TheFactoryDeclaresParametersControllerAndPins) {
  camerafx* node = camera_node("Cam");
  ASSERT_NE(node, nullptr);
  // Row, parameter order and branches: scene_node_table_test.
  CvarTreeNode* tree = node->GetCvarTree();
  // The controller's settings sit in a single child branch of the node's tree, apart from the
  // node's own parameters. The comparison covers their order as well as their names.
  ASSERT_EQ(tree->children.size(), 1u);
  EXPECT_EQ(names_of(tree->children[0]), (std::vector<std::string>{"sensitivity", "position", "direction", "up",
                                                                   "detached", "follow detached"}));

  struct Row {
    const char* name;
    float value, min, max;
    bool keyable;
  };
  // Ranges are compared only for a Cvar of type Float, so the zero ranges of Position and Rotation
  // are placeholders. Only value[0] is compared, which for a vector is its first component.
  const Row rows[] = {{"Type", 0, 0, 1, false},        {"FOV", 45, 5, 120, true},     {"Near", 0.01f, 0.01f, 10, false},
                      {"Far", 100, 1, 5000, false},    {"Position", 0, 0, 0, true},   {"Rotation", 0, 0, 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cvar* c = param(node, row.name);
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->value[0], row.value);
    EXPECT_EQ(c->keyable, row.keyable);
    if (c->type == CvarType::Float) {
      EXPECT_FLOAT_EQ(c->min, row.min);
      EXPECT_FLOAT_EQ(c->max, row.max);
    }
  }
  EXPECT_STREQ(param(node, "Type")->enum_items[0], "Perspective");
  // The item list ends at a null pointer, so a null second entry means there is exactly one
  // choice.
  EXPECT_EQ(param(node, "Type")->enum_items[1], nullptr);

  // Pins: "target obj" (type 4, one connection), "cmr" (type 7) with the record.
  ASSERT_GE(node->static_inputs.size(), 1u);
  EXPECT_EQ(node->static_inputs[0]->name, "target obj");
  EXPECT_EQ(node->static_inputs[0]->accepted_types, std::vector<int32_t>{4});
  EXPECT_EQ(node->static_inputs[0]->multi, 0);
  ASSERT_EQ(node->static_outputs.size(), 1u);
  EXPECT_EQ(node->static_outputs[0]->name, "cmr");
  EXPECT_EQ(node->static_outputs[0]->type, 7);
  auto* record = dynamic_cast<CameraResource*>(node->static_outputs[0]->record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, 7);
  EXPECT_EQ(record->name, "camerafx/Camera");
  // The links run both ways: the record on the pin leads to the camera, and the camera's owner
  // leads back to the node.
  EXPECT_EQ(record->camera, node->camera.get());
  EXPECT_EQ(node->camera->owner, node);

  // The controller follows the node's camera and is the project's fly camera.
  EXPECT_EQ(node->controller.followed, node->camera.get());
  EXPECT_EQ(project_->fly_camera, &node->controller);
  EXPECT_TRUE(node->SkipFrameUpdate()) << "updated only as somebody's upstream";

  // A second camera node takes the fly camera over; both records carry the same name.
  camerafx* other = camera_node("Cam2");
  EXPECT_EQ(project_->fly_camera, &other->controller);
  EXPECT_EQ(other->record->name, node->record->name);
  // Since the names are equal, only the pointers tell the two cameras' records apart.
  EXPECT_NE(other->record.get(), node->record.get());
}

TEST_F(CameraNodeTest, TheMatrixIsRotationWithPositionAsTranslation) {
  camerafx* node = camera_node("Cam");
  struct Case {
    vec3 rotation, position;
  };
  const Case cases[] = {{{0, 90, 0}, {1, 2, 3}}, {{30, -45, 10}, {-5, 0, 7}}, {{0, 0, 0}, {0, 0, 0}}};
  for (const Case& c : cases) {
    set(node, "Rotation", {c.rotation.x, c.rotation.y, c.rotation.z});
    set(node, "Position", {c.position.x, c.position.y, c.position.z});
    // Translation goes into elements 3, 7 and 11, the last column of a row-major matrix. It is
    // written over the finished rotation, so the position itself is not rotated.
    Matrix want = matrix_from_euler(c.rotation.x, c.rotation.y, c.rotation.z);
    want.m[3] = c.position.x;
    want.m[7] = c.position.y;
    want.m[11] = c.position.z;
    expect_matrix(camera_node_matrix(node), want, "matrix");
    EXPECT_EQ(camera_node_matrix(node).m[15], 1.0f);
  }
  // (0, 90, 0): the view direction (third column) is +x.
  set(node, "Rotation", {0, 90, 0});
  set(node, "Position", {1, 2, 3});
  const Matrix m = camera_node_matrix(node);
  // This expected value is written out by hand, independent of matrix_from_euler: a 90 degree turn
  // about y carries the z axis (0, 0, 1) to (1, 0, 0).
  expect_vec3({m.m[2], m.m[6], m.m[10]}, {1, 0, 0}, "direction");
  expect_vec3({m.m[3], m.m[7], m.m[11]}, {1, 2, 3}, "translation");
}

TEST_F(CameraNodeTest, PlacementReachesTheCameraAtOnceTheLensAtTheNextProcess) {
  camerafx* node = camera_node("Cam");
  set(node, "FOV", {60});
  set(node, "Near", {0.5f});
  set(node, "Far", {250});
  // 90 is the camera's own starting value. The node's FOV parameter starts at 45 and is now 60, so
  // neither has been copied yet.
  EXPECT_FLOAT_EQ(node->camera->fov, 90.0f) << "not before Process";
  set(node, "Position", {4, 5, 6});
  expect_vec3(node->camera->position, {4, 5, 6}, "position at once");
  set(node, "Rotation", {0, 45, 0});
  expect_vec3(node->camera->rotation, {0, 45, 0}, "rotation at once");

  node->name = "Renamed";
  // The pass list is empty, yet the node is still processed, and that alone carries over the lens
  // and the new name.
  frame({node}, {});
  EXPECT_FLOAT_EQ(node->camera->fov, 60.0f);
  EXPECT_FLOAT_EQ(node->camera->near_plane, 0.5f);
  EXPECT_FLOAT_EQ(node->camera->far_plane, 250.0f);
  EXPECT_FLOAT_EQ(node->camera->aspect, 1920.0f / 1080.0f);
  EXPECT_EQ(node->camera->name, "Renamed");
  // Checks only that a projection has been computed, not its exact value.
  EXPECT_NE(node->camera->projection.m[0], 0.0f) << "the projection follows the lens";
}

TEST_F(CameraNodeTest, ProcessQueuesOneRequestAndTheGeometryPassTheFrustumGizmo) {
  camerafx* node = camera_node("Cam");
  set(node, "Position", {1, 2, 3});
  // Geometry is passed twice on purpose, to show that a repeated pass in one frame adds no second
  // gizmo.
  frame({node}, {Renderer::Deferred, Renderer::Shadowmap, Renderer::Geometry, Renderer::Geometry});
  ASSERT_EQ(list_.requests.size(), 1u);
  EXPECT_EQ(list_.requests[0].owner, node);
  EXPECT_EQ(list_.requests[0].target, kRenderTargetDeep);
  EXPECT_TRUE(list_.requests[0].dependencies.empty());
  // The camera contributes a request but queues no draw functions in any of the four passes.
  EXPECT_TRUE(list_.functions.empty());
  expect_matrix(list_.requests[0].transform, camera_node_matrix(node), "request matrix");

  // One gizmo, from the first Geometry call (the second is refused as a duplicate).
  ASSERT_EQ(ui_requests().size(), 1u);
  const UiRequest& gizmo = ui_requests().front();
  EXPECT_EQ(gizmo.component_id, node->id);
  EXPECT_EQ(gizmo.subcomponent, -1);
  EXPECT_EQ(gizmo.mode, 3);
  EXPECT_EQ(gizmo.label, "Cam");
  EXPECT_EQ(gizmo.user_data, nullptr);
  // Element 7 is the y translation and element 11 the z translation, hence 2 and 3 from the
  // position (1, 2, 3).
  EXPECT_FLOAT_EQ(gizmo.world_matrix.m[7], 2.0f) << "the hierarchy's world matrix";
  EXPECT_FLOAT_EQ(gizmo.local_matrix.m[11], 3.0f);
  for (float b : gizmo.bounds) EXPECT_EQ(b, 0.0f);

  // The node's controller follows the camera's placement of the frame.
  node->controller.detached.value[0] = 0.0f;
  // With detached at 0 the controller takes the position of the camera it follows. It runs after
  // frame, so that camera already holds this frame's placement.
  fly_camera_update(&node->controller);
  expect_vec3(v3(node->controller.position), {1, 2, 3}, "controller follows");
}

TEST_F(CameraNodeTest, ANodeNobodyUsesIsNeverUpdated) {
  camerafx* node = camera_node("Cam");
  RenderPassRequestList list;
  // The node is in the project but nothing consumes its output, so the pass skips it. Had it been
  // processed, the camera's field of view would have become the parameter's 45 instead of staying
  // 90.
  graph_update_pass(&list, Timestep{});
  EXPECT_TRUE(list.requests.empty());
  EXPECT_TRUE(ui_requests().empty());
  EXPECT_FLOAT_EQ(node->camera->fov, 90.0f);
}

TEST_F(CameraNodeTest, TheGraphFileKeepsTheCamerasParameters) {
  camerafx* node = camera_node("Cam");
  set(node, "FOV", {70});
  set(node, "Position", {1, 2, 3});
  // Sensitivity belongs to the controller's branch, so it shows that the file also keeps values
  // outside the node's own parameters.
  node->controller.sensitivity.value[0] = 4.0f;
  const std::string text = graph_to_text();
  // The text is taken before the components are deleted. From here on the old node pointer must
  // not be used; the checks go through the loaded node.
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test")) << log_.text();
  ASSERT_EQ(project_->components->size(), 1u);
  auto* loaded = dynamic_cast<camerafx*>(project_->components->front());
  ASSERT_NE(loaded, nullptr) << "a camerafx, not a kept component";
  EXPECT_FLOAT_EQ(param(loaded, "FOV")->value[0], 70.0f);
  expect_vec3(v3(*loaded->param(CameraRow::Position)), {1, 2, 3}, "position");
  EXPECT_FLOAT_EQ(loaded->controller.sensitivity.value[0], 4.0f);
  EXPECT_NE(loaded->FindInputPin("child"), nullptr);
}

}  // namespace
