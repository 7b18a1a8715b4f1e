#include "fuzz_projects.h"

#include <vector>

#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"

namespace fuzz {

Project* make_current_project(const std::string& name) {
  Project* project = project_create(name);
  project_list().push_back(project);
  project_set_current(project);
  return project;
}

void free_records(ResourceRegistry* registry) {
  if (!registry) {
    return;
  }
  std::vector<Resource*> listed;
  for (auto& [name, record] : registry->records) {
    listed.push_back(record);
  }
  for (Resource* record : listed) {
    if (registry_delete_resource(registry, record)) {
      continue;  // the registry made it and freed it
    }
    // Put in from outside: the maker's to free, with a gradient it does not own.
    if (auto* gradient = dynamic_cast<GradientResource*>(record); gradient && !gradient->owned_gradient) {
      delete gradient->gradient;
    }
    delete record;
  }
  registry->records.clear();
}

}  // namespace fuzz
