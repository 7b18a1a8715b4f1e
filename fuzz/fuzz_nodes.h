// A node class for the graph and timeline targets: parameters of most types in
// its own tree (one of them in a branch), an input list and an output, so that
// loaded files reach the parameter, connection and keyframe code.
#pragma once

#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/resource.h"

namespace fuzz {

class FuzzNode : public EngineComponent {
 public:
  FuzzNode(int32_t type, const std::string& name);
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  // Declared before the tree, which looks at them when it goes.
  Cvar amount, count, offset, tint, shape, source, label, size;
  CvarCurve curve_keys;
  CvarTreeNode root;
  ValueResource value;
};

// Node-type rows the factory is installed into ("ValueWave", "Null", "PostTonemap").
inline constexpr int32_t kFuzzNodeRows[] = {32, 9, 54};

// Installs the factory into kFuzzNodeRows.
void install_fuzz_nodes();

}  // namespace fuzz
