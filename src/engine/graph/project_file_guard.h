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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/data.h"

struct Project;

// Reads a project's own file (relative to the asset base path) through the
// confined read of project files (dataLoadProjectFile); one refused there is
// noted as refused, as malformed content is, and nothing is returned. `result`,
// when given, says what happened.
std::optional<FileData> project_file_read(const std::string& relative, DataReadMode mode = DataReadMode::kAsset,
                                          DataReadResult* result = nullptr);
// Notes that the loader refused the file at this full path (malformed content).
void project_file_refused(const std::string& full_path);
bool project_file_was_refused(const std::string& full_path);
// Writes the file atomically, keeping a refused file's old content first. A
// content larger than kProjectFileMaxBytes is not written: its reader would
// refuse it, and the old file would be lost at the next save. False when the
// file was not written (the old file then stays), said at once in the log and
// the Event log with the path and the reason ("Not saved <file>: <why>; the old
// file is kept", or, where there was no file, "...; nothing was written, and
// there is no old version"), and the path recorded among the failed saves.
bool project_file_write(const std::string& full_path, std::string_view content);
// Writes the document's text in the form of the project files
// (system/json_output.h) as project_file_write writes a text. The text's size is
// counted first by the writer's size pass, and a document past
// kProjectFileMaxBytes is refused (said and recorded as project_file_write says
// a text past it) before any of its text is made: a document kept as read may be
// written at many times its own size. Throws as json_to_file_text does.
bool project_file_write_json(const std::string& full_path, const nlohmann::json& document);

// The editor's look, when it opens a project, at what its saves will write:
// `written_bytes` is the size of the file's text as the writer its save uses
// makes it from what was loaded. Past kProjectFileMaxBytes every save of the file
// will be refused, so that is said at once in the log and the Event log (the
// project, the file, its written size and the limit, that edits to it cannot be
// saved, then project_file_growth_hint) and recorded in the project's unsavable
// files (`file` is the name the editor shows for it); a path already recorded is
// neither said nor recorded again. True when the file is past the limit.
bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                             uint64_t written_bytes);

// What a user can do about a project file of that name (the name the editor
// shows: "graph.json", "ui_state.json", ...) whose written form is past
// kProjectFileMaxBytes: which of its content grows most when written, and that
// removing it from the file clears it. One or two sentences.
const char* project_file_growth_hint(std::string_view file);

// The full path of every project file whose write failed in this process, in the
// order the failures came (a path once per failure).
const std::vector<std::string>& project_file_failed_writes();
