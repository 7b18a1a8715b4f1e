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
#include "system/hash_map.h"
#include "system/process_state.h"
#include "ui/node_editor.h"

namespace {

// The components waiting for the end of the frame, and who hears of each
// deletion. What is still queued at the release is left alone: a component's
// destructor reaches other modules' state, which may be gone by then.
struct NodeDeletionState {
  std::vector<EngineComponent*> queue;
  HashSet<const EngineComponent*> queued;  // the queue's components, kept in step
  std::vector<NodeDeletionListener> listeners;
};

std::vector<EngineComponent*>& node_deletion_queue() { return process_state<NodeDeletionState>().queue; }
HashSet<const EngineComponent*>& node_deletion_queued() { return process_state<NodeDeletionState>().queued; }

std::vector<NodeDeletionListener>& listeners() { return process_state<NodeDeletionState>().listeners; }

// Every holder below is walked once for all the components that go, however
// many: a walk per component would cost the product of the two counts.
void forget_in_scene_players(const HashSet<const EngineComponent*>& going) {
  for (Project* project : project_list()) {
    if (!project || !project->components) continue;
    for (EngineComponent* c : *project->components) {
      auto* player = dynamic_cast<sceneplayerfx*>(c);
      if (!player) continue;
      if (going.contains(player->first_raytracer)) player->first_raytracer = nullptr;
      if (going.contains(player->first_voxelizer)) player->first_voxelizer = nullptr;
      if (going.contains(player->picked_component)) player->picked_component = nullptr;
    }
  }
  if (going.contains(current_scene_player())) current_scene_player() = nullptr;
}

// The frame's raytracer is looked up again at the next project frame; until then
// nothing may reach the deleted one through it.
void forget_current_raytracer(EngineComponent* doomed) {
  if (frame_raytracer() == doomed) frame_raytracer_set(nullptr);
}

void forget_in_timeline(const std::vector<EngineComponent*>& doomed) {
  HashSet<const Cvar*> cvars;  // every parameter of the components that go
  for (EngineComponent* c : doomed) {
    CvarTreeNode* tree = c->GetCvarTree();
    if (!tree) continue;
    keyframe_tracks_forget_branch(tree);
    CvarTreeVisit(tree, [&cvars](Cvar* cvar) {
      cvars.insert(cvar);
      return false;
    });
  }
  Sequence* sequence = sequence_find();
  if (!sequence) return;
  auto& rows = sequence->rows;
  HashSet<const SequenceItem*> items;
  for (EngineComponent* c : doomed) {
    const auto item = sequence->component_items.find(c);
    if (item != sequence->component_items.end()) items.insert(&item->second);
  }
  if (!items.empty()) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const SequenceItem* row) { return items.contains(row); }),
               rows.end());
    for (EngineComponent* c : doomed) sequence->component_items.erase(c);
  }
  auto& keys = sequence->selected_keys;
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const SelectedKey& k) { return cvars.contains(k.cvar); }),
             keys.end());
  if (sequence->selected_row >= static_cast<int32_t>(rows.size())) sequence->selected_row = -1;
}

void forget_in_node_editor(const std::vector<EngineComponent*>& doomed) {
  NodeEditor* editor = node_editor();
  if (!editor) return;
  HashSet<int32_t> gone;
  for (EngineComponent* c : doomed) gone.insert(c->id);
  auto& ids = editor->selected_ids;
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](int32_t id) { return gone.contains(id); }), ids.end());
  for (EngineComponent* c : doomed) editor->status_messages.erase(c->uuid);
}

}  // namespace

void node_deletion_defer(EngineComponent* component) {
  if (!component) return;
  if (node_deletion_queued().insert(component).second) node_deletion_queue().push_back(component);
}

size_t node_deletion_pending() { return node_deletion_queue().size(); }

void node_deletion_flush() {
  // Destructors may ask for more deletions; those wait for the next flush.
  std::vector<EngineComponent*> doomed;
  doomed.swap(node_deletion_queue());
  node_deletion_queued().clear();
  if (doomed.empty()) return;
  const HashSet<const EngineComponent*> going(doomed.begin(), doomed.end());
  forget_in_scene_players(going);
  for (EngineComponent* c : doomed) forget_current_raytracer(c);
  forget_in_timeline(doomed);
  forget_in_node_editor(doomed);
  for (EngineComponent* c : doomed) {
    for (const NodeDeletionListener& listener : listeners()) listener(c);
  }
  for (EngineComponent* c : doomed) delete c;
  graph_structure_changed();
}

void node_deletion_listener_add(NodeDeletionListener listener) { listeners().push_back(std::move(listener)); }

const std::vector<NodeDeletionListener>& node_deletion_listeners() { return listeners(); }
