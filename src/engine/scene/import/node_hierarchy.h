// Hierarchy update of imported node trees: multiplies each node's current matrix
// by its parent's, top down.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

#include "system/mathlib.h"

// Logs that a node tree reaches a node a second time (a cycle or a shared child).
void node_hierarchy_report_revisit(const void* node);

// For each child of `node` in order: child.current := node.current * child.current
// (written back into the child), then the same for the child's children, depth
// first. The caller resets every current matrix to its rest matrix first.
//
// Works on any node type with `std::vector<Node*> children` and `Matrix current`.
// The walk keeps its own stack, so deep trees cannot overflow the call stack, and
// a node met a second time (a malformed file whose nodes form a cycle) is reported
// and not entered again.
template <class Node>
void node_propagate_matrices(Node* node) {
  if (!node) {
    return;
  }
  std::unordered_set<const Node*> visited{node};
  // (parent, index of its next child), innermost last.
  std::vector<std::pair<Node*, size_t>> stack{{node, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    if (next >= parent->children.size()) {
      stack.pop_back();
      continue;
    }
    Node* child = parent->children[next++];
    if (!child) {
      continue;
    }
    if (!visited.insert(child).second) {
      node_hierarchy_report_revisit(child);
      continue;
    }
    // parent * child: the child's local transform applies first.
    matrix_multiply(child->current, child->current, parent->current);
    stack.emplace_back(child, 0);
  }
}
