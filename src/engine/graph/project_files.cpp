/*
 * Keeps one process-wide list of file entries and walks it to write project files. For each file a
 * save runs the entry's prepare hook, asks the entry for a maker and passes that to the writer,
 * which records what it could not write. The save reads its own failures back from that record.
 * The list has to be installed first, since a save over an empty one writes nothing and reports no
 * failure. The remaining functions build the graph layer's entries and wrap a small JSON document
 * as a maker.
 */
#include "engine/graph/project_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/graph/component.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/pin_connections.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

struct ProjectFilesList {
  std::vector<ProjectFileEntry> entries;
};

// A small document made whole at the first call.
class DocumentMaker final : public ProjectFileMaker {
 public:
  explicit DocumentMaker(std::function<nlohmann::json()> document) : document_(std::move(document)) {}

  // Finishes in one call, so a loop that repeats until true runs once and the callback is never
  // asked.
  bool make(JsonPiecesWriter& out, const std::function<bool()>& /*more*/) override {
    const nlohmann::json document = document_();
    const std::size_t before = out.size();
    if (document.is_object()) {
      out.begin_object(false);
      // nlohmann::json keeps object keys sorted, so members come out in key order, not in the
      // order they were added.
      for (const auto& [key, value] : document.items()) out.member(key, value);
      out.end_object();
    } else if (!document.is_null()) {
      // Reached for an array, a string or a number; in a save, project_file_save_entry catches it
      // and only this file fails.
      throw std::logic_error(
          fmt::format("a project file's document is a JSON {0}, not an object", document.type_name()));
    }
    ProjectFilePart part;
    // Counts only what this call added: a writer going from 10 to 150 bytes tells 140, and a null
    // document tells 0.
    part.bytes = out.size() - before;
    tell(part);
    return true;
  }

 private:
  std::function<nlohmann::json()> document_;
};

// Whether the editor's last measure found the file past the limit at every frame.
bool known_unsavable(const Project& holder, const std::string& full_path) {
  // Paths are compared as text, so a differently spelled one finds no match and the file takes the
  // ordinary route.
  return std::any_of(holder.unsavable_files.begin(), holder.unsavable_files.end(),
                     [&](const UnsavableFile& f) { return f.full_path == full_path && unsavable_file_certain(f); });
}

}  // namespace

// Destroys the old entries, so pointers from project_files_own() do not survive it, and a hook or
// maker must not call it during a walk.
void project_files_set(std::vector<ProjectFileEntry> entries) {
  process_state<ProjectFilesList>().entries = std::move(entries);
}

const std::vector<ProjectFileEntry>& project_files() { return process_state<ProjectFilesList>().entries; }

std::vector<const ProjectFileEntry*> project_files_own() {
  std::vector<const ProjectFileEntry*> own;
  for (const ProjectFileEntry& entry : project_files()) {
    if (!entry.shared) own.push_back(&entry);
  }
  return own;
}

std::string project_file_full_path(const Project* project, const ProjectFileEntry& entry) {
  const Project* folder = entry.shared ? global_project() : project;
  // A null project also gives an empty path for an unshared entry.
  if (!folder) return {};
  return dataGetFullPath(fmt::format("{0}/{1}", folder->path, entry.name));
}

bool project_file_save_entry(Project* project, const ProjectFileEntry& entry, const std::string& full_path) {
  // Whatever the maker or the writer meets (a text that is not UTF-8, memory),
  // this file fails alone: the others are still written.
  std::string why;
  try {
    // Runs before any maker is asked for, so the text can include what the hook changes, and
    // inside the try, so a throwing hook fails this file alone.
    if (entry.prepare) entry.prepare(project, ProjectFileUse::kSave);
    // A file the editor's measure found past the limit at every frame is
    // refused by the length pass alone, no text made.
    const Project* holder = entry.shared ? global_project() : project;
    if (holder && known_unsavable(*holder, full_path)) {
      JsonPiecesWriter counted(false);
      const std::unique_ptr<ProjectFileMaker> maker = entry.make(project);
      while (!maker->make(counted, project_file_maker_always)) {
      }
      // The earlier measure may be out of date, so the fresh count decides. A count exactly at the
      // limit is not refused here: it falls through to the ordinary write, which needs a new maker
      // because this one is finished.
      if (counted.size() > kProjectFileMaxBytes) return project_file_write_out(full_path, counted, false);
    }
    return project_file_write_made(full_path, entry.make(project), entry.unless_same);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "an unknown exception";
  }
  // Without this record a file whose maker threw would be missing from the list project_files_save
  // returns.
  project_file_write_failed(full_path, fmt::format("its text could not be made: {0}", why));
  return false;
}

std::vector<std::string> project_files_save(const std::vector<Project*>& projects) {
  // Playing or recording a production leaves its folder as it was.
  if (!is_editor_mode()) {
    LOG_INFO("Not the editor: the project files are left as they are");
    return {};
  }
  // Earlier writes may have left failures in the record. With 2 there before and 3 added, the loop
  // at the end reads indexes 2 to 4, which relies on the record not shrinking meanwhile.
  const std::size_t failed_before = project_file_failed_writes().size();
  Project* const previous = rendered_project();
  Project* last = nullptr;
  for (Project* project : projects) {
    if (!project) continue;
    last = project;
    project_set_current(project);
    LOG_INFO("Saving the files of project <%s>", text_shown(project->name).c_str());
    for (const ProjectFileEntry& entry : project_files()) {
      if (!entry.shared) project_file_save_entry(project, entry, project_file_full_path(project, entry));
    }
  }
  // With no project but null ones, the shared files are not written either.
  if (last) {
    project_set_current(last);
    for (const ProjectFileEntry& entry : project_files()) {
      if (!entry.shared) continue;
      const std::string path = project_file_full_path(last, entry);
      // An empty path means there is no global project: the file is skipped, not counted as
      // failed.
      if (!path.empty()) project_file_save_entry(last, entry, path);
    }
  }
  project_set_current(previous);
  std::vector<std::string> failed;
  const std::vector<std::string>& all = project_file_failed_writes();
  for (std::size_t i = failed_before; i < all.size(); ++i) {
    // Keeps the first occurrence: failures a, b, a return a, b.
    if (std::find(failed.begin(), failed.end(), all[i]) == failed.end()) failed.push_back(all[i]);
  }
  return failed;
}

uint64_t project_files_data_generation() {
  // While the same projects stay listed, no count goes down to cancel another's rise: 5, 3 and 9
  // give 17, and a record change that lifts the 9 lifts the total.
  uint64_t sum = graph_structure_generation() + connections_generation();
  for (const Project* project : project_list()) {
    if (project && project->registry) sum += project->registry->records.generation();
  }
  if (const Project* global = global_project(); global && global->registry) {
    sum += global->registry->records.generation();
  }
  return sum;
}

// The component must not be null; graph_file_entry tests for that before calling.
std::string project_file_node_named(EngineComponent* component) {
  return fmt::format("the node <{0}> ({1})", text_shown(component->name), text_shown(component->GetTypeName()));
}

ProjectFileEntry graph_file_entry() {
  ProjectFileEntry entry;
  entry.name = "graph.json";
  entry.make = [](Project* project) { return graph_file_maker(project); };
  entry.parts_name = "nodes";
  entry.describe = [](const ProjectFilePart& part, ProjectFileLargest& largest) {
    largest.kind = part.kept ? ProjectFileLargest::Kind::kKeptNode : ProjectFileLargest::Kind::kPart;
    // A part without a component leaves the name empty.
    largest.what = part.component ? project_file_node_named(part.component) : std::string();
  };
  return entry;
}

ProjectFileEntry resources_file_entry() {
  ProjectFileEntry entry;
  entry.name = "resources.json";
  entry.make = [](Project* project) { return resources_file_maker(project); };
  entry.parts_name = "entries";
  entry.describe = [](const ProjectFilePart& part, ProjectFileLargest& largest) {
    largest.kind = ProjectFileLargest::Kind::kPart;
    largest.what = fmt::format("the entry <{0}>", text_shown(std::string(part.name)));
  };
  return entry;
}

ProjectFileEntry gradient_resources_file_entry() {
  ProjectFileEntry entry;
  entry.name = "resources.json";
  // Sends the file to the global project's folder, which keeps it apart from the project's own
  // file of the same name.
  entry.shared = true;
  // A file that already says the same is left alone, so an exit that changed no
  // gradient does not rewrite it (nor reformat the bundled one).
  entry.unless_same = true;
  // The project passed in is ignored.
  entry.make = [](Project*) { return gradient_resources_file_maker(); };
  entry.parts_name = "gradients";
  entry.describe = [](const ProjectFilePart& part, ProjectFileLargest& largest) {
    largest.kind = ProjectFileLargest::Kind::kPart;
    largest.what = fmt::format("the gradient <{0}>", text_shown(std::string(part.name)));
  };
  return entry;
}

// The function is stored here and called only in make(), so whatever it captures by reference must
// live until then.
std::unique_ptr<ProjectFileMaker> project_file_document_maker(std::function<nlohmann::json()> document) {
  return std::make_unique<DocumentMaker>(std::move(document));
}
