/*
 * Builds a node whose parameters, input and output give loaded graphs something to bind to, and
 * puts one factory for it into several node-type rows; installation has to come before the first
 * load that should create such nodes.
 */
#include "fuzz_nodes.h"

#include "engine/graph/node_types.h"

namespace fuzz {

FuzzNode::FuzzNode(int32_t type, const std::string& component_name)
    : EngineComponent(type, component_name), root(component_name) {
  CvarTreeSetCurrent(&root);
  CvarTreeRegisterFloat(&amount, "amount", 1.0f, 0.0f, 10.0f);
  CvarTreeRegisterInt(&count, "count", 3);
  const float zero3[3] = {0, 0, 0};
  CvarTreeRegisterVec3(&offset, "offset", zero3);
  CvarTreeRegisterResource(&source, "source", "", ResourceType::Texture);
  CvarTreeRegisterText(&label, "label", "text");
  CvarTreePushBranch("advanced");
  const float white[4] = {1, 1, 1, 1};
  CvarTreeRegisterColor(&tint, "tint", white);
  curve_keys.keys = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  CvarTreeRegisterCurve(&shape, "shape", &curve_keys);
  const float one2[2] = {1, 1};
  CvarTreeRegisterVec2(&size, "size", one2);
  // The first pop closes "advanced", the second closes the root made current at the top, so later
  // registrations do not land in this node's tree.
  CvarTreePopBranch();
  CvarTreePopBranch();
  root.owner = this;
  component_add_input(this, "in", {ResourceType::Value, ResourceType::PostEffect}, 1);
  OutputPin* out = EngineComponentAddPin(this, "out", ResourceType::Value);
  value.name = component_name + "/value";
  value.value = {0.0f};
  out->record = &value;
}

namespace {
// The factory gets only a name, so a node is constructed with type 32 even when row 9 or 54 asked
// for it.
EngineComponent* make_fuzz_node(const std::string& name) { return new FuzzNode(kFuzzNodeRows[0], name); }
}  // namespace

void install_fuzz_nodes() {
  for (int32_t row : kFuzzNodeRows) {
    node_types_test_set_factory(row, make_fuzz_node);
  }
}

}  // namespace fuzz
