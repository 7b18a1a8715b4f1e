// "graph.json" loader, with node classes for three types (the rest are kept as
// loaded). What loads must save to a text that loads again: a save the next load
// refuses loses the project.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "fuzz_nodes.h"
#include "fuzz_projects.h"
#include "fuzz_support.h"

namespace {

Project* project = nullptr;

void forget_graph() {
  if (project->components) {
    for (EngineComponent* c : *project->components) {
      delete c;
    }
    project->components->clear();
  }
  CvarTreeClear();
  fuzz::free_records(project->registry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  fuzz::install_fuzz_nodes();
  project = fuzz::make_current_project("fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (graph_load_text(fuzz::as_text(data, size), "fuzz")) {
    graph_update_pass(nullptr, {});
    const std::string saved = graph_to_text();
    forget_graph();
    if (!graph_load_text(saved, "fuzz saved")) {
      std::fprintf(stderr, "A loaded graph saved as a text its own loader refuses:\n%s\n", saved.c_str());
      std::abort();
    }
  }
  forget_graph();
  return 0;
}
