#include "ui/node_deletion.h"

#include <algorithm>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/raytracer_partition.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "system/process_state.h"
#include "ui/node_editor.h"

namespace {

// The components waiting for the end of the frame, and who hears of each
// deletion. What is still queued at the release is left alone: a component's
// destructor reaches other modules' state, which may be gone by then.
struct NodeDeletionState {
  std::vector<EngineComponent*> queue;
  std::vector<NodeDeletionListener> listeners;
};

std::vector<EngineComponent*>& node_deletion_queue() { return process_state<NodeDeletionState>().queue; }

std::vector<NodeDeletionListener>& listeners() { return process_state<NodeDeletionState>().listeners; }

void forget_in_scene_players(EngineComponent* doomed) {
  for (Project* project : project_list()) {
    if (!project || !project->components) continue;
    for (EngineComponent* c : *project->components) {
      auto* player = dynamic_cast<sceneplayerfx*>(c);
      if (!player) continue;
      if (player->first_raytracer == doomed) player->first_raytracer = nullptr;
      if (player->first_voxelizer == doomed) player->first_voxelizer = nullptr;
      if (player->picked_component == doomed) player->picked_component = nullptr;
    }
  }
  if (current_scene_player() == doomed) current_scene_player() = nullptr;
}

// The frame's raytracer is looked up again at the next project frame; until then
// nothing may reach the deleted one through it.
void forget_current_raytracer(EngineComponent* doomed) {
  if (frame_raytracer() == doomed) frame_raytracer_set(nullptr);
}

bool in_branch(const Cvar* cvar, const CvarTreeNode* branch) {
  bool found = false;
  CvarTreeVisit(branch, [&](Cvar* candidate) {
    found = found || candidate == cvar;
    return found;
  });
  return found;
}

void forget_in_timeline(EngineComponent* doomed) {
  CvarTreeNode* tree = doomed->GetCvarTree();
  if (tree) keyframe_tracks_forget_branch(tree);
  Sequence* sequence = sequence_find();
  if (!sequence) return;
  auto& rows = sequence->rows;
  const auto item = sequence->component_items.find(doomed);
  if (item != sequence->component_items.end()) {
    rows.erase(std::remove(rows.begin(), rows.end(), &item->second), rows.end());
    sequence->component_items.erase(item);
  }
  if (tree) {
    auto& keys = sequence->selected_keys;
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const SelectedKey& k) { return in_branch(k.cvar, tree); }),
               keys.end());
  }
  if (sequence->selected_row >= static_cast<int32_t>(rows.size())) sequence->selected_row = -1;
}

void forget_in_node_editor(EngineComponent* doomed) {
  NodeEditor* editor = node_editor();
  if (!editor) return;
  auto& ids = editor->selected_ids;
  ids.erase(std::remove(ids.begin(), ids.end(), doomed->id), ids.end());
  editor->status_messages.erase(doomed->uuid);
}

}  // namespace

void node_deletion_defer(EngineComponent* component) {
  if (!component) return;
  auto& list = node_deletion_queue();
  if (std::find(list.begin(), list.end(), component) == list.end()) list.push_back(component);
}

size_t node_deletion_pending() { return node_deletion_queue().size(); }

void node_deletion_flush() {
  // Destructors may ask for more deletions; those wait for the next flush.
  std::vector<EngineComponent*> doomed;
  doomed.swap(node_deletion_queue());
  for (EngineComponent* c : doomed) {
    forget_in_scene_players(c);
    forget_current_raytracer(c);
    forget_in_timeline(c);
    forget_in_node_editor(c);
    for (const NodeDeletionListener& listener : listeners()) listener(c);
  }
  for (EngineComponent* c : doomed) delete c;
  if (!doomed.empty()) graph_structure_changed();
}

void node_deletion_listener_add(NodeDeletionListener listener) { listeners().push_back(std::move(listener)); }

const std::vector<NodeDeletionListener>& node_deletion_listeners() { return listeners(); }
