/*
 * Fills both tables in one visit of the tree, then answers uuid look-ups by hash alone.
 */
#include "engine/graph/cvar_index.h"

#include "engine/graph/cvar.h"

CvarIndex cvar_index_make(const CvarTreeNode* branch) {
  CvarIndex index;
  CvarTreeVisit(branch, [&index](Cvar* cvar) {
    index.held.insert(cvar);
    // try_emplace leaves an existing entry alone, so a duplicate uuid keeps the parameter visited
    // first.
    if (cvar->uuid != 0) index.by_uuid.try_emplace(cvar->uuid, cvar);
    return false;  // on through the whole tree
  });
  return index;
}

Cvar* cvar_index_find(const CvarIndex& index, uint64_t uuid) {
  if (uuid == 0) return nullptr;
  auto it = index.by_uuid.find(uuid);
  return it == index.by_uuid.end() ? nullptr : it->second;
}
