// Projects, the project list, the current-project context and the exit callbacks.
// The listed projects and the global one are the module's: they are freed (as by
// project_destroy) when the process's module state is released; their components
// are their makers' to delete before that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/shaders/shader_budget.h"
#include "system/render_size.h"

struct DeferredContext;
struct CameraController;
class ResourceRegistry;
class EngineComponent;

using ComponentList = std::vector<EngineComponent*>;

// What is largest in a project file as its save writes it, as the editor's
// measure found it (engine/graph/project_file_guard.h says it to the user).
struct ProjectFileLargest {
  enum class Kind {
    kUnknown,          // not looked for
    kPart,             // a part of the file's own content: `what`, `bytes` long
    kKeptNode,         // a node whose type this build lacks, kept as read (`what` may name it)
    kKeptTimeline,     // a timeline entry of a component the project lacks, kept as read
    kKeptTracks,       // tracks of parameters a component does not have, kept as read
    kKeptEditorState,  // keys of the editor state this build does not use, kept as read
  };
  Kind kind = Kind::kUnknown;
  std::string what;        // how the editor names it: "the node <Key Light> (Light)", project text cut
  uint64_t bytes = 0;      // its length in the written text
  uint64_t parts = 0;      // how many parts the file was measured in (0: not counted)
  std::string parts_name;  // what they are: "nodes", "entries", "gradients", "timeline entries"
};

// A file of the project whose written form is past the size limit of a project
// file, found when the project was opened in the editor or measured again after
// an edit (engine/graph/project_file_guard.h): every save of it will be refused
// when it is past the limit at its least size, a save at some frames when only
// its most is.
struct UnsavableFile {
  std::string file;       // the name the editor shows: "graph.json", "resources.json", ...
  std::string full_path;  // the file the saves write
  uint64_t written_bytes = 0;  // what a save writes now
  // How much less and more a save may write with the values frames write into
  // the project's parameters (none for a file written at one size).
  uint64_t shorter_by = 0;
  uint64_t longer_by = 0;
  // What is largest in it, for what the user can do about it.
  ProjectFileLargest largest{};

  uint64_t least_bytes() const { return written_bytes - shorter_by; }
  uint64_t most_bytes() const { return written_bytes + longer_by; }
};

// An entry of the project's resources file that its registry cannot hold: its
// name was registered before it (by an earlier entry). Nothing is loaded for
// it; it is kept as written, and the saves write it back after the record of
// its name in its list.
struct KeptResourceEntry {
  std::string list;  // "object_resources", "scene_uri_resources", "envmap_resources" or "texture_resources"
  std::string name;
  std::string path;
  bool load_on_startup = false;  // a scene entry's flag
};

struct Project {
  std::string path;  // "projects/{0}" relative to the asset base path
  // The folder its files are read from at the start, relative like `path`, when
  // it is not `path` itself: the backup "-load_backup" chose.
  std::string load_path;
  std::string name;
  DeferredContext* deferred_context = nullptr;
  CameraController* fly_camera = nullptr;  // the controller the editor steers
  ResourceRegistry* registry = nullptr;
  // The entries of its resources file the registry cannot hold, in file order.
  std::vector<KeptResourceEntry> kept_resource_entries;
  ComponentList* components = nullptr;
  // What compiling the project's own shader texts may still cost: opened by its
  // load, bound while it loads and while its frames are rendered (in the editor,
  // only until the editor's frames, which have a budget of their own, begin).
  ShaderTimeBudget shader_time;
  // Its files the editor could not write back, each once, in the order found,
  // as last measured.
  std::vector<UnsavableFile> unsavable_files;
};

// A new project with an empty registry and component list; not listed, not current.
Project* project_create(const std::string& name);
// Frees a project with its registry (and the records that owns) and its component
// list, not the components; the caller has taken it out of the list and the
// current context. Null does nothing.
void project_destroy(Project* project);
void project_set_current(Project* project);
// The folder the project's files are read from: its load_path, or its path.
const std::string& project_read_path(const Project* project);

// The project whose graph is being built, evaluated or rendered right now (set by
// project_set_current around each project's work). Not the timeline's project
// under the playhead: that one is GetCurrentProject() (sequencer/sequence.h).
Project* rendered_project();
ResourceRegistry* current_registry();
ComponentList* current_components();

std::vector<Project*>& project_list();
// The list, or null once the projects are released (for shutdown code that must
// not bring them back).
std::vector<Project*>* project_list_find();
Project* global_project();
void global_project_set(Project* project);
// The folder under projects/ of the resources every project shares (the global
// project's): not a project of its own.
inline constexpr const char* kSharedProjectName = "global";
