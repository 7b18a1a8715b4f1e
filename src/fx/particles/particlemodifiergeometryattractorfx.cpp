/*
 * Keeps a GPU buffer that holds a parameter record followed by one closest-face index per
 * particle. Process matches the index array to the capacity of the first consuming container and
 * queues a request. When the pass runs, the callback finds the connected geometry, derives a seed
 * from the time and uploads just the record. The shader carries the indices from step to step, so
 * a change of source clears them. Publishing puts the current buffer and shader text into the
 * node's record and must follow a change of buffer.
 */
#include "fx/particles/particlemodifiergeometryattractorfx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "fx/particles/particlecontainerfx.h"
#include "system/log.h"

namespace {

using P = ParamType;

const std::array kParticleModifierGeometryAttractorParams{
    NodeParam{.name = "Strength", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Strength Modifier Factor", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Min Distance", .type = P::Float, .def = {10.0f}, .min = 1.0f, .max = 1000.0f, .keyable = true},
    NodeParam{.name = "Min Distance Modifier Factor", .type = P::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{
        .name = "Search Distance", .type = P::Float, .def = {500.0f}, .min = 1.0f, .max = 1000.0f, .keyable = true},
    NodeParam{.name = "Reattach Probability", .type = P::Float, .def = {0.1f}, .min = 0.0f, .max = 1.0f},
};

const std::array kParticleModifierGeometryAttractorRecord{
    RecordField{.param = GeometryAttractorParam::Strength, .member = "strength"},
    RecordField{.param = GeometryAttractorParam::StrengthModifierFactor, .member = "strength_modifier_factor"},
    RecordField{.param = GeometryAttractorParam::MinDistance, .member = "min_distance"},
    RecordField{.param = GeometryAttractorParam::MinDistanceModifierFactor, .member = "min_distance_modifier_factor"},
    RecordField{.param = GeometryAttractorParam::SearchDistance, .member = "search_distance"},
    RecordField{.param = GeometryAttractorParam::ReattachProbability, .member = "reattach_probability"},
};

// The id check keeps particles beyond the end of the index array from touching it. The index is
// read, handed to the modifier and written back, so a new choice of face lasts into the next step.
constexpr const char* kParticleModifierGeometryAttractorCallTemplate =
    "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\t\n\t\t// just to be on the safe side\n"
    "\t\tif (id < {Name}_params.nearest_face_buffer_size)\n\t\t{\n"
    "\t\t\tuint closest_face_idx = {Name}_closest_face_idx[id];\n"
    "\t\t\tparticle_modifier_geometry_attractor({Name}_params, lifecycle_params, modifier_factor, p, id, "
    "closest_face_idx);\n"
    "\t\t\t{Name}_closest_face_idx[id] = closest_face_idx;\n\t\t}\n\t}\n}\n\n";

// GLSL allows an unsized array only as the last member of a buffer block, so new parameters belong
// in the record in front of it.
constexpr const char* kParticleModifierGeometryAttractorParamsTemplate =
    "\n\n#include <shaders/geometry_partitioning/raytrace_buffers.glsl>\n"
    "#include <shaders/geometry_partitioning/raytrace_commons.glsl>\n"
    "#include <shaders/particles/modifiers/geometry_attractor_inl.comp>\n\n"
    "layout (std430, row_major) buffer {Name}\n{\n"
    "\tParticleModifierGeometryAttractorParams {Name}_params;\n"
    "\tuint  {Name}_closest_face_idx[];\t\t\t\t\t// 0 == unknown\n};\n\n";

void particle_modifier_geometry_attractor_publish(particlemodifiergeometryattractorfx* node) {
  node->record.params_buffer = node->params_buffer;
  node->record.call_template = kParticleModifierGeometryAttractorCallTemplate;
  node->record.params_template = kParticleModifierGeometryAttractorParamsTemplate;
}

// trunc(time x 100), kept inside int32 for times that are not.
int32_t time_seed(float time) {
  // A time of 1.25 seconds gives 125; passes within the same hundredth of a second share a seed.
  const double t = std::trunc(static_cast<double>(time) * 100.0);
  // A NaN would not be caught by the clamp, and converting it to int32 is undefined.
  if (!std::isfinite(t)) return 0;
  return static_cast<int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
}

// Makes the params buffer again for `n` face entries: zeroed on the CPU and the
// GPU, n written into the shadow's last record word. The old buffer is released
// through its frame slot after the consumers moved to the new one.
void reallocate(particlemodifiergeometryattractorfx* node, int32_t n) {
  log_printf("particlemodifiergeometryattractorfx::Process: Reallocating closest-face buffer for <%s> : %d\n",
             node->name.c_str(), n);
  // With the 48 bytes of the member table, 1000 particles need 48 + 4 x 1000 = 4048 bytes. The sum
  // is 64-bit so that a large n does not overflow.
  const uint64_t bytes = static_cast<uint64_t>(kGeometryAttractorRecordBytes) + 4ull * static_cast<uint64_t>(n);
  GpuBuffer* fresh = gpu_buffer_create_shadowed(node->record.name, bytes);
  // Nothing in the node has changed yet, so on failure its buffer and face_entries still match
  // each other.
  if (!fresh || fresh->id == 0 || !fresh->shadow) {
    LOG_ERROR("Geometry attractor <%s>: no params buffer of %llu bytes for %d particles; keeping the old one",
              node->name.c_str(), static_cast<unsigned long long>(bytes), n);
    gpu_buffer_release(fresh);
    return;
  }
  GpuBuffer* old = node->params_buffer;
  node->params_buffer = fresh;
  node->face_entries = n;
  // This reaches just the shadow. The GPU copy keeps a size of 0 until the next upload, and with
  // that the snippet's id check admits no particle.
  record_put_int(
      RecordWriter{std::span<uint8_t>(fresh->shadow, kGeometryAttractorRecordBytes), node->cls.layout, node->name},
      "nearest_face_buffer_size", n);
  particle_modifier_geometry_attractor_publish(node);
  if (node->output) notify_output_consumers(node->output->id);
  gpu_buffer_release(old);
}

}  // namespace

// The members of ParticleModifierGeometryAttractorParams, as PackExtra writes them.
constexpr RecordMember kGeometryAttractorMembers[] = {
    {"strength", 0, 4},
    {"strength_modifier_factor", 4, 4},
    {"min_distance", 8, 4},
    {"min_distance_modifier_factor", 12, 4},
    {"search_distance", 16, 4},
    {"first_surface", 20, 4},
    {"surface_count", 24, 4},
    {"seed", 28, 4},
    {"reattach_probability", 32, 4},
    {"pad0", 36, 4},
    {"pad1", 40, 4},
    {"nearest_face_buffer_size", 44, 4},
};
constexpr RecordLayout kGeometryAttractorLayout{"ParticleModifierGeometryAttractorParams", kGeometryAttractorMembers};

const SnippetClass& particlemodifiergeometryattractor_class() {
  static const SnippetClass cls{
      .type_key = particlemodifiergeometryattractorfx::kTypeKey,
      .class_name = "particlemodifiergeometryattractorfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierGeometryAttractorParams,
      .record = kParticleModifierGeometryAttractorRecord,
      .record_bytes = kGeometryAttractorRecordBytes,
      .layout = kGeometryAttractorLayout,
      .call_template = kParticleModifierGeometryAttractorCallTemplate,
      .params_template = kParticleModifierGeometryAttractorParamsTemplate,
      .update = SnippetUpdate::Request,
  };
  return cls;
}

particlemodifiergeometryattractorfx::particlemodifiergeometryattractorfx(const std::string& node_name)
    : ParticleSnippetNode(particlemodifiergeometryattractor_class(), node_name) {
  source_input = component_add_input(this, "fx_ent", {ResourceType::Component}, 0);
  particle_modifier_geometry_attractor_publish(this);
}

void particlemodifiergeometryattractorfx::OnInputChanged(int pin_id) {
  // Indices found on the former geometry mean nothing on a new source, and zero is the shader's
  // mark for unknown. Consumers are notified whichever pin changed.
  if (source_input && pin_id == source_input->id && params_buffer && params_buffer->id != 0) {
    buffer_clear(params_buffer);
  }
  if (output) notify_output_consumers(output->id);
}

EngineComponent* particle_modifier_geometry_attractor_source(const particlemodifiergeometryattractorfx* node) {
  if (!node->source_input || node->source_input->connections.empty()) return nullptr;
  const OutputPin* pin = output_pin_find(node->source_input->connections.front());
  // static_cast does no check of its own, so this test of the type is what makes the cast below
  // valid.
  if (!pin || !pin->record || pin->record->type != ResourceType::Entity) return nullptr;
  return static_cast<const EntityResource*>(pin->record)->component;
}

// Runs inside the pass. The node's fields are set first because PackExtra reads them; then the
// record is zeroed, filled from the table and completed by PackExtra.
void particle_modifier_geometry_attractor_upload(particlemodifiergeometryattractorfx* node, Timestep step) {
  GpuBuffer* buffer = node->params_buffer;
  node->seed = time_seed(step.time);
  // These values stand unless a source yields surfaces, so a disconnected source does not leave
  // its former range behind.
  node->first_surface = -1;
  node->surface_count = 0;
  if (EngineComponent* source = particle_modifier_geometry_attractor_source(node)) {
    const std::vector<int32_t> surfaces = source->GetTransformedSurfaceIds();
    if (!surfaces.empty()) {
      // Surface ids 12, 13, 14 become first 12, count 3. The record can describe only a
      // consecutive run, so the ids must form one.
      node->first_surface = surfaces.front();
      node->surface_count = static_cast<int32_t>(surfaces.size());
    }
  }
  particle_modifier_geometry_attractor_publish(node);
  if (!buffer || !buffer->shadow || buffer->size < kGeometryAttractorRecordBytes || buffer->id == 0) return;
  // Only the record: the face array behind it is the shader's.
  const std::span<uint8_t> bytes(buffer->shadow, kGeometryAttractorRecordBytes);
  // Clears the pad words, which neither packing step sets. The entry count is wiped too, and
  // PackExtra puts it back from face_entries.
  std::memset(bytes.data(), 0, bytes.size());
  snippet_record_pack(node->record.name, node->cls.record, node->params.cvars, bytes, node->cls.layout);
  node->PackExtra(RecordWriter{bytes, node->cls.layout, node->name}, nullptr);
  gpu_buffer_write(buffer, 0, bytes.size(), bytes.data());
}

void particlemodifiergeometryattractorfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  record_put_int(rec, "first_surface", first_surface);
  record_put_int(rec, "surface_count", surface_count);
  record_put_int(rec, "seed", seed);
  record_put_int(rec, "nearest_face_buffer_size", face_entries);
}

void particlemodifiergeometryattractorfx::Process(RenderPassRequestList* requests, Timestep timestep) {
  step_delta = timestep.delta;
  if (output) {
    const std::vector<EngineComponent*> containers =
        components_consuming_output(kParticleContainerTypeIndex, output->id);
    if (!containers.empty()) {
      // Only the first container sets the size. If it holds 1000 particles and a second one 5000,
      // the shader's check skips ids from 1000 up in the second.
      if (const auto* container = dynamic_cast<const particlecontainerfx*>(containers.front())) {
        const int32_t n = container->buffers.capacity;
        // A new buffer loses the stored face indices and disturbs the consumers, so it is made
        // only when the capacity differs.
        if (n != nearest_face_buffer_size()) reallocate(this, n);
      }
    }
  }
  particle_modifier_geometry_attractor_publish(this);
  // Sizing and publishing happen even without a list; just the upload needs a request.
  if (!requests) return;
  RenderPassRequest request;
  Matrix identity;
  matrix_identity(identity);
  // The callback holds a raw pointer to the node, so the node must outlive the queued request. The
  // seed comes from the step the pass supplies, not from the timestep given to Process.
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix*, Renderer::Pass, Timestep step) {
        particle_modifier_geometry_attractor_upload(this, step);
      },
      this, identity);
  render_pass_request_add(requests, request);
}
