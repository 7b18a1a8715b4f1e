// The global gradients: one set of gradient records that every project shares.
//
// The global project's registry owns the records (the current registry does when
// there is no global project); every listed project's registry holds the same
// records under the same names, so a node finds a gradient through its own
// project's registry and an edit, a rename or a deletion made while any project
// is shown is seen by all of them and by the save. The operations below keep the
// registries in step; nothing is merged and no project has a copy of its own.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/resource.h"

class ResourceRegistry;

// The registry that owns the set.
ResourceRegistry* gradient_set_owner();
// The records of the set in name order (records without a gradient included).
std::vector<GradientResource*> gradient_set_records();
// Puts every record of the set into the registry (a project loaded after the
// set was read); a name the registry already uses for something else keeps it.
void gradient_set_share_with(ResourceRegistry* registry);
// Adds a record owning `gradient` under `name` to the set and every project's
// registry. Null (nothing added, the gradient freed) when the set or the
// current registry already holds the name.
GradientResource* gradient_set_add(const std::string& name, std::unique_ptr<Gradient> gradient);
// Adds a record read from the shared file, as gradient_set_add does, except that
// a registry that already uses the name for another record (a project's own
// resource of that name) keeps that record under it, as gradient_set_share_with
// leaves it: the set still holds the gradient and a save writes it. Null
// (nothing added, the gradient freed) only when the set's owner holds the name.
// `*shadowed`, when given, says whether some registry kept another record under
// the name.
GradientResource* gradient_set_add_read(const std::string& name, std::unique_ptr<Gradient> gradient,
                                        bool* shadowed = nullptr);
// Renames the record in every registry that holds it. False (nothing changed)
// when the name is empty, unchanged, or held by another record in one of them.
bool gradient_set_rename(GradientResource* record, const std::string& name);
// Takes the record out of every registry and frees it with the gradient it owns.
void gradient_set_delete(GradientResource* record);
