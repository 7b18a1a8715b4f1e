// A component that this build cannot run, kept as it was loaded.
//
// The graph loader makes one when a component's node type has no class in this
// build (its row of the node-type table has no factory, or the factory made
// nothing) or when no row has the component's type key. It holds the component's
// object from "graph.json" and the graph writer puts that object back, so saving a
// project never loses the nodes this build does not have.
//
// It has the pins the file gave it: one output per element of "outputs" and one
// input per element of "inputs", named as saved and taking any number of
// connections, so connections to and from it are rebuilt like any other and
// survive a load and a save. It has no parameters, does nothing in a frame and
// publishes nothing, so consumers of its outputs find no record there. Its type
// index is "Invalid": a search by node type never takes it for a component of
// its type's class.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/graph/component.h"
#include "system/hash_map.h"
#include "system/json_output.h"

class KeptComponent final : public EngineComponent {
 public:
  // `object` is a component element that the graph loader has checked.
  explicit KeptComponent(nlohmann::json object);

  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // The "type" of the held object.
  std::string GetTypeName() override;

  const nlohmann::json& held() const { return held_; }

  // The keyframe tracks the timeline file holds for this component's parameters
  // (its "cvars" list), which nothing in this build can resolve: the timeline
  // writer puts them back as loaded. Null while the file had none.
  nlohmann::json timeline_tracks;

  // The held object as it goes back into the graph file. Everything is as loaded
  // except what must follow this run: the component's id, its parent's id, the
  // ids of its outputs and the connections of its inputs (the ids every other
  // component of the file is saved with; a connection in the older single
  // "output" form is written as "outputs"). The name, the editor position and the
  // selection are written from the component only when they were changed since
  // the load.
  nlohmann::json to_json() const;
  // Puts to_json's object where `at` says, over as many calls of a maker as it
  // takes (system/json_output.h: the held object's members, lists and texts in
  // pieces), with the text of to_json's object written whole. `start` receives
  // where the object's text begins when it is opened. False when the call
  // stopped, or the walk broke, inside it.
  bool put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, std::size_t* start) const;

 private:
  nlohmann::json held_;
  float loaded_x_ = 0.0f;
  float loaded_y_ = 0.0f;
  bool loaded_selected_ = false;
};

// The type keys of the kept components of every listed project and of the
// current component list. Components live until the program ends, so these are
// the types that were reported as kept in this run.
HashSet<std::string> kept_component_types();
