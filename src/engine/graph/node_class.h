// A node class's registration entry, made from the class itself (see
// node_params.h for how a node declares itself).
//
// A class declares `static constexpr const char* kTypeKey` and a constructor
// from its component name; its family lists `node_class_entry<T>()` in
// `<family>_nodes.cpp`. The entry's class name is the table row's, and the
// factory is node_create<T>, so a class has no hand-written factory and no
// literal row number (node_type_index(T::kTypeKey) gives the row, and a key the
// table lacks does not compile).
#pragma once

#include <string>

#include "engine/graph/node_types.h"

template <class T>
EngineComponent* node_create(const std::string& name) {
  return new T(name);
}

template <class T>
constexpr NodeClassEntry node_class_entry() {
  constexpr int32_t row = node_type_index(T::kTypeKey);
  return NodeClassEntry{T::kTypeKey, kNodeTypeRows[row].node_class, &node_create<T>};
}

// The row of a class's type key.
template <class T>
constexpr int32_t node_type_of() {
  return node_type_index(T::kTypeKey);
}
