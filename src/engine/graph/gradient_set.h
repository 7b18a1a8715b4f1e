// The global gradients: one set of gradient records that every project shares.
//
// The global project's registry owns the records (the current registry does when
// there is no global project); every project's registry that shares the set
// finds the same records under the same names through that registry
// (registry_share_gradients), without an entry of its own for each, so a node
// finds a gradient through its own project's registry and an edit, a rename or
// a deletion made while any project is shown is seen by all of them and by the
// save. A name a project's own resource holds stays that resource's in the
// project. Nothing is merged and no project has a copy of its own.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/resource.h"

class ResourceRegistry;

// The registry that owns the set.
ResourceRegistry* gradient_set_owner();
// The records of the set in name order (records without a gradient included).
std::vector<GradientResource*> gradient_set_records();
// Lets the registry find every record of the set, those added later too (a
// project loaded after the set was read); a name the registry holds for a
// resource of its own keeps it. Returns how many names of the set the registry
// holds so, with the first of them in `first_held` when given.
std::size_t gradient_set_share_with(ResourceRegistry* registry, std::string* first_held = nullptr);
// Adds a record owning `gradient` under `name` to the set, and shares the set
// with every listed project's registry and the current one. Null (nothing
// added, the gradient freed) when the set or the current registry already
// holds the name.
GradientResource* gradient_set_add(const std::string& name, std::unique_ptr<Gradient> gradient);
// Adds a record read from the shared file to the set, and nothing else: the
// load shares the set with the registries. Null (nothing added, the gradient
// freed) when the set's owner holds the name.
GradientResource* gradient_set_add_read(const std::string& name, std::unique_ptr<Gradient> gradient);
// Renames the record in every registry that holds it. False (nothing changed)
// when the name is empty, unchanged, or held by another record in one of them.
bool gradient_set_rename(GradientResource* record, const std::string& name);
// Takes the record out of every registry and frees it with the gradient it owns.
void gradient_set_delete(GradientResource* record);
