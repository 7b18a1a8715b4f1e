// The editor state file "{0}/ui_state.json" of a project folder:
//
//   "opengl"    / "debug"                                  the debug flag (boolean)
//   "rendering" / "bbox", "main"                           `viewport_bbox_mode` (0 "None", 1 "All",
//                                                          2 "Selected") and `viewport_debug_view`
//                                                          (0 .. kViewportDebugViewCount - 1), integers
//   "windows"   / "gpu_queries", "graph_processing", "logger"  the editor's window flags (booleans)
//
// Reading, in the order above: the debug flag becomes false when the file lacks
// it; the window flags become false for keys missing from a present "windows"
// object and stay as they are without one; the two viewport values stay as they
// are when missing. A value of the wrong JSON type, a viewport value out of
// range, malformed JSON or a top level other than an object (null reads like {})
// is logged as "Failed:..." with the path: the values already read stay, the rest
// keep their current values.
//
// Writing: every key always, from the current values, in the form of the
// project files (system/json_output.h), keys in sorted order, no newline after
// the closing brace. Keys a well-formed file holds besides these survive; the
// file is replaced atomically (a failed write is said in the log and the Event
// log, and the old file stays). Text that is not well-formed JSON of an object
// (a number past the double range included) is replaced whole, and kept first
// beside the new file as "<file>.refused", as every project file is.
//
// The file is read only when it is a regular file inside the asset folder within
// the size limit of project files (dataLoadProjectFile). Anything else (a pipe, a
// link that leads out, a file past the limit) is refused with a message, read as
// Failed, and kept by the write as "<file>.refused", moved there unopened.
//
// Only editor runs ("-ui") write the file. Main thread only.
#pragma once

#include <cstddef>
#include <string>

#include "engine/graph/project_files.h"

enum class UiStateRead {
  Read,     // the file was read; what it holds was taken
  Missing,  // no file (nothing logged, nothing changed)
  Failed,   // malformed, a value of the wrong type or range, or a file that may not be read (logged)
};
// Reads the file at the full path into the editor values.
UiStateRead ui_state_read(const std::string& full_path);
// Writes the editor values into the file at the full path. False (logged) when
// the write failed.
bool ui_state_write(const std::string& full_path);
// The length of the text ui_state_write would write now into the file at the
// full path, counted without making it. A file ui_state_read took whole is not
// read again (its size was counted then); any other is read as the write reads it.
std::size_t ui_state_text_size(const std::string& full_path);

// Reads the current project's state file ("Loading ui_state.json file from %s";
// a missing file: "Failed to load file. Using Defaults") from the folder its
// files are read from (project_read_path: its own, or the backup "-load_backup"
// chose).
void ui_load_cvar_status();
// The entry of the project files' list (engine/graph/project_files.h) for
// "{0}/ui_state.json": what ui_state_write writes (the editor values, with the
// keys of the project's own file this build does not write), made whole at its
// first call; measured by ui_state_text_size.
ProjectFileEntry ui_state_file_entry();
