// Every node family of the build with its classes, for the registration checks.
#pragma once

#include <span>
#include <vector>

#include "engine/graph/node_types.h"

struct NodeFamily {
  const char* name;
  std::span<const NodeClassEntry> (*classes)();
};

const std::vector<NodeFamily>& node_families();
