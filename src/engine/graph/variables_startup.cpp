// The start-up and exit steps of the global parameter tree.
#include <fmt/format.h>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "system/cmdline.h"

namespace {

std::string variables_path() {
  Project* project = rendered_project();
  return fmt::format("{0}/variables.json", project ? project->path : std::string());
}

}  // namespace

// Saves the one global parameter tree into "{0}/variables.json" of the current
// project (every project receives the same content).
void save_variables_callback() { CvarTreeSave(CvarTreeGlobalRoot(), variables_path()); }

void startup_load_variables() {
  CvarTreeLoad(variables_path());
  CvarTreePushBranch("globals", kCvarCurrent);
  CvarTreePopBranch();
}

// Only an editor run saves the parameter file at exit (and into its backups): a
// player or recording run leaves the production's files as they are.
void startup_register_save_variables() {
  if (is_editor_mode()) {
    exit_callback_add(save_variables_callback);
  }
}
