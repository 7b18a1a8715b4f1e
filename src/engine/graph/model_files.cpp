#include "engine/graph/model_files.h"

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/strings.h"

namespace {

// In the log and the Event log: what a person reads to know which model a name
// now draws.
void say(const std::string& line) {
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

// The names of every record the file made, each with the suffix it ends in.
template <class Visit>
void each_suffix(const ModelFile& file, Visit&& visit) {
  for (const std::string& suffix : file.meshes) {
    if (!suffix.empty()) visit(suffix);
  }
  for (const std::string& suffix : file.images) visit(suffix);
}

// "<form>/<suffix>" as an alias of the record the file's own name leads to.
void add_names(ResourceRegistry* registry, const ModelFile& file, const std::string& form, bool superseded) {
  each_suffix(file, [&](const std::string& suffix) {
    auto entry = registry->records.find(model_file_record_name(file, suffix));
    if (entry == registry->records.end() || !entry->second) return;
    const std::string name = form + "/" + suffix;
    if (name != entry->first) registry->records.add_alias(name, entry->second, superseded);
  });
}

// `arriving` is named `name` too, which `first` had before it: the file-name
// form is superseded, left leading to the first; the first takes its path's form
// when the file-name form was its records' own names.
void files_share_a_name(ResourceRegistry* registry, ModelFiles& files, const std::string& name, ModelFile* first,
                        ModelFile& arriving, const std::string& arriving_path) {
  if (!arriving.shared_said.insert(name).second) return;
  const bool first_time = files.shared_file_names.insert(name).second;
  if (first_time) {
    if (first->prefix == name) {
      const std::string own = model_file_path_form(first->path);
      each_suffix(*first, [&](const std::string& suffix) {
        const std::string old_name = name + "/" + suffix;
        auto entry = registry->records.find(old_name);
        if (entry == registry->records.end() || !entry->second) return;
        Resource* record = entry->second;
        const std::string new_name = own + "/" + suffix;
        if (!registry->records.rename(old_name, new_name)) {
          LOG_ERROR("Model file <%s>: the name <%s> is held by another resource; <%s> keeps its name",
                    text_shown(first->path).c_str(), text_shown(new_name).c_str(), text_shown(old_name).c_str());
          return;
        }
        record->name = new_name;
        registry->records.add_alias(old_name, record, true);
      });
      first->prefix = own;
    } else {
      add_names(registry, *first, name, true);  // its aliases of that form, marked
    }
    say(fmt::format(
        "Model files <{0}> and <{1}> are both named <{2}>: each keeps its own meshes and images, named by its path "
        "(<{3}/...> and <{4}/...>); the names <{2}/...> lead to <{0}>, loaded first, as they did, and the nodes "
        "naming them name <{3}/...> from now on, which the next save writes",
        text_shown(first->path), text_shown(arriving_path), text_shown(name), text_shown(first->prefix),
        text_shown(arriving.prefix)));
    return;
  }
  say(fmt::format("Model file <{0}> is named <{1}> as <{2}> and others are: its meshes and images are named <{3}/...>",
                  text_shown(arriving_path), text_shown(name), text_shown(first->path), text_shown(arriving.prefix)));
}

}  // namespace

std::string model_file_record_name(const ModelFile& file, const std::string& suffix) {
  return file.prefix + "/" + suffix;
}

std::string model_file_path_form(const std::string& folded_path) {
  return folded_path.find('/') == std::string::npos ? "./" + folded_path : folded_path;
}

ModelFile* model_file_find(ResourceRegistry* registry, const std::optional<DataFileId>& id,
                           const std::string& folded_path) {
  if (!registry || !registry->model_files) return nullptr;
  ModelFiles& files = *registry->model_files;
  if (id) {
    if (auto known = files.by_id.find(*id); known != files.by_id.end()) return known->second;
  }
  auto by_path = files.by_path.find(folded_path);
  if (by_path == files.by_path.end()) return nullptr;
  // The path leads to another file than when it was imported (the file was
  // written again since): still the same model, known by its new identity too.
  if (id) files.by_id.try_emplace(*id, by_path->second);
  return by_path->second;
}

bool model_file_complete(const ResourceRegistry* registry, ModelFile& file) {
  if (!registry) return false;
  const uint64_t erasures = registry->records.erasures();
  if (file.complete_at == erasures) return true;
  bool complete = true;
  each_suffix(file, [&](const std::string& suffix) {
    complete = complete && registry->records.contains(model_file_record_name(file, suffix));
  });
  if (complete) file.complete_at = erasures;
  return complete;
}

ModelFile* model_file_add(ResourceRegistry* registry, const std::optional<DataFileId>& id,
                          const std::string& folded_path) {
  if (!registry) return nullptr;
  if (!registry->model_files) registry->model_files = std::make_unique<ModelFiles>();
  ModelFiles& files = *registry->model_files;
  ModelFile* file = files.files.emplace_back(std::make_unique<ModelFile>()).get();
  file->id = id;
  file->path = folded_path;
  if (id) files.by_id.try_emplace(*id, file);
  const std::string name = dataGetFileName(folded_path);
  const bool fresh = files.by_file_name.try_emplace(name, file).second;
  file->prefix = fresh ? name : model_file_path_form(folded_path);
  return file;
}

void model_file_spelled(ResourceRegistry* registry, ModelFile* file, const std::string& folded_path) {
  if (!registry || !registry->model_files || !file) return;
  ModelFiles& files = *registry->model_files;
  auto [spelling, fresh] = files.by_path.try_emplace(folded_path, file);
  if (!fresh && spelling->second == file) return;
  spelling->second = file;  // a path that led to another file before leads here now
  const std::string name = dataGetFileName(folded_path);
  auto [claim, claimed] = files.by_file_name.try_emplace(name, file);
  if (claim->second != file) {
    files_share_a_name(registry, files, name, claim->second, *file, folded_path);
  }
  if (file->named_paths == kModelFileNamedPaths) {
    say(
        fmt::format("Model file <{0}> is named by more than {1} paths: its meshes and images are not named by "
                    "<{2}> nor the paths after it (<{3}/...> names them)",
                    text_shown(file->path), kModelFileNamedPaths, text_shown(folded_path), text_shown(file->prefix)));
  }
  if (file->named_paths++ >= kModelFileNamedPaths) return;
  add_names(registry, *file, model_file_path_form(folded_path), false);
  if (claim->second == file && !files.shared_file_names.contains(name)) add_names(registry, *file, name, false);
}

std::size_t model_files_repoint_superseded(ResourceRegistry* registry) {
  if (!registry) return 0;
  std::size_t count = 0;
  std::string first;
  for (const std::string& name : registry->records.superseded_aliases()) {
    Resource* record = registry->records.find_alias(name);
    if (!record) continue;
    for (EngineComponent* component : components_naming_resource(name)) {
      for (Cvar* cvar : CvarTreeCollectCvars(component->GetCvarTree(), CvarType::Resource)) {
        if (cvar->text != name) continue;
        cvar->text = record->name;
        if (count++ == 0) {
          first = fmt::format("<{0}> : <{1}>, from <{2}> to <{3}>", text_shown(component->name), text_shown(cvar->name),
                              text_shown(name), text_shown(record->name));
        }
        // The same record under its own name: the component keeps what it drew.
        if (!component->VariableResourceReplaced(cvar, record, record)) component->OnCvarChanged(cvar);
      }
    }
  }
  if (count > 0) {
    const Project* project = rendered_project();
    say(
        fmt::format("{0} of <{1}> named a mesh or an image by a name two model files share; each names the file it "
                    "drew by that file's own path from now on, which the next save writes (the first: {2})",
                    count == 1 ? std::string("1 parameter") : count_grouped(count) + " parameters",
                    project ? text_shown(project->name) : std::string(), first));
  }
  return count;
}
