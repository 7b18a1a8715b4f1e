// What every value node shares: a node that computes three floats on the CPU when
// the update pass reaches it and publishes them on its output "value" (type 8) as
// a `ValueResource` it owns for its whole life. A consumer's graph-exposed
// parameter connected to "value" takes the components the record's mask selects
// (the update pass copies them, in connection order), so one value node can drive
// x and another y of the same parameter.
//
// A value class is its parameter rows followed by the shared rows "OutputX",
// "OutputY", "OutputZ" (mask bits 0..2) and, for all but the manual value, the
// display-only text "Values" that shows the last result; plus its formula
// (`Evaluate`). Value nodes are never roots of the per-frame update: they run when
// a consumer that is updated lists them upstream, at most once per frame.
//
// Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "engine/graph/node_params.h"

// The shared rows of a value class's table, after its own rows.
namespace ValueShared {
enum : int32_t { OutputX = 0, OutputY, OutputZ, Values, Count };
}

inline constexpr NodeParam kValueOutputRows[ValueShared::Count] = {
    NodeParam{.name = "OutputX", .type = ParamType::Bool, .def = {1.0f}},
    NodeParam{.name = "OutputY", .type = ParamType::Bool, .def = {1.0f}},
    NodeParam{.name = "OutputZ", .type = ParamType::Bool, .def = {1.0f}},
    NodeParam{.name = "Values", .type = ParamType::Text, .display_only = true},
};

// A class's table: its own rows, then "OutputX", "OutputY", "OutputZ" and, with
// `with_label`, "Values".
template <std::size_t N, bool with_label = true>
constexpr auto value_param_table(const std::array<NodeParam, N>& own) {
  constexpr std::size_t kShared = with_label ? ValueShared::Count : ValueShared::Values;
  std::array<NodeParam, N + kShared> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = own[i];
  for (std::size_t i = 0; i < kShared; ++i) table[N + i] = kValueOutputRows[i];
  return table;
}

// The label format of the value nodes that show their result.
inline constexpr const char* kValueLabelFormat = "X:{0:7.3} Y:{1:7.3} Z:{2:7.3}";

class ValueNode : public NodeFrame {
 public:
  // `own_rows`: how many rows of `table` come before the shared ones; `label_format`
  // null: the class has no "Values" row.
  ValueNode(int32_t type_index, const std::string& node_name, std::span<const NodeParam> table,
            int32_t own_rows, const char* label_format);

  void OnInputConnected(int input_pin_id) override { OnInputChanged(input_pin_id); }
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override {}
  void OnCvarChanged(Cvar*) override {}
  void RepublishOutputs() override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  bool VariableResourceReplaced(Cvar*, Resource*, Resource*) override { return false; }
  void OnInputChanged(int input_pin_id) override;
  bool SkipFrameUpdate() override { return true; }

  // The class's formula over its parameters' current values.
  virtual std::array<float, 3> Evaluate(Timestep timestep) = 0;

  ValueResource record;
  OutputPin* output = nullptr;
  int32_t own_rows = 0;
  const char* label_format = nullptr;
};

// The mask "OutputX", "OutputY" and "OutputZ" select (bit set when the value > 0.5).
int32_t value_output_mask(const Cvar* x, const Cvar* y, const Cvar* z);
