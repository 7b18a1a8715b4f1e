// The scene player's wireframe pass on the software device: wire shapes and motion
// trails land in "txtWireframeColor" where the fly camera projects them, in the
// colour the record asks for; the target is only cleared while the gizmo switch is
// off or the bounding-box choice is "None"; a whole project frame runs the pass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/renderer_fakes.h"
#include "engine/renderer/ui_requests.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/camera.h"
#include "engine/scene/materials.h"
#include "engine/scene/scene.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "scene_frame_env.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/scene_player_util.h"
#include "support/source_assets.h"
#include "system/render_size.h"

namespace wireframe_overlay_draw_test {

namespace {

using rendertest::FakeComponent;

constexpr int kWidth = 128;
constexpr int kHeight = 96;

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

class WireframeDrawTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    player_ = scene_player();
    ASSERT_NE(player_, nullptr);
    ASSERT_NE(player_->wireframe_material, nullptr) << "the scene player takes its material from the root";
  }

  // A scene player whose fly camera follows a camera at z = -100 looking along +z.
  sceneplayerfx* scene_player() {
    sceneplayerfx* player = testscene::scene_player_with_one_camera(
        project_, {.fov = 90.0f, .aspect = static_cast<float>(kWidth) / kHeight, .position = {0.0f, 0.0f, -100.0f}});
    if (!player) return nullptr;
    graph_structure_changed();
    return player;
  }
  // A component of the project that asks for a wire shape this frame.
  FakeComponent* announce(const std::string& name, int32_t type, int32_t mode, const Matrix& world,
                          std::array<float, 6> bounds, bool selected) {
    auto* c = new FakeComponent(name, type);
    c->id = next_id_++;
    c->selected = selected;
    project_->components->push_back(c);
    Matrix identity;
    matrix_identity(identity);
    uiPushActiveTransformationForComponent(c, nullptr, identity, world, bounds.data(), mode);
    return c;
  }
  void draw() {
    sceneplayer_render_wireframe(player_, Timestep{1.0f / 60.0f, 0.0f, false});
    gputest::wait_idle();
  }
  std::vector<uint8_t> picture() {
    Texture* colour = deferred_shared().wireframe->slots[kFramebufferSlotColour0].texture;
    std::vector<uint8_t> bytes = read_level(colour);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    return bytes;
  }
  static Rgba at(const std::vector<uint8_t>& p, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
  }
  // The pixel the fly camera shows the world point at, through the flipped
  // viewport every pass draws with (NDC y = +1 is row 0).
  std::array<int, 2> pixel_of(const vec3& p) const {
    const Camera* c = player_->controller.camera.get();
    const vec4 view = matrix_transform_vec4({p.x, p.y, p.z, 1.0f}, c->view);
    const vec4 clip = matrix_transform_vec4(view, c->projection);
    const float x = (clip.x / clip.w + 1.0f) * 0.5f * kWidth;
    const float y = (1.0f - clip.y / clip.w) * 0.5f * kHeight;
    return {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
  }
  // Whether a pixel within one of where the point projects has the colour.
  bool near_pixel_is(const std::vector<uint8_t>& p, const vec3& world, const Rgba& colour) const {
    const auto [cx, cy] = pixel_of(world);
    for (int y = cy - 1; y <= cy + 1; ++y) {
      for (int x = cx - 1; x <= cx + 1; ++x) {
        if (x >= 0 && y >= 0 && x < kWidth && y < kHeight && at(p, x, y) == colour) return true;
      }
    }
    return false;
  }
  // Whether every pixel within two of where the point projects is clear.
  bool clear_around(const std::vector<uint8_t>& p, const vec3& world) const {
    const auto [cx, cy] = pixel_of(world);
    for (int y = cy - 2; y <= cy + 2; ++y) {
      for (int x = cx - 2; x <= cx + 2; ++x) {
        if (x >= 0 && y >= 0 && x < kWidth && y < kHeight && !(at(p, x, y) == Rgba{0, 0, 0, 0})) return false;
      }
    }
    return true;
  }
  static std::size_t lit_pixels(const std::vector<uint8_t>& p) {
    std::size_t n = 0;
    for (std::size_t i = 3; i < p.size(); i += 4) n += p[i] != 0 ? 1 : 0;
    return n;
  }

  sceneplayerfx* player_ = nullptr;
  int32_t next_id_ = 1000;
};

const Rgba kActive{255, 255, 255, 255};
const Rgba kInactive{255, 255, 255, 64};  // alpha 0.25

TEST_F(WireframeDrawTest, ShapesLandWhereTheCameraProjectsThemInTheRecordsColour) {
  // A selected box of side 40 left of the axis, a light's box right of it (drawn
  // faintly though not selected), an unselected entity above (not drawn).
  announce("box", 1, 0, rendertest::translation(-50, 0, 0), {-20, -20, -20, 20, 20, 20}, true);
  announce("lamp", 6, 0, rendertest::translation(50, 0, 0), {-20, -20, -20, 20, 20, 20}, false);
  announce("hidden", 1, 0, rendertest::translation(0, 50, 0), {-10, -10, -10, 10, 10, 10}, false);
  player_->gizmos = 1;
  draw();
  EXPECT_TRUE(wireframe_pass_last().cleared);
  EXPECT_EQ(wireframe_pass_last().shapes_drawn, 2u);
  const std::vector<uint8_t> p = picture();

  // Midpoints of the edges of both boxes' front faces (z = -20) and a back edge.
  for (const vec3& mid : {vec3{-50, -20, -20}, vec3{-50, 20, -20}, vec3{-70, 0, -20}, vec3{-30, 0, -20},
                          vec3{-50, 20, 20}}) {
    EXPECT_TRUE(near_pixel_is(p, mid, kActive)) << "box edge at " << mid.x << " " << mid.y << " " << mid.z;
  }
  for (const vec3& mid : {vec3{50, -20, -20}, vec3{50, 20, -20}, vec3{30, 0, -20}, vec3{70, 0, -20},
                          vec3{50, -20, 20}}) {
    EXPECT_TRUE(near_pixel_is(p, mid, kInactive)) << "light edge at " << mid.x << " " << mid.y << " " << mid.z;
  }
  // Box centres (the camera looks through the middle of both faces) and the
  // unselected entity's edges stay clear.
  EXPECT_TRUE(clear_around(p, {-50, 0, 0}));
  EXPECT_TRUE(clear_around(p, {50, 0, 0}));
  for (const vec3& mid : {vec3{0, 40, -10}, vec3{0, 60, -10}, vec3{-10, 50, -10}, vec3{10, 50, -10}}) {
    EXPECT_TRUE(clear_around(p, mid)) << "unselected edge at " << mid.x << " " << mid.y;
  }
  // Only the two boxes are lit: everything lit lies in their screen rectangles.
  const auto [lx0, ly0] = pixel_of({-70, 20, -20});
  const auto [lx1, ly1] = pixel_of({70, -20, -20});
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (at(p, x, y).a == 0) continue;
      EXPECT_TRUE(x >= lx0 - 1 && x <= lx1 + 1 && y >= ly0 - 1 && y <= ly1 + 1) << x << "," << y;
    }
  }
}

TEST_F(WireframeDrawTest, SpheresConesAndCameraFrustumsLandWhereTheCameraProjectsThem) {
  // A light's sphere of radius 20 left (faint), a selected cone of length 40 and
  // rim radius 20 right, a camera node's frustum (10 units to its far square) above.
  announce("bulb", 6, 1, rendertest::translation(-50, 0, 0), {-20, -20, -20, 20, 20, 20}, false);
  announce("spot", 1, 2, rendertest::translation(50, 0, 0), {-10, -10, 0, 10, 10, 20}, true);
  FakeComponent* eye = announce("eye", 8, 3, rendertest::translation(99, 99, 99), {0, 0, 0, 10, 10, 10}, false);
  eye->position.value[1] = 40.0f;  // at (0, 40, 0) looking along +z
  player_->gizmos = 1;
  draw();
  EXPECT_EQ(wireframe_pass_last().shapes_drawn, 3u);
  const std::vector<uint8_t> p = picture();
  // The sphere's x-y circle.
  for (const vec3& on : {vec3{-70, 0, 0}, vec3{-30, 0, 0}, vec3{-50, 20, 0}, vec3{-50, -20, 0}}) {
    EXPECT_TRUE(near_pixel_is(p, on, kInactive)) << "sphere at " << on.x << " " << on.y;
  }
  // The cone's rim at z = 40 (its corners every 36 degrees from +y, and the middle
  // of the first edge) and the middle of its first side line.
  const float s36 = std::sin(0.2f * 3.14159265f), c36 = std::cos(0.2f * 3.14159265f);
  for (const vec3& on : {vec3{50, 20, 40}, vec3{50, -20, 40}, vec3{50 + 20 * s36, 20 * c36, 40},
                         vec3{50 + 10 * s36, 10 + 10 * c36, 40}, vec3{50, 10, 20}}) {
    EXPECT_TRUE(near_pixel_is(p, on, kActive)) << "cone at " << on.x << " " << on.y << " " << on.z;
  }
  // The frustum's far square at z = 20 around y = 40, drawn though not selected.
  for (const vec3& on : {vec3{0, 30, 20}, vec3{0, 50, 20}, vec3{-10, 40, 20}, vec3{10, 40, 20}}) {
    EXPECT_TRUE(near_pixel_is(p, on, kInactive)) << "frustum at " << on.x << " " << on.y;
  }
  EXPECT_TRUE(clear_around(p, {0, -40, 0}));
}

TEST_F(WireframeDrawTest, AKeyedPositionDrawsItsTrailInTheTrailColour) {
  // An unselected node keyed from (-60, -30, 0) at frame 0 to (60, -30, 0) at
  // frame 1000: its shape is not drawn, its trail is, in (0.8, 0.8, 0.8, 0.4).
  Matrix identity;
  matrix_identity(identity);
  FakeComponent* mover = announce("mover", 9, 0, identity, {}, false);
  AddKeyframeValue(&mover->position, 0, {-60, -30, 0, 0});
  AddKeyframeValue(&mover->position, 1000, {60, -30, 0, 0});
  player_->gizmos = 1;
  draw();
  EXPECT_EQ(wireframe_pass_last().shapes_drawn, 0u);
  EXPECT_GT(wireframe_pass_last().trail_vertices_drawn, 0u);
  const std::vector<uint8_t> p = picture();
  const Rgba trail{204, 204, 204, 102};
  for (const vec3& on : {vec3{-40, -30, 0}, vec3{0, -30, 0}, vec3{40, -30, 0}}) {
    EXPECT_TRUE(near_pixel_is(p, on, trail)) << "trail at " << on.x;
  }
  EXPECT_TRUE(clear_around(p, {0, 10, 0}));
  // The next frame's trail goes to the next slot's buffer, from its start.
  gputest::advance_frames(1);
  ui_requests().clear();
  uiPushActiveTransformationForComponent(mover, nullptr, identity, identity, nullptr, 0);
  draw();
  EXPECT_EQ(picture(), p) << "the same trail from the other buffer";
}

TEST_F(WireframeDrawTest, ATrailWrittenNearTheEndOfTheBufferDrawsTheSameAndWrapsTheStart) {
  Matrix identity;
  matrix_identity(identity);
  FakeComponent* mover = announce("mover", 9, 0, identity, {}, true);
  AddKeyframeValue(&mover->position, 0, {-60, -30, 0, 0});
  AddKeyframeValue(&mover->position, 1000, {60, -30, 0, 0});
  player_->gizmos = 1;
  draw();
  const std::vector<uint8_t> first = picture();
  WireLineList* list = wire_line_list_current();
  ASSERT_NE(list, nullptr);
  const uint32_t used = list->start;  // the one trail of the frame
  ASSERT_GT(used, 0u);
  EXPECT_TRUE(near_pixel_is(first, {0, -30, 0}, kActive)) << "a selected trail is (1.1, 1.1, 1.1, 1) clamped";

  // The same slot again, its start put where this trail ends past the wrap mark.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  ASSERT_EQ(wire_line_list_current(), list);
  list->start = kWireLineCapacity - kWireLineWrapMargin - used / 2;
  draw();
  EXPECT_EQ(list->start, 0u);
  EXPECT_EQ(picture(), first);
}

TEST_F(WireframeDrawTest, WithTheGizmosOffOrNoBoundingBoxesTheTargetIsOnlyCleared) {
  announce("box", 1, 0, rendertest::translation(0, 0, 0), {-20, -20, -20, 20, 20, 20}, true);
  player_->gizmos = 1;
  draw();
  ASSERT_GT(lit_pixels(picture()), 0u);

  player_->gizmos = 0;  // the player: no overlay
  draw();
  EXPECT_TRUE(wireframe_pass_last().cleared);
  EXPECT_EQ(lit_pixels(picture()), 0u);

  player_->gizmos = 1;
  viewport_bbox_mode() = 0;  // "None"
  draw();
  EXPECT_TRUE(wireframe_pass_last().cleared);
  EXPECT_EQ(wireframe_pass_last().shapes_drawn, 0u);
  EXPECT_EQ(lit_pixels(picture()), 0u);

  // "All" and "Selected" draw the same.
  std::vector<std::vector<uint8_t>> pictures;
  for (int32_t mode : {1, 2}) {
    viewport_bbox_mode() = mode;
    draw();
    pictures.push_back(picture());
  }
  EXPECT_GT(lit_pixels(pictures[0]), 0u);
  EXPECT_EQ(pictures[0], pictures[1]);
}

TEST_F(WireframeDrawTest, AProjectFrameRunsThePassOfItsScenePlayer) {
  announce("lamp", 6, 0, rendertest::translation(0, 0, 0), {-20, -20, -20, 20, 20, 20}, false);
  player_->gizmos = 1;
  project_frame_render(context_.get(), Timestep{1.0f / 60.0f, 0.0f, false});
  gputest::wait_idle();
  EXPECT_EQ(wireframe_pass_last().shapes_drawn, 1u);
  const std::vector<uint8_t> p = picture();
  EXPECT_TRUE(near_pixel_is(p, {0, -20, -20}, kInactive));
}

}  // namespace

}  // namespace wireframe_overlay_draw_test
