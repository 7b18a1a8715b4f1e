#include "fx/scene/multiplexercomponent.h"

#include <cmath>
#include <iterator>

#include "engine/graph/graph_manager.h"
#include "engine/renderer/render_pass.h"

namespace {

// The parameters in saved order (MultiplexerRow).
const NodeParam kMultiplexerParams[] = {
    {.name = "Selected", .type = ParamType::Int, .keyable = true},
    {.name = "Selected Name", .type = ParamType::Text, .display_only = true},
};
static_assert(std::size(kMultiplexerParams) == MultiplexerRow::SelectedName + 1);

// "Selected" truncated toward zero.
int64_t selection(const multiplexercomponent* node) {
  const double v = node->param(MultiplexerRow::Selected)->value[0];
  // Beyond any connection count (and NaN): no index, rather than an overflowing cast.
  if (!(std::fabs(v) < 1e15)) return -1;
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

multiplexercomponent::multiplexercomponent(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kMultiplexerParams);
  input = component_add_input(this, "ec", {ResourceType::Any}, 1);
  output = EngineComponentAddPin(this, "ec", ResourceType::Any);
}

void multiplexercomponent::OnInputConnected(int) { notify_output_consumers(output->id); }

void multiplexercomponent::OnInputDisconnected(int) { notify_output_consumers(output->id); }

void multiplexercomponent::OnInputChanged(int input_pin_id) {
  // A candidate's producer replaced what its record holds (a light node's new
  // light, a geometry node's new object): consumers that took the old one when
  // told must hear of it through this node too. A multiplexer wired into its own
  // candidates is not told again by the change it relays (the graph tells each
  // input once per change), so the loop ends there.
  if (!input || input_pin_id != input->id) {
    return;
  }
  const int64_t index = selection(this);
  if (index >= 0 && index < static_cast<int64_t>(input->connections.size())) {
    output->record = multiplexer_candidate(this, index);
  }
  notify_output_consumers(output->id);
}

Resource* multiplexer_candidate(const multiplexercomponent* node, int64_t index) {
  const std::vector<int32_t>& connections = node->input->connections;
  if (index < 0 || index >= static_cast<int64_t>(connections.size())) {
    return nullptr;
  }
  return output_data_by_pin_id(connections[static_cast<std::size_t>(index)]);
}

void multiplexercomponent::Process(RenderPassRequestList*, Timestep) {
  const int64_t index = selection(this);
  if (index < 0 || index >= static_cast<int64_t>(input->connections.size())) {
    return;
  }
  Resource* record = multiplexer_candidate(this, index);
  const bool changed = record != output->record;
  output->record = record;
  if (record && record->type == ResourceType::Entity) {
    if (const EngineComponent* publisher = static_cast<EntityResource*>(record)->component) {
      param(MultiplexerRow::SelectedName)->text = publisher->name;
    }
  }
  // The consumers were told when the selection changed, while the output still
  // held the previous record; a consumer that takes its inputs only when told
  // (the scene player's camera list) would keep that one. Told again now that the
  // new record is out, the switch reaches them in the frame of the change.
  if (changed) {
    notify_output_consumers(output->id);
  }
}

void multiplexercomponent::OnCvarChanged(Cvar* cvar) {
  if (cvar != param(MultiplexerRow::Selected)) {
    return;
  }
  const int64_t index = selection(this);
  if (index < 0 || index >= static_cast<int64_t>(input->connections.size())) {
    return;
  }
  if (multiplexer_candidate(this, index) != output->record) {
    notify_output_consumers(output->id);
  }
}
