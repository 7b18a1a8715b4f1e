/*
 * Moves particles with a compute pass of its own instead of adding code to a container's shader.
 * The constructor declares the parameters and pins and makes sure the shared program has been
 * tried; Process then turns the parameters into one uniform block and dispatches once for each
 * container that the downstream walk finds. Input changes are handed on through the output, so the
 * node stays transparent in a chain of modifiers.
 */
#include "fx/particles/particlemodifierprimitiveconstraintfx.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/particle_buffers.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_types.h"
#include "fx/particles/particlecontainerfx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

const char* const kParticleModifierPrimitiveConstraintPrimitiveItems[] = {"sphere", nullptr};

struct SharedProgram {
  // Null before the first build and also after a failed one; "tried" tells the two apart.
  Program* program = nullptr;
  bool tried = false;
};

SharedProgram& particle_modifier_primitive_constraint_shared() { return process_state<SharedProgram>(); }

void build_shared_program() {
  SharedProgram& s = particle_modifier_primitive_constraint_shared();
  if (s.tried) return;
  s.tried = true;  // set first: a failed build is not retried by later nodes
  Program* program = program_build_compute(kPrimitiveConstraintShaderPath, empty_define_map);
  // An invalid program is destroyed here and never stored, so users of the shared pointer need to
  // test only for null.
  if (program && program->invalid != 0) {
    LOG_ERROR("Primitive constraint program <%s> did not compile; constraint nodes run nothing",
              kPrimitiveConstraintShaderPath);
    program_destroy(program);
    program = nullptr;
  }
  s.program = program;
}

// The uniform block "PrimitiveConstraintParams" (std140).
struct ConstraintParams {
  float size[3] = {1.0f, 1.0f, 1.0f};
  float fraction = 0.0f;
  int32_t capacity = 0;
  int32_t primitive = 0;
  // Brings the 24 bytes of data up to 32, because std140 rounds a block up to a multiple of 16.
  int32_t pad[2] = {};
};
// The struct is sent as raw bytes, so its size has to agree with the shader's block. "fraction"
// sits in the fourth word after the vec3 for the same reason.
static_assert(sizeof(ConstraintParams) == 32);

// The parameters in saved order.
const NodeParam kParticleModifierPrimitiveConstraintParams[] = {
    {.name = "size", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "strength", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    {.name = "primitive", .type = ParamType::Enum, .items = kParticleModifierPrimitiveConstraintPrimitiveItems},
};

}  // namespace

Program* primitive_constraint_program() { return particle_modifier_primitive_constraint_shared().program; }

particlemodifierprimitiveconstraintfx::particlemodifierprimitiveconstraintfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kParticleModifierPrimitiveConstraintParams);

  modifier_input = component_add_input(this, "modifier", {ResourceType::ParticleModifier}, 1);
  modifier_output = EngineComponentAddPin(this, "modifier", ResourceType::ParticleModifier);
  // No record: a container connected to it stitches nothing for it.
  if (modifier_output) modifier_output->record = nullptr;
  build_shared_program();
}

particlemodifierprimitiveconstraintfx::~particlemodifierprimitiveconstraintfx() = default;

void particlemodifierprimitiveconstraintfx::OnInputChanged(int pin_id) {
  // Other pins are ignored. Connecting an input also arrives here, through OnInputConnected.
  if (modifier_input && modifier_input->id == pin_id && modifier_output) {
    notify_output_consumers(modifier_output->id);
  }
}

std::vector<particlecontainerfx*> particlemodifierprimitiveconstraintfx::DownstreamContainers() const {
  std::vector<particlecontainerfx*> out;
  if (!modifier_output) return out;
  std::vector<EngineComponent*> found;
  downstream_traverse({kParticleContainerTypeIndex}, modifier_output->id, &found);
  for (EngineComponent* c : found) {
    auto* container = dynamic_cast<particlecontainerfx*>(c);
    // The search keeps the first occurrence, which preserves walk order; a container listed twice
    // would be dispatched, and so pulled, twice in one frame.
    if (container && std::find(out.begin(), out.end(), container) == out.end()) out.push_back(container);
  }
  return out;
}

void particlemodifierprimitiveconstraintfx::Process(RenderPassRequestList*, Timestep timestep) {
  Program* program = primitive_constraint_program();
  if (!program) return;
  ConstraintParams params;
  for (int i = 0; i < 3; ++i) params.size[i] = param(PrimitiveConstraintParam::Size)->value[i];
  // Strength is a rate, so it is scaled by the step and held to 0..1. Strength 10 with a delta of
  // 0.016 gives 0.16; a stall of 0.25 would give 2.5 and becomes 1. A negative delta counts as 0.
  params.fraction =
      std::clamp(param(PrimitiveConstraintParam::Strength)->value[0] * std::max(timestep.delta, 0.0f), 0.0f, 1.0f);
  params.primitive = 0;
  for (particlecontainerfx* container : DownstreamContainers()) {
    // Skips containers that have no particle storage yet; the rest share "params", in which only
    // the capacity changes between them.
    if (!container->buffers.positions || container->buffers.capacity <= 0) continue;
    params.capacity = container->buffers.capacity;
    const uint64_t slots = particle_slot_count(container->buffers.capacity);
    // Rounds up to groups of 64 so a partial last group still runs: 1000 slots give 1063 / 64 = 16
    // groups. The cap of 65535 is the per-axis count that OpenGL guarantees, and the 64-bit sum
    // keeps the added 63 from wrapping.
    const uint32_t groups = static_cast<uint32_t>(std::min<uint64_t>((slots + 63) / 64, 65535));
    const std::string label =
        fmt::format("ParticlePrimitiveConstraint:{0}:{1}", label_name(name), label_name(container->name));
    debug_marker_begin_now(label);
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, program)) {
      BindingMap bindings = particle_buffer_bindings(&container->buffers);
      bindings["PrimitiveConstraintParams"] = buffer_binding_inline(&params, sizeof(params));
      BindBuffers(&ctx, &bindings);
      // A failed check drops only the dispatch; the barrier and the end below still run, so the
      // context that was begun is closed on either path.
      if (groups > 0 && render_context_check_bound(&ctx)) {
        render_context_dispatch(&ctx, groups, 1, 1);
        ++passes;
      }
      render_context_barrier_written(&ctx);
      render_context_end(&ctx);
    } else {
      LOG_ERROR("Primitive constraint <%s>: no compute context for container <%s>", name.c_str(),
                container->name.c_str());
    }
    debug_marker_end_now();
  }
}
