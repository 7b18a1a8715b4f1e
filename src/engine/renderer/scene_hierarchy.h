// Two indexes the frame renderer holds for the current project before the passes
// are scheduled:
// - the scene hierarchy: per component that queued a RenderPassRequest this frame,
//   its world matrix after the parent links (a component's "entity" output connected
//   to another's "child" input makes that one its parent) and its look-at target
//   (a "target obj" input); the request matrices are rewritten in place;
// - the tag indexes: every distinct tag name of the project's components gets a bit
//   index, so a component's tags become a 32-bit mask (gathered again only when
//   the components or their tags changed).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/hash_map.h"
#include "system/mathlib.h"

class EngineComponent;
struct RenderPassRequestList;

struct SceneHierarchyNode {
  Matrix world{};  // the request's matrix composed with its parents' worlds
  // The transform of the component's last request this frame (its final world
  // matrix after the build), or null for a node a look-up made.
  Matrix* request_transform = nullptr;
};

// The component's node (a null component is a valid key); a zeroed node is made when
// it has none. Node addresses stay valid until the map is emptied.
SceneHierarchyNode& scene_hierarchy_node(EngineComponent* component);
// The component's node, or null when it has none (no insertion).
const SceneHierarchyNode* scene_hierarchy_find(const EngineComponent* component);
// Empties the map (at the start of every project frame).
void scene_hierarchy_clear();
// Fills and places the hierarchy from the frame's requests: the last request of a
// component decides its node; parents and targets are placed before the components
// that use them. A parent or target without a request this frame stops that step
// with a throttled error (the first, then every 50th); so does a parent or target
// cycle, which is cut where it closes.
void scene_hierarchy_build(RenderPassRequestList* list);

// Tags: a new map from name to index (0, 1, ... in the order the names first
// appear: components in list order, each one's tags in order); more than 32 names
// are warned about at each gathering (the masks then collide).
HashMap<std::string, int32_t> gather_engine_component_tags();
// Replaces the process-wide tag map with `tags` (no component's mask is kept
// with it: each is looked up name by name).
void component_tags_set(HashMap<std::string, int32_t> tags);
// Makes the tag map of the current component list the process-wide one, with the
// mask of each of its components, gathered only when the list has none yet: a
// component made or deleted (graph_structure_generation) or a tag edited
// (component_tags_edited) since its map was made gathers it again. Each list
// keeps its own, so projects rendered in turn do not gather each other's; the
// frame renderer calls it at the start of every project frame.
void component_tags_refresh();
// A component's tags were changed in place (the Node Configuration Editor): the
// next refresh gathers its list's map again. A load, a new or a deleted
// component changes the structure, which does the same.
void component_tags_edited();
// The tag bits a drawing component can have put into a G-buffer since the map was
// last set: the bits of the map's names (the frame gathers them from the
// components) and every mask component_tag_mask handed out since (a name that
// joined the map late shares index 0). A tag-masked pass whose bit is not among
// them matches no pixel.
uint32_t component_tag_bits_carried();
const HashMap<std::string, int32_t>& component_tags();
std::vector<std::string> component_tags_copy(const EngineComponent* component);
// OR over the component's tags of 1 << (index & 31); a name not in the map joins it
// with index 0. 0 without tags. A component of the list the map was gathered
// from is answered from its kept mask, whatever the number of its tags, until a
// component is made or deleted or a tag edited.
uint32_t component_tag_mask(const EngineComponent* component);
// Whether the component carries the tag: for a component of the list the map was
// gathered from (and nothing changed since), by the map's index of the name among
// its kept indices; for any other, by a walk of its tags.
bool component_has_tag(const EngineComponent* component, const std::string& name);

// 1 << (index & 31) of one tag name; a name not in the map joins it with index 0.
uint32_t tag_name_mask(const std::string& name);
