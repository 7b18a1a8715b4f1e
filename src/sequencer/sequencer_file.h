// The timeline file "{0}/sequencer.json" of every project folder: the timeline
// settings, the ranges of every project and the keyframe tracks of the saved
// project's components.
//
// The writer produces one JSON object with members in alphabetical order, in the
// form of the project files (system/json_output.h: one keyframe a line); saving
// the same state twice gives the same bytes. Files
// are written atomically; a file that is not valid JSON or not of the writer's
// shape is logged and treated as missing, and its old content is kept beside it
// as "<file>.refused" before it is first replaced.
//
// A save never drops what the last read of the project's file did not resolve:
// the entries of components that are not in the project (a graph that was refused
// or that lacks those nodes) and the tracks of parameters a component does not
// have are written back exactly as they were read, after the project's own
// components, so the animation returns with the graph that has them.
#pragma once

#include "engine/graph/project_files.h"

#include <cstddef>
#include <memory>
#include <string>

class ProjectFileMaker;
struct Project;
struct ProjectFileReach;

namespace SequencerManager {

// Writes the timeline for the current project to `full_path` (asset base path
// included). False when the write failed (logged; the old file stays).
bool Save(const std::string& full_path);

// Reads the file at `path` (relative to the asset base path) for the current
// project. False when it is missing or malformed; the timeline is then unchanged.
bool Load(const std::string& path);

}  // namespace SequencerManager

// What Save does before it makes the file: the timeline's rows of the projects
// and of the project's components it lacks are added, so that the file holds
// them (a save of the project files, engine/graph/project_files.h, runs it
// before it makes "sequencer.json").
void sequencer_prepare_save(Project* project);
// The entry of the project files' list (engine/graph/project_files.h) for
// "{0}/sequencer.json": prepared by sequencer_prepare_save for a save or a
// backup, made by sequencer_file_maker, measured at sequencer_text_reach_of.
ProjectFileEntry sequencer_file_entry();

// The maker of the file Save writes for the project, a component's entry at a
// time (engine/graph/project_file_maker.h); it changes nothing (Save also adds
// the timeline's rows of the projects and components it writes first). Each
// part it tells of is a component's entry, or (kept) an entry the last read
// of the file could not resolve.
std::unique_ptr<ProjectFileMaker> sequencer_file_maker(Project* project);
// The reach (engine/graph/project_file_guard.h) of a text of the current
// timeline measured as `now` bytes long: `least` and `most` with the current
// frame, which moves as the timeline plays, at its shortest and longest (1 to 11
// characters) and the Sequencer's zoom, which the window sets again at its first
// frame, at any value.
ProjectFileReach sequencer_text_reach_of(std::size_t now);
