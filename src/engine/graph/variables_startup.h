// The start-up and save steps of the one global parameter tree.
#pragma once

#include <vector>

#include "engine/graph/project_files.h"

struct Project;

// Reads "{0}/variables.json" of the current project (from the folder its files
// are read from: project_read_path) into the parameter tree and makes sure the
// branch "globals" exists.
void startup_load_variables();

// The entry of the project files' list (engine/graph/project_files.h) for
// "{0}/variables.json": the one global parameter tree, the same text for every
// project (an empty file when the tree is not saved).
ProjectFileEntry variables_file_entry();

// Every project receives the one tree at its saves, whatever its own file held.
// Said at open, before any save, for each listed project whose own
// "{0}/variables.json" (in its own folder; not the file the tree was read from)
// holds other than what the tree would write now: a file that is not a parameter document is noted as refused (kept
// as "variables.json.refused" by its first write, the exit save); one that reads
// otherwise is kept by its first write as "variables.json.replaced". Each line
// names the copy that write will make (".2", ".3", ... after a copy an earlier
// run kept). A file noted to be kept already is not said again. Costs a read of
// each project's file.
void variables_keep_differing(const std::vector<Project*>& projects);
