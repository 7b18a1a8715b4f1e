// The lines of the pass-log window: the colour of a line (its component's
// category colour at value 0.95 with the blue component as alpha; lines without
// a component keep the text colour), its text, and which lines are made.
#include "ui/render_pass_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/frame_renderer.h"
#include "headless_ui.h"
#include "support/thread_time.h"
#include "ui/ui_text.h"

namespace {

class Plain : public EngineComponent {
 public:
  explicit Plain(int32_t type) : EngineComponent(type, "plain") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

TEST(RenderPassWindow, LineColours) {
  EXPECT_FALSE(render_pass_line_color(nullptr).has_value());
  for (int32_t type : {0, 4, 61, 88}) {
    SCOPED_TRACE(type);
    Plain component(type);
    const NodeTypeEntry* row = node_type_entry(type);
    ASSERT_NE(row, nullptr);
    const std::array<float, 4> expected = node_type_category_color(row->category, 0.95f);
    const std::optional<ImVec4> color = render_pass_line_color(&component);
    ASSERT_TRUE(color.has_value());
    EXPECT_FLOAT_EQ(color->x, expected[0]);
    EXPECT_FLOAT_EQ(color->y, expected[1]);
    EXPECT_FLOAT_EQ(color->z, expected[2]);
    EXPECT_FLOAT_EQ(color->w, expected[2]) << "alpha takes the blue value";
  }
}

// A line names its owner as a label does: a name past the label's length is cut
// with its whole length, so a line stays short however long the name is.
TEST(RenderPassWindow, ALineNamesItsOwnerCutForDisplay) {
  struct Case {
    const char* what;
    std::string name;
    const char* note;  // the end of the shown name; null when it is shown whole
  };
  std::string accented;
  for (int i = 0; i < 100000; ++i) accented += "\xC3\xA9";
  const Case cases[] = {
      {"a short name", "Mesh", nullptr},
      {"a name of a label's length", std::string(kUiLabelShownBytes, 'n'), nullptr},
      {"one byte more", std::string(kUiLabelShownBytes + 1, 'n'), "... (257 characters)"},
      {"a name of 1,000,000 characters", std::string(1000000, 'n'), "... (1,000,000 characters)"},
      {"100,000 two-byte characters", accented, "... (100,000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plain component(4);
    component.name = c.name;
    RenderPassLogEntry request;
    request.component = &component;
    request.owner = &component;
    request.pass = Renderer::Geometry;
    request.translation[0] = 1.5f;
    request.translation[2] = -2.0f;
    RenderPassLogEntry function;
    function.owner = &component;
    function.function = true;
    function.pass = Renderer::Function;
    const std::string shown = ui_text_shown(c.name, kUiLabelShownBytes);
    EXPECT_EQ(render_pass_window_line(request), "RPI:" + shown + " / Geometry   1.5 0 -2");
    EXPECT_EQ(render_pass_window_line(function), "RFI:" + shown + " / Function");
    EXPECT_LE(render_pass_window_line(request).size(), kUiLabelShownBytes + 64);
    if (c.note) {
      EXPECT_TRUE(shown.ends_with(c.note)) << shown.substr(shown.size() - 40);
    } else {
      EXPECT_EQ(shown, c.name);
    }
  }
}

// The window lists the lines in view only: a log of 100,000 passes of an owner
// named with 2,000,000 characters draws its frames at once (a line made for
// every pass, each with the whole name, would copy 200 GB a frame).
TEST(RenderPassWindow, OnlyTheLinesInViewAreMade) {
  Plain component(4);
  component.name = std::string(2000000, 'n');
  std::vector<RenderPassLogEntry> log(100000);
  for (RenderPassLogEntry& entry : log) {
    entry.component = &component;
    entry.owner = &component;
    entry.pass = Renderer::Geometry;
  }
  uitest::HeadlessUi ui;
  const double start = testenv::thread_cpu_seconds();
  for (int frame = 0; frame < 3; ++frame) {
    ui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ImGui::Begin("Passes");
      ImGui::SetScrollY(frame * 100000.0f);
      ui_render_pass_list(log);
      ImGui::End();
    });
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 5.0, "three frames of the list"));
}

}  // namespace
