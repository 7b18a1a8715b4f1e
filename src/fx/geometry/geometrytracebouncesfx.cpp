#include "fx/geometry/geometrytracebouncesfx.h"

#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/render_pass.h"
#include "fx/geometry/geometry_frame.h"

namespace {

constexpr int32_t kTraceBouncesTypeIndex = 96;
constexpr const char* kClassName = "geometrytracebouncesfx";

}  // namespace

geometrytracebouncesfx::geometrytracebouncesfx(const std::string& node_name)
    : EngineComponent(kTraceBouncesTypeIndex, node_name) {
  CvarTreeNode* previous = CvarTreeCurrent();
  tree = std::make_unique<CvarTreeNode>(node_name);
  CvarTreeSetCurrent(tree.get());
  CvarTreeRegisterBool(&exported, "Export", 0.0f);
  CvarTreeRegisterResource(&source_instances, "Source Instances", "", ResourceType::Instances);
  CvarTreeRegisterInt(&bounces, "Bounces", 4);
  CvarTreeRegisterFloat(&max_distance, "Max Distance", 500.0f, 1.0f, 1000.0f);
  bounces.keyable = true;
  max_distance.keyable = true;
  tree->owner = this;
  CvarTreeSetCurrent(previous);
  obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  record.name = geometry_output_name(kClassName, node_name);
  record.objects = {nullptr};
}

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
  if (registry_find(current_registry(), record.name) == &record) {
    resource_publish_name(&record, geometry_output_name(kClassName, name));
  }
  if (obj_output) notify_output_consumers(obj_output->id);
}

EngineComponent* geometrytracebounces_factory(const std::string& name) { return new geometrytracebouncesfx(name); }
