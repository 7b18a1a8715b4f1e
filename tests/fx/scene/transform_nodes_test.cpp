// The scene group and null nodes: parameters, model matrices, composition through
// the scene hierarchy, gizmos, and the null's object and notifications.
#include <gtest/gtest.h>

#include "engine/graph/graph_file.h"
#include "engine/scene/camera.h"
#include "fx/scene/nullcomponent.h"
#include "fx/scene/scenegroupfx.h"
#include "scene_node_test_env.h"

namespace transform_nodes_test {

namespace {

using scenetest::expect_matrix;
using scenetest::expect_vec3;

// Writes down the input changes it is told of.
class Listener : public EngineComponent {
 public:
  // The pin is made during construction, so its id can be compared with the recorded ones as soon
  // as the node exists.
  Listener() : EngineComponent(9, "listener") { pin = component_add_input(this, "in", {21}, 1); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // Keeps the id of the notified input, in call order and with repeats, so a test can count
  // notifications as well as identify the pin.
  void OnInputChanged(int id) override { changed.push_back(id); }
  InputPin* pin = nullptr;
  std::vector<int> changed;
};

class TransformNodeTest : public SceneNodeTest {};

// Rows, parameter order, keyable flags and gizmo: scene_node_table_test.
TEST_F(TransformNodeTest, BothNodesStartAtRestWithoutPinsOfTheirOwn) {
  for (const char* key : {"SceneGroup", "Null"}) {
    SCOPED_TRACE(key);
    EngineComponent* node = create(key, std::string("n") + key);
    ASSERT_NE(node, nullptr);
    for (const std::string name : {"position", "rotation", "scale"}) {
      EXPECT_EQ(param(node, name)->type, CvarType::Vec3);
      // The y component stands for the whole vector: 1 for scale, 0 for position and rotation,
      // which together give an identity transform.
      EXPECT_FLOAT_EQ(param(node, name)->value[1], name == "scale" ? 1.0f : 0.0f) << name;
    }
    EXPECT_TRUE(node->static_inputs.empty());
    EXPECT_TRUE(node->static_outputs.empty());
    EXPECT_TRUE(node->SkipFrameUpdate());
    // Creating a node must leave the current parameter tree position back at the global root.
    EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot());
  }
}

TEST_F(TransformNodeTest, TheMatrixIsTranslationRotationScale) {
  for (const char* key : {"SceneGroup", "Null"}) {
    SCOPED_TRACE(key);
    EngineComponent* node = create(key, "n");
    set(node, "rotation", {0, 90, 0});
    set(node, "scale", {2, 2, 2});
    set(node, "position", {1, 2, 3});
    // No render pass is named, yet the node still hands in one request carrying its transform.
    frame({node}, {});
    ASSERT_EQ(list_.requests.size(), 1u);
    const Matrix& m = list_.requests[0].transform;
    const Matrix r = matrix_from_euler(0, 90, 0);
    for (int row = 0; row < 3; ++row) {
      // Entries are stored row by row, with the translation at 3, 7 and 11. A uniform scale of 2
      // doubles all nine entries of the rotation, so the expected value is the same whichever side
      // the scale is applied on.
      for (int col = 0; col < 3; ++col) EXPECT_NEAR(m.m[4 * row + col], 2.0f * r.m[4 * row + col], 1e-6f);
    }
    expect_vec3({m.m[3], m.m[7], m.m[11]}, {1, 2, 3}, "translation");
    EXPECT_EQ(m.m[15], 1.0f);
    // Non-uniform scale goes into the columns.
    set(node, "rotation", {0, 0, 0});
    set(node, "scale", {2, 3, 4});
    // Index 0 is read again below, so this frame's request has to replace the previous one; the
    // reference m belongs to the earlier frame and is not used past this point.
    frame({node}, {});
    const Matrix& s = list_.requests[0].transform;
    EXPECT_FLOAT_EQ(s.m[0], 2.0f);
    EXPECT_FLOAT_EQ(s.m[5], 3.0f);
    EXPECT_FLOAT_EQ(s.m[10], 4.0f);
  }
}

TEST_F(TransformNodeTest, ANullInsideAGroupComposesWithIt) {
  EngineComponent* group = create("SceneGroup", "group");
  EngineComponent* null = create("Null", "null");
  // Wiring the null's entity output into the group's child input is what makes the group its
  // parent.
  input_connection_append(group->child_input, null->entity_output->id);
  set(group, "position", {10, 0, 0});
  set(group, "rotation", {0, 90, 0});
  set(null, "position", {0, 0, 1});
  set(null, "scale", {3, 3, 3});
  // The child is listed before its parent, so its world matrix must not depend on the parent
  // coming first. The null's own scale of 3 does not stretch its own offset: (0, 0, 1) turns into
  // (1, 0, 0), and adding 10 gives x = 11, not 13.
  frame({null, group}, {});
  const SceneHierarchyNode* node = scene_hierarchy_find(null);
  ASSERT_NE(node, nullptr);
  // The group turns +z into +x: the null sits at (11, 0, 0), still scaled by 3.
  expect_vec3({node->world.m[3], node->world.m[7], node->world.m[11]}, {11, 0, 0}, "world position");
  Matrix want;
  // The child's matrix is the first operand and the parent's the second; swapping them would give
  // a different product.
  matrix_multiply_into(null_matrix(static_cast<nullcomponent*>(null)),
                       scene_group_matrix(static_cast<scenegroupfx*>(group)), want);
  expect_matrix(node->world, want, "group x null");
}

TEST_F(TransformNodeTest, TheGizmoIsQueuedOnceFromTheGeometryPass) {
  struct Case {
    const char* key;
    int32_t mode;
    bool camera_as_user_data;
  };
  const Case cases[] = {{"SceneGroup", 1, false}, {"Null", 0, true}};
  Camera camera;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ui_requests().clear();  // only this case's requests
    EngineComponent* node = create(c.key, std::string("g") + c.key);
    set(node, "position", {0, 5, 0});
    frame({node}, {Renderer::Deferred, Renderer::Shadowmap, Renderer::Alpha}, &camera);
    EXPECT_TRUE(ui_requests().empty()) << "other passes show nothing";
    // Geometry sits between two other passes, so a single request shows that the gizmo is queued
    // for that pass and not once per pass.
    frame({node}, {Renderer::Deferred, Renderer::Geometry, Renderer::Shadowmap}, &camera);
    ASSERT_EQ(ui_requests().size(), 1u);
    const UiRequest& gizmo = ui_requests().front();
    EXPECT_EQ(gizmo.component_id, node->id);
    EXPECT_EQ(gizmo.subcomponent, -1);
    EXPECT_EQ(gizmo.mode, c.mode);
    // The null passes on the very camera the frame was drawn with, compared by address; the group
    // passes null.
    EXPECT_EQ(gizmo.user_data, c.camera_as_user_data ? static_cast<void*>(&camera) : nullptr);
    // The node has no parent, so the local and world matrices agree; entry 7 is the y translation.
    EXPECT_FLOAT_EQ(gizmo.local_matrix.m[7], 5.0f);
    EXPECT_FLOAT_EQ(gizmo.world_matrix.m[7], 5.0f);
    for (float b : gizmo.bounds) EXPECT_EQ(b, 0.0f);
  }
}

TEST_F(TransformNodeTest, TheNullsObjectFollowsChangesAndItsConsumersAreTold) {
  auto* null = static_cast<nullcomponent*>(create("Null", "null"));
  auto* group = static_cast<scenegroupfx*>(create("SceneGroup", "group"));
  auto* listener = add(new Listener);
  // Both nodes are wired to the same pin, so the group's later silence cannot be put down to a
  // lacking connection.
  input_connections_set(listener->pin, {null->entity_output->id, group->entity_output->id});
  ASSERT_NE(null->object, nullptr);
  EXPECT_EQ(null->object->kind, EntityKind::Object);
  // The null's object is a bare transform: it has no geometry and therefore none to own.
  EXPECT_EQ(null->object->geometry, nullptr);
  EXPECT_EQ(null->object->owns_geometry, 0);

  set(null, "scale", {2, 2, 2});
  expect_vec3(null->object->scale, {2, 2, 2}, "scale");
  set(null, "position", {1, 2, 3});
  set(null, "rotation", {0, 45, 0});
  expect_vec3(null->object->position, {1, 2, 3}, "position");
  expect_vec3(null->object->rotation, {0, 45, 0}, "rotation");
  // Three parameter changes give exactly three entries, all with the pin's id; wiring up the pin
  // added none.
  EXPECT_EQ(listener->changed, (std::vector<int>{listener->pin->id, listener->pin->id, listener->pin->id}));

  // A group's change tells nobody.
  listener->changed.clear();
  set(group, "position", {1, 1, 1});
  EXPECT_TRUE(listener->changed.empty());

  null->SetSelected(true);
  EXPECT_EQ(null->object->selected, 1);
  null->SetSelected(false);
  EXPECT_EQ(null->object->selected, 0);
}

TEST_F(TransformNodeTest, ALoadedNullKeepsItsObjectAtRestUntilAChange) {
  EngineComponent* null = create("Null", "null");
  set(null, "position", {4, 5, 6});
  // The text has to be taken before the components are deleted, and the old null pointer must not
  // be used after that.
  const std::string text = graph_to_text();
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test")) << log_.text();
  ASSERT_EQ(project_->components->size(), 1u);
  auto* loaded = dynamic_cast<nullcomponent*>(project_->components->front());
  ASSERT_NE(loaded, nullptr);
  expect_vec3(scenetest::v3(*loaded->param(NullRow::Position)), {4, 5, 6}, "parameter restored");
  // Loading restores the parameter but does not copy it into the object, which keeps its starting
  // transform for now.
  expect_vec3(loaded->object->position, {0, 0, 0}, "object not moved by the load");
  expect_vec3(loaded->object->scale, {1, 1, 1}, "object scale");
  ASSERT_NE(loaded->entity_output, nullptr);
  set(loaded, "rotation", {0, 0, 0});
  // The rotation was set to the value it already had, yet that counts as a change and copies the
  // position too, taking the object from (0, 0, 0) to (4, 5, 6).
  expect_vec3(loaded->object->position, {4, 5, 6}, "object after a change");
}

}  // namespace

}  // namespace transform_nodes_test
