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

// Every record place of the file: its suffix and the record its last import
// kept there (null: none); meshes the import refused are left out.
template <class Visit>
void each_record(const ModelFile& file, Visit&& visit) {
  const auto stored = [](const std::vector<Resource*>& records, std::size_t i) {
    return i < records.size() ? records[i] : nullptr;
  };
  for (std::size_t i = 0; i < file.meshes.size(); ++i) {
    if (!file.meshes[i].empty()) visit(file.meshes[i], stored(file.mesh_records, i));
  }
  for (std::size_t i = 0; i < file.images.size(); ++i) visit(file.images[i], stored(file.image_records, i));
}

// The file's record that holds its own name's entry (not one left unlisted).
Resource* listed_own_record(const ResourceRegistry* registry, const ModelFile& file, Resource* stored,
                            const std::string& suffix) {
  Resource* own = model_file_own_record(registry, file, stored, suffix);
  return own && registry->records.holds_record(own) ? own : nullptr;
}

// "<form>/<suffix>" as an alias of each record of the file that is listed.
void add_names(ResourceRegistry* registry, const ModelFile& file, const std::string& form, bool superseded) {
  each_record(file, [&](const std::string& suffix, Resource* stored) {
    Resource* own = listed_own_record(registry, file, stored, suffix);
    if (!own) return;
    const std::string name = form + "/" + suffix;
    if (name != own->name) registry->records.add_alias(name, own, superseded);
  });
}

// The first file's records take its path's form: each listed one is renamed and
// its old name stays an alias of it, superseded; one left unlisted (a resource
// the file did not make holds its name, and keeps it) is listed under the new
// name where that is free. A record taken out of the registry stays out.
void rename_to_path_form(ResourceRegistry* registry, ModelFile& first, const std::string& name) {
  const std::string own_form = model_file_path_form(first.path);
  each_record(first, [&](const std::string& suffix, Resource* stored) {
    Resource* own = model_file_own_record(registry, first, stored, suffix);
    if (!own) return;
    const std::string old_name = name + "/" + suffix;
    const std::string new_name = own_form + "/" + suffix;
    if (registry->records.holds_record(own)) {
      if (!registry->records.rename(old_name, new_name)) {
        LOG_ERROR("Model file <%s>: the name <%s> is held by another resource; <%s> keeps its name",
                  text_shown(first.path).c_str(), text_shown(new_name).c_str(), text_shown(old_name).c_str());
        return;
      }
      own->name = new_name;
      registry->records.add_alias(old_name, own, true);
      return;
    }
    if (!registry->records.find_alias(new_name) && registry->records.try_emplace(new_name, own).second) {
      own->name = new_name;
    } else {
      LOG_ERROR("Model file <%s>: the name <%s> is held by another resource too; its record stays unlisted",
                text_shown(first.path).c_str(), text_shown(new_name).c_str());
    }
  });
  first.prefix = own_form;
}

// The file-name form of each record of `arriving` leads to it where no record
// holds that name yet (superseded: the nodes naming it name the record's own name
// from then on); a name a record of another file holds stays that file's, the
// first to hold it, and is said. A name a resource no file made holds is that
// resource's, as the project named it.
void claim_free_names(ResourceRegistry* registry, const ModelFile& arriving, const std::string& name,
                      const std::string& arriving_path) {
  std::size_t shared = 0;
  std::string first_shared;
  const ModelFile* first_holder = nullptr;
  each_record(arriving, [&](const std::string& suffix, Resource* stored) {
    Resource* own = listed_own_record(registry, arriving, stored, suffix);
    if (!own) return;
    const std::string short_name = name + "/" + suffix;
    if (registry->records.add_alias(short_name, own, true)) return;
    const Resource* holder = registry_find(registry, short_name);
    if (!holder || !holder->model_file || holder->model_file == &arriving) return;
    if (shared++ == 0) {
      first_shared = short_name;
      first_holder = holder->model_file;
    }
  });
  if (shared == 0) return;
  const bool one = shared == 1;
  say(
      fmt::format("Model files <{0}> and <{1}> both hold <{2}>{3}: {4} to <{0}>, loaded first, as {5}; <{1}>'s {6} "
                  "named <{7}/...>",
                  text_shown(first_holder->path), text_shown(arriving_path), text_shown(first_shared),
                  one ? std::string()
                      : fmt::format(" and {0} more {1} of <{2}/...>", count_grouped(shared - 1),
                                    shared == 2 ? "name" : "names", text_shown(name)),
                  one ? "the name leads" : "those lead", one ? "it did" : "they did", one ? "is" : "are",
                  text_shown(arriving.prefix)));
}

// `arriving` is named `name` too, which `first` had before it: the first takes
// its path's form when the file-name form was its records' own names, and each
// file-name form leads to the first file that holds that record.
void files_share_a_name(ResourceRegistry* registry, ModelFiles& files, const std::string& name, ModelFile* first,
                        ModelFile& arriving, const std::string& arriving_path) {
  if (!arriving.shared_said.insert(name).second) return;
  const bool first_time = files.shared_file_names.insert(name).second;
  if (first_time) {
    if (first->prefix == name) {
      rename_to_path_form(registry, *first, name);
    } else {
      add_names(registry, *first, name, true);  // its aliases of that form, marked
    }
    say(fmt::format(
        "Model files <{0}> and <{1}> are both named <{2}>: each keeps its own meshes and images, named by its path "
        "(<{3}/...> and <{4}/...>); a name <{2}/...> leads to the first of them that holds that mesh or image, as "
        "it did, and the nodes naming one name that file's own path from now on, which the next save writes",
        text_shown(first->path), text_shown(arriving_path), text_shown(name), text_shown(first->prefix),
        text_shown(arriving.prefix)));
  } else {
    say(fmt::format(
        "Model file <{0}> is named <{1}> as <{2}> and others are: its meshes and images are named <{3}/...>, and a "
        "name <{1}/...> that none of them holds leads to it",
        text_shown(arriving_path), text_shown(name), text_shown(first->path), text_shown(arriving.prefix)));
  }
  claim_free_names(registry, arriving, name, arriving_path);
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

Resource* model_file_own_record(const ResourceRegistry* registry, const ModelFile& file, Resource* stored,
                                const std::string& suffix) {
  // Found among what the registry owns before it is read: a record freed since
  // is never touched, and one made since at its address is not the file's.
  if (!registry || !stored || !registry->owned.contains(stored) || stored->model_file != &file) return nullptr;
  auto entry = registry->records.find(model_file_record_name(file, suffix));
  if (entry == registry->records.end()) return nullptr;
  if (entry->second == stored) return stored;
  // Held by a resource the file did not make: the file's record stays unlisted.
  return entry->second && entry->second->model_file != &file ? stored : nullptr;
}

bool model_file_complete(const ResourceRegistry* registry, ModelFile& file) {
  if (!registry) return false;
  const uint64_t erasures = registry->records.erasures();
  if (file.complete_at == erasures) return true;
  bool complete = true;
  each_record(file, [&](const std::string& suffix, Resource* stored) {
    complete = complete && model_file_own_record(registry, file, stored, suffix) != nullptr;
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
