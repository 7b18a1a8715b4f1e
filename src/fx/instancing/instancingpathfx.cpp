/*
 * Samples the node's keyframe tracks on the CPU and writes one matrix per kept sample into its
 * instance buffers. Process queues a request whose callback reaches instancing_path_generate,
 * which ignores passes other than Geometry. There the gizmo transformation is pushed,
 * instancing_path_place resizes, fills and publishes the set, and the modifier program gets its
 * rebuild step and is dispatched. The placing has to come before the dispatch, since the modifiers
 * run over what it wrote.
 */
#include "fx/instancing/instancingpathfx.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/renderer/ui_requests.h"
#include "fx/scene/node_transform.h"
#include "sequencer/keyframes.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/mathlib.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingPathGizmoBox = 0;
const float kInstancingPathWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
const float kInstancingPathGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};

// Warnings said once per run.
struct InstancingPathWarnings {
  bool count = false;
};

// The tests come before the cast because converting a NaN or an out-of-range float to an integer
// is undefined. 7.9 gives 7, while 0.5, -3, NaN and infinity give 1, so infinity does not reach
// the clamp.
uint32_t sample_count(float v) {
  if (!std::isfinite(v) || v < 1.0f) return 1;
  if (v >= static_cast<float>(kInstanceCountMax)) {
    bool& warned = process_state<InstancingPathWarnings>().count;
    if (!warned) {
      warned = true;
      LOG_WARN("Path instancing: %g replicas asked for; clamped to %u", static_cast<double>(v), kInstanceCountMax);
    }
    return kInstanceCountMax;
  }
  return static_cast<uint32_t>(v);
}

vec3 track(const Cvar& c, float frame) {
  const KeyValue v = EvaluateTrack(&c, frame);
  return vec3{v[0], v[1], v[2]};
}

// a applied after b: the product a * b.
Matrix instancing_path_after(const Matrix& a, const Matrix& b) {
  Matrix out;
  // The output is the middle argument, and the right-hand factor b goes first.
  matrix_multiply(b, out, a);
  return out;
}

// The node's own transform (the current values of Position, Rotation and Scale).
Matrix instancing_path_matrix(const instancingpathfx* node) {
  return node_transform_matrix(*node->param(InstancingPathParam::Position), *node->param(InstancingPathParam::Rotation),
                               node->param(InstancingPathParam::Scale));
}

// The parameters in saved order.
const NodeParam kInstancingPathParams[] = {
    {.name = "Position", .type = ParamType::Vec3, .keyable = true},
    {.name = "Rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "Scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Replicas", .type = ParamType::Int, .def = {10.0f}, .keyable = true},
    {.name = "Time Base", .type = ParamType::Float, .min = 0.0f, .max = 500.0f, .keyable = true},
    {.name = "Time Step", .type = ParamType::Float, .def = {0.1f}, .min = 0.0f, .max = 5.0f, .keyable = true},
};

}  // namespace

instancingpathfx::instancingpathfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingPathParams, {.position = InstancingPathParam::Position,
                                  .rotation = InstancingPathParam::Rotation,
                                  .scale = InstancingPathParam::Scale});
  // Has to follow declare, which creates the Replicas row read here.
  generator_finish(this, sample_count(param(InstancingPathParam::Replicas)->value[0]), false,
                   kProcessModifiersShaderPath);
}

void instancingpathfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        instancing_path_generate(this, camera, model, pass);
      },
      this, instancing_path_matrix(this));
  render_pass_request_add(requests, request);
}

uint32_t instancing_path_place(instancingpathfx* node) {
  if (!node->set) return 0;
  namespace P = InstancingPathParam;
  const uint32_t n = sample_count(node->param(P::Replicas)->value[0]);
  // The loop writes at most n instances, so sizing the buffers to n up front leaves room even if
  // no sample is dropped.
  instance_buffers_resize(node->set, n);
  const float base = node->param(P::TimeBase)->value[0];
  const float step = node->param(P::TimeStep)->value[0];
  const Cvar& position = *node->param(P::Position);
  const Cvar& rotation = *node->param(P::Rotation);
  const Cvar& scale = *node->param(P::Scale);
  uint32_t written = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) * step + base;
    if (!(t >= 0.0f)) continue;  // negative (or not a number): no sample
    // Tracks are read in frames of a hundredth of a second: with base 0 and step 0.1, sample 3
    // lies at 0.3 s, frame 30.
    const float f = t * 100.0f;
    const vec3 p = track(position, f);
    // The heading comes from the position 0.05 s (5 frames) later, whatever Time Step is.
    const vec3 q = track(position, (t + 0.05f) * 100.0f);
    const vec3 a = track(rotation, f);
    const vec3 s = track(scale, f);
    const vec3 d{q.x - p.x, q.y - p.y, q.z - p.z};
    Matrix orientation;
    matrix_identity(orientation);
    // A shorter move gives no dependable direction to look along, so the orientation stays the
    // identity and a.z acts through the Euler matrix alone.
    if (std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) > 0.01f) {
      Matrix look;
      matrix_look_at_roll(look, vec3{0.0f, 0.0f, 0.0f}, d, a.z);
      // A look-at matrix maps world to view; its inverse turns the local axes onto the path
      // instead.
      matrix_inverse_affine(look, orientation);
    }
    const Matrix rotate = matrix_from_euler(a.x, a.y, a.z);
    const Matrix stretch = transform_matrix(vec3{0.0f, 0.0f, 0.0f}, vec3{0.0f, 0.0f, 0.0f}, s);
    // Scale applies first, then the path orientation, then the Euler rotation.
    Matrix m = instancing_path_after(rotate, instancing_path_after(orientation, stretch));
    // The translation is written into the last column after the rotations are combined, so they
    // cannot swing the sample off the path.
    m.m[3] = p.x;
    m.m[7] = p.y;
    m.m[11] = p.z;
    // Slots are packed while i still names the sample: with base -0.2 and step 0.1, samples 0 and
    // 1 are dropped and sample 2 goes to slot 0.
    generator_write_instance(node, written, m, kInstancingPathWhite, i);
    ++written;
  }
  generator_publish_placed(node, written);
  return written;
}

void instancing_path_generate(instancingpathfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  Matrix world;
  matrix_identity(world);
  if (model) world = *model;
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, instancing_path_matrix(node), world,
                                                        kInstancingPathGizmoBounds, kInstancingPathGizmoBox);
  instancing_path_place(node);
  generator_rebuild_step(node);
  generator_dispatch(node, fmt::format("Instancing:Path: {0}", label_name(node->name)));
  generator_report_errors(node);
}
