// The project graph file "{0}/graph.json": every component with its type,
// identity, name, editor placement, pins, connections, parameters and tags.
// Ids in the file only rebuild connections and parent links: loaded components
// and pins get fresh ids, unique ids are kept.
//
// A component whose type this build has no class for (or whose type key no row
// of the node-type table has) is kept as loaded (KeptComponent): its object is
// held, its connections are rebuilt like any other, and it is written back as it
// was. Each such type is logged once per run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class EngineComponent;
class ProjectFileMaker;
struct Cvar;
struct Project;

// Writes the current project's component list to the full path (atomically;
// false with a logged reason when the write failed, the old file then stays),
// through graph_file_maker and project_file_write_made: a graph whose text
// would pass the size limit is refused by its length, and a kept component's
// held object is not copied for it.
bool graph_save(const std::string& path);
// The maker of the graph file of the project's component list (nothing when
// the project is null), a component at a time (engine/graph/project_file_maker.h);
// each part it tells of is a component (kept: a KeptComponent).
std::unique_ptr<ProjectFileMaker> graph_file_maker(Project* project);
// The current component list as the graph file's text, in the form of the project
// files (system/json_output.h); "null" when empty.
std::string graph_to_text();
// The length of graph_to_text's text, counted without making it: component by
// component, a kept component without a copy of its held object (measured whole
// once, then only in what follows this run: KeptComponent::text_size).
std::size_t graph_text_size();

// Builds the current project's components from the file (relative to the asset
// base path), appending them to the current component list. False when the file
// is missing, unreadable or malformed (logged; nothing is built), true otherwise,
// also when no component was built. False too when the load stopped on request
// (system/load_stop.h): then the components built so far are in the list, not
// resolved, and the file is not taken as refused.
bool Load(const std::string& path);
// The same from text already in memory; `source` names it in the log.
bool graph_load_text(std::string_view text, const std::string& source);
