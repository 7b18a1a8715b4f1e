/*
 * Draws move, turn and scale handles over a 3D view and turns a mouse drag on them into a new
 * matrix. BeginFrame comes first in a frame and resets the draw list, rectangle and id; the
 * setters then adjust them before DrawGrid and Manipulate read them. Manipulate applies a running
 * drag, lays the handles out from the result, looks for the handle under the pointer, may start a
 * drag and draws. The drag lives in one shared State, tagged with the id it began under, so gizmos
 * with other ids leave it alone. Callers pass column-major arrays; inside, matrices are row-major
 * and act on column vectors.
 */
#include "ui/transform_gizmo.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "system/process_state.h"

namespace transform_gizmo {

namespace {

// Handles are sized on screen: an arrow is this share of the rectangle's shorter
// side, with a floor so that a small view still has grabbable handles.
constexpr float kHandleShare = 0.15f;
constexpr float kMinHandlePixels = 40.0f;
// How close the pointer must come to a handle, in pixels.
constexpr float kHoverPixels = 7.0f;
// Along an axis (in handle lengths): where the arrow starts and ends, where the
// scale square sits when the axis also has an arrow (else at the arrow's tip).
constexpr float kArrowStart = 0.2f;
// Leaves room for the scale square. On an axis seen side-on with a handle of 90 pixels, the
// square's centre is at 36 and the shaft begins at 54.
constexpr float kArrowStartWithScale = 0.6f;
constexpr float kScaleAlongArrow = 0.4f;
// Half the side: the square is drawn this far in each direction from its centre.
constexpr float kScaleSquarePixels = 5.0f;
// Rotation rings lie outside the arrows; the screen ring outside them.
constexpr float kRingRadius = 1.25f;
// Multiplies the handle's size in pixels, not its world length, because this ring is a flat circle
// on screen.
constexpr float kScreenRingRadius = 1.45f;
// Point arrays need one entry more than this, since the last point repeats the first to close the
// ring.
constexpr int kRingSegments = 48;
// Clip-space w below which a point counts as at or behind the camera.
constexpr float kMinClipW = 1.0e-3f;
// Lower limit of a scale drag's factor. Without it, pulling the square to or past the origin would
// flatten or mirror the axis.
constexpr float kMinScale = 0.001f;

const ImU32 kAxisColours[3] = {IM_COL32(230, 60, 60, 255), IM_COL32(60, 200, 60, 255), IM_COL32(70, 110, 240, 255)};
const ImU32 kActiveColour = IM_COL32(255, 200, 40, 255);
const ImU32 kScreenRingColour = IM_COL32(220, 220, 220, 255);

enum class Kind { None, Translate, Rotate, RotateScreen, Scale };

// What the pointer is on or drags; the default means no handle.
struct Handle {
  Kind kind = Kind::None;
  int axis = -1;  // 0..2; -1 for the screen ring
};

// The upper fields describe the gizmo being handled now and change through the setters. The lower
// ones are filled together by start_drag and mean something only while `using_` is true.
struct State {
  // Per frame
  ImDrawList* default_draw_list = nullptr;
  ImDrawList* draw_list = nullptr;
  float x = 0.0f, y = 0.0f, width = 1.0f, height = 1.0f;
  uint64_t id = 0;
  // BeginFrame does not reset this one; it keeps its value until AllowAxisFlip is called again.
  bool allow_flip = true;
  // The drag in progress
  bool using_ = false;
  // The value of `id` at the press. IsUsing compares the two to tell whose drag it is.
  uint64_t editing_id = 0;
  Handle handle;
  Matrix start{};  // the matrix when the press happened
  vec3 origin{};   // its translation
  vec3 axis{};     // the dragged axis in world space (flip applied)
  vec3 plane_normal{};
  vec3 start_hit{};
  float start_along = 0.0f;  // scale: the press's distance along the axis
};

State& transform_gizmo_state() { return process_state<State>(); }

// With column vectors the product applies `b` first and then `a`, which is why callers write
// projection times view.
Matrix transform_gizmo_mul(const Matrix& a, const Matrix& b) {
  Matrix out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += a.m[4 * r + k] * b.m[4 * k + c];
      out.m[4 * r + c] = v;
    }
  }
  return out;
}

// In row-major storage a column's entries are four apart. The bottom row is left out, so column 3
// is the translation.
vec3 column(const Matrix& m, int c) { return {m.m[c], m.m[4 + c], m.m[8 + c]}; }
vec3 translation(const Matrix& m) { return column(m, 3); }

vec3 unit(const vec3& v) { return vec3_normalize(v); }

float length(ImVec2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// The nearest point is clamped to the segment, so past an end the distance is to that end: from
// (13, 4) to the segment (0, 0)-(10, 0) it is 5. A segment of no length counts as its first point.
float transform_gizmo_distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
  const ImVec2 ab(b.x - a.x, b.y - a.y);
  const ImVec2 ap(p.x - a.x, p.y - a.y);
  const float len2 = ab.x * ab.x + ab.y * ab.y;
  const float t = len2 > 0.0f ? std::clamp((ap.x * ab.x + ap.y * ab.y) / len2, 0.0f, 1.0f) : 0.0f;
  return length(ImVec2(ap.x - ab.x * t, ap.y - ab.y * t));
}

// Right-handed rotation about a unit axis (Rodrigues), as a 3x3 in a 4x4.
Matrix axis_rotation(const vec3& a, float radians) {
  const float c = std::cos(radians), s = std::sin(radians), t = 1.0f - c;
  Matrix r;
  // The identity supplies the fourth row and column, so the result has no translation. A quarter
  // turn about z takes (1, 0, 0) to (0, 1, 0).
  matrix_identity(r);
  r.m[0] = t * a.x * a.x + c;
  r.m[1] = t * a.x * a.y - s * a.z;
  r.m[2] = t * a.x * a.z + s * a.y;
  r.m[4] = t * a.x * a.y + s * a.z;
  r.m[5] = t * a.y * a.y + c;
  r.m[6] = t * a.y * a.z - s * a.x;
  r.m[8] = t * a.x * a.z - s * a.y;
  r.m[9] = t * a.y * a.z + s * a.x;
  r.m[10] = t * a.z * a.z + c;
  return r;
}

// Joins the caller's matrices with the rectangle held in the state, so SetRect has to come before
// the call that uses this view.
ScreenView current_view(const float* view, const float* projection) {
  const State& s = transform_gizmo_state();
  ScreenView v;
  v.view = from_column_major(view);
  v.projection = from_column_major(projection);
  v.x = s.x;
  v.y = s.y;
  v.width = s.width;
  v.height = s.height;
  return v;
}

}  // namespace

// Finds how many pixels one world unit covers at the origin and divides the wanted pixel size by
// it: 90 pixels at 45 pixels per unit gives 2 units. This keeps the handles the same size on
// screen at any distance. Zero means no usable size, and make_layout then gives up.
float handle_world_length(const ScreenView& v, const vec3& origin) {
  Matrix inverse_view;
  if (!matrix_inverse_general(v.view, inverse_view)) return 0.0f;
  // Column 0 of the inverted view is the camera's right. A step that way stays at the same depth,
  // so it is not foreshortened.
  const vec3 right = unit(column(inverse_view, 0));
  ImVec2 a, b;
  if (!world_to_screen(v, origin, &a) || !world_to_screen(v, origin + right, &b)) return 0.0f;
  const float pixels_per_unit = length(ImVec2(b.x - a.x, b.y - a.y));
  // Written as a negated comparison so that NaN is refused as well.
  if (!(pixels_per_unit > 0.0f) || !std::isfinite(pixels_per_unit)) return 0.0f;
  // An 800 by 600 view gives 90 pixels; a 200 by 200 view would give 30 and is raised to 40.
  const float pixels = std::max(kMinHandlePixels, kHandleShare * std::min(v.width, v.height));
  return pixels / pixels_per_unit;
}

namespace {

// The direction the view looks in at the screen position of `origin`.
bool view_direction_at(const ScreenView& v, const vec3& origin, vec3* direction) {
  // Goes to the screen and back because in a perspective view the direction depends on where the
  // point appears, not just on the camera's forward axis.
  ImVec2 p;
  vec3 ray_origin;
  return world_to_screen(v, origin, &p) && screen_ray(v, p, &ray_origin, direction);
}

// The three axes a gizmo works on: world axes, or the matrix's own (normalised).
void gizmo_axes(const Matrix& m, bool local, vec3 axes[3]) {
  for (int i = 0; i < 3; ++i) {
    if (local) {
      // The column's length holds the scale, which unit() removes. A column of zero length has no
      // direction, so the world axis stands in for it.
      const vec3 c = column(m, i);
      axes[i] =
          vec3_length(c) > 0.0f ? unit(c) : vec3{i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    } else {
      axes[i] = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    }
  }
}

// The ring of a rotation axis on screen (points may be missing behind the camera:
// a segment is kept only when both ends are in front).
void ring_points(const ScreenView& v, const vec3& o, const vec3& axis, float radius, ImVec2* points, bool* valid) {
  // The helper vector must not be nearly parallel to the axis, or the cross product would almost
  // vanish; hence x instead of y once the axis is close to y.
  vec3 u = cross(axis, std::fabs(axis.y) < 0.9f ? vec3{0, 1, 0} : vec3{1, 0, 0});
  u = unit(u);
  const vec3 w = cross(axis, u);
  // Runs to kRingSegments inclusive, so both output arrays need kRingSegments + 1 entries.
  for (int i = 0; i <= kRingSegments; ++i) {
    const float t = 6.2831853f * static_cast<float>(i) / kRingSegments;
    const vec3 p = o + u * (std::cos(t) * radius) + w * (std::sin(t) * radius);
    valid[i] = world_to_screen(v, p, &points[i]);
  }
}

// Geometry of one gizmo for one call. Hit test, drawing and drag start all read it, so what is
// drawn is also what can be grabbed.
struct Layout {
  vec3 origin{};
  ImVec2 origin_screen;
  float length = 0.0f;  // world length of a handle
  vec3 view_dir{};      // into the view at the origin
  vec3 move_axes[3];    // translate and rotate axes (mode), flip applied
  vec3 scale_axes[3];   // the matrix's own axes, flip applied
};

bool make_layout(const ScreenView& v, const Matrix& m, int mode, Layout* out) {
  out->origin = translation(m);
  // An origin at or behind the camera ends the layout; Manipulate then draws nothing and starts no
  // drag.
  if (!world_to_screen(v, out->origin, &out->origin_screen)) return false;
  out->length = handle_world_length(v, out->origin);
  if (!(out->length > 0.0f) || !view_direction_at(v, out->origin, &out->view_dir)) return false;
  gizmo_axes(m, mode == LOCAL, out->move_axes);
  // Scaling multiplies a column of the matrix, so its handles follow the matrix's own axes in
  // either mode.
  gizmo_axes(m, true, out->scale_axes);
  if (transform_gizmo_state().allow_flip) {
    for (int i = 0; i < 3; ++i) {
      // A positive product means that the axis points away from the viewer; it is reversed to
      // bring the handle to the near side. A rotation ring looks the same either way, and its
      // angle is measured about the reversed axis too.
      if (dot(out->move_axes[i], out->view_dir) > 0.0f) out->move_axes[i] = -out->move_axes[i];
      if (dot(out->scale_axes[i], out->view_dir) > 0.0f) out->scale_axes[i] = -out->scale_axes[i];
    }
  }
  return true;
}

bool has(int operation, int bit) { return (operation & bit) != 0; }

float arrow_start(int operation, int axis) {
  // Relies on the y and z bits of an operation following the x bit directly, as do the other
  // shifts by axis in this code.
  return has(operation, SCALE_X << axis) ? kArrowStartWithScale : kArrowStart;
}

vec3 scale_square_centre(const Layout& l, int operation, int axis) {
  // With an arrow on the same axis the square moves in to 0.4 of the length; alone, it sits at the
  // tip.
  const float along = has(operation, TRANSLATE_X << axis) ? kScaleAlongArrow : 1.0f;
  return l.origin + l.scale_axes[axis] * (l.length * along);
}

// The handle under the pointer. Squares and arrows are drawn over the rings, so
// one of them within reach wins over any ring; among the rest the nearest wins.
Handle hovered_handle(const ScreenView& v, const Layout& l, int operation, ImVec2 mouse) {
  Handle best;
  float best_distance = kHoverPixels;
  // Takes a candidate only if it is strictly nearer, so the earlier one wins a tie. A ring is
  // refused once a square or arrow is held, however near it is: a square 5 pixels away beats a
  // ring 1 pixel away.
  auto consider = [&](float d, Kind kind, int axis) {
    const bool ring = kind == Kind::Rotate || kind == Kind::RotateScreen;
    const bool over_a_ring = best.kind == Kind::Translate || best.kind == Kind::Scale;
    if (d < kHoverPixels && !(ring && over_a_ring) && d < best_distance) {
      best_distance = d;
      best = Handle{kind, axis};
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (has(operation, SCALE_X << i)) {
      ImVec2 c;
      if (world_to_screen(v, scale_square_centre(l, operation, i), &c)) {
        // The larger of the two offsets measures distance in a square shape, and taking off the
        // half side gives the distance to the edge. Offsets of 9 and 3 give 4 pixels; inside the
        // square it is 0.
        const float d = std::max(std::fabs(mouse.x - c.x), std::fabs(mouse.y - c.y));
        consider(std::max(0.0f, d - kScaleSquarePixels), Kind::Scale, i);
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (has(operation, TRANSLATE_X << i)) {
      ImVec2 a, b;
      if (segment_to_screen(v, l.origin + l.move_axes[i] * (l.length * arrow_start(operation, i)),
                            l.origin + l.move_axes[i] * l.length, &a, &b)) {
        consider(transform_gizmo_distance_to_segment(mouse, a, b), Kind::Translate, i);
      }
    }
  }
  // Rings have to come after squares and arrows, because consider() can hold a ring back only when
  // one of those was found before.
  for (int i = 0; i < 3; ++i) {
    if (has(operation, ROTATE_X << i)) {
      ImVec2 points[kRingSegments + 1];
      bool valid[kRingSegments + 1];
      ring_points(v, l.origin, l.move_axes[i], l.length * kRingRadius, points, valid);
      for (int k = 0; k < kRingSegments; ++k) {
        if (valid[k] && valid[k + 1])
          consider(transform_gizmo_distance_to_segment(mouse, points[k], points[k + 1]), Kind::Rotate, i);
      }
    }
  }
  if (has(operation, ROTATE_SCREEN)) {
    // Must stay the same formula as in draw_gizmo, or the ring would react away from where it is
    // seen. A shorter side of 600 pixels gives a radius of 130.5.
    const float radius = std::max(kMinHandlePixels, kHandleShare * std::min(v.width, v.height)) * kScreenRingRadius;
    const float d = length(ImVec2(mouse.x - l.origin_screen.x, mouse.y - l.origin_screen.y));
    // Pointers just inside and just outside the circle count alike.
    consider(std::fabs(d - radius), Kind::RotateScreen, -1);
  }
  return best;
}

bool same_handle(const Handle& a, const Handle& b) { return a.kind == b.kind && a.axis == b.axis; }

void draw_gizmo(const ScreenView& v, const Layout& l, int operation, const Handle& lit) {
  ImDrawList* dl = transform_gizmo_state().draw_list;
  if (!dl) return;
  // Rings first, then arrows, then squares: later shapes cover earlier ones, in line with the
  // preference in hovered_handle.
  for (int i = 0; i < 3; ++i) {
    if (has(operation, ROTATE_X << i)) {
      ImVec2 points[kRingSegments + 1];
      bool valid[kRingSegments + 1];
      ring_points(v, l.origin, l.move_axes[i], l.length * kRingRadius, points, valid);
      const ImU32 colour = same_handle(lit, Handle{Kind::Rotate, i}) ? kActiveColour : kAxisColours[i];
      for (int k = 0; k < kRingSegments; ++k) {
        if (valid[k] && valid[k + 1]) dl->AddLine(points[k], points[k + 1], colour, 2.0f);
      }
    }
  }
  if (has(operation, ROTATE_SCREEN)) {
    const float radius = std::max(kMinHandlePixels, kHandleShare * std::min(v.width, v.height)) * kScreenRingRadius;
    dl->AddCircle(l.origin_screen, radius,
                  same_handle(lit, Handle{Kind::RotateScreen, -1}) ? kActiveColour : kScreenRingColour, 64, 2.0f);
  }
  for (int i = 0; i < 3; ++i) {
    if (has(operation, TRANSLATE_X << i)) {
      ImVec2 a, b;
      if (segment_to_screen(v, l.origin + l.move_axes[i] * (l.length * arrow_start(operation, i)),
                            l.origin + l.move_axes[i] * l.length, &a, &b)) {
        const ImU32 colour = same_handle(lit, Handle{Kind::Translate, i}) ? kActiveColour : kAxisColours[i];
        dl->AddLine(a, b, colour, 3.0f);
        // The arrow head: a triangle at the tip, across the shaft on screen.
        const ImVec2 d(b.x - a.x, b.y - a.y);
        const float len = length(d);
        // An axis seen almost end-on has no usable direction on screen, so it gets no head, and
        // the division below never meets a zero length.
        if (len > 1.0f) {
          const ImVec2 n(d.x / len, d.y / len);
          const ImVec2 side(-n.y * 5.0f, n.x * 5.0f);
          const ImVec2 base(b.x - n.x * 10.0f, b.y - n.y * 10.0f);
          // The head reaches 4 pixels past the shaft's end and 10 back from it, and is 10 wide,
          // whatever the zoom.
          dl->AddTriangleFilled(ImVec2(b.x + n.x * 4.0f, b.y + n.y * 4.0f), ImVec2(base.x + side.x, base.y + side.y),
                                ImVec2(base.x - side.x, base.y - side.y), colour);
        }
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (has(operation, SCALE_X << i)) {
      ImVec2 c;
      if (world_to_screen(v, scale_square_centre(l, operation, i), &c)) {
        const ImU32 colour = same_handle(lit, Handle{Kind::Scale, i}) ? kActiveColour : kAxisColours[i];
        // Without an arrow on this axis, the square needs its own line to connect it with the
        // centre.
        if (!has(operation, TRANSLATE_X << i)) {
          ImVec2 a, b;
          if (segment_to_screen(v, l.origin + l.scale_axes[i] * (l.length * kArrowStart),
                                scale_square_centre(l, operation, i), &a, &b)) {
            dl->AddLine(a, b, colour, 3.0f);
          }
        }
        dl->AddRectFilled(ImVec2(c.x - kScaleSquarePixels, c.y - kScaleSquarePixels),
                          ImVec2(c.x + kScaleSquarePixels, c.y + kScaleSquarePixels), colour);
      }
    }
  }
  dl->AddCircleFilled(l.origin_screen, 3.0f, IM_COL32(255, 255, 255, 255));
}

// Starts a drag on the handle: the plane the pointer is followed in and where it
// was hit at the press. False when the plane is seen edge-on.
bool start_drag(const ScreenView& v, const Layout& l, const Matrix& m, const Handle& h, ImVec2 mouse) {
  State& s = transform_gizmo_state();
  vec3 ray_origin, ray_dir;
  if (!screen_ray(v, mouse, &ray_origin, &ray_dir)) return false;
  vec3 axis{};
  vec3 normal{};
  switch (h.kind) {
    case Kind::Translate:
    case Kind::Scale: {
      axis = h.kind == Kind::Translate ? l.move_axes[h.axis] : l.scale_axes[h.axis];
      // The plane through the axis that faces the camera most.
      const vec3 to_camera = -l.view_dir;
      // Removes from the camera direction its part along the axis, leaving a normal at right
      // angles to it: (0, 0.6, 0.8) with the y axis becomes (0, 0, 0.8), then unit length.
      normal = to_camera - axis * dot(to_camera, axis);
      // Looking straight along the axis leaves almost nothing of the normal, and pointer movement
      // could not be mapped to the axis.
      if (vec3_length(normal) < 1.0e-4f) return false;
      normal = unit(normal);
      break;
    }
    case Kind::Rotate:
      axis = l.move_axes[h.axis];
      // The ring's own plane, so the hit point travels round the origin as the pointer does.
      normal = axis;
      break;
    case Kind::RotateScreen:
      // Taken at the press and stored, so the turning axis stays the same throughout the drag.
      axis = -l.view_dir;
      normal = axis;
      break;
    case Kind::None:
      return false;
  }
  vec3 hit;
  if (!ray_plane(ray_origin, ray_dir, l.origin, normal, &hit)) return false;
  float along = 0.0f;
  if (h.kind == Kind::Scale) {
    along = dot(hit - l.origin, axis);
    // drag_matrix divides by this distance, so a press level with the origin is refused.
    if (std::fabs(along) < 1.0e-6f) return false;
  }
  // A press on the centre gives no direction from which to measure an angle.
  if ((h.kind == Kind::Rotate || h.kind == Kind::RotateScreen) && vec3_length(hit - l.origin) < 1.0e-6f) return false;
  // Nothing in the state is written until all checks have passed, so a refused press leaves no
  // half-started drag.
  s.using_ = true;
  s.editing_id = s.id;
  s.handle = h;
  s.start = m;
  s.origin = l.origin;
  s.axis = axis;
  s.plane_normal = normal;
  s.start_hit = hit;
  s.start_along = along;
  return true;
}

// The matrix the drag gives for the pointer at `mouse`; false when the pointer's
// ray misses the drag plane this frame (the matrix then stays as it is).
bool drag_matrix(const ScreenView& v, ImVec2 mouse, Matrix* out) {
  const State& s = transform_gizmo_state();
  vec3 ray_origin, ray_dir, hit;
  if (!screen_ray(v, mouse, &ray_origin, &ray_dir) || !ray_plane(ray_origin, ray_dir, s.origin, s.plane_normal, &hit)) {
    return false;
  }
  // Each call starts again from the matrix at the press, so rounding errors do not add up and
  // returning the pointer returns the object.
  Matrix m = s.start;
  switch (s.handle.kind) {
    case Kind::Translate: {
      // Keeps only the movement along the axis: a hit that moved by (3, 0, 4) shifts an object on
      // the x axis by (3, 0, 0).
      const vec3 delta = s.axis * dot(hit - s.start_hit, s.axis);
      m.m[3] += delta.x;
      m.m[7] += delta.y;
      m.m[11] += delta.z;
      break;
    }
    case Kind::Rotate:
    case Kind::RotateScreen: {
      const vec3 from = hit - s.origin;
      const vec3 to_start = s.start_hit - s.origin;
      if (vec3_length(from) < 1.0e-6f) return false;
      // Signed angle from the press to the pointer, between minus and plus half a turn; the two
      // lengths cancel out. From (1, 0, 0) to (0, 2, 0) about z it is a quarter turn.
      const float angle = std::atan2(dot(cross(to_start, from), s.axis), dot(to_start, from));
      const Matrix r = axis_rotation(s.axis, angle);
      // Multiplying from the left turns in world space, which swings the translation round the
      // world origin as well; the three lines below put it back so the object turns in place.
      m = transform_gizmo_mul(r, s.start);
      m.m[3] = s.start.m[3];
      m.m[7] = s.start.m[7];
      m.m[11] = s.start.m[11];
      break;
    }
    case Kind::Scale: {
      // Ratio of the distances along the axis: pressed at 2 and now at 3 gives 1.5, while now at
      // -1 gives the lower limit. A flipped axis changes both signs and leaves the ratio alone.
      const float factor = std::max(kMinScale, dot(hit - s.origin, s.axis) / s.start_along);
      const int c = s.handle.axis;
      // Only the dragged axis's column is scaled; the other axes and the translation keep their
      // values.
      for (int r = 0; r < 3; ++r) m.m[4 * r + c] = s.start.m[4 * r + c] * factor;
      break;
    }
    case Kind::None:
      return false;
  }
  for (float f : m.m) {
    // One bad number discards the whole result, so the caller's matrix never receives NaN or
    // infinity from a drag.
    if (!std::isfinite(f)) return false;
  }
  *out = m;
  return true;
}

// Manipulate reports the kind of change, not the axis; the screen ring counts as rotation, and 0
// means no change.
int group_of(Kind kind) {
  switch (kind) {
    case Kind::Translate:
      return TRANSLATE;
    case Kind::Rotate:
    case Kind::RotateScreen:
      return ROTATE;
    case Kind::Scale:
      return SCALE;
    case Kind::None:
      break;
  }
  return 0;
}

}  // namespace

// ----- projection maths

Matrix from_column_major(const float* m) {
  // A transpose: the translation at m[12], m[13] and m[14] lands in entries 3, 7 and 11.
  Matrix out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out.m[4 * r + c] = m[4 * c + r];
  }
  return out;
}

void to_column_major(const Matrix& m, float* out) {
  // The reverse of from_column_major; `out` needs room for 16 floats.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[4 * c + r] = m.m[4 * r + c];
  }
}

bool matrix_inverse_general(const Matrix& in, Matrix& out) {
  // Gauss-Jordan with partial pivoting, in double precision.
  double a[4][8];
  // The left half holds the input and the right half the identity. The steps that turn the left
  // half into the identity turn the right half into the inverse.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = in.m[4 * r + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      // The largest entry left in the column becomes the pivot, which avoids dividing by zero or
      // by a needlessly small number.
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    // No usable pivot means that the matrix has no inverse; NaN fails here too. `out` has not been
    // touched at this point.
    if (!(std::fabs(a[pivot][c]) > 1.0e-12)) return false;
    if (pivot != c) {
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    }
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] *= inv;
    // Clears the column above and below the pivot, so no back substitution is needed afterwards.
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0.0) continue;
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out.m[4 * r + c] = static_cast<float>(a[r][c + 4]);
  }
  return true;
}

namespace {

vec4 clip_of(const ScreenView& v, const vec3& p) {
  return matrix_transform_vec4(vec4{p.x, p.y, p.z, 1.0f}, transform_gizmo_mul(v.projection, v.view));
}

ImVec2 screen_of_clip(const ScreenView& v, const vec4& c) {
  // Callers make sure that w is at least kMinClipW, so the division is defined. Clip y points up
  // and screen y down: (0.5, 0.5) in an 800 by 600 rectangle at the origin lands on (600, 150).
  const float nx = c.x / c.w, ny = c.y / c.w;
  return ImVec2(v.x + (nx * 0.5f + 0.5f) * v.width, v.y + (0.5f - ny * 0.5f) * v.height);
}

}  // namespace

bool world_to_screen(const ScreenView& v, const vec3& p, ImVec2* out) {
  const vec4 c = clip_of(v, p);
  // Behind the camera the division by w would mirror the point into view. Points in front but
  // outside the rectangle still succeed.
  if (!(c.w > kMinClipW)) return false;
  *out = screen_of_clip(v, c);
  return std::isfinite(out->x) && std::isfinite(out->y);
}

bool screen_ray(const ScreenView& v, ImVec2 screen, vec3* origin, vec3* direction) {
  Matrix inverse;
  if (!(v.width > 0.0f) || !(v.height > 0.0f) ||
      !matrix_inverse_general(transform_gizmo_mul(v.projection, v.view), inverse)) {
    return false;
  }
  // Undoes screen_of_clip: rectangle position back to -1..1, with y turned over again.
  const float nx = (screen.x - v.x) / v.width * 2.0f - 1.0f;
  const float ny = 1.0f - (screen.y - v.y) / v.height * 2.0f;
  // Two depths inside both depth conventions (-1..1 and 0..1).
  const vec4 a = matrix_transform_vec4(vec4{nx, ny, 0.0f, 1.0f}, inverse);
  const vec4 b = matrix_transform_vec4(vec4{nx, ny, 0.5f, 1.0f}, inverse);
  if (a.w == 0.0f || b.w == 0.0f) return false;
  // Dividing by w undoes the perspective. The ray starts at the unprojected point of depth 0, not
  // at the camera's position.
  const vec3 pa{a.x / a.w, a.y / a.w, a.z / a.w};
  const vec3 pb{b.x / b.w, b.y / b.w, b.z / b.w};
  const vec3 d = pb - pa;
  if (!(vec3_length(d) > 0.0f)) return false;
  *origin = pa;
  *direction = unit(d);
  return true;
}

bool ray_plane(const vec3& origin, const vec3& direction, const vec3& point, const vec3& normal, vec3* hit) {
  const float denom = dot(direction, normal);
  if (std::fabs(denom) < 1.0e-6f) return false;
  // Distance along the ray to the plane: from (0, 0, 5) looking along (0, 0, -1) at the plane z =
  // 0, it is -5 / -1 = 5.
  const float t = dot(point - origin, normal) / denom;
  if (!std::isfinite(t)) return false;
  // A hit behind the ray's origin is still taken: the origin sits on the near
  // side and a drag plane may cross the view there; only parallel rays fail.
  *hit = origin + direction * t;
  return true;
}

bool segment_to_screen(const ScreenView& v, const vec3& a, const vec3& b, ImVec2* sa, ImVec2* sb) {
  vec4 ca = clip_of(v, a);
  vec4 cb = clip_of(v, b);
  const bool a_in = ca.w > kMinClipW;
  const bool b_in = cb.w > kMinClipW;
  // With one end in front the line is shortened rather than dropped, so a grid line that runs past
  // the camera still shows its visible part.
  if (!a_in && !b_in) return false;
  if (!a_in || !b_in) {
    // Cut at w = kMinClipW, keeping the part in front.
    const float t = (kMinClipW - ca.w) / (cb.w - ca.w);
    // Interpolated in clip space, before the division by w, where the line is still straight. With
    // w of -1 and 3 at the ends, the cut lies about a quarter of the way along.
    const vec4 cut = ca + (cb - ca) * t;
    if (!a_in) {
      ca = cut;
      // Set exactly, so that rounding in the interpolation cannot leave a smaller w for the
      // division.
      ca.w = kMinClipW;
    } else {
      cb = cut;
      cb.w = kMinClipW;
    }
  }
  *sa = screen_of_clip(v, ca);
  *sb = screen_of_clip(v, cb);
  return std::isfinite(sa->x) && std::isfinite(sa->y) && std::isfinite(sb->x) && std::isfinite(sb->y);
}

// ----- the widget

void BeginFrame() {
  State& s = transform_gizmo_state();
  const ImGuiIO& io = ImGui::GetIO();
  // A window over the whole display supplies a default draw list. It has no background and takes
  // no input, so what lies below stays visible and usable.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("gizmo", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove);
  s.default_draw_list = ImGui::GetWindowDrawList();
  ImGui::End();
  ImGui::PopStyleVar();
  // Target, rectangle and id start afresh here, so a caller's own values must be set again after
  // this call in each frame.
  s.draw_list = s.default_draw_list;
  s.x = 0.0f;
  s.y = 0.0f;
  s.width = io.DisplaySize.x;
  s.height = io.DisplaySize.y;
  s.id = 0;
  // A drag ends with its button, also when its gizmo is no longer drawn.
  if (!io.MouseDown[0]) s.using_ = false;
}

void AllowAxisFlip(bool allow) { transform_gizmo_state().allow_flip = allow; }
void SetID(uint64_t id) { transform_gizmo_state().id = id; }
// Null is accepted: the gizmo and the grid are then not drawn, while Manipulate still follows the
// pointer.
void SetDrawlist(ImDrawList* draw_list) { transform_gizmo_state().draw_list = draw_list; }

void SetRect(float x, float y, float width, float height) {
  State& s = transform_gizmo_state();
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
}

bool IsUsing() {
  const State& s = transform_gizmo_state();
  // Answers for the id set now, so SetID has to come first; a drag under another id gives false.
  return s.using_ && s.editing_id == s.id;
}

bool IsUsingAny() { return transform_gizmo_state().using_; }

void DrawGrid(const float* view, const float* projection, const float* matrix, float extent, float step, float alpha) {
  ImDrawList* dl = transform_gizmo_state().draw_list;
  // Besides a missing draw list, this refuses steps that are zero, negative or NaN, and grids of
  // more than 10000 steps to a side, which bounds the loop below.
  if (!dl || !(step > 0.0f) || !(extent >= 0.0f) || extent / step > 10000.0f) return;
  const ScreenView v = current_view(view, projection);
  const Matrix m = from_column_major(matrix);
  const int a = static_cast<int>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f);
  const ImU32 line = IM_COL32(128, 128, 128, a);
  const ImU32 axis_line = IM_COL32(48, 48, 48, a);
  // Whole steps only: an extent of 10 with a step of 3 gives lines from -9 to 9, each still 10
  // long to either side.
  const int count = static_cast<int>(std::floor(extent / step));
  // The grid lies in the matrix's xz plane; the matrix places and tilts it in the world.
  auto point = [&](float px, float pz) {
    const vec4 p = matrix_transform_vec4(vec4{px, 0.0f, pz, 1.0f}, m);
    return vec3{p.x, p.y, p.z};
  };
  for (int i = -count; i <= count; ++i) {
    const float f = static_cast<float>(i) * step;
    const ImU32 colour = i == 0 ? axis_line : line;
    const float thickness = i == 0 ? 2.5f : 1.0f;
    ImVec2 sa, sb;
    // One pass draws two crossing lines, one along z and one along x; i = 0 gives the darker,
    // thicker centre lines.
    if (segment_to_screen(v, point(f, -extent), point(f, extent), &sa, &sb)) dl->AddLine(sa, sb, colour, thickness);
    if (segment_to_screen(v, point(-extent, f), point(extent, f), &sa, &sb)) dl->AddLine(sa, sb, colour, thickness);
  }
}

int Manipulate(const float* view, const float* projection, int operation, int mode, float* matrix) {
  State& s = transform_gizmo_state();
  const ScreenView v = current_view(view, projection);
  const Matrix m = from_column_major(matrix);
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;

  int changed = 0;
  Matrix shown = m;
  // The drag is applied before the layout, so the handles are drawn at the new place in the same
  // frame.
  if (IsUsing()) {
    if (!io.MouseDown[0]) {
      s.using_ = false;
    } else {
      Matrix dragged;
      if (drag_matrix(v, mouse, &dragged)) {
        // A pointer held still gives the same matrix again; that is not reported as a change and
        // the caller's array is not written.
        if (!std::equal(std::begin(dragged.m), std::end(dragged.m), std::begin(m.m))) {
          to_column_major(dragged, matrix);
          changed = group_of(s.handle.kind);
        }
        shown = dragged;
      }
    }
  }

  Layout layout;
  // A drag may have changed the matrix already, so its result is returned even when there is
  // nothing to draw.
  if (!make_layout(v, shown, mode, &layout)) return changed;
  Handle lit;
  if (IsUsing()) {
    lit = s.handle;
  } else if (!s.using_) {
    const bool inside = ImGui::IsMousePosValid(&mouse) && mouse.x >= s.x && mouse.x < s.x + s.width && mouse.y >= s.y &&
                        mouse.y < s.y + s.height;
    // Asks about the ImGui window that is current at the call, so Manipulate belongs between Begin
    // and End of the window showing the view.
    if (inside && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      lit = hovered_handle(v, layout, operation, mouse);
      if (lit.kind != Kind::None && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        // The result can be ignored: a refused press leaves `using_` false. An accepted one
        // changes the matrix from the next call on.
        start_drag(v, layout, m, lit, mouse);
      }
    }
  }
  draw_gizmo(v, layout, operation, lit);
  return changed;
}

}  // namespace transform_gizmo
