// The start-up and exit steps of the one global parameter tree.
#pragma once

// Reads "{0}/variables.json" of the current project into the parameter tree and
// makes sure the branch "globals" exists.
void startup_load_variables();
// Editor runs only: registers the exit callback that saves "{0}/variables.json"
// of each project. Player and record runs register nothing.
void startup_register_save_variables();
