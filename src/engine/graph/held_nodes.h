// Nodes kept from running because their work held the device.
//
// A node's text can hold the device for hours once its data make it heavy (a loop
// whose count is a parameter): the editor then cannot draw its window, and at its
// next start the same node would hold it again before the first frame. So, in an
// editor run, once a wait on the device passes its report time, the shell notes
// whose work holds it (the device's work marks tell) in the project's folder, in
// "held_nodes.json": written at once, so that an end without waiting for the
// device, a kill or a crash leaves it behind. A wait whose work then finishes
// after all takes its notes back.
//
// The editor's load of a project reads the file as the project's own files are
// read (a regular file inside the asset folder, within the size limit of project
// files; anything else is refused and logged, and a malformed document or entry
// is skipped with a logged reason, never more) and keeps every listed node of the
// project from running: the frame skips its work (its update, its passes), the
// log and the Event log say which node and why, and so does the node's status in
// the node editor, every frame it is skipped. An edit of the node's text or
// parameters in the editor lets it run again and takes its entry out of the file
// (the file goes with its last entry).
//
// The file: {"nodes": [{"uuid": 9000000000001, "name": "Slow",
// "type": "TextureGeneratorCustom", "why": "its work held the device for 15 s"}]}.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

class EngineComponent;
struct Project;

inline constexpr const char* kHeldNodesFile = "held_nodes.json";
inline constexpr int32_t kKeptFromRunningStatus = 2;  // shown as an error on the node

// Notes the node of the listed project `project` as holding the device, with why,
// and writes the project's file. A project that is not listed, or a node already
// noted, changes nothing. False when the file could not be written (logged).
bool held_node_note(const std::string& project, uint64_t uuid, const std::string& node, const std::string& type,
                    const std::string& why);
// Takes back every note made since the last call (the work that held the device
// finished after all) and rewrites the files they were in.
void held_nodes_release_notes();

// The editor's load of the project (its graph loaded, the project current): reads
// its file and keeps every listed node of its graph from running, saying so. A
// listed uuid that no node of the graph has is logged and left in the file.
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
