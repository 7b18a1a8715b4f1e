/*
 * Emits particles from the instances of a connected set, with a CPU side that hands out a budget
 * and a GPU snippet that picks an instance for each new particle. Process advances a process-wide
 * seed, computes the budget, decides whether the connected set is to be bound, and uploads the
 * params. The set's buffers are not fetched there but in the record's bind_at_use callback, which
 * depends on the `source_bound` flag that Process left behind. When that flag is off, a shared
 * default set is bound and the budget is zero, so the program has valid buffers but emits nothing.
 */
#include "fx/particles/particleemitterinstancesfx.h"

#include <array>

#include "engine/renderer/instance_buffers.h"
#include "fx/scene/surface_draws.h"
#include "system/process_state.h"

namespace {

using P = ParamType;

// The order must match the EmitterInstancesParam enum, whose values serve as indices into this
// table.
const std::array kParticleEmitterInstancesParams{
    NodeParam{
        .name = "emission rate", .type = P::Float, .def = {500.0f}, .min = 0.0f, .max = 10000.0f, .keyable = true},
    NodeParam{.name = "size", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 10000.0f},
    NodeParam{.name = "lifetime randomness", .type = P::Float, .def = {0.2f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "position randomness", .type = P::Vec3},
    NodeParam{.name = "color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "seed", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "random source instance", .type = P::Bool, .def = {1.0f}},
};

// Size, seed and emission rate are missing here because the shader does not get them as entered:
// the size is halved, the seed has a counter added and the rate becomes a budget. PackExtra writes
// those results.
const std::array kParticleEmitterInstancesRecord{
    RecordField{.width = 16, .param = EmitterInstancesParam::Color, .member = "color"},
    RecordField{.param = EmitterInstancesParam::Lifetime, .member = "lifetime"},
    RecordField{.width = 12, .param = EmitterInstancesParam::PositionRandomness, .member = "position_randomness"},
    RecordField{.param = EmitterInstancesParam::LifetimeRandomness, .member = "lifetime_randomness"},
    RecordField{.param = EmitterInstancesParam::RandomSourceInstance,
                .pack = FieldPack::BoolInt,
                .member = "random_source_instance"},
};

// The usable instance count: the set's live count, at most what the transform
// buffer holds (3 rows per instance).
#define USABLE_COUNT                                                                            \
  "uint(min(uint(max(instance_params_{Name}.instance_count, 0)), uint(instance_transform_{Name}" \
  ".length()) / 3u))"

// In random mode a slot makes up to 8 tries, 7919 apart, and skips instances whose first transform
// row is almost zero. With 10 usable instances and a first pick of 4, the next tries are (4 +
// 7919) % 10 = 3, then 2. Otherwise slot `id` uses instance `id`, and slots beyond the usable
// count never emit. The atomic decrement comes after the search, so a slot that finds no instance
// uses up none of the budget. The early `pending` test merely saves work; the atomic result
// decides.
constexpr const char* kParticleEmitterInstancesCallTemplate =
    "\n\n{\n\tif (!prt_is_alive(p.state) && {Name}_params.pending > 0)\n\t{\n\t\tint final_emit_idx = -1;\n"
    "\t\tconst uint usable_count = " USABLE_COUNT
    ";\n\t\tif ({Name}_params.random_source_instance != 0)\n\t\t{\n\t\t\tfor(int pi = 0; pi < 8 && usable_count > 0u; "
    "pi++)\n\t\t\t{\n\t\t\t\tconst float golden_ratio = 1.61803398875;\n\t\t\t\tfloat fid = random(float(id) * "
    "golden_ratio);\n\t\t\t\tuint  instance_id = uint(fid * 10000000);\n\t\t\t\tinstance_id = instance_id + "
    "uint({Name}_params.seed) + uint(pi) * 7919u;\n\t\t\t\tinstance_id = instance_id % usable_count;\n\n\t\t\t\t"
    "uint  transform_idx = instance_id * 3u;\n\t\t\t\tvec4  instance_transform0 = "
    "instance_transform_{Name}[transform_idx + 0u];\n\n\t\t\t\tfloat s = dot(instance_transform0.xyz, "
    "instance_transform0.xyz);\n\t\t\t\tif (s > 0.00001)\n\t\t\t\t{\n\t\t\t\t\tfinal_emit_idx = "
    "int(instance_id);\n\t\t\t\t\tbreak;\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t\telse\n\t\t{\n\t\t\tif (id < usable_count)\n"
    "\t\t\t\tfinal_emit_idx = int(id);\n\t\t}\n\n\t\tif (final_emit_idx != -1)\n\t\t{\n\t\t\tint pending = "
    "atomicAdd({Name}_params.pending, -1);\n\t\t\tif (pending > 0)\n\t\t\t{\n\t\t\t\tuint  transform_idx = "
    "uint(final_emit_idx) * 3u;\n\t\t\t\tvec4  instance_transform0 = instance_transform_{Name}[transform_idx + "
    "0u];\n\t\t\t\tvec4  instance_transform1 = instance_transform_{Name}[transform_idx + 1u];\n\t\t\t\tvec4  "
    "instance_transform2 = instance_transform_{Name}[transform_idx + 2u];\n\n\t\t\t\t"
    "particle_emitter_instances_emit({Name}_params, instance_transform0, instance_transform1, "
    "instance_transform2, p, id);\n\t\t\t}\n\t\t}\n\t}\n}\n\n";

#undef USABLE_COUNT

// Block, array and struct names carry "{Name}", so several of these emitters can be stitched into
// one program without redeclaring anything. The block names have to agree with the keys that
// add_set_bindings makes. The params block is a storage buffer since the snippet decrements
// `pending` in it.
constexpr const char* kParticleEmitterInstancesParamsTemplate =
    "\n\n#include <shaders/emitters/instances_emitter_inl.comp>\n\nlayout(std430) buffer "
    "InstanceTransformBuffer{Name}\n{\n\tvec4 instance_transform_{Name}[];\n};\n\nlayout(std430) buffer "
    "InstanceColorBuffer{Name}\n{\n\tuint instance_color_{Name}[];\n};\n\nlayout (std140, row_major) buffer "
    "{Name}\n{\n\tParticleEmitterInstances_Params {Name}_params;\n};\n\nstruct InstanceParams{Name}\n{\n\tint "
    "buffer_capacity;\n\tint stride;\n\tint indices_per_instance;\n\tint instance_count;\n};\n\nlayout(std140) "
    "uniform InstanceParamsBuffer{Name}\n{\n\tInstanceParams{Name} instance_params_{Name};\n};\n\n";

// The three bindings of a set under "<base>{Name}".
void add_set_bindings(BindingMap* extra, const BindingMap& set_map) {
  // The set's map is filled with an empty suffix, so the plain base name finds the entry, which is
  // stored again under the name the template declares. A base the map lacks is skipped.
  for (const char* base : {kInstanceTransformBufferName, kInstanceColorBufferName, kInstanceParamsBufferName}) {
    auto it = set_map.find(base);
    if (it != set_map.end()) (*extra)[std::string(base) + "{Name}"] = it->second;
  }
}

// The seed the next instances emitter takes.
struct InstancesEmitterSeed {
  uint32_t counter = 1;
};

}  // namespace

// Returns a reference so that Process can advance the shared value in place.
uint32_t& instances_emitter_seed_counter() { return process_state<InstancesEmitterSeed>().counter; }

// The members of ParticleEmitterInstances_Params, as PackExtra writes them.
constexpr RecordMember kEmitterInstancesMembers[] = {
    {"color", 0, 16},
    {"half_size", 16, 12},
    {"lifetime", 28, 4},
    {"position_randomness", 32, 12},
    {"lifetime_randomness", 44, 4},
    {"emission_count", 48, 4},
    {"seed", 52, 4},
    {"pending", 56, 4},
    {"random_source_instance", 60, 4},
};
// `lifetime` at 28 fills the gap behind the 12-byte `half_size` at 16, as std140 permits. The last
// member ends at 60 + 4 = 64, which has to stay equal to kInstancesEmitterRecordBytes.
constexpr RecordLayout kEmitterInstancesLayout{"ParticleEmitterInstances_Params", kEmitterInstancesMembers};

const SnippetClass& particleemitterinstances_class() {
  static const SnippetClass cls{
      .type_key = particleemitterinstancesfx::kTypeKey,
      .class_name = "particleemitterinstancesfx",
      .kind = kSnippetKindParticle,
      .params = kParticleEmitterInstancesParams,
      .record = kParticleEmitterInstancesRecord,
      .record_bytes = kInstancesEmitterRecordBytes,
      .layout = kEmitterInstancesLayout,
      .call_template = kParticleEmitterInstancesCallTemplate,
      .params_template = kParticleEmitterInstancesParamsTemplate,
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

particleemitterinstancesfx::particleemitterinstancesfx(const std::string& node_name)
    : ParticleSnippetNode(particleemitterinstances_class(), node_name) {
  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  // The set's buffers are read when the container binds its chain, never kept
  // from Process: a generator that grows its set in the Geometry pass replaces
  // them in between.
  record.bind_at_use = [this](BindingMap* extra) {
    // The input is looked up again here, so a set disconnected since Process falls back to the
    // default one. The callback captures the node and is stored in the node's own record, so the
    // record must not be used after the node is gone.
    const InstanceBufferSet* set = source_bound ? input_instance_set(inst_input) : nullptr;
    BindingMap set_map;
    if (set) {
      instance_buffer_bindings(set, &set_map, "");
    } else {
      // The program's blocks always get valid buffers: the shared one-instance set.
      default_instance_bindings(&set_map, "");
    }
    add_set_bindings(extra, set_map);
  };
}

void particleemitterinstancesfx::Process(RenderPassRequestList* requests, Timestep timestep) {
  step_delta = timestep.delta;
  uint32_t& counter = instances_emitter_seed_counter();
  const Cvar* seed_param = param(EmitterInstancesParam::Seed);
  // Two emitters with the same "seed" of 50 still differ: if the counter is at 1, the first to be
  // processed gets 51 and the next 52. The counter also moves on between frames, so one emitter's
  // random picks change over time.
  seed = (seed_param ? seed_param->value[0] : 0.0f) + static_cast<float>(counter);
  ++counter;

  // Nothing is put back here, because the set's bindings are added by bind_at_use when the
  // container binds its chain.
  record.extra_bindings.clear();
  const InstanceBufferSet* set = input_instance_set(inst_input);
  const Cvar* rate = param(EmitterInstancesParam::EmissionRate);
  // Cleared before the input is examined, so a true left from the last frame cannot make the
  // callback bind a set that has no budget now.
  source_bound = false;
  budget = EmissionBudget{};
  if (set) {
    // A backwards step passes zero time, so it adds nothing to what is owed.
    budget = emission_budget_step(&carry, rate ? rate->value[0] : 0.0f, timestep.backwards ? 0.0f : timestep.delta);
    // A connected set counts as bound only in frames that owe at least one whole particle; in the
    // others the callback uses the shared set.
    source_bound = budget.pending > 0;
  } else {
    // Drops the owed fraction while no set is connected, so a later connection starts from zero.
    carry = 0.0f;
    budget.count = rate ? rate->value[0] * timestep.delta : 0.0f;
  }
  if (!source_bound) budget.pending = 0;  // bound to the shared one-instance set: nothing to emit from
  // Must follow the seed and budget work above, since PackExtra reads both from the node.
  snippet_pack_and_upload(this, nullptr);
  if (requests) {
    FunctionPassRequest request;
    // The callback has nothing to do because packing is already finished, with or without a
    // request list.
    request.callback = [](Camera*, Timestep) {};
    request.owner = this;
    requests->functions.push_back(std::move(request));
  }
}

void particleemitterinstancesfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  // The shader takes half extents, so the default size of 1 is stored as 0.5 per axis. If the
  // parameter cannot be found, `half_size` is not written, but the members below still are.
  if (const Cvar* size = param(EmitterInstancesParam::Size)) {
    const float half[3] = {size->value[0] * 0.5f, size->value[1] * 0.5f, size->value[2] * 0.5f};
    record_put_floats(rec, "half_size", half, 3);
  }
  record_put_float(rec, "emission_count", budget.count);
  record_put_float(rec, "seed", seed);
  // Refills the counter that the snippet ran down in the previous step; without this, emission
  // would stop once it reached zero.
  record_put_int(rec, "pending", budget.pending);
}
