// "resources.json" loader (models, scenes, environment maps, textures) and its
// gradient list, without import hooks: records keep their paths. Every record a
// load makes is registered and freed here, so a record made and dropped shows as
// a leak.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"
#include "fuzz_projects.h"
#include "fuzz_support.h"
#include "system/data.h"

namespace {
Project* project = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  project = fuzz::make_current_project("fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::write_asset("projects/fuzz/resources.json", fuzz::as_text(data, size));
  if (resources_load("projects/fuzz/resources.json")) {
    gradient_resources_load("projects/fuzz/resources.json");
    const std::string saved = dataGetFullPath("projects/fuzz/saved.json");
    if (resources_save(saved)) {
      fuzz::free_records(project->registry);
      resources_loader_release();
      if (!resources_load("projects/fuzz/saved.json")) {
        std::fprintf(stderr, "Loaded resources saved as a file their own loader refuses\n");
        std::abort();
      }
    }
  }
  fuzz::free_records(project->registry);
  resources_loader_release();
  return 0;
}
