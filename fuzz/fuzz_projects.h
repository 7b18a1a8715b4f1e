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

// Deletes every record a load registered (the registry itself never frees its
// records, which live as long as the process in the program) and empties it.
void free_records(ResourceRegistry* registry);

}  // namespace fuzz
