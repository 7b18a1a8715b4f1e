// The multiplexer node ("Multiplexer"): republishes, on its "ec" output, the record
// of the "ec" input connection that its keyable "Selected" parameter picks, so a
// production can switch between cameras, objects or textures over time without
// rewiring. A new selection is published at the node's next Process; its consumers
// are told as soon as the selection changes, and again when Process publishes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"

// The parameters in saved order: "Selected" (keyable int stored as a float, read
// truncated toward zero) and "Selected Name" (display only).
namespace MultiplexerRow {
enum : int32_t { Selected = 0, SelectedName };
}

class multiplexercomponent final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Multiplexer";
  explicit multiplexercomponent(const std::string& node_name);
  ~multiplexercomponent() override = default;

  // Connecting or disconnecting a candidate tells the consumers.
  void OnInputConnected(int input_pin_id) override;
  void OnInputDisconnected(int input_pin_id) override;
  // A candidate's producer changed its record: the selection is published again
  // and the consumers are told.
  void OnInputChanged(int input_pin_id) override;
  // Publishes the selected candidate's record and tells the consumers when it is a
  // different one; an index outside the connections leaves the output as it was.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // "Selected": the consumers are told when the newly selected record differs.
  void OnCvarChanged(Cvar* cvar) override;

  InputPin* input = nullptr;    // "ec", any type, many connections
  OutputPin* output = nullptr;  // "ec", any type
};

// The record published by the output connected as connection `index` of "ec", or
// null (no such connection or no such pin).
Resource* multiplexer_candidate(const multiplexercomponent* node, int64_t index);
