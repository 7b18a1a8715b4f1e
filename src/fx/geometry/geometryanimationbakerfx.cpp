/*
 * Gives each object of the source an output object whose geometry repeats the mesh
 * kAnimationBakerReplicas times, and poses the replicas by skinning at staggered times. refresh()
 * does the CPU side: it resolves the sources, builds the replicated geometry, updates the record,
 * tells the consumers and only then releases the previous outputs. Process() queues a request
 * whose callback, render_frame(), dispatches one skinning job per replica in the geometry pass.
 * Outputs and sources are paired by index, so both lists must keep the same length and order.
 */
#include "fx/geometry/geometryanimationbakerfx.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/skinning.h"
#include "fx/geometry/geometry_frame.h"
#include "system/label_name.h"
#include "system/log.h"

namespace {

constexpr const char* kGeometryAnimationBakerClassName = "geometryanimationbakerfx";

const ObjectResource* geometry_animation_baker_object_record(const Resource* r) {
  return r && r->type == ResourceType::Object ? static_cast<const ObjectResource*>(r) : nullptr;
}

// Empties the list as well, so the caller is left without pointers to objects that are about to
// go.
void release_outputs(std::vector<Object*>* outputs) {
  for (Object* o : *outputs) {
    if (!o) continue;
    // At the end of the frame: a consumer that names the objects by their resource
    // name is not told of a refresh and may still reach the old ones in this frame.
    object_destroy_after_frame(o, o->geometry);
  }
  outputs->clear();
}

// The parameters in saved order.
const NodeParam kGeometryAnimationBakerParams[] = {
    {.name = "Export", .type = ParamType::Bool},
    {.name = "Object", .type = ParamType::Resource, .resource_type = ResourceType::Object},
    {.name = "Replicas", .type = ParamType::Int, .def = {kAnimationBakerReplicas}},
    {.name = "Time", .type = ParamType::Float, .min = 0.0f, .max = 100.0f, .keyable = true},
    {.name = "Time Repeat", .type = ParamType::Float, .def = {10.0f}, .min = 1.0f, .max = 100.0f, .keyable = true},
    {.name = "Time Delta", .type = ParamType::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
};
// Ties the table's length to the enum, because param() is indexed with these enumerators. It
// catches a missing or extra row but not two swapped ones.
static_assert(std::size(kGeometryAnimationBakerParams) == GeometryAnimationBakerParam::TimeDelta + 1);

}  // namespace

// A connection takes precedence over the name: if the connected pin carries no object record, the
// result is empty and "Object" is not tried. Only the first connection is read. The list is
// returned by value, so a later change to the record does not disturb a caller's loop.
std::vector<Object*> animation_baker_sources(EngineComponent* node) {
  const InputPin* input = node->FindInputPin("obj");
  const ObjectResource* record = nullptr;
  if (input && !input->connections.empty()) {
    record = geometry_animation_baker_object_record(output_data_by_pin_id(input->connections.front()));
  } else if (const Cvar* name = CvarTreeNodeFindCvar("Object", node->GetCvarTree()); name && !name->text.empty()) {
    record = geometry_animation_baker_object_record(get_by_name_type(name->text, ResourceType::Object));
  }
  return record ? record->objects : std::vector<Object*>{};
}

float animation_baker_replica_time(float time, float delta, float repeat, int32_t replica) {
  float t = time + static_cast<float>(replica) * delta;
  // floor() also wraps negative times upwards, which fmod would not: with repeat 10, a time of -1
  // gives 9. With time 9.5, delta 0.25 and replica 3, t is 10.25 and wraps to 0.25. A repeat of 0
  // skips the division.
  if (repeat != 0.0f) t = t - std::floor(t / repeat) * repeat;
  return t;
}

GeometryInformation* animation_baker_geometry(const GeometryInformation* source) {
  if (!source) return nullptr;
  if (source->gpu_allocated) {
    LOG_WARN("Animation baker: a GPU-allocated source has no vertex data on the CPU to replicate");
    return nullptr;
  }
  // Passing on the source's layout and surface count lets the loops below match buffers and
  // surfaces by index.
  GeometryInformation* g =
      geometry_create(static_cast<int32_t>(std::min<uint32_t>(source->vertex_count, INT32_MAX)),
                      kAnimationBakerReplicas, 1024, static_cast<uint32_t>(source->surfaces.size()), source->layout);
  if (!g) return nullptr;
  // An imported model keeps its mesh on the device only: its CPU copies are read
  // back for the replicas and freed after them.
  const GeometryHostRead copies(source);
  for (std::size_t i = 0; i < source->buffers.size() && i < g->buffers.size(); ++i) {
    const GpuBuffer* from = source->buffers[i];
    GpuBuffer* to = g->buffers[i];
    if (!from || !to || !from->shadow || !to->shadow) continue;
    // The bytes one replica takes in this attribute, widened to 64 bits before multiplying. With
    // 12-byte elements and 1000 vertices a stream is 12000 bytes, so copy 3 starts at byte 36000.
    const uint64_t stream = uint64_t{vertex_attribute_element_size(source->layout[i])} * source->vertex_count;
    // A source buffer shorter than its stream would be read past its end, so that attribute is
    // left out.
    if (stream > from->size) continue;
    for (int32_t copy = 0; copy < kAnimationBakerReplicas; ++copy) {
      // Stops at the first copy that would not fit whole; the copies before it stay.
      if (stream * (copy + 1) > to->size) break;
      std::memcpy(to->shadow + stream * copy, from->shadow, stream);
    }
    to->dirty = 1;
  }
  for (std::size_t s = 0; s < source->surfaces.size() && s < g->surfaces.size(); ++s) {
    Surface* from = source->surfaces[s];
    Surface* to = g->surfaces[s];
    // Resized first, so that the index buffer and size read below are those that hold after the
    // resize.
    surface_resize(to, from->triangle_count);
    if (to->index_buffer && to->index_buffer->shadow && from->index_buffer && from->index_buffer->shadow) {
      // Counts 12 bytes per triangle, so 500 triangles take 6000 bytes, capped by the smaller
      // buffer. The indices are written once and not per replica, and keep the source's vertex
      // numbers.
      const uint64_t bytes = std::min<uint64_t>(uint64_t{from->triangle_count} * 12,
                                                std::min(from->index_buffer->size, to->index_buffer->size));
      std::memcpy(to->index_buffer->shadow, from->index_buffer->shadow, bytes);
      to->index_buffer->dirty = 1;
    }
  }
  // Comes after all the writes to the shadows, as it uploads the buffers marked dirty above.
  geometry_upload_dirty(g);
  return g;
}

geometryanimationbakerfx::geometryanimationbakerfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kGeometryAnimationBakerParams);
  obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  obj_input = component_add_input(this, "obj", {ResourceType::Object}, 0);
  record.name = geometry_output_name(kGeometryAnimationBakerClassName, node_name);
}

// The record leaves the registry and the pin before the objects are released, so neither leads to
// them afterwards. The pin is cleared only if it still points at this node's record.
geometryanimationbakerfx::~geometryanimationbakerfx() {
  registry_remove_resource(&record);
  if (obj_output && obj_output->record == &record) obj_output->record = nullptr;
  record.objects.clear();
  release_outputs(&outputs);
}

void geometryanimationbakerfx::refresh() {
  const std::vector<Object*> sources = animation_baker_sources(this);
  std::vector<Object*> previous;
  // The old objects are kept aside rather than released here, because consumers may hold them
  // until they are notified below.
  previous.swap(outputs);
  if (!sources.empty()) {
    for (Object* source : sources) {
      GeometryInformation* g = source ? animation_baker_geometry(source->geometry) : nullptr;
      // A source without usable geometry still gets an empty Object. Leaving it out would shift
      // the later entries and break the pairing by index in render_frame().
      Object* o = g ? object_create(g) : new Object;
      outputs.push_back(o);
    }
    record.objects = outputs;
    if (param(GeometryAnimationBakerParam::Export)->value[0] > 0.5f) {
      // Inserts only when the name is free, so a record already registered under it is not
      // replaced.
      if (!registry_find(current_registry(), record.name)) registry_insert(record.name, &record);
    } else {
      registry_remove_resource(&record);
    }
  } else {
    registry_remove_resource(&record);
    record.objects.clear();
  }
  if (obj_output) {
    // The pin gets the record whether or not "Export" is on; that switch decides only whether the
    // record can be found by name.
    obj_output->record = &record;
    notify_output_consumers(obj_output->id);
  }
  // The consumers hold the new objects now; the old ones go (their buffers through
  // the frame slot).
  release_outputs(&previous);
}

// The time parameters need no refresh, since render_frame() reads them anew for each object.
void geometryanimationbakerfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(GeometryAnimationBakerParam::Object)) refresh();
}

void geometryanimationbakerfx::RepublishOutputs() {
  // Compares the record itself and not just the name, so an entry of another node under the same
  // name is left alone.
  if (registry_find(current_registry(), record.name) == &record) {
    resource_publish_name(&record, geometry_output_name(kGeometryAnimationBakerClassName, name));
  }
  if (obj_output) notify_output_consumers(obj_output->id);
}

void geometryanimationbakerfx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  Matrix identity;
  matrix_identity(identity);
  // The callback captures this, so the node must outlive the queued request.
  render_pass_request_init(
      &request, [this](Camera*, const Matrix*, Renderer::Pass pass, Timestep) { render_frame(pass); }, this,
      identity);
  render_pass_request_add(requests, request);
}

void geometryanimationbakerfx::render_frame(Renderer::Pass pass) {
  const std::vector<Object*> sources = animation_baker_sources(this);
  // The source can change between two refreshes. With different counts the indices no longer pair
  // up, so nothing is posed until refresh() has rebuilt the outputs.
  if (outputs.empty() || outputs.size() != sources.size()) return;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    Object* out = outputs[i];
    if (!out || !sources[i]) continue;
    out->gltf_scene = sources[i]->gltf_scene;  // lent for the frame's poses
    debug_marker_begin_now(
        fmt::format("{0}:{1}:EvaluateSkeletons", kGeometryAnimationBakerClassName, label_name(name)));
    // Other passes emit only the debug marker, and the empty placeholder objects from refresh()
    // have no geometry to pose.
    if (pass == Renderer::Geometry && out->geometry) {
      const float time = param(GeometryAnimationBakerParam::Time)->value[0];
      const float delta = param(GeometryAnimationBakerParam::TimeDelta)->value[0];
      const float repeat = param(GeometryAnimationBakerParam::TimeRepeat)->value[0];
      for (int32_t j = 0; j < kAnimationBakerReplicas; ++j) {
        skinning_dispatch(out, j, animation_baker_replica_time(time, delta, repeat, j));
      }
    }
    debug_marker_end_now();
    // Ends the loan, so the output does not keep a pointer to a scene that belongs to the source.
    out->gltf_scene = nullptr;
  }
}
