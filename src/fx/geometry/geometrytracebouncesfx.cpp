/*
 * Sets up a node's parameters, pins and an output record with no object in it, and adds a pass
 * request with an empty callback whenever the node is processed. Renaming is the only other work:
 * the record follows the node's name if it is registered, and consumers of the output pin are
 * told.
 */
#include "fx/geometry/geometrytracebouncesfx.h"

#include <iterator>

#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/render_pass.h"
#include "fx/geometry/geometry_frame.h"

namespace {

constexpr const char* kGeometryTraceBouncesClassName = "geometrytracebouncesfx";

// The parameters in saved order.
const NodeParam kGeometryTraceBouncesParams[] = {
    {.name = "Export", .type = ParamType::Bool},
    {.name = "Source Instances", .type = ParamType::Resource, .resource_type = ResourceType::Instances},
    {.name = "Bounces", .type = ParamType::Int, .def = {4.0f}, .keyable = true},
    {.name = "Max Distance", .type = ParamType::Float, .def = {500.0f}, .min = 1.0f, .max = 1000.0f, .keyable = true},
};
// Catches a row added without its enumerator, but not two rows in the wrong order.
static_assert(std::size(kGeometryTraceBouncesParams) == GeometryTraceBouncesParam::MaxDistance + 1);

}  // namespace

geometrytracebouncesfx::geometrytracebouncesfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kGeometryTraceBouncesParams);
  obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  record.name = geometry_output_name(kGeometryTraceBouncesClassName, node_name);
  record.objects = {nullptr};
}

// The record is a member, so the registry must not keep its address once the node is gone.
geometrytracebouncesfx::~geometrytracebouncesfx() { registry_remove_resource(&record); }

void geometrytracebouncesfx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  Matrix identity;
  matrix_identity(identity);
  // Nothing is traced: the request only keeps the node's place in the frame.
  render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, this, identity);
  render_pass_request_add(requests, request);
}

void geometrytracebouncesfx::RepublishOutputs() {
  // Comparing the pointer avoids renaming on behalf of another resource that is registered under
  // the same name. The notification below is sent in either case.
  if (registry_find(current_registry(), record.name) == &record) {
    resource_publish_name(&record, geometry_output_name(kGeometryTraceBouncesClassName, name));
  }
  if (obj_output) notify_output_consumers(obj_output->id);
}
