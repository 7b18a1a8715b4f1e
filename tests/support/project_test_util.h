// Clean-up of the components that tests put into projects.
#pragma once

#include "engine/graph/component.h"
#include "engine/graph/project.h"

namespace graphtest {

// Deletes every component of the list and empties it.
inline void delete_components(ComponentList& list) {
  for (EngineComponent* c : list) {
    delete c;
  }
  list.clear();
}

// The same for a project's list; a null project or list is left alone.
inline void delete_components(Project* project) {
  if (project && project->components) {
    delete_components(*project->components);
  }
}

}  // namespace graphtest
