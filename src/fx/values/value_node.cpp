/*
 * Runs the common part of a value node: Evaluate supplies three floats, Process stores them with a
 * component mask in the node's own record, and the output pin exposes that record. The shared
 * parameter rows are found by adding own_rows to their index, so the count must match the class's
 * table.
 */
#include "fx/values/value_node.h"

#include <fmt/format.h>

#include "engine/graph/graph_manager.h"

ValueNode::ValueNode(int32_t type_index, const std::string& node_name, std::span<const NodeParam> table,
                     int32_t rows, const char* format)
    : NodeFrame(type_index, node_name, table), own_rows(rows), label_format(format) {
  record.name = fmt::format("{0}/internal/output", node_name);
  record.value.assign(3, 0.0f);
  record.mask = 7;
  output = EngineComponentAddPin(this, "value", ResourceType::Value);
  // The pin points into this node, so the node must stay at one address while the pin is in use.
  if (output) output->record = &record;
}

// A missing parameter counts as off; x and z on with y off give 1 + 4 = 5.
int32_t value_output_mask(const Cvar* x, const Cvar* y, const Cvar* z) {
  int32_t mask = 0;
  if (x && x->value[0] > 0.5f) mask |= 1;
  if (y && y->value[0] > 0.5f) mask |= 2;
  if (z && z->value[0] > 0.5f) mask |= 4;
  return mask;
}

void ValueNode::Process(RenderPassRequestList*, Timestep timestep) {
  const std::array<float, 3> v = Evaluate(timestep);
  record.value.assign(v.begin(), v.end());
  record.mask = value_output_mask(param(own_rows + ValueShared::OutputX), param(own_rows + ValueShared::OutputY),
                                  param(own_rows + ValueShared::OutputZ));
  if (!label_format) return;
  if (Cvar* label = param(own_rows + ValueShared::Values)) {
    // The format is a member, not a compile-time constant, so fmt::runtime is required.
    label->text = fmt::format(fmt::runtime(label_format), v[0], v[1], v[2]);
  }
}

void ValueNode::OnInputChanged(int input_pin_id) {
  // Only a change on the first input is passed on, and only through the first output.
  if (inputs.empty() || inputs.front()->id != input_pin_id || outputs.empty()) return;
  // Value nodes may feed each other in a loop: the graph tells each input once
  // per change, so the news goes round it once.
  notify_output_consumers(outputs.front()->id);
}
