/*
 * Builds and maintains the output object of a geometry node. A refresh looks up the source, makes
 * a GPU-allocated geometry shaped like it, swaps that into the node's record, tells the consumers
 * and only then gives up the old pair. Each frame, geometry_render_frame looks the source up
 * again, uploads pending data, runs the caller's steps and updates gizmo and statistics. Both
 * paths share the GeometryNodeOutput, whose record keeps its address while its contents are
 * replaced.
 */
#include "fx/geometry/geometry_frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/gpu_profiler.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "system/label_name.h"
#include "system/log.h"

namespace {

constexpr int32_t kGeometryFrameGizmoBox = 0;

// Attribute-mask bits of the record.
constexpr uint32_t kGeometryFrameMaskNormal = 1u << VertexSlot::Normals;
// Each mask is a single bit whose position is the attribute's slot number, so renumbering
// VertexSlot moves the bits tested here, and the writer of the record must agree.
constexpr uint32_t kGeometryFrameMaskAlbedo = 1u << VertexSlot::Albedo;
constexpr uint32_t kGeometryFrameMaskUV0 = 1u << VertexSlot::UV0;
constexpr uint32_t kGeometryFrameMaskUV1 = 1u << VertexSlot::UV1;
constexpr uint32_t kGeometryFrameMaskCustom0 = 1u << VertexSlot::Custom0;
constexpr uint32_t kGeometryFrameMaskCustom1 = 1u << VertexSlot::Custom1;
// Record words of the memory figures.
constexpr uint32_t kWordMeshBytes = 6;
// An index in 32-bit words, not a byte offset; mesh_stats_format passes it to
// geometry_record_word.
constexpr uint32_t kWordTotalBytes = 7;

// The type is checked before the cast, and an empty object list counts as no record, so callers
// may take objects.front() whenever the result is not null.
const ObjectResource* geometry_frame_object_record(const Resource* record) {
  if (!record || record->type != ResourceType::Object) return nullptr;
  const auto* objects = static_cast<const ObjectResource*>(record);
  return objects->objects.empty() ? nullptr : objects;
}

// At the end of the frame: a consumer that names the object by its resource name
// is not told of a refresh and may still reach the old one in this frame.
void release_geometry_and_object(GeometryInformation* geometry, Object* object) {
  // Both pointers are null when the node had no output yet, for example on its first refresh.
  object_destroy_after_frame(object, geometry);
}

}  // namespace

std::string geometry_output_name(const std::string& class_name, const std::string& node_name) {
  return fmt::format("{0}/{1}/Object", class_name, node_name);
}

void geometry_output_init(GeometryNodeOutput* output, OutputPin* pin, const std::string& class_name,
                          const std::string& node_name) {
  // Nothing is registered here: the name is only stored, and RefreshOutputObject registers the
  // record later if the node exports. The pin's own record pointer is set by
  // geometry_node_refresh.
  output->record.name = geometry_output_name(class_name, node_name);
  output->record.objects.clear();
  output->record.path.clear();
  output->pin = pin;
}

void geometry_output_release(GeometryNodeOutput* output) {
  // Registry and pin let go of the record before its object is released, so neither can lead a
  // lookup to an object on its way out.
  registry_remove_resource(&output->record);
  // The pin is cleared only if it still points at this record; a different record hung there
  // stays.
  if (output->pin && output->pin->record == &output->record) output->pin->record = nullptr;
  output->record.objects.clear();
  release_geometry_and_object(output->geometry, output->object);
  output->geometry = nullptr;
  output->object = nullptr;
}

Object* GetSourceGeometry(EngineComponent* node) {
  if (!node) return nullptr;
  const InputPin* input = node->FindInputPin("obj");
  // Only the first connection is read. Once one exists the function returns from this branch, so
  // the "Object" parameter matters only for an unconnected pin.
  if (input && !input->connections.empty()) {
    const ObjectResource* record = geometry_frame_object_record(output_data_by_pin_id(input->connections.front()));
    return record ? record->objects.front() : nullptr;
  }
  const Cvar* object = CvarTreeNodeFindCvar("Object", node->GetCvarTree());
  if (!object || object->text.empty()) return nullptr;
  const ObjectResource* record = geometry_frame_object_record(get_by_name_type(object->text, ResourceType::Object));
  return record ? record->objects.front() : nullptr;
}

void RefreshOutputObject(EngineComponent* node, GeometryNodeOutput* output, const GeometryInformation* source,
                         bool exported) {
  // The old pair is kept aside rather than released at once, because consumers may hold it until
  // they have been notified below.
  GeometryInformation* previous_geometry = output->geometry;
  Object* previous_object = output->object;
  output->geometry = nullptr;
  output->object = nullptr;
  output->record.objects.clear();
  if (source) {
    VertexLayout layout;
    for (const VertexAttribute& attribute : source->layout) {
      if (attribute.id != VertexSlot::Albedo) layout.push_back(attribute);
    }
    // A source without surfaces still asks for one: 0 becomes 1, while 3 stays 3.
    const uint32_t surfaces = static_cast<uint32_t>(std::max<std::size_t>(source->surfaces.size(), 1));
    output->geometry = geometry_create_gpu(surfaces, layout);
    if (output->geometry) {
      output->geometry->gpu_owned_info = 1;
      output->object = object_create(output->geometry);
      output->record.objects.push_back(output->object);
    } else {
      LOG_ERROR("Geometry node <%s>: no GPU-allocated output for a source of %zu surfaces", node->name.c_str(),
                source->surfaces.size());
    }
  }
  // A failed allocation ends up in the same branch as a missing source or a node that does not
  // export: the record is withdrawn, and its object list is already empty.
  if (source && output->geometry && exported) {
    // On a later refresh the record is normally found under its own name and needs no new entry,
    // since the registry holds its address and sees the new object through it.
    if (!registry_find(current_registry(), output->record.name)) registry_insert(output->record.name, &output->record);
  } else {
    registry_remove_resource(&output->record);
  }
  // This must follow the filling of the record, because consumers that look up the source again
  // read its first object.
  if (output->pin) notify_output_consumers(output->pin->id);
  // The consumers now hold the new object (or none); the old one is no longer bound.
  release_geometry_and_object(previous_geometry, previous_object);
}

void geometry_output_republish(EngineComponent* node, GeometryNodeOutput* output, const std::string& class_name) {
  // Comparing addresses, not just testing that the name exists, keeps this node from renaming an
  // entry that belongs to another record.
  if (registry_find(current_registry(), output->record.name) == &output->record) {
    resource_publish_name(&output->record, geometry_output_name(class_name, node->name));
  }
  if (output->pin) notify_output_consumers(output->pin->id);
}

void geometry_node_refresh(EngineComponent* node, GeometryNodeOutput* output, bool exported) {
  // The record hangs on the pin before the consumers are told, so that the first
  // refresh's notification already finds it.
  if (output->pin) output->pin->record = &output->record;
  // A source object that has no geometry is treated like no source at all, which leaves the output
  // empty.
  const Object* source = GetSourceGeometry(node);
  RefreshOutputObject(node, output, source ? source->geometry : nullptr, exported);
}

std::string mesh_stats_format(const GeometryRecordBytes& bytes) {
  const uint32_t mask = geometry_record_word(bytes, 2);
  auto yes = [mask](uint32_t bit) { return std::string((mask & bit) ? "Yes" : "No"); };
  // Megabytes here are decimal, and the format's precision of 3 means significant digits, not
  // decimals: 1,234,567 bytes print as 1.23MB and 12,345,678 bytes as 12.3MB.
  const float mesh_mb = static_cast<float>(geometry_record_word(bytes, kWordMeshBytes)) / 1000000.0f;
  const float total_mb = static_cast<float>(geometry_record_word(bytes, kWordTotalBytes)) / 1000000.0f;
  return fmt::format(
      "Faces:   {0}\nVertices:{1}\nMemory:  {2:.3}MB For Mesh / {3:.3}MB Total\nUV0:     {4}\nUV1:     {5}\n"
      "Albedo:  {6}\nNormal:  {7}\nCustom0: {8}\nCustom1: {9}",
      geometry_record_faces(bytes), geometry_record_word(bytes, 0), mesh_mb, total_mb, yes(kGeometryFrameMaskUV0),
      yes(kGeometryFrameMaskUV1), yes(kGeometryFrameMaskAlbedo), yes(kGeometryFrameMaskNormal),
      yes(kGeometryFrameMaskCustom0), yes(kGeometryFrameMaskCustom1));
}

std::string MeshStatsText(GpuBuffer* info, GeometryRecordReadback* readback) {
  // A null readback gives an empty string too, which the caller takes as nothing new to show.
  GeometryRecordBytes bytes{};
  if (!readback || !geometry_readback_cycle(readback, info, &bytes)) return {};
  return mesh_stats_format(bytes);
}

bool geometry_render_frame(EngineComponent* node, GeometryNodeOutput* output, Camera* camera, const Matrix& model,
                           Renderer::Pass pass, const Matrix& gizmo, const GeometryFrameSteps& steps,
                           Cvar* statistics, GeometryRecordReadback* readback) {
  // These checks come before the debug region opens, so returning early leaves no region unclosed.
  if (pass != Renderer::Geometry || !output->geometry) return false;
  Object* source_object = GetSourceGeometry(node);
  if (!source_object || !source_object->geometry) return false;
  GeometryInformation* source = source_object->geometry;
  debug_marker_begin_now(fmt::format("{0}:Generate", label_name(node->name)));
  // Uploads go first because the steps may read either geometry on the GPU.
  if (geometry_has_dirty_buffers(source)) geometry_upload_dirty(source);
  if (geometry_has_dirty_buffers(output->geometry)) geometry_upload_dirty(output->geometry);
  // A missing prepare step counts as success; one that returns false skips the passes.
  const bool ready = !steps.prepare || steps.prepare(source, output->geometry);
  if (ready && steps.passes) steps.passes(source, output->geometry);
  // The region is closed before the result is tested, so it ends on the failure path as well.
  debug_marker_end_now();
  if (!ready) return false;
  // The box shown is the source's, since the output's contents are produced on the GPU. The order
  // is minimum x, y, z, then maximum x, y, z.
  const Bounds& b = source_object->bounds;
  const float bounds[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, gizmo, model, bounds, kGeometryFrameGizmoBox);
  if (statistics) {
    std::string text = MeshStatsText(output->geometry->info_buffer, readback);
    // An empty text leaves the previous statistics in place instead of blanking them.
    if (!text.empty()) statistics->text = std::move(text);
  }
  return true;
}
