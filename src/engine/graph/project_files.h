// The files a project's save writes, in one list.
//
// The editor installs the list once (ui/editor_save.h, from the one wiring
// place); the exit save (project_files_save), the editor's measure of what the
// saves will write and the timed backups (backups.h) all walk it, so that a file
// in the list is saved, measured and backed up alike, and a backup knows every
// file it must hold. Each entry makes its file's text through a maker
// (project_file_maker.h) for the project it is given: nothing is redirected, a
// backup asks the same makers and writes their text where it wants it.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"

// What a walker of the list makes a file for: its hooks may do more for a save
// (text still being typed goes in first) than for a measure.
enum class ProjectFileUse { kSave, kBackup, kMeasure };

// How much the values frames write into a part's parameters may shorten or
// lengthen its text (the graph's keyed and linked values).
struct ProjectFilePartReach {
  uint64_t shorter = 0;
  uint64_t longer = 0;
};

struct ProjectFileEntry {
  // The file's name in the project's folder ("graph.json").
  std::string name;
  // One file for every project (the shared gradients), in the global project's
  // folder: a save writes it once, after the projects, with the last project
  // current; a backup, which writes only into its own folder, leaves it alone.
  bool shared = false;
  // Left alone by a save when the old file already reads the same.
  bool unless_same = false;
  // Run with the project current before its file is made (may be empty).
  std::function<void(Project*, ProjectFileUse)> prepare;
  // The maker of the file for the project, called with the project current.
  std::function<std::unique_ptr<ProjectFileMaker>(Project*)> make;

  // For the measure. What the file's parts are ("nodes"), and what the largest
  // part is called (may be empty: the largest is then not named).
  std::string parts_name = "parts";
  std::function<void(const ProjectFilePart&, ProjectFileLargest&)> describe;
  // How the values frames write reach into a part (may be empty: none).
  std::function<ProjectFilePartReach(const ProjectFilePart&)> part_reach;
  // The file's reach from the length made now, when its values are counted as a
  // whole rather than per part (may be empty: exact, or the parts' reach).
  std::function<ProjectFileReach(std::size_t)> reach;
  // A measure of the file's length cheaper than its maker (may be empty).
  std::function<std::size_t(Project*)> measure_size;
  // The same text for every project (the one parameter tree): measured once.
  bool same_for_every_project = false;
};

// Installs the list (replacing any before it); the order is the saves' order.
void project_files_set(std::vector<ProjectFileEntry> entries);
const std::vector<ProjectFileEntry>& project_files();
// The entries a project's own folder (and so its backup) holds, in order.
std::vector<const ProjectFileEntry*> project_files_own();

// The full path a save writes the entry's file to for the project: its own
// folder, or the global project's for a shared one (empty without a global
// project).
std::string project_file_full_path(const Project* project, const ProjectFileEntry& entry);

// Saves the entry's file for the project at the full path: prepared, made whole
// and written as project_file_write_made writes (refused past the size limit,
// atomically, the old file kept on failure). A maker or a writer that throws
// fails this file only: said ("Not saved <path>: its text could not be made:
// <why>") and recorded among the failed writes. True when written (or left alone
// as already the same).
bool project_file_save_entry(Project* project, const ProjectFileEntry& entry, const std::string& full_path);

// The exit save of an editor run ("-ui"; any other run saves nothing, said):
// every listed project's own files, each project current in turn and in list
// order, then the shared files once with the last project current.
// A file that fails does not keep the others from being written. Returns the
// full path of every file these saves could not write (each once, in the order
// they failed); the current project is the same afterwards.
std::vector<std::string> project_files_save(const std::vector<Project*>& projects);

// A number that changes whenever what the project files write of the graph or
// the resources may have changed in a way a walker of the live project must
// see: the graph's structure or connections, or the resource entries of a
// listed project or of the global one. Each of those counts only goes up.
uint64_t project_files_data_generation();

// The entries of the files the graph layer writes (the prepare hooks and the
// values' reach are the editor's to add): "graph.json" (parts: the nodes),
// "resources.json" (parts: the entries) and the shared gradients of the global
// project's "resources.json" (shared, left alone when it reads the same).
ProjectFileEntry graph_file_entry();
ProjectFileEntry resources_file_entry();
ProjectFileEntry gradient_resources_file_entry();
// How the measure names a component: "the node <name> (Type)", texts cut for
// display.
std::string project_file_node_named(EngineComponent* component);

// A maker of a small document made whole at its first call: an object (written
// as the project files write one), or null for an empty file. It tells one part
// of the whole text's length.
std::unique_ptr<ProjectFileMaker> project_file_document_maker(std::function<nlohmann::json()> document);
