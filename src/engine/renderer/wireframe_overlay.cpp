/*
 * Builds line-list geometry for editor shapes and motion trails and draws it into the wireframe
 * framebuffer. wireframe_pass_run clears the target and calls wireframe_overlay_draw, which turns
 * the UI requests into records, places one shared mesh per record, then appends and draws that
 * record's trail. Pass counters and the bounding-box choice live in process state, while meshes
 * and trail buffers are tied to the device. Trail segments are first written to a CPU copy;
 * draw_trail uploads the pending range, draws it and moves the ring forward, so it must follow
 * each append before the next record's segments arrive.
 */
#include "engine/renderer/wireframe_overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kCameraTypeIndex = node_type_index("Camera");
constexpr int32_t kLightTypeIndex = node_type_index("Light");
// Has to divide both kTrailCrossStep and kTrailReach. Trail points lie at the start frame plus
// multiples of this step, and a cross appears only where such a point is a multiple of 100; with a
// step of 30 from frame 0, crosses would come every 300 frames.
constexpr int32_t kTrailStep = 10;       // frames between trail points
constexpr int32_t kTrailCrossStep = 100;  // frames between axis crosses
constexpr int32_t kTrailReach = 1500;     // frames before and after a single key
constexpr float kEmptyCameraScale = 100.0f;

const vec3 kWhite{1.0f, 1.0f, 1.0f};
const vec3 kConeRim{0.2f, 1.0f, 0.2f};
const vec3 kTrailGrey{0.7f, 0.7f, 0.7f};
const vec3 kAxisX{1.0f, 0.4f, 0.4f};
const vec3 kAxisY{0.4f, 1.0f, 0.4f};
const vec3 kAxisZ{0.4f, 0.4f, 1.0f};

// "BaseMaterialPropertiesBuffer" of an overlay draw: the colour, then five words.
struct WireBaseMaterial {
  float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int32_t words[5] = {0, 0, 1, 0, 0};
};
// The struct is bound as raw bytes by draw_lines, so padding or an added field would change what
// the shader reads.
static_assert(sizeof(WireBaseMaterial) == 36);

// Kept apart from OverlayGpu because none of it belongs to a device. The counters in `last` are
// zeroed only by wireframe_pass_run, so calling wireframe_overlay_draw directly adds to the
// previous totals.
struct OverlayState {
  int32_t bbox_mode = 2;
  WireframePassRecord last;
};

OverlayState& state() { return process_state<OverlayState>(); }

// The meshes and trail buffers, made on the device on first use.
struct OverlayGpu : DeviceState {
  // Both arrays are indexed by the WireShape value, so a new shape needs a larger array as well as
  // an entry in wireframe_meshes_init.
  std::array<Object*, 4> meshes{};
  std::array<GeometryInformation*, 4> mesh_geometry{};
  // Means that creation was attempted, not that it succeeded; a shape that failed leaves a null
  // entry.
  bool meshes_made = false;
  std::array<WireLineList, kFrameSlotCount> lists{};
  bool lists_made = false;

  ~OverlayGpu() override {
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      // The geometry is released separately from the object that refers to it, which is why its
      // pointer is kept in mesh_geometry as well. The object goes first so that it never outlives
      // its geometry.
      delete meshes[i];
      geometry_destroy(mesh_geometry[i]);
    }
    for (WireLineList& list : lists) geometry_destroy(list.geometry);
  }
};

bool device_present() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

// a * b: b applies first.
Matrix mul(const Matrix& a, const Matrix& b) {
  // The output is the middle argument of matrix_multiply and the factors are passed in swapped
  // order. With a = translation by 5 and b = scaling by 2, a point at 1 goes to 2 and then to 7.
  Matrix out;
  matrix_multiply(b, out, a);
  return out;
}

// Matrices are stored row by row and applied to column vectors, so the offset sits in the last
// column, elements 3, 7 and 11.
Matrix translation(const vec3& t) {
  Matrix m;
  matrix_identity(m);
  m.m[3] = t.x;
  m.m[7] = t.y;
  m.m[11] = t.z;
  return m;
}

Matrix scaling(const vec3& s) {
  Matrix m;
  matrix_identity(m);
  m.m[0] = s.x;
  m.m[5] = s.y;
  m.m[10] = s.z;
  return m;
}

// Affine only: the bottom row is ignored and there is no divide by w, so a projection matrix would
// give wrong points.
vec3 transform_point(const Matrix& m, const vec3& p) {
  return {m.m[0] * p.x + m.m[1] * p.y + m.m[2] * p.z + m.m[3], m.m[4] * p.x + m.m[5] * p.y + m.m[6] * p.z + m.m[7],
          m.m[8] * p.x + m.m[9] * p.y + m.m[10] * p.z + m.m[11]};
}

// Column c of the upper 3x3 part is where the matrix sends axis c. Its length is the scale along
// that axis, which wireframe_trail_parent tests, and for a rotation it is the direction of an axis
// in a trail cross.
vec3 column(const Matrix& m, int c) { return {m.m[c], m.m[4 + c], m.m[8 + c]}; }

vec3 bounds_size(const float b[6]) { return {b[3] - b[0], b[4] - b[1], b[5] - b[2]}; }
// The first three floats are the minimum corner and the last three the maximum. Bounds count as
// empty only when all three extents are exactly zero; a flat box with one zero extent does not.
bool bounds_empty(const float b[6]) { return b[0] == b[3] && b[1] == b[4] && b[2] == b[5]; }

vec3 cvar_vec3(const Cvar* cvar) { return cvar ? vec3{cvar->value[0], cvar->value[1], cvar->value[2]} : vec3{0, 0, 0}; }

// Samples the track at the given frame, whereas cvar_vec3 reads the value currently stored. Both
// give zero for a null cvar, so a component lacking one is treated as unmoved or unrotated.
vec3 evaluated_vec3(const Cvar* cvar, int64_t frame) {
  if (!cvar) return {0, 0, 0};
  const KeyValue v = EvaluateTrack(cvar, static_cast<float>(frame));
  return {v[0], v[1], v[2]};
}

int64_t round_down(int64_t value, int64_t step) {
  const int64_t q = value / step;
  // Integer division truncates toward zero, so a negative value with a remainder needs one step
  // less: -15 with step 10 gives q = -1, then -2, and returns -20, while 27 returns 20. The step
  // must be positive.
  return (value % step != 0 && value < 0 ? q - 1 : q) * step;
}

// Pushes to both vectors together, which keeps them equally long; mesh_object_create indexes the
// colours by the number of positions.
void add_segment(WireLines& lines, const vec3& a, const vec3& ca, const vec3& b, const vec3& cb) {
  lines.positions.push_back(a);
  lines.colours.push_back(ca);
  lines.positions.push_back(b);
  lines.colours.push_back(cb);
}

float* attribute_floats(GeometryInformation* g, const char* name) {
  GpuBuffer* b = geometry_find_attribute(g, name);
  return b && b->shadow ? reinterpret_cast<float*>(b->shadow) : nullptr;
}

// A geometry of `vertices` line vertices with positions and colours, its buffers
// named after `name`.
GeometryInformation* line_geometry_create(const std::string& name, uint32_t vertices) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Albedo)};
  GeometryInformation* g = geometry_create(static_cast<int32_t>(vertices), 1, 1, 1, layout);
  if (!g) {
    LOG_ERROR("Wireframe overlay: geometry <%s> of %u vertices not made", name.c_str(), vertices);
    return nullptr;
  }
  // Buffer i holds the attribute at layout position i, so the index pairs each buffer with its
  // name; the double bound covers vectors of different length.
  for (std::size_t i = 0; i < g->layout.size() && i < g->buffers.size(); ++i) {
    if (g->buffers[i]) grdSetBufferDebugName(g->buffers[i]->id, fmt::format("{0}:{1}", name, g->layout[i].name));
  }
  if (g->info_buffer) grdSetBufferDebugName(g->info_buffer->id, name + ":GeometryInformation");
  return g;
}

// Fills the CPU copies, marks the buffers dirty and uploads them before wrapping the geometry in
// an object. On failure it returns null and leaves *geometry_out untouched; on success the caller
// must release both the object and the geometry.
Object* mesh_object_create(const std::string& name, const WireLines& lines, GeometryInformation** geometry_out) {
  GeometryInformation* g = line_geometry_create(name, static_cast<uint32_t>(lines.positions.size()));
  if (!g) return nullptr;
  float* coords = attribute_floats(g, "VTXCoords");
  float* colours = attribute_floats(g, "VTXAlbedo");
  if (!coords || !colours) {
    LOG_ERROR("Wireframe overlay: geometry <%s> has no CPU copy to fill", name.c_str());
    geometry_destroy(g);
    return nullptr;
  }
  for (std::size_t i = 0; i < lines.positions.size(); ++i) {
    // Positions and colours are tightly packed at three floats per vertex, so vertex i begins at
    // float 3 * i in either buffer.
    std::memcpy(coords + 3 * i, &lines.positions[i], 3 * sizeof(float));
    std::memcpy(colours + 3 * i, &lines.colours[i], 3 * sizeof(float));
  }
  for (GpuBuffer* b : g->buffers) {
    if (b) b->dirty = 1;
  }
  geometry_upload_dirty(g);
  Object* object = object_create(g);
  object->name = name;
  *geometry_out = g;
  return object;
}

// The comparison is >=, so the last two vertices of the buffer stay unused. With a capacity of
// 65536, a segment starting at vertex 65532 fits, but one at 65534 is refused because 65534 + 2
// reaches the capacity.
bool trail_reaches_end(const WireLineList* list) { return list->start + list->count + 2 >= list->capacity; }

// Counts a refused segment; the first one since the buffer's last draw is logged.
void note_dropped(WireLineList* list) {
  if (list->dropped++ == 0) {
    LOG_WARN("Wireframe trail buffer full (%u vertices): further segments are dropped until the next draw",
             list->capacity);
  }
}

// Records the uploads of the list's pending range on the context (in order with the
// draws around it).
void upload_pending(RenderContext* ctx, WireLineList* list) {
  GpuRecording rec = render_context_recording(ctx);
  if (!rec.cmd) return;
  // Offsets are in bytes, 12 per vertex: start 100 and count 4 give offset 1200 and size 48. The
  // same offset addresses the CPU copy and the device buffer, so the two must share one layout.
  const uint64_t offset = static_cast<uint64_t>(list->start) * 3 * sizeof(float);
  const uint64_t size = static_cast<uint64_t>(list->count) * 3 * sizeof(float);
  GpuBuffer* buffers[2] = {geometry_find_attribute(list->geometry, "VTXCoords"),
                           geometry_find_attribute(list->geometry, "VTXAlbedo")};
  // After a wrap within the frame the range was read by an earlier draw: the
  // writes wait for it.
  std::vector<BufferBinding> ranges;
  for (GpuBuffer* b : buffers) {
    if (b && b->shadow) ranges.push_back(buffer_binding_whole(b));
  }
  // One call covers both buffers and has to be recorded ahead of the updates below, since it is
  // what orders them after the earlier reads.
  gpu_buffer_barriers(rec, ranges);
  for (GpuBuffer* b : buffers) {
    if (b && b->shadow) gpubufferUpdateRange(rec, b, offset, size, b->shadow + offset);
  }
}

// One line-list draw of [first, first + count) of the geometry with the model
// matrix and colour, into the current framebuffer.
bool draw_lines(const WireframeOverlayInputs& in, GeometryInformation* g, const Matrix& model, const float colour[4],
                uint32_t first, uint32_t count) {
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, in.material, kMaterialPassMain, fbGetCurrent(), &render_state_default_record())) {
    return false;
  }
  WireBaseMaterial base;
  std::memcpy(base.colour, colour, sizeof(base.colour));
  BindingMap bindings = global_property_bindings();
  geometry_bindings_add(g, &bindings, "");
  BindingMap more;
  default_instance_bindings(&more, "");
  binding_map_merge(&bindings, more);
  more.clear();
  global_variables_bindings(&more, in.timestep);
  binding_map_merge(&bindings, more);
  // The model matrix reaches the shader through this binding, built anew for each draw. That lets
  // many records share one mesh object although its world matrix is overwritten every time.
  binding_map_add_entry(&bindings, "TransformParamsBuffer", in.transform(in.camera, model));
  // The binding is made from a pointer to the local `base`, which therefore stays in scope until
  // the draw has been recorded.
  binding_map_add_entry(&bindings, "BaseMaterialPropertiesBuffer", buffer_binding_inline(&base, sizeof(base)));
  bind_material_textures(&ctx, material_texture_table());
  BindBuffers(&ctx, &bindings);
  render_context_draw_vertices(&ctx, kTopologyLines, first, count);
  render_context_end(&ctx);
  return true;
}

// Consumes the pending segments of one record. They are uploaded in a context that ends before the
// draw begins its own, because the draw reads the range just written.
void draw_trail(const WireframeOverlayInputs& in, WireLineList* list, bool active) {
  if (list->count == 0) return;
  RenderContext upload;
  if (render_context_begin(&upload)) {
    upload_pending(&upload, list);
    render_context_end(&upload);
  }
  render_context_destroy(&upload);
  Matrix identity;
  // motion_trail_append has already moved the points by the parent matrix, so a model matrix here
  // would apply it twice.
  matrix_identity(identity);
  // Multiplier for an active or an inactive record. It applies to the whole draw, which is why
  // trails of different records cannot share one.
  const float colour[4] = {active ? 1.1f : 0.8f, active ? 1.1f : 0.8f, active ? 1.1f : 0.8f, active ? 1.0f : 0.4f};
  if (draw_lines(in, list->geometry, identity, colour, list->start, list->count)) {
    state().last.trail_vertices_drawn += list->count;
  }
  // The range is given up even if the draw failed; otherwise its segments would be drawn again
  // with the next record's trail.
  list->start += list->count;
  list->count = 0;
  list->dropped = 0;
  // With 65536 vertices the start wraps once it reaches 64512. Since it moves in twos, the highest
  // start left is 64510, so a trail has room for at least 1024 vertices, or 512 segments, before
  // anything is dropped.
  if (list->start >= list->capacity - kWireLineWrapMargin) list->start = 0;
}

}  // namespace

// ----- line meshes

WireLines wire_cube_lines() {
  WireLines lines;
  const vec3 square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (float z : {0.0f, 1.0f}) {
    for (int i = 0; i < 4; ++i) {
      const vec3 a{square[i].x, square[i].y, z};
      // The modulo joins corner 3 back to corner 0 and so closes the square.
      const vec3 b{square[(i + 1) % 4].x, square[(i + 1) % 4].y, z};
      add_segment(lines, a, kWhite, b, kWhite);
    }
  }
  for (const vec3& c : square) add_segment(lines, c, kWhite, vec3{c.x, c.y, 1.0f}, kWhite);
  return lines;
}

WireLines wire_frustum_lines() {
  WireLines lines;
  const vec3 corners[4] = {{-1, -1, 2}, {1, -1, 2}, {1, 1, 2}, {-1, 1, 2}};
  for (int i = 0; i < 4; ++i) add_segment(lines, corners[i], kWhite, corners[(i + 1) % 4], kWhite);
  // The apex is the origin, so a frustum's model matrix places its viewpoint and the opening faces
  // local +z.
  for (const vec3& c : corners) add_segment(lines, c, kWhite, vec3{0, 0, 0}, kWhite);
  return lines;
}

WireLines wire_cone_lines() {
  WireLines lines;
  constexpr int kSteps = 10;
  // Small but not zero, so the tip segments keep a length and the side lines end on a tiny ring
  // instead of a single point.
  constexpr float kTip = 0.001f;
  for (int k = 0; k < kSteps; ++k) {
    const float a = static_cast<float>(k) * 2.0f * std::numbers::pi_v<float> / kSteps;
    const float b = static_cast<float>(k + 1) * 2.0f * std::numbers::pi_v<float> / kSteps;
    const vec3 rim_a{std::sin(a), std::cos(a), 2.0f};
    const vec3 rim_b{std::sin(b), std::cos(b), 2.0f};
    const vec3 tip_a{kTip * std::sin(a), kTip * std::cos(a), 0.0f};
    const vec3 tip_b{kTip * std::sin(b), kTip * std::cos(b), 0.0f};
    add_segment(lines, rim_a, kConeRim, rim_b, kConeRim);
    add_segment(lines, tip_a, kWhite, tip_b, kWhite);
    add_segment(lines, rim_a, kConeRim, tip_a, kWhite);
  }
  return lines;
}

WireLines wire_sphere_lines() {
  WireLines lines;
  constexpr int kSegments = 64;
  constexpr float r = 0.5f;
  // Draws a closed ring from any function that maps an angle to a point; the three calls differ
  // only in plane and colour.
  const auto circle = [&lines](const vec3& colour, auto point) {
    for (int i = 0; i < kSegments; ++i) {
      const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / kSegments;
      const float b = static_cast<float>(i + 1) * 2.0f * std::numbers::pi_v<float> / kSegments;
      add_segment(lines, point(a), colour, point(b), colour);
    }
  };
  // The captureless lambdas may use r because it is constexpr and read only by value; binding it
  // to a reference would require a capture.
  circle(vec3{0, 1, 0}, [](float a) { return vec3{r * std::sin(a), 0.0f, r * std::cos(a)}; });
  circle(vec3{0, 0, 1}, [](float a) { return vec3{r * std::sin(a), r * std::cos(a), 0.0f}; });
  circle(vec3{1, 0, 0}, [](float a) { return vec3{0.0f, r * std::sin(a), r * std::cos(a)}; });
  return lines;
}

void wireframe_meshes_init() {
  OverlayGpu* made = device_present() ? device_state_tied<OverlayGpu>() : nullptr;
  if (!made || made->meshes_made) return;
  OverlayGpu& s = *made;
  // Set before the meshes are built, so a failure is not retried on every frame while this device
  // state exists.
  s.meshes_made = true;
  const std::pair<WireShape, std::pair<const char*, WireLines>> shapes[] = {
      {WireShape::Cube, {"Wireframe:Cube", wire_cube_lines()}},
      {WireShape::Sphere, {"Wireframe:Sphere", wire_sphere_lines()}},
      {WireShape::Cone, {"Wireframe:Cone", wire_cone_lines()}},
      {WireShape::Frustum, {"Wireframe:Frustum", wire_frustum_lines()}},
  };
  for (const auto& [shape, named] : shapes) {
    const auto i = static_cast<std::size_t>(shape);
    s.meshes[i] = mesh_object_create(named.first, named.second, &s.mesh_geometry[i]);
  }
}

Object* wire_mesh(WireShape shape) {
  const auto i = static_cast<std::size_t>(shape);
  const OverlayGpu* s = device_state_find<OverlayGpu>();
  // The cast to an unsigned index turns a negative shape value into a huge one, so this single
  // bound check rejects values on both sides of the range.
  return s && i < s->meshes.size() ? s->meshes[i] : nullptr;
}

// ----- the trail buffer

void wire_line_list_init() {
  OverlayGpu* made = device_present() ? device_state_tied<OverlayGpu>() : nullptr;
  if (!made || made->lists_made) return;
  OverlayGpu& s = *made;
  s.lists_made = true;
  for (uint32_t slot = 0; slot < kFrameSlotCount; ++slot) {
    WireLineList& list = s.lists[slot];
    list = WireLineList{};
    list.geometry = line_geometry_create(fmt::format("Wireframe:Trail[{0}]", slot), kWireLineCapacity);
    if (!list.geometry) continue;
    // The attribute buffers start zeroed on both sides and every draw uploads its
    // own range: only the information record is written now.
    for (GpuBuffer* b : list.geometry->buffers) {
      if (b) b->dirty = 0;
    }
    geometry_upload_dirty(list.geometry);
    // Set only once the geometry exists. A slot whose creation failed keeps a null geometry and
    // capacity 0, and wire_line_list_current does not hand it out.
    list.capacity = kWireLineCapacity;
  }
}

WireLineList* wire_line_list_current() {
  OverlayGpu* s = device_state_find<OverlayGpu>();
  if (!s || !s->lists_made) return nullptr;
  WireLineList* list = &s->lists[GFXAPI::GetDeviceContext().command_ring.current % kFrameSlotCount];
  return list->geometry ? list : nullptr;
}

// Writes only to the CPU copy, behind the segments already pending; the device sees them when
// draw_trail uploads the range. The count is raised last, after both vertices are complete.
bool wire_line_list_add(WireLineList* list, const vec3& from, const vec3& to, const vec3& colour) {
  if (!list || !list->geometry) return false;
  if (trail_reaches_end(list)) {
    note_dropped(list);
    return false;
  }
  float* coords = attribute_floats(list->geometry, "VTXCoords");
  float* colours = attribute_floats(list->geometry, "VTXAlbedo");
  if (!coords || !colours) return false;
  const uint32_t at = list->start + list->count;
  const vec3 points[2] = {from, to};
  for (uint32_t k = 0; k < 2; ++k) {
    std::memcpy(coords + 3 * (at + k), &points[k], 3 * sizeof(float));
    std::memcpy(colours + 3 * (at + k), &colour, 3 * sizeof(float));
  }
  list->count += 2;
  return true;
}

void motion_trail_append(Cvar* position, Cvar* rotation, WireLineList* list, const Matrix& parent) {
  if (!position || !list) return;
  const KeyframeTrack* track = keyframe_track_find(position);
  if (!track || track->keys.empty()) return;
  // In 64 bits: keys may sit anywhere in the 32-bit frame range.
  const int64_t f = round_down(timeline_shown_frame(), kTrailStep);
  int64_t end = f;
  // Start for a single key: shown frame 2007 gives f = 2000 and a trail from 500 to 3500, while
  // shown frame 1234 gives f = 1230 and is held at 0, running to 2730.
  int64_t off = std::max<int64_t>(f - kTrailReach, 0);
  if (track->keys.size() < 2) {
    end = f + kTrailReach;
  } else {
    // Relies on the keys being in frame order. Keys at 37 and 205 give off = 0 and end = 204, so
    // points lie at 0, 10, up to 200, with crosses at 100 and 200. Widening before the subtraction
    // avoids overflow at the lowest 32-bit frame.
    end = static_cast<int64_t>(track->keys.back().frame) - 1;
    off = round_down(track->keys.front().frame, kTrailCrossStep);
  }
  vec3 p0 = transform_point(parent, evaluated_vec3(position, off));
  // Starts one step after off, so the first point never gets a cross, and a span shorter than one
  // step, such as keys at 0 and 5, draws nothing.
  for (int64_t at = off + kTrailStep; at <= end; at += kTrailStep) {
    if (trail_reaches_end(list)) {
      // Everything further would be dropped: stop walking the track.
      note_dropped(list);
      return;
    }
    const vec3 p1 = transform_point(parent, evaluated_vec3(position, at));
    wire_line_list_add(list, p0, p1, kTrailGrey);
    if (at % kTrailCrossStep == 0 && rotation) {
      const vec3 euler = evaluated_vec3(rotation, at);
      const Matrix r = matrix_from_euler(euler.x, euler.y, euler.z);
      // Uses the step just walked, so p0 may advance only afterwards. A step 4 units long gives
      // axes of length 10, and a position that stands still gives a cross of no size.
      const float length = 2.5f * vec3_length(p1 - p0);
      // The directions come from the evaluated rotation alone; the parent matrix has moved the
      // centre but does not turn the axes.
      wire_line_list_add(list, p1, p1 + length * column(r, 1), kAxisY);
      wire_line_list_add(list, p1, p1 + length * column(r, 0), kAxisX);
      wire_line_list_add(list, p1, p1 + length * column(r, 2), kAxisZ);
    }
    p0 = p1;
  }
}

// ----- records and placement

std::vector<WireframeOverlayRecord> wireframe_overlay_records() {
  std::vector<WireframeOverlayRecord> records;
  Project* project = rendered_project();
  if (!project) return records;
  for (const UiRequest& request : ui_requests()) {
    if (request.project != project) continue;
    // The rendered project's: looked up in the graph's index, as every node of a
    // large scene may have a request.
    EngineComponent* component = project->components ? component_find_by_id(request.component_id) : nullptr;
    // Guarantees a non-null component in each returned record, which wireframe_overlay_draw relies
    // on when it asks for the transform cvars.
    if (!component) continue;
    WireframeOverlayRecord r;
    r.component = component;
    r.user_data = request.user_data;
    r.local_matrix = request.local_matrix;
    r.world_matrix = request.world_matrix;
    std::memcpy(r.bounds, request.bounds, sizeof(r.bounds));
    r.mode = request.mode;
    r.active = request.active;
    records.push_back(r);
  }
  return records;
}

// Only computes where a shape goes; nothing is drawn or stored. A camera is handled first and
// returns early, so its request's mode, world matrix and active flag have no influence here.
WirePlacement wireframe_record_placement(const WireframeOverlayRecord& record) {
  WirePlacement p;
  const vec3 size = bounds_size(record.bounds);
  const bool empty = bounds_empty(record.bounds);
  if (record.component && record.component->type_index == kCameraTypeIndex) {
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    record.component->GetTransformCvars(&position, &rotation, &scale);
    const int32_t frame = timeline_shown_frame();
    const vec3 at = evaluated_vec3(position, frame);
    const vec3 euler = evaluated_vec3(rotation, frame);
    // At the scale of 100 the frustum mesh opens to 100 units either side of the axis at a
    // distance of 200.
    const vec3 s = empty ? vec3{kEmptyCameraScale, kEmptyCameraScale, kEmptyCameraScale} : size;
    p.shape = WireShape::Frustum;
    p.model = mul(mul(translation(at), matrix_from_euler(euler.x, euler.y, euler.z)), scaling(s));
    p.drawn = true;
    return p;
  }
  switch (record.mode) {
    case 0:
      p.shape = WireShape::Cube;
      // Scales first, then moves to the minimum corner. Bounds (-1, 0, 2) to (3, 2, 5) have size
      // (4, 2, 3), so cube corner (1, 1, 1) lands on (3, 2, 5).
      p.model = mul(record.world_matrix,
                    mul(translation({record.bounds[0], record.bounds[1], record.bounds[2]}), scaling(size)));
      break;
    case 1:
    case 2:
      p.shape = record.mode == 1 ? WireShape::Sphere : WireShape::Cone;
      // The sphere mesh has diameter 1, so a size of 4 gives radius 2. There is no translation:
      // the shape stays at the origin of the world matrix even when the bounds are off-centre.
      p.model = empty ? record.world_matrix : mul(record.world_matrix, scaling(size));
      break;
    default:
      p.shape = WireShape::Frustum;
      p.model = record.world_matrix;
      break;
  }
  p.drawn = (record.component && record.component->type_index == kLightTypeIndex) || record.active != 0;
  return p;
}

// Works because a world matrix is the parent times the local one, so multiplying by the local
// inverse leaves the parent. With world x = 15 and local x = 5 the parent is at 10, and a keyed
// position of 5 is drawn at 15.
Matrix wireframe_trail_parent(const WireframeOverlayRecord& record) {
  Matrix world = record.world_matrix;
  if (record.component && record.component->type_index == kCameraTypeIndex) {
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    record.component->GetTransformCvars(&position, &rotation, &scale);
    const vec3 euler = cvar_vec3(rotation);
    world = mul(translation(cvar_vec3(position)), matrix_from_euler(euler.x, euler.y, euler.z));
  }
  // A transform that flattens an axis has no inverse: the trail is then drawn in
  // the world frame itself.
  for (int c = 0; c < 3; ++c) {
    if (vec3_length(column(record.local_matrix, c)) < 1e-12f) return world;
  }
  Matrix inverse;
  matrix_inverse_affine(record.local_matrix, inverse);
  return mul(world, inverse);
}

// ----- drawing

int32_t& viewport_bbox_mode() { return state().bbox_mode; }

const WireframePassRecord& wireframe_pass_last() { return state().last; }

void wireframe_overlay_draw(const WireframeOverlayInputs& in) {
  // Runs before the mode test, so the trail buffers are created even while the overlay is switched
  // off.
  wire_line_list_init();
  if (viewport_bbox_mode() == 0) return;
  wireframe_meshes_init();
  const std::vector<WireframeOverlayRecord> records = wireframe_overlay_records();
  if (records.empty()) return;
  // Without a material or transform function the loop still places the meshes and uploads dirty
  // geometry; only the drawing and the trails are skipped.
  const bool can_draw = in.material && in.transform;
  RenderContext marker;
  const bool marked = render_context_begin(&marker);
  if (marked) debug_marker_begin(&marker, "Wireframe Rendering: Lights and Entities");
  for (const WireframeOverlayRecord& record : records) {
    const WirePlacement placement = wireframe_record_placement(record);
    if (Object* mesh = wire_mesh(placement.shape); mesh && mesh->geometry) {
      mesh->world = placement.model;
      if (geometry_has_dirty_buffers(mesh->geometry)) geometry_upload_dirty(mesh->geometry);
      // Inactive lights and cameras are still drawn, but at a quarter of the opacity.
      const float colour[4] = {1.0f, 1.0f, 1.0f, record.active ? 1.0f : 0.25f};
      if (can_draw && placement.drawn &&
          draw_lines(in, mesh->geometry, placement.model, colour, 0, mesh->geometry->vertex_count)) {
        ++state().last.shapes_drawn;
      }
    }
    // The trail does not depend on placement.drawn: an inactive keyed entity whose shape is
    // skipped still gets its trail, in the dimmer colour.
    if (!can_draw) continue;
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    if (!record.component->GetTransformCvars(&position, &rotation, &scale) || !position) continue;
    WireLineList* list = wire_line_list_current();
    if (!list) continue;
    motion_trail_append(position, rotation, list, wireframe_trail_parent(record));
    // Empties the pending range before the next record appends, so each trail keeps its own active
    // or inactive colour.
    draw_trail(in, list, record.active != 0);
  }
  if (marked) {
    debug_marker_end(&marker);
    render_context_end(&marker);
  }
  render_context_destroy(&marker);
}

void wireframe_pass_run(const WireframeOverlayInputs& in) {
  OverlayState& s = state();
  // Reset before the early return, so a pass without targets reports zeros instead of the previous
  // pass's counts.
  s.last = WireframePassRecord{};
  GFXAPI::Framebuffer* fb = deferred_shared().wireframe;
  Texture* colour = fb ? fb->slots[kFramebufferSlotColour0].texture : nullptr;
  Texture* depth = fb ? fb_depth_attachment(fb) : nullptr;
  if (!colour || !depth) {
    return;  // no shared deferred targets yet
  }
  ProfileScope scope("UI: Wireframe");
  RenderState less;
  render_state_default(&less);
  less.depth_compare = kCompareLess;
  render_state_push(&less);
  fbPush();
  // Must precede the overlay draw, because draw_lines targets whatever fbGetCurrent returns.
  fbMakeCurrent(fb);

  RenderContext ctx;
  const bool begun = render_context_begin(&ctx);
  if (begun) {
    debug_marker_begin(&ctx, "UI: Wireframe");
    const VkClearColorValue clear{{0.0f, 0.0f, 0.0f, 0.0f}};
    texture_clear_color(&ctx, colour->id, 0, &clear);
    // Clearing to 1, the far end of the depth range, lets the first line at any nearer depth pass
    // the "less" compare.
    texture_clear_depth(&ctx, depth->id, 1.0f);
    render_context_image_barriers(&ctx, {colour->id, depth->id});
    s.last.cleared = true;
  }
  // With gizmos off the target has still been cleared, so lines from an earlier pass do not linger
  // in it.
  if (in.gizmos) wireframe_overlay_draw(in);
  if (begun) {
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
  render_context_destroy(&ctx);

  // Undoes the two pushes in reverse order. The only early return comes before them, so the stacks
  // stay balanced on either path.
  fbPop();
  render_state_pop();
}
