// The projects the graph, resources and timeline targets load into, and the
// clean-up of what a load registered, so that every allocation of one input is
// freed before the next (the leak check runs per input).
#pragma once

#include <string>

class ResourceRegistry;
struct Project;

namespace fuzz {

// A project made current and listed, for the loaders that fill one.
Project* make_current_project(const std::string& name);

// Frees every record listed in the registry and empties it: the registry frees
// the records its adding operations made, the rest are freed here.
void free_records(ResourceRegistry* registry);

}  // namespace fuzz
