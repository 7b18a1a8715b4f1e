// Writing project files without losing what the user had.
//
// Every project file is written atomically (a temporary file in the same folder,
// renamed over the old one). A file that a loader refused in this run (malformed,
// or not read at all: not a regular file inside the asset folder, or past the
// size limit) is about to be replaced by whatever the program fell back to;
// before the first such write it is kept beside it as "<file>.refused" (readable
// content copied, anything else moved there unopened), so a hand-repairable file
// is never lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "system/data.h"

// Reads a project's own file (relative to the asset base path) through the
// confined read of project files (dataLoadProjectFile); one refused there is
// noted as refused, as malformed content is, and nothing is returned. `result`,
// when given, says what happened.
std::optional<FileData> project_file_read(const std::string& relative, DataReadMode mode = DataReadMode::kAsset,
                                          DataReadResult* result = nullptr);
// Notes that the loader refused the file at this full path (malformed content).
void project_file_refused(const std::string& full_path);
bool project_file_was_refused(const std::string& full_path);
// Writes the file atomically, keeping a refused file's old content first. False,
// with a logged reason, when the write failed; the old file then stays.
bool project_file_write(const std::string& full_path, std::string_view content);
