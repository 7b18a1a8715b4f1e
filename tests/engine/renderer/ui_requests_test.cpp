// Viewport overlay requests: duplicates refused both ways, removal by project,
// records that stay put while the frame pushes more.
#include "engine/renderer/ui_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/graph/project.h"
#include "renderer_fakes.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

using rendertest::FakeComponent;

class UiRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
  Matrix identity() {
    Matrix m{};
    matrix_identity(m);
    return m;
  }
  UiRequest* gizmo(FakeComponent* c, int32_t sub) {
    const float bounds[6] = {-1, -1, -1, 1, 1, 1};
    return uiPushActiveTransformationForComponentForSubcomponent(c, sub, nullptr, identity(), identity(), bounds, 0);
  }
  void preview(FakeComponent* c) {
    const float bounds[6] = {};
    uiPushScenePreviewForComponent(c, nullptr, identity(), identity(), bounds);
  }
  testenv::LogCapture log_;
};

TEST_F(UiRequestsTest, DuplicatesAreRefusedAndTheFirstRecordReturned) {
  FakeComponent c("node");
  c.id = 5;
  c.selected = true;
  UiRequest* first = gizmo(&c, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, kUiRequestGizmo);
  EXPECT_EQ(first->active, 1);
  EXPECT_FLOAT_EQ(first->bounds[3], 1.0f);
  first->label = "mine";
  EXPECT_NE(gizmo(&c, 1), first) << "another sub-part is its own request";
  EXPECT_EQ(gizmo(&c, 0), first);
  EXPECT_EQ(first->label, "mine");
  EXPECT_EQ(log_.count("Component node trying to push duplicate gizmo\\n"), 1u) << log_.text();
  preview(&c);
  EXPECT_EQ(ui_requests().size(), 2u) << "a preview after a gizmo of the component is refused";

  FakeComponent d("other");
  d.id = 6;
  preview(&d);
  ASSERT_EQ(ui_requests().size(), 3u);
  EXPECT_EQ(ui_requests().back().kind, kUiRequestPreview);
  UiRequest* after = gizmo(&d, -1);
  EXPECT_EQ(after, &ui_requests().back()) << "a gizmo after a preview returns the preview's record";
  EXPECT_EQ(log_.count("trying to push duplicate gizmo"), 3u);
}

TEST_F(UiRequestsTest, RecordsStayPutAndRemovalByProjectKeepsTheOrder) {
  Project* a = project_create("a");
  project_list().push_back(a);  // freed at the release of the process state
  Project* b = project_create("b");
  project_list().push_back(b);  // freed at the release of the process state
  std::vector<FakeComponent*> nodes;
  std::vector<UiRequest*> records;
  for (int i = 0; i < 300; ++i) {
    auto* c = new FakeComponent("n" + std::to_string(i));
    c->id = i + 1;
    nodes.push_back(c);
    project_set_current(i % 2 ? b : a);
    records.push_back(gizmo(c, -1));
  }
  EXPECT_EQ(records[0]->component_id, 1) << "the first record is still where the push put it";
  EXPECT_EQ(records[0]->project, a);
  ui_requests_remove_project(a);
  ASSERT_EQ(ui_requests().size(), 150u);
  for (std::size_t i = 0; i < ui_requests().size(); ++i) {
    EXPECT_EQ(ui_requests()[i].component_id, static_cast<int32_t>(2 * i + 2));
    EXPECT_EQ(ui_requests()[i].project, b);
  }
  for (FakeComponent* c : nodes) delete c;
}

// Each node of a large scene pushes its gizmo in every frame: a push finds its
// duplicate without a search of the frame's requests, also in the frame after
// the list was emptied, and a project's removal keeps the look-ups right.
TEST_F(UiRequestsTest, AFramesPushesCostTheRequestsNotTheirSquare) {
  constexpr int kCount = 100000;
  std::vector<std::unique_ptr<FakeComponent>> nodes;
  for (int i = 0; i < kCount; ++i) nodes.push_back(std::make_unique<FakeComponent>("n" + std::to_string(i)));
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    ui_requests().clear();  // as the frame driver does between frames
    log_.clear();
    const double start = testenv::thread_cpu_seconds();
    for (auto& node : nodes) gizmo(node.get(), -1);
    for (int i = 0; i < kCount; i += 100) preview(nodes[i].get());  // refused: each has its gizmo
    UiRequest* again = gizmo(nodes.back().get(), -1);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0,
                                     "frame " + std::to_string(frame) + ": 100,000 pushes"));
    ASSERT_EQ(ui_requests().size(), static_cast<size_t>(kCount));
    EXPECT_EQ(again, &ui_requests().back());
    EXPECT_EQ(log_.count("trying to push duplicate gizmo"), static_cast<size_t>(kCount / 100 + 1));
  }
  Project* p = project_create("p");
  project_list().push_back(p);  // freed at the release of the process state
  project_set_current(p);
  ui_requests_remove_project(nullptr);  // the requests above were pushed without a project
  ASSERT_TRUE(ui_requests().empty());
  UiRequest* mine = gizmo(nodes[0].get(), -1);
  EXPECT_EQ(ui_requests().size(), 1u) << "pushed again after the removal";
  EXPECT_EQ(gizmo(nodes[0].get(), -1), mine);
  EXPECT_EQ(ui_requests().size(), 1u);
}

}  // namespace
