/*
 * Places replicas on the CPU and runs a modifier chain over them on the GPU, with two flags
 * deciding how much work a step needs. Process queues replicator_generate, which places again when
 * regenerate is set, copies the placed instances back when set_pristine is false, and otherwise
 * leaves the buffers alone. Only then does it dispatch the chain, because the chain writes into
 * the same buffers the placement filled. Afterwards chain_changed_set decides whether the next
 * step has to restore them.
 */
#include "fx/instancing/replicatorfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/graph/cvar.h"
#include "engine/shaders/program.h"
#include "fx/scene/node_transform.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/mathlib.h"
#include "system/process_state.h"

namespace {

// The position in this list is the value replicator_place tests, so reordering it changes what
// saved nodes produce. The null ends the list.
const char* const kReplicatorTypeItems[] = {"grid", "radial", "circular", nullptr};
constexpr float kReplicatorPi = 3.1415927f;
const float kReplicatorWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// A replica count: truncated, at least 1, at most the instance limit.
uint32_t count_of(float v) {
  // Tested before the cast, since converting a NaN or out-of-range float to an integer is
  // undefined. An infinite value gives 1, not the maximum; 3.9 gives 3.
  if (!std::isfinite(v) || v < 1.0f) return 1;
  if (v >= static_cast<float>(kInstanceCountMax)) return kInstanceCountMax;
  return static_cast<uint32_t>(v);
}

// The xyz of a row's parameter.
vec3 replicator_vec_of(const replicatorfx* node, int32_t row) {
  const float* v = node->param(row)->value;
  return vec3{v[0], v[1], v[2]};
}

// a applied after b: the product a * b.
Matrix replicator_after(const Matrix& a, const Matrix& b) {
  Matrix out;
  matrix_multiply(b, out, a);
  return out;
}

// Warnings said once per run.
struct ReplicatorWarnings {
  bool count = false;
};

void warn_clamped(const replicatorfx* node, uint64_t asked) {
  // One flag for the process, so a second node that exceeds the limit stays silent.
  bool& warned = process_state<ReplicatorWarnings>().count;
  if (!warned) {
    warned = true;
    LOG_WARN("Replicator <%s>: %llu replicas asked for; only the first %u are placed", node->name.c_str(),
             static_cast<unsigned long long>(asked), kInstanceCountMax);
  }
}

// Cells get coordinates centred on zero, which multiply both the spacing and the rotation step.
// Three replicas give -1, 0 and 1, so a spacing of 2 puts them at -2, 0 and 2, with the middle one
// unturned; four give -1.5 to 1.5. The scale is the same for all.
uint32_t place_grid(replicatorfx* node) {
  const float* replicas = node->param(ReplicatorParam::Replicas)->value;
  const uint32_t nx = count_of(replicas[0]);
  const uint32_t ny = count_of(replicas[1]);
  const uint32_t nz = count_of(replicas[2]);
  // Widening the first factor makes the product 64-bit: 2000 replicas per axis make 8,000,000,000,
  // which would wrap in 32 bits.
  const uint64_t total = uint64_t{nx} * ny * nz;
  if (total > kInstanceCountMax) warn_clamped(node, total);
  // Sized for the full grid even when only the shell is kept; the returned count tells how many
  // slots were filled. A 10 x 10 x 10 shell fills 488 of 1000.
  instance_buffers_resize(node->set, static_cast<uint32_t>(std::min<uint64_t>(total, kInstanceCountMax)));
  const vec3 p = replicator_vec_of(node, ReplicatorParam::InstancePosition);
  const vec3 r = replicator_vec_of(node, ReplicatorParam::InstanceRotation);
  const vec3 s = replicator_vec_of(node, ReplicatorParam::InstanceScale);
  const bool exterior = node->param(ReplicatorParam::ExteriorOnly)->value[0] > 0.5f;
  // count_of returns at least 1, so the unsigned subtraction cannot wrap.
  const float hx = static_cast<float>(nx - 1) / 2.0f;
  const float hy = static_cast<float>(ny - 1) / 2.0f;
  const float hz = static_cast<float>(nz - 1) / 2.0f;
  uint32_t written = 0;
  for (uint32_t i = 0; i < nz; ++i) {
    for (uint32_t j = 0; j < ny; ++j) {
      for (uint32_t k = 0; k < nx; ++k) {
        if (written == kInstanceCountMax) return written;
        // Skips a cell only if it is strictly inside on all three axes. With one or two replicas
        // along an axis nothing is inside, so the whole grid is kept.
        if (exterior && k != 0 && j != 0 && i != 0 && k < nx - 1 && j < ny - 1 && i < nz - 1) continue;
        const float cx = static_cast<float>(k) - hx;
        const float cy = static_cast<float>(j) - hy;
        const float cz = static_cast<float>(i) - hz;
        const Matrix m = transform_matrix(vec3{p.x * cx, p.y * cy, p.z * cz}, vec3{r.x * cx, r.y * cy, r.z * cz}, s);
        // Indexed by what was written, not by cell, so skipped cells leave no holes in the
        // buffers.
        generator_write_instance(node, written, m, kReplicatorWhite, written);
        ++written;
      }
    }
  }
  return written;
}

// The replicas share the origin and differ in rotation and scale. The x rotation is centred while
// y and z count up from zero: for three replicas, a step of 10 gives -10, 0, 10 about x but 0, 10,
// 20 about y. Scale grows from 1, so a step of 0.5 gives 1, 1.5, 2.
uint32_t place_radial(replicatorfx* node) {
  const uint32_t n = count_of(node->param(ReplicatorParam::Replicas)->value[0]);
  instance_buffers_resize(node->set, n);
  const vec3 r = replicator_vec_of(node, ReplicatorParam::InstanceRotation);
  const vec3 s = replicator_vec_of(node, ReplicatorParam::InstanceScale);
  const float half = static_cast<float>(n - 1) / 2.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    const Matrix m = transform_matrix(vec3{0.0f, 0.0f, 0.0f}, vec3{r.x * (fi - half), r.y * fi, r.z * fi},
                                      vec3{1.0f + fi * s.x, 1.0f + fi * s.y, 1.0f + fi * s.z});
    generator_write_instance(node, i, m, kReplicatorWhite, i);
  }
  return n;
}

uint32_t place_circular(replicatorfx* node) {
  const uint32_t n = count_of(node->param(ReplicatorParam::Replicas)->value[0]);
  instance_buffers_resize(node->set, n);
  // In degrees, with n at least 1: four replicas stand 90 apart, the last at 270, so none doubles
  // the first.
  const float step = static_cast<float>(360.0 / static_cast<double>(n));
  const float radius = node->param(ReplicatorParam::Radius)->value[0];
  // T(p) * R(r) * S(s), the same for every instance.
  const Matrix local = transform_matrix(replicator_vec_of(node, ReplicatorParam::InstancePosition),
                                        replicator_vec_of(node, ReplicatorParam::InstanceRotation),
                                        replicator_vec_of(node, ReplicatorParam::InstanceScale));
  for (uint32_t i = 0; i < n; ++i) {
    const float theta = static_cast<float>(i) * step;
    const float radians = theta / 180.0f * kReplicatorPi;
    // Moves to the point on the circle and turns about z by the same angle. With radius 5, replica
    // 1 of 4 lands near (0, 5, 0), turned by 90 degrees.
    const Matrix turn = transform_matrix(vec3{radius * std::cos(radians), radius * std::sin(radians), 0.0f},
                                         vec3{0.0f, 0.0f, theta}, vec3{1.0f, 1.0f, 1.0f});
    // The local transform applies first, so the instance offset turns with its replica instead of
    // pointing one way for all.
    generator_write_instance(node, i, replicator_after(turn, local), kReplicatorWhite, i);
  }
  return n;
}

// Copies the first `bytes` of each source into its destination on the frame's
// command buffer (with a barrier after each).
void copy_buffers(const std::string& label, std::initializer_list<std::pair<GpuBuffer*, GpuBuffer*>> pairs,
                  std::initializer_list<uint64_t> sizes) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) return;
  debug_marker_begin(&ctx, label);
  GpuRecording rec = render_context_recording(&ctx);
  // Sizes pair with buffers by position, so the iterator advances even for a skipped pair, and the
  // list needs an entry for each pair.
  auto size = sizes.begin();
  for (const auto& [from, to] : pairs) {
    if (from && to && *size > 0) buffer_copy_region(rec, from, *size, to);
    ++size;
  }
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}

// Takes over the old pointer: it comes back if it is large enough, otherwise it is released, so
// the caller must store the result. Null after a failed creation sends restore_placed to its
// upload path.
GpuBuffer* ensure_copy(GpuBuffer* copy, const char* name, uint64_t size) {
  if (copy && copy->id != 0 && copy->size >= size) return copy;
  gpu_buffer_release(copy);
  GpuBuffer* made = gpu_buffer_create_storage(name, std::max<uint64_t>(size, 4));
  if (!made || made->id == 0) {
    gpu_buffer_release(made);
    return nullptr;
  }
  return made;
}

// After a placement: the set's buffers (just uploaded) are copied into the placed
// copies on the GPU.
void keep_placed(replicatorfx* node) {
  InstanceBufferSet* set = node->set;
  // Allocated by capacity but copied by count, so a count that changes within the capacity does
  // not recreate the copies.
  const uint64_t n = set->capacity;
  node->placed_transforms =
      ensure_copy(node->placed_transforms, "ReplicatorPlacedTransforms", n * kInstanceTransformBytes);
  node->placed_colors = ensure_copy(node->placed_colors, "ReplicatorPlacedColors", n * kInstanceColorBytes);
  node->placed_hash = ensure_copy(node->placed_hash, "ReplicatorPlacedHash", n * kInstanceHashBytes);
  const uint64_t count = set->count;
  copy_buffers(
      fmt::format("Replicator:{0}:KeepPlaced", label_name(node->name)),
      {{set->transforms, node->placed_transforms}, {set->colors, node->placed_colors}, {set->hash, node->placed_hash}},
      {count * kInstanceTransformBytes, count * kInstanceColorBytes, count * kInstanceHashBytes});
}

// The set back to the placed instances: from the GPU copies, or uploaded again from
// the shadows when a copy is missing.
void restore_placed(replicatorfx* node) {
  InstanceBufferSet* set = node->set;
  // One missing copy sends all three back through the upload, so the buffers never mix two
  // sources.
  if (!node->placed_transforms || !node->placed_colors || !node->placed_hash) {
    instance_buffers_upload(set);
    return;
  }
  const uint64_t count = set->count;
  copy_buffers(
      fmt::format("Replicator:{0}:RestorePlaced", label_name(node->name)),
      {{node->placed_transforms, set->transforms}, {node->placed_colors, set->colors}, {node->placed_hash, set->hash}},
      {count * kInstanceTransformBytes, count * kInstanceColorBytes, count * kInstanceHashBytes});
}

// Whether the program the last dispatch ran may have changed the instances: it ran
// with snippet text in its slots.
bool chain_changed_set(const replicatorfx* node) {
  // Without a usable program the dispatch changed nothing, so the set still counts as placed.
  if (!node->program || node->chain.build_error || node->chain.program_error) return false;
  for (const char* slot : {kInlineModifiersPreSpawn, kInlineModifiersPostSpawn}) {
    auto it = node->program->defines.find(slot);
    if (it != node->program->defines.end() && !it->second.empty()) return true;
  }
  return false;
}

// The parameters in saved order.
const NodeParam kReplicatorParams[] = {
    {.name = "type", .type = ParamType::Enum, .items = kReplicatorTypeItems},
    {.name = "instance position", .type = ParamType::Vec3},
    {.name = "instance scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "instance rotation", .type = ParamType::Vec3},
    {.name = "replicas", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "exterior only", .type = ParamType::Bool},
    {.name = "radius", .type = ParamType::Float, .min = -1000.0f, .max = 1000.0f},
};

}  // namespace

// The node owns these three copies; the set does not know of them.
replicatorfx::~replicatorfx() {
  gpu_buffer_release(placed_transforms);
  gpu_buffer_release(placed_colors);
  gpu_buffer_release(placed_hash);
}

replicatorfx::replicatorfx(const std::string& node_name) : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  regenerate = 1;
  declare(kReplicatorParams);
  // Reads a parameter, so declare has to come first.
  generator_finish(this, count_of(param(ReplicatorParam::Replicas)->value[0]), false, kProcessModifiersShaderPath);
}

void replicatorfx::Process(RenderPassRequestList* requests, Timestep) {
  generator_queue_step(this, requests, [this] { replicator_generate(this); });
}

uint32_t replicator_place(replicatorfx* node) {
  if (!node->set) return 0;
  // The enum is stored as a float and compared by range: 1.0 up to but not including 2.0 is
  // radial.
  const float v = node->param(ReplicatorParam::Type)->value[0];
  uint32_t written = 0;
  if (v < 1.0f) {
    written = place_grid(node);
  } else if (v < 2.0f) {
    written = place_radial(node);
  } else if (v < 3.0f) {
    written = place_circular(node);
  }
  // An unknown pattern (or NaN) places nothing: the set is emptied too, so what the
  // chain left in it last frame is never kept as the placed instances.
  generator_publish_placed(node, written);
  return written;
}

void replicator_generate(replicatorfx* node) {
  if (!node->set) return;
  if (node->regenerate) {
    node->regenerate = 0;
    replicator_place(node);  // uploads the set
    // Has to precede the dispatch, or the copies would keep instances the chain had already
    // changed.
    keep_placed(node);
    node->set_pristine = true;
  } else if (!node->set_pristine) {
    restore_placed(node);
    node->set_pristine = true;
  }
  generator_rebuild_step(node);
  generator_dispatch(node, fmt::format("Instancing:Replicator: {0}", label_name(node->name)));
  // Asked after the dispatch because it inspects the program and errors that dispatch left behind.
  // While the chain has no text the flag stays true and later steps skip the copy.
  if (chain_changed_set(node)) node->set_pristine = false;
  generator_report_errors(node);
}
