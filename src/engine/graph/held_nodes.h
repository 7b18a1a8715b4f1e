// Nodes kept from running because their work held the device.
//
// A node's text can hold the device for hours once its data make it heavy (a loop
// whose count is a parameter): the editor then cannot draw its window, and at its
// next start the same node would hold it again before the first frame. So, in an
// editor run, a wait on the device follows whose work holds it (the device's work
// marks tell) and notes that node in the project's folder, in "held_nodes.json",
// once its work has held the device long enough (held_nodes_watch): written at
// once, so that an end without waiting for the device, a kill or a crash leaves it
// behind. A wait whose work then finishes after all takes its notes back.
//
// Long enough depends on what the work runs. Only a stage built from a project's
// text can hold the device for good: the program's own stages do bounded work per
// vertex, pixel or group, and the counts a project sets are clamped, so work
// without such a stage ends, however slow (a scene of models of millions of
// vertices takes seconds to tens of seconds a frame on the software driver). A
// node whose work runs a project's text is noted once that work has held the
// device for the wait's report time; a node whose work runs only the program's
// own stages only once it has held the device for as long as the player lets a
// frame's device work take (past that no run of the production can play the
// frame), and a slow frame below that is said in the log as slow, never noted.
// A material's text that is still the template is the program's own
// (engine/scene/material_block.h), so a renderer drawing a model with the
// materials every block starts with runs no project's text.
//
// The editor's load of a project reads the file as the project's own files are
// read (a regular file inside the asset folder, within the size limit of project
// files; anything else is refused and logged, and so is a malformed document,
// which keeps nothing from running) and keeps every listed node of the project
// from running: the frame skips its work (its update, its passes), the log and
// the Event log say so once for each node, and the node's status says so every
// frame it is skipped. The reason given is the program's own ("its work held the
// device in an earlier run"), never the file's text. An edit of the node's text
// or parameters in the editor lets it run again, as it then is, and takes its
// entry out of the file (the file goes with its last entry).
//
// The file is a hint, read at a cost bounded by the project: its document is
// walked without being built, each entry looked up among the project's nodes in
// a table made once, and what the read keeps is at most one entry per node of
// the project. Entries it cannot use (a uuid no node of the project has, a node
// listed again, an entry without a node's uuid) are skipped and said in one line
// with their count for each kind; they are left out when the file is next written
// (a note, its release, an edit of a kept node), so that the file then lists only
// nodes of the project, each once. The load itself writes nothing.
//
// The file: {"nodes": [{"uuid": 9000000000001, "name": "Slow",
// "type": "TextureGeneratorCustom", "why": "its work held the device for 15 s"}]}.
// Only "uuid" is read; the name, the type and "why" are written for a person
// reading the file.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

class EngineComponent;
struct Project;
struct WorkMarkOwner;

inline constexpr const char* kHeldNodesFile = "held_nodes.json";
inline constexpr int32_t kKeptFromRunningStatus = 2;  // shown as an error on the node

// Notes the node of the listed project `project` as holding the device, with why,
// and writes the project's file. A project that is not listed, or a node already
// noted, changes nothing. False when the file could not be written (logged).
bool held_node_note(const std::string& project, uint64_t uuid, const std::string& node, const std::string& type,
                    const std::string& why);
// How long a node's own work may hold the device before a wait notes it.
struct HeldNoteTimes {
  double project_text_seconds = 15.0;  // work that runs a stage built from a project's text
  double own_work_seconds = 120.0;     // work of the program's own stages alone
};

// A wait's look, `waited_seconds` into it, at whose work holds the device now
// (`owner`; null when the marks tell nothing); `first` for a wait's first look.
// An owner has held the device since the look before the first of the looks in a
// row that saw it (the wait's start for its first look). Once that passes its
// time by `times` the node is noted (held_node_note); an owner whose work runs
// only the program's own stages is said once in the log when it passes the
// project text's time unnoted, as a slow frame.
void held_nodes_watch(const WorkMarkOwner* owner, double waited_seconds, bool first, const HeldNoteTimes& times);

// Takes back every note made since the last call (the work that held the device
// finished after all) and rewrites the files they were in.
void held_nodes_release_notes();

// The editor's load of the project (its graph loaded, the project current): reads
// its file and keeps every listed node of its graph from running, saying so once
// for each. Entries it cannot use are said in one line with their counts, and
// left out when the file is next written.
void held_nodes_load(Project* project);

// Whether the frame skips the component's work; `why` its message.
bool component_kept_from_running(const EngineComponent* component);
// Tells the node editor again why the component is kept (its status is drawn for
// the frame it was told in).
void component_kept_status_notify(EngineComponent* component);
// A work mark (engine/api/work_marks.h) for the component's work in the current
// project, so that a wait held by it can name it; kNoWorkMark for null.
int32_t component_work_mark_begin(const EngineComponent* component);
// The same around a scope.
class ComponentWorkMark {
 public:
  explicit ComponentWorkMark(const EngineComponent* component);
  ~ComponentWorkMark();
  ComponentWorkMark(const ComponentWorkMark&) = delete;
  ComponentWorkMark& operator=(const ComponentWorkMark&) = delete;

 private:
  int32_t mark_;
};

// An edit of the component's text or parameters in the editor: a component kept
// from running runs again (said in the log and the Event log), and its entry
// leaves its project's file. Nothing for any other component.
void component_edited(EngineComponent* component);
