// Projects whose files hold large parts, for the tests of the project files'
// makers: a node of many keys, tags, connections and parameters with long
// texts and deep branches, components kept as read with large held members and
// timeline tracks, unresolved timeline entries, resource records and kept
// entries with long names and paths, gradients of many entries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"

namespace pftest {

// A node whose parameter tree the test fills.
class TreeNode : public EngineComponent {
 public:
  explicit TreeNode(const std::string& node_name);
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  // A parameter made for the tree (owned here).
  Cvar* made();

  // Before the tree, which looks at them when it goes.
  std::vector<std::unique_ptr<Cvar>> cvars;
  CvarTreeNode root;
};

// A text of about `bytes` bytes with characters of one to four bytes, quotes,
// backslashes and control characters, so that a piece may end inside what a
// whole text escapes or encodes.
std::string mixed_text(std::size_t bytes, char seed);

// The sizes of a fixture: `count` items in each large list (keys, tags,
// connections, parameters, entries) and texts of `text_bytes`.
struct Scale {
  std::size_t count = 600;
  std::size_t text_bytes = 20000;
};

// What a fixture made, for the tests to change between two calls of a maker.
struct Made {
  TreeNode* large = nullptr;      // the node of many keys, tags, connections and parameters
  CvarTreeNode* deep = nullptr;   // a branch of it, nested below others
  KeptComponent* kept = nullptr;  // kept as read, with large held members
  std::string record_name;        // a resource record with a long path
  std::string gradient_name;      // a gradient of many entries
};

// Fills the project (current, listed, with its registry sharing the gradient
// set) with components, their keys, its resource records and kept entries, the
// shared gradients and its timeline ranges. The components are handed to
// `own` (the test frees them); the timeline's unresolved entries are read from
// a file written into the project's folder under `asset_folder`.
Made fill_project(Project* project, const Scale& scale, const std::string& asset_folder,
                  const std::function<void(std::unique_ptr<EngineComponent>)>& own);

}  // namespace pftest
