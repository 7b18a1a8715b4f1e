// The colour of a pass-log line: its component's category colour at value 0.95
// with the blue component as alpha; lines without a component keep the text colour.
#include "ui/render_pass_window.h"

#include <gtest/gtest.h>

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"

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

}  // namespace
