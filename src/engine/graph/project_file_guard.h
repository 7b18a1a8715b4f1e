// Writing project files without losing what the user had.
//
// Every project file is written atomically (a temporary file in the same folder,
// renamed over the old one). A file that a loader refused as malformed in this
// run is about to be replaced by whatever the program fell back to; before the
// first such write its old content is kept beside it as "<file>.refused", so a
// hand-repairable file is never lost.
#pragma once

#include <string>
#include <string_view>

// Notes that the loader refused the file at this full path (malformed content).
void project_file_refused(const std::string& full_path);
bool project_file_was_refused(const std::string& full_path);
// Writes the file atomically, keeping a refused file's old content first. False,
// with a logged reason, when the write failed; the old file then stays.
bool project_file_write(const std::string& full_path, std::string_view content);
