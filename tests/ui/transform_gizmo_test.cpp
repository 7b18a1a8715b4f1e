// The transform gizmo widget driven through headless UI frames: a press on a
// handle and a drag move, turn or scale the matrix by the amount the pointer was
// dragged, in world and local axes; a drag stays with the gizmo it started on;
// flipped axes are grabbed where they are drawn; the grid is clipped at the
// camera. The pointer lands on whole pixels (the UI library rounds it), so
// amounts are checked to a pixel's worth.
#include "ui/transform_gizmo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/scene/camera.h"
#include "headless_ui.h"
#include "system/process_state.h"

namespace transform_gizmo_test {

namespace {

namespace tg = transform_gizmo;

constexpr float kWidth = 800.0f;
constexpr float kHeight = 600.0f;

// A camera at `eye` looking at `target` (view space looks along +z, y up).
tg::ScreenView view_from(vec3 eye, vec3 target) {
  const vec3 forward = vec3_normalize(target - eye);
  const vec3 right = vec3_normalize(cross(vec3{0, 1, 0}, forward));
  const vec3 up = cross(forward, right);
  Matrix world;
  matrix_identity(world);
  const vec3 axes[3] = {right, up, forward};
  for (int c = 0; c < 3; ++c) {
    world.m[c] = axes[c].x;
    world.m[4 + c] = axes[c].y;
    world.m[8 + c] = axes[c].z;
  }
  world.m[3] = eye.x;
  world.m[7] = eye.y;
  world.m[11] = eye.z;
  tg::ScreenView v;
  matrix_inverse_rigid(world, v.view);
  v.projection = projection_perspective(60.0f, kWidth / kHeight, 0.1f, 1000.0f);
  v.x = 0.0f;
  v.y = 0.0f;
  v.width = kWidth;
  v.height = kHeight;
  return v;
}

Matrix placed(vec3 position, vec3 euler_degrees, vec3 scale = {1, 1, 1}) {
  Matrix m = matrix_from_euler(euler_degrees.x, euler_degrees.y, euler_degrees.z);
  const float s[3] = {scale.x, scale.y, scale.z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.m[4 * r + c] *= s[c];
  }
  m.m[3] = position.x;
  m.m[7] = position.y;
  m.m[11] = position.z;
  return m;
}

vec3 column(const Matrix& m, int c) { return {m.m[c], m.m[4 + c], m.m[8 + c]}; }
vec3 unit_axis(int i) { return {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f}; }

class TransformGizmoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(kWidth, kHeight));
  }
  void TearDown() override {
    ui_.reset();
    process_state_release();
  }

  // One frame of gizmos over the whole display; returns the first one's result.
  struct Gizmo {
    uint64_t id;
    Matrix* matrix;
    int operation;
    int mode;
    int result = 0;
    bool using_ = false;
  };
  void frame(std::vector<Gizmo>& gizmos) {
    ui_->frame([&] {
      uitest::begin_test_window("view", ImVec2(kWidth, kHeight));
      tg::BeginFrame();
      tg::AllowAxisFlip(allow_flip_);
      float view[16], projection[16];
      tg::to_column_major(view_.view, view);
      tg::to_column_major(view_.projection, projection);
      for (Gizmo& g : gizmos) {
        tg::SetID(g.id);
        tg::SetDrawlist(ImGui::GetWindowDrawList());
        tg::SetRect(0.0f, 0.0f, kWidth, kHeight);
        float m[16];
        tg::to_column_major(*g.matrix, m);
        g.result = tg::Manipulate(view, projection, g.operation, g.mode, m);
        g.using_ = tg::IsUsing();
        *g.matrix = tg::from_column_major(m);
      }
      uitest::end_test_window();
    });
  }
  int frame_one(Matrix& m, int operation, int mode, bool* using_out = nullptr) {
    std::vector<Gizmo> gizmos{{1, &m, operation, mode}};
    frame(gizmos);
    if (using_out) *using_out = gizmos[0].using_;
    return gizmos[0].result;
  }
  ImVec2 screen(vec3 p) const {
    ImVec2 s;
    EXPECT_TRUE(tg::world_to_screen(view_, p, &s));
    return s;
  }
  // Press at `from`, move to `to` (world points), release; returns what the
  // frame of the move reported.
  int drag(Matrix& m, int operation, int mode, vec3 from, vec3 to) {
    const ImVec2 a = screen(from);
    const ImVec2 b = screen(to);
    ui_->mouse(a.x, a.y);
    frame_one(m, operation, mode);  // hovered
    ui_->button(0, true);
    bool using_now = false;
    frame_one(m, operation, mode, &using_now);
    EXPECT_TRUE(using_now) << "the press grabbed no handle";
    ui_->mouse(b.x, b.y);
    const int moved = frame_one(m, operation, mode);
    ui_->button(0, false);
    frame_one(m, operation, mode);
    return moved;
  }
  // World size of a pixel at the point (tolerance of a dragged amount).
  float pixel_world(vec3 at) const {
    return tg::handle_world_length(view_, at) / std::max(40.0f, 0.15f * std::min(kWidth, kHeight));
  }

  std::unique_ptr<uitest::HeadlessUi> ui_;
  tg::ScreenView view_ = view_from({2, 3, -12}, {0, 0, 0});
  bool allow_flip_ = false;
};

// Translate: a drag from near the arrow's tip moves the matrix along that axis by the
// dragged amount: along the world axis in world mode, along the matrix's own
// (rotated) axis in local mode; nothing else of the matrix changes.
TEST_F(TransformGizmoTest, TranslateMovesAlongTheAxisByTheDraggedAmount) {
  struct Case {
    const char* name;
    int mode;
    vec3 euler;
    int axis;
    float amount;
  };
  const Case cases[] = {
      {"world x", tg::WORLD, {0, 30, 0}, 0, 1.5f},
      {"world y", tg::WORLD, {0, 30, 0}, 1, -1.0f},
      {"world z", tg::WORLD, {20, 0, 0}, 2, 2.0f},
      {"local x (turned 30 about y)", tg::LOCAL, {0, 30, 0}, 0, 1.5f},
      {"local y (tilted)", tg::LOCAL, {25, 0, 15}, 1, 1.2f},
      {"local z (turned)", tg::LOCAL, {0, -40, 0}, 2, -1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vec3 origin{0.5f, 0.25f, 0.0f};
    Matrix m = placed(origin, c.euler, {2, 1, 1});
    const Matrix before = m;
    const vec3 axis = c.mode == tg::WORLD ? unit_axis(c.axis) : vec3_normalize(column(before, c.axis));
    const float length = tg::handle_world_length(view_, origin);
    ASSERT_GT(length, 0.0f);
    const vec3 grab = origin + axis * (0.85f * length);
    // Every handle the viewport gives such a gizmo: rings and squares cross the
    // arrows on screen, and the arrow under the pointer wins.
    const int operation = c.mode == tg::WORLD ? tg::TRANSLATE | tg::ROTATE : tg::TRANSLATE | tg::ROTATE | tg::SCALE;
    EXPECT_EQ(drag(m, operation, c.mode, grab, grab + axis * c.amount), tg::TRANSLATE);
    const vec3 moved = column(m, 3) - origin;
    const float tolerance = 2.0f * pixel_world(grab);
    EXPECT_NEAR(dot(moved, axis), c.amount, tolerance);
    EXPECT_NEAR(vec3_length(moved - axis * dot(moved, axis)), 0.0f, 1e-4f) << "moved off the axis";
    for (int i = 0; i < 12; ++i) {
      if (i % 4 != 3) {
        EXPECT_EQ(m.m[i], before.m[i]) << "rotation and scale untouched, element " << i;
      }
    }
  }
}

// Rotate: a drag along a ring from one point of it to another turns the matrix
// about the ring's axis, through its origin, by the angle between the two points
// (right-handed about the axis from the first to the second).
TEST_F(TransformGizmoTest, RotateTurnsAboutTheAxisByTheDraggedAngle) {
  view_ = view_from({0, 0, -12}, {0, 0, 0});
  struct Case {
    const char* name;
    int mode;
    vec3 euler;
    int axis;
    float degrees;
  };
  const Case cases[] = {
      {"world z, facing the camera", tg::WORLD, {0, 0, 0}, 2, 40.0f},
      {"world z, backwards", tg::WORLD, {0, 0, 10}, 2, -55.0f},
      {"local z of a tilted matrix", tg::LOCAL, {20, 15, 0}, 2, 35.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vec3 origin{0.3f, -0.2f, 0.0f};
    Matrix m = placed(origin, c.euler);
    const Matrix before = m;
    const vec3 axis = c.mode == tg::WORLD ? unit_axis(c.axis) : vec3_normalize(column(before, c.axis));
    const vec3 u = vec3_normalize(cross(axis, vec3{0, 1, 0}));
    const vec3 w = cross(axis, u);
    const float radius = 1.25f * tg::handle_world_length(view_, origin);
    const float r = c.degrees * kDegToRad;
    const vec3 from = origin + u * radius;
    const vec3 to = origin + (u * std::cos(r) + w * std::sin(r)) * radius;
    EXPECT_EQ(drag(m, tg::ROTATE_Z, c.mode, from, to), tg::ROTATE);
    // The turn that took `before` to `m`, applied to u, gives the direction of `to`.
    Matrix before_inverse;
    matrix_inverse_affine(before, before_inverse);
    Matrix turn;
    matrix_multiply(before_inverse, turn, m);  // m x before^-1
    const vec3 turned = matrix_rotate_vec3(u, turn);
    const float angle = std::atan2(dot(cross(u, turned), axis), dot(u, turned)) / kDegToRad;
    EXPECT_NEAR(angle, c.degrees, 1.0f);
    EXPECT_NEAR(dot(matrix_rotate_vec3(axis, turn), axis), 1.0f, 1e-4f) << "the axis itself stays put";
    EXPECT_NEAR(m.m[3], before.m[3], 1e-6f);
    EXPECT_NEAR(m.m[7], before.m[7], 1e-6f);
    EXPECT_NEAR(m.m[11], before.m[11], 1e-6f);
  }
}

// Scale: the matrix's own axis grows by the ratio of the pointer's distance along
// it to the press's, in either mode; the other axes keep their length.
TEST_F(TransformGizmoTest, ScaleStretchesTheMatrixsOwnAxisByTheDraggedRatio) {
  for (int mode : {tg::LOCAL, tg::WORLD}) {
    SCOPED_TRACE(mode);
    const vec3 origin{0, 0, 0};
    Matrix m = placed(origin, {0, 30, 0}, {2, 1, 1});
    const vec3 axis = vec3_normalize(column(m, 0));
    const float length = tg::handle_world_length(view_, origin);
    // Scale alone: the square sits at the tip.
    EXPECT_EQ(drag(m, tg::SCALE, mode, origin + axis * length, origin + axis * (1.5f * length)), tg::SCALE);
    EXPECT_NEAR(vec3_length(column(m, 0)), 3.0f, 0.06f);
    EXPECT_NEAR(dot(vec3_normalize(column(m, 0)), axis), 1.0f, 1e-5f);
    EXPECT_NEAR(vec3_length(column(m, 1)), 1.0f, 1e-6f);
    EXPECT_NEAR(vec3_length(column(m, 2)), 1.0f, 1e-6f);
  }
}

// A drag belongs to the gizmo it started on: another gizmo drawn in the same
// frames, under the moving pointer, neither reports use nor changes; after the
// release nothing is in use and moves change nothing.
TEST_F(TransformGizmoTest, ADragStaysWithItsGizmoUntilTheRelease) {
  Matrix a = placed({0, 0, 0}, {0, 0, 0});
  Matrix b = placed({0, 0, 0}, {0, 0, 0});
  const float length = tg::handle_world_length(view_, {0, 0, 0});
  const ImVec2 press = screen(vec3{0.85f * length, 0, 0});
  const ImVec2 to = screen(vec3{0.85f * length + 1.0f, 0, 0});
  std::vector<Gizmo> gizmos{{10, &a, tg::TRANSLATE, tg::WORLD}, {11, &b, tg::TRANSLATE, tg::WORLD}};
  ui_->mouse(press.x, press.y);
  frame(gizmos);
  ui_->button(0, true);
  frame(gizmos);
  EXPECT_TRUE(gizmos[0].using_);
  EXPECT_FALSE(gizmos[1].using_) << "both lie under the press; the first drawn took it";
  ui_->mouse(to.x, to.y);
  frame(gizmos);
  EXPECT_EQ(gizmos[0].result, tg::TRANSLATE);
  EXPECT_EQ(gizmos[1].result, 0);
  EXPECT_NEAR(a.m[3], 1.0f, 0.05f);
  EXPECT_EQ(b.m[3], 0.0f);
  ui_->button(0, false);
  frame(gizmos);
  EXPECT_FALSE(gizmos[0].using_);
  EXPECT_FALSE(tg::IsUsingAny());
  const float x = a.m[3];
  ui_->mouse(press.x, press.y);
  frame(gizmos);
  EXPECT_EQ(gizmos[0].result, 0);
  EXPECT_EQ(a.m[3], x);

  // A press beside every handle grabs nothing.
  ui_->mouse(5, 5);
  ui_->button(0, true);
  frame(gizmos);
  EXPECT_FALSE(gizmos[0].using_ || gizmos[1].using_);
  ui_->button(0, false);
  frame(gizmos);
}

// Arrows are drawn over the rings: a press within reach of an arrow grabs the
// arrow even where a ring passes nearer (seen from above and aside, the ring of
// the y axis crosses the x arrow on screen).
TEST_F(TransformGizmoTest, AnArrowWinsOverARingItCrosses) {
  view_ = view_from({-4, 4, -6}, {0, 0, 0});
  const vec3 origin{0, 2.2f, 0};
  const float length = tg::handle_world_length(view_, origin);
  // The y ring on screen, finely sampled.
  std::vector<ImVec2> ring;
  for (int i = 0; i < 720; ++i) {
    const float t = 6.2831853f * static_cast<float>(i) / 720.0f;
    ring.push_back(screen(origin + vec3{std::cos(t), 0, std::sin(t)} * (1.25f * length)));
  }
  const auto ring_distance = [&](ImVec2 p) {
    float d = 1e9f;
    for (const ImVec2& r : ring) d = std::min(d, std::hypot(p.x - r.x, p.y - r.y));
    return d;
  };
  // A whole-pixel point 3 to 6 pixels beside the arrow with the ring nearer.
  const ImVec2 a = screen(origin + vec3{0.2f * length, 0, 0});
  const ImVec2 b = screen(origin + vec3{length, 0, 0});
  const float len = std::hypot(b.x - a.x, b.y - a.y);
  const ImVec2 normal((a.y - b.y) / len, (b.x - a.x) / len);
  bool found = false;
  ImVec2 press;
  for (int i = 0; i <= 100 && !found; ++i) {
    const float f = static_cast<float>(i) / 100.0f;
    for (float side : {-4.0f, 4.0f}) {
      const ImVec2 p(std::floor(a.x + (b.x - a.x) * f + normal.x * side),
                     std::floor(a.y + (b.y - a.y) * f + normal.y * side));
      const float to_arrow = std::fabs((p.x - a.x) * normal.x + (p.y - a.y) * normal.y);
      if (to_arrow > 3.0f && to_arrow < 6.0f && ring_distance(p) + 1.5f < to_arrow) {
        press = p;
        found = true;
        break;
      }
    }
  }
  ASSERT_TRUE(found) << "no spot where the ring runs nearer than the arrow";
  Matrix m = placed(origin, {0, 0, 0});
  ui_->mouse(press.x, press.y);
  frame_one(m, tg::TRANSLATE | tg::ROTATE, tg::WORLD);
  ui_->button(0, true);
  frame_one(m, tg::TRANSLATE | tg::ROTATE, tg::WORLD);
  ui_->mouse(press.x + (b.x - a.x) / len * 30.0f, press.y + (b.y - a.y) / len * 30.0f);
  EXPECT_EQ(frame_one(m, tg::TRANSLATE | tg::ROTATE, tg::WORLD), tg::TRANSLATE);
  ui_->button(0, false);
  frame_one(m, tg::TRANSLATE | tg::ROTATE, tg::WORLD);
  EXPECT_GT(m.m[3], 0.0f);
}

// With flipping allowed, an axis pointing away from the camera is drawn reversed
// and grabbed there, and the drag still moves along the true axis; with it off
// the same spot is empty.
TEST_F(TransformGizmoTest, AFlippedAxisIsGrabbedWhereItIsDrawn) {
  view_ = view_from({6, 0, -10}, {0, 0, 0});  // +z points away from this camera
  const float length = tg::handle_world_length(view_, {0, 0, 0});
  const vec3 reversed_tip{0, 0, -0.85f * length};
  for (bool flip : {true, false}) {
    SCOPED_TRACE(flip ? "flip allowed" : "flip off");
    allow_flip_ = flip;
    Matrix m = placed({0, 0, 0}, {0, 0, 0});
    const ImVec2 a = screen(reversed_tip);
    const ImVec2 b = screen(reversed_tip - vec3{0, 0, 1.0f});
    ui_->mouse(a.x, a.y);
    frame_one(m, tg::TRANSLATE_Z, tg::WORLD);
    ui_->button(0, true);
    bool using_now = false;
    frame_one(m, tg::TRANSLATE_Z, tg::WORLD, &using_now);
    ui_->mouse(b.x, b.y);
    frame_one(m, tg::TRANSLATE_Z, tg::WORLD);
    ui_->button(0, false);
    frame_one(m, tg::TRANSLATE_Z, tg::WORLD);
    EXPECT_EQ(using_now, flip);
    EXPECT_NEAR(m.m[11], flip ? -1.0f : 0.0f, 0.05f);
  }
}

// Projection helpers: a point projects where the ray through its screen position
// passes; a segment crossing the camera's plane is cut to its visible part, and
// one wholly behind is not drawn; a singular matrix has no inverse.
TEST_F(TransformGizmoTest, ProjectionRaysAndClippingAgree) {
  const vec3 p{1.0f, -0.5f, 2.0f};
  ImVec2 s;
  ASSERT_TRUE(tg::world_to_screen(view_, p, &s));
  vec3 origin, direction;
  ASSERT_TRUE(tg::screen_ray(view_, s, &origin, &direction));
  const vec3 to_p = p - origin;
  EXPECT_NEAR(vec3_length(to_p - direction * dot(to_p, direction)), 0.0f, 1e-3f) << "the ray passes the point";
  EXPECT_GT(dot(to_p, direction), 0.0f);

  const tg::ScreenView v = view_from({0, 0, -10}, {0, 0, 0});
  ImVec2 a, b;
  EXPECT_FALSE(tg::world_to_screen(v, vec3{0, 0, -20}, &a)) << "behind the camera";
  EXPECT_FALSE(tg::segment_to_screen(v, {0, 0, -20}, {1, 0, -30}, &a, &b));
  ASSERT_TRUE(tg::segment_to_screen(v, {1, 0, 0}, {1, 0, -20}, &a, &b));
  EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y));
  EXPECT_GT(b.x, a.x) << "the cut end runs off to the right, never wraps round to the left";

  Matrix singular{};
  Matrix out;
  EXPECT_FALSE(tg::matrix_inverse_general(singular, out));
  Matrix inverse;
  ASSERT_TRUE(tg::matrix_inverse_general(view_.projection, inverse));
  Matrix product;
  matrix_multiply(inverse, product, view_.projection);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.m[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-4f);
}

// The grid draws its lines into the draw list, clipped at the camera: with the
// camera inside the grid's extent every vertex is still a finite screen point.
TEST_F(TransformGizmoTest, TheGridDrawsFiniteLinesAroundTheCamera) {
  view_ = view_from({0, 50, -300}, {0, 0, 0});
  int vertices = 0;
  bool finite = true;
  ui_->frame([&] {
    uitest::begin_test_window("view", ImVec2(kWidth, kHeight));
    tg::BeginFrame();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int before = dl->VtxBuffer.Size;
    tg::SetDrawlist(dl);
    tg::SetRect(0, 0, kWidth, kHeight);
    float view[16], projection[16], identity[16];
    tg::to_column_major(view_.view, view);
    tg::to_column_major(view_.projection, projection);
    Matrix id;
    matrix_identity(id);
    tg::to_column_major(id, identity);
    tg::DrawGrid(view, projection, identity, 10000.0f, 100.0f, 0.25f);
    vertices = dl->VtxBuffer.Size - before;
    for (int i = before; i < dl->VtxBuffer.Size; ++i) {
      finite = finite && std::isfinite(dl->VtxBuffer[i].pos.x) && std::isfinite(dl->VtxBuffer[i].pos.y);
    }
    uitest::end_test_window();
  });
  EXPECT_GT(vertices, 4 * 200) << "about 400 lines";
  EXPECT_TRUE(finite);
}

}  // namespace

}  // namespace transform_gizmo_test
