// Work marks on the device: while the device is held inside a node's work (here
// by a wait on an event only the host sets), the marks name that node without
// waiting, the innermost of nested ones; once the work ends no mark is held, and
// the frame slots' advance clears a slot's marks for its next frame. Without a
// root command buffer no mark is made.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/work_marks.h"
#include "support/gpu_test_env.h"
#include "support/host_gate.h"

namespace {

using gputest::HostGate;

class WorkMarksTest : public GpuTest {};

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

TEST_F(WorkMarksTest, NoMarkIsMadeWithoutARootCommandBuffer) {
  ASSERT_EQ(render_context_root(), nullptr);
  const uint32_t before = work_marks_in_slot();
  const int32_t mark = work_mark_begin(1, "brief", "Alone", "ValueWave");
  EXPECT_EQ(mark, kNoWorkMark);
  work_mark_end(mark);
  EXPECT_EQ(work_marks_in_slot(), before);
}

}  // namespace
