#include "fuzz_projects.h"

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
  for (auto& [name, record] : registry->records) {
    if (auto* gradient = dynamic_cast<GradientResource*>(record)) {
      delete gradient->gradient;
    }
    delete record;
  }
  registry->records.clear();
}

}  // namespace fuzz
