// A parameter tree's parameters indexed by one walk, for callers that look up
// many of them in one go (a load binding each exposed input to its parameter, a
// timeline read naming parameters by uuid, the pruning of a node's inputs): each
// look-up then costs a hash, not a walk of the tree, so that a node of many
// parameters and as many look-ups costs their number, not its square.
//
// The index answers for the tree as it was when it was made: a parameter added
// or removed after that is not seen, so it is made where the look-ups start and
// dropped when they end.
#pragma once

#include <cstdint>

#include "system/hash_map.h"

struct Cvar;
struct CvarTreeNode;

struct CvarIndex {
  // Each uuid other than 0: the first parameter in the walk's order that has
  // it, the one CvarTreeFindByUuid finds.
  HashMap<uint64_t, Cvar*> by_uuid;
  // Every parameter the tree holds.
  HashSet<const Cvar*> held;
};

// One walk of the tree under `branch` (null: an empty index).
CvarIndex cvar_index_make(const CvarTreeNode* branch);
// The parameter CvarTreeFindByUuid would find for the uuid; null for none or 0.
Cvar* cvar_index_find(const CvarIndex& index, uint64_t uuid);
