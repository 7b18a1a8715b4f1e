// The editor state file "{0}/ui_state.json" of a project folder. It holds the
// renderer viewport's bounding-box choice under "rendering" / "bbox" (0 "None",
// 1 "All", 2 "Selected").
//
// Reading takes what the file holds and keeps the current value for anything
// missing, malformed or out of range (logged). Writing keeps every other key a
// file already holds (the file is shared with other editor state) and replaces
// the file atomically.
//
// Main thread only.
#pragma once

#include <string>

enum class UiStateRead {
  Read,     // the file was read; what it holds was taken
  Missing,  // no file (nothing logged, nothing changed)
  Failed,   // not a JSON object, or a value of the wrong type or range (logged)
};
// Reads the file at the full path into the viewport settings. On failure the
// values already read stay and the others keep their current values.
UiStateRead ui_state_read(const std::string& full_path);
// Writes the viewport settings into the file at the full path, keeping the other
// keys of a well-formed file already there. False (logged) when the write failed.
bool ui_state_write(const std::string& full_path);

// Reads the current project's state file ("Loading ui_state.json file from %s";
// a missing file: "Failed to load file. Using Defaults") and registers
// ui_save_cvar_status as an exit callback, whether or not the file was read.
void ui_load_cvar_status();
// Exit callback: writes the current project's state file from the current values.
void ui_save_cvar_status();
