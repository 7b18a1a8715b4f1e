// Work marks on the device: while the device is held inside a node's work (here
// by a wait on an event only the host sets), the marks name that node without
// waiting, the innermost of nested ones, and say whether its work runs a
// project's text; once the work ends no mark is held, and the frame slots'
// advance clears a slot's marks for its next frame. Without a root command
// buffer no mark is made.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/work_marks.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "support/gpu_test_env.h"
#include "support/host_gate.h"
#include "support/project_text.h"

namespace {

using gputest::HostGate;

class WorkMarksTest : public GpuTest {
 protected:
  // One compute stage of an empty text, built as a project's text and as the
  // program's own.
  void make_programs() {
    const char* kText = "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    project_ = program_create_compute(
        shaderBuildGenericFromString("project's", testenv::project_text(kText), kShaderStageCompute, {}));
    own_ = program_create_compute(shaderBuildGenericFromString("own", kText, kShaderStageCompute, {}));
    ASSERT_NE(project_, nullptr);
    ASSERT_NE(own_, nullptr);
    ASSERT_EQ(project_->invalid, 0);
    ASSERT_EQ(own_->invalid, 0);
    ASSERT_TRUE(program_runs_project_text(*project_));
    ASSERT_FALSE(program_runs_project_text(*own_));
  }
  void TearDown() override {
    if (project_) program_destroy(project_);
    if (own_) program_destroy(own_);
    GpuTest::TearDown();
  }
  // One dispatch of the program, recorded where the marks stand now.
  static void dispatch(Program* program) {
    RenderContext compute;
    ASSERT_TRUE(BeginRenderCompute(&compute, program));
    render_context_dispatch(&compute, 1, 1, 1);
    render_context_end(&compute);
  }

  Program* project_ = nullptr;
  Program* own_ = nullptr;
};

TEST_F(WorkMarksTest, TheMarkTheDeviceIsHeldInIsNamedWithoutWaiting) {
  struct Case {
    const char* what;
    bool nested;           // the gate sits in a mark inside the node's
    const char* expected;  // the node named while held
  };
  const std::vector<Case> cases = {
      {"one node's work", false, "Slow"},
      {"a mark inside the node's work", true, "Inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gputest::advance_frames(kFrameSlotCount);  // every slot's earlier marks cleared
    EXPECT_EQ(work_marks_in_slot(), 0u);
    HostGate gate;
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    work_mark_end(work_mark_begin(1, "brief", "Before", "ValueWave"));
    const int32_t slow = work_mark_begin(2, "brief", "Slow", "TextureGeneratorCustom");
    const int32_t inner = c.nested ? work_mark_begin(3, "brief", "Inner", "TexProcessCustom") : kNoWorkMark;
    gate.hold();
    work_mark_end(inner);
    work_mark_end(slow);
    work_mark_end(work_mark_begin(4, "brief", "After", "ValueWave"));
    EXPECT_EQ(work_marks_in_slot(), c.nested ? 4u : 3u);
    render_context_end(&root);  // submits

    const std::optional<WorkMarkOwner> held = gputest::held_mark_within(std::chrono::seconds(20));
    ASSERT_TRUE(held.has_value()) << "no mark held while the device waits on the gate";
    EXPECT_EQ(held->node, c.expected);
    EXPECT_EQ(held->uuid, c.nested ? 3u : 2u);
    EXPECT_EQ(held->project, "brief");
    EXPECT_EQ(held->type, c.nested ? "TexProcessCustom" : "TextureGeneratorCustom");

    gate.open();
    gputest::wait_idle();
    EXPECT_FALSE(work_marks_held().has_value()) << "the work ended";
  }
}

// A mark says whether its own work runs a stage built from a project's text:
// the dispatch of such a stage tells the innermost mark open when it is
// recorded, not the marks around it nor those after it, and a mark of a later
// frame that reuses the slot's events starts without it.
TEST_F(WorkMarksTest, AMarkSaysWhetherItsOwnWorkRunsAProjectsText) {
  ASSERT_NO_FATAL_FAILURE(make_programs());
  Program* const project = project_;
  Program* const own = own_;
  struct Case {
    const char* what;
    Program* outer;      // dispatched in the node's mark first (null: nothing)
    Program* inner;      // dispatched in a mark inside it (null: no inner mark)
    bool hold_in_inner;  // the gate sits in the inner mark, else after it
    const char* node;    // named while held
    bool project_text;   // what the held mark says
  };
  const std::vector<Case> cases = {
      {"its own dispatch of a project's text", project, nullptr, false, "Node", true},
      {"its own dispatch of the program's text, in the events the row before used", own, nullptr, false, "Node", false},
      {"a project's text in a mark inside it, held after that mark", own, project, false, "Node", false},
      {"held in the mark inside it, whose text is a project's", own, project, true, "Inner", true},
      {"a project's text before the mark inside it, held there", project, own, true, "Inner", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gputest::advance_frames(kFrameSlotCount);
    HostGate gate;
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    const int32_t node = work_mark_begin(1, "brief", "Node", "TextureGeneratorCustom");
    if (c.outer) dispatch(c.outer);
    if (c.inner) {
      const int32_t inner = work_mark_begin(2, "brief", "Inner", "PostCustom");
      dispatch(c.inner);
      if (c.hold_in_inner) gate.hold();
      work_mark_end(inner);
    }
    if (!c.hold_in_inner) gate.hold();
    work_mark_end(node);
    render_context_end(&root);

    const std::optional<WorkMarkOwner> held = gputest::held_mark_within(std::chrono::seconds(20));
    ASSERT_TRUE(held.has_value()) << "no mark held while the device waits on the gate";
    EXPECT_EQ(held->node, c.node);
    EXPECT_EQ(held->project_text, c.project_text);
    gate.open();
    gputest::wait_idle();
  }
}

// Work outside every mark is the program's own unless a project's text was
// recorded there: the frame slot says so until its marks are cleared for its
// next frame, so that a wait held in no mark is not taken for a slow frame of
// the program's own shaders when it may be a project's text.
TEST_F(WorkMarksTest, AProjectsTextOutsideEveryMarkIsSaidUntilItsSlotIsCleared) {
  ASSERT_NO_FATAL_FAILURE(make_programs());
  Program* const project = project_;
  Program* const own = own_;
  struct Case {
    const char* what;
    Program* outside;  // dispatched outside every mark (null: nothing)
    Program* inside;   // dispatched inside a node's mark (null: nothing)
    bool said;
  };
  const std::vector<Case> cases = {
      {"the program's own text outside, a project's inside a mark", own, project, false},
      {"a project's text outside every mark", project, nullptr, true},
      {"nothing outside", nullptr, own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gputest::advance_frames(kFrameSlotCount);
    EXPECT_FALSE(work_marks_unmarked_project_text()) << "every slot's marks were cleared";
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    if (c.outside) dispatch(c.outside);
    if (c.inside) {
      const int32_t node = work_mark_begin(1, "brief", "Node", "TextureGeneratorCustom");
      dispatch(c.inside);
      work_mark_end(node);
    }
    render_context_end(&root);
    EXPECT_EQ(work_marks_unmarked_project_text(), c.said);
    gputest::wait_idle();
  }
  gputest::advance_frames(kFrameSlotCount);
  EXPECT_FALSE(work_marks_unmarked_project_text()) << "cleared with its slot";
}

TEST_F(WorkMarksTest, NoMarkIsMadeWithoutARootCommandBuffer) {
  ASSERT_EQ(render_context_root(), nullptr);
  const uint32_t before = work_marks_in_slot();
  const int32_t mark = work_mark_begin(1, "brief", "Alone", "ValueWave");
  EXPECT_EQ(mark, kNoWorkMark);
  work_mark_end(mark);
  EXPECT_EQ(work_marks_in_slot(), before);
}

}  // namespace
