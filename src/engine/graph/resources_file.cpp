#include "engine/graph/resources_file.h"

#include "engine/graph/gradient_set.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/api/grd_context.h"
#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/graph/cvar_json_internal.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/resource_registry.h"
#include "system/asset_use.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/json_unknown_members.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/timer.h"

using nlohmann::json;

namespace {

// The textures the loader shares among the projects of one device. The caches own
// the textures they hold (the records only name them) and release them with the
// device's state, so a later device loads its files again.
struct LoaderTextureCaches : DeviceState {
  // Keyed by the file a path leads to, so that every entry naming one file, however
  // it spells it, shares the one texture decoded from it.
  HashMap<DataFileId, Texture*> textures;
  HashMap<DataFileId, Texture*> cubemaps;
  HashMap<DataFileId, Texture*> thumbnails;
  // Textures of records made outside a load (resources_texture_adopt).
  std::vector<Texture*> adopted;

  ~LoaderTextureCaches() override {
    HashSet<Texture*> released;
    for (auto* cache : {&textures, &cubemaps, &thumbnails}) {
      for (auto& [path, texture] : *cache) {
        if (texture && released.insert(texture).second) {
          txtRelease(texture);
        }
      }
    }
    for (Texture* texture : adopted) {
      if (texture && released.insert(texture).second) {
        txtRelease(texture);
      }
    }
  }
};

// The loader's module state: the hooks the wiring installs and the "not available"
// messages said once. The path caches go with it as well as with the device: the
// textures they hold were loaded for the records of the projects released with it,
// and the next run of loads starts from the files again.
struct LoaderState {
  ResourceLoadHooks hooks;
  HashSet<std::string> unavailable_reported;
  // The shared gradients' files whose unknown members were looked for and said:
  // each project's load reads the file again.
  HashSet<std::string> unknown_said;

  LoaderState() = default;
  LoaderState(const LoaderState&) = delete;
  LoaderState& operator=(const LoaderState&) = delete;
  ~LoaderState() { device_state_drop<LoaderTextureCaches>(); }
};

LoaderState& loader() { return process_state<LoaderState>(); }

// The caches to keep a texture just made in: made only then, after the texture,
// so they go before whatever making it installed for the device's shutdown. Null
// without a device (nothing is kept then, and the next load tries again). The
// loader's state is made first, so that its release finds them.
LoaderTextureCaches* caches_to_fill() {
  loader();
  return device_state<LoaderTextureCaches>();
}

// The cached entry of the file, or null when there is none.
Texture* const* cached_entry(HashMap<DataFileId, Texture*> LoaderTextureCaches::*cache, const DataFileId& file) {
  LoaderTextureCaches* caches = device_state_find<LoaderTextureCaches>();
  if (!caches) {
    return nullptr;
  }
  auto it = (caches->*cache).find(file);
  return it == (caches->*cache).end() ? nullptr : &it->second;
}

void report_unavailable(const char* what) {
  if (loader().unavailable_reported.insert(what).second) {
    LOG_WARN("%s not available in this build; records keep their paths without loading", what);
  }
}

// Parses a project JSON file; logs and notes a malformed one.
bool parse_file(const FileData& file, const std::string& relative, json* out) {
  std::string message;
  if (json_parse_checked(file.view(), out, &message)) {
    return true;
  }
  std::string full = dataGetFullPath(relative);
  LOG_ERROR("Failed to parse <%s>: %s", full.c_str(), message.c_str());
  project_file_refused(full);
  return false;
}

bool refuse(const std::string& relative, const std::string& why) {
  std::string full = dataGetFullPath(relative);
  LOG_ERROR("Malformed resources file <%s>: %s", full.c_str(), why.c_str());
  project_file_refused(full);
  return false;
}

// The array under `key` with elements {"name": string, "path": string, ...}.
bool check_list(const json& document, const char* key, bool scene_uri, std::string* why) {
  auto list = document.find(key);
  if (list == document.end() || list->is_null()) {
    return true;
  }
  if (!list->is_array()) {
    *why = std::string("\"") + key + "\" is not an array";
    return false;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    // Made only for a message: nothing is built for an element found right.
    const auto where = [key, i] { return std::string("\"") + key + "\" element " + std::to_string(i); };
    if (!element.is_object()) {
      *why = where() + " is not an object";
      return false;
    }
    for (const char* member : {"name", "path"}) {
      auto it = element.find(member);
      if (it == element.end() || !it->is_string()) {
        *why = where() + ": member \"" + member + "\" missing or not a string";
        return false;
      }
    }
    if (scene_uri) {
      auto it = element.find("load_on_startup");
      if (it != element.end() && !it->is_boolean()) {
        *why = where() + ": \"load_on_startup\" is not a boolean";
        return false;
      }
    }
  }
  return true;
}

// The element's path folded, when it names a file inside the asset folder.
// Otherwise the refusal is logged naming the entry and nothing is returned: the
// caller opens nothing for it and still registers the record with its path, so
// the entry stays in the project as it was written. Each path as written is
// resolved once per read (`resolved` keeps the answers): resolving follows every
// link on the way, and a file whose many entries name one path would otherwise
// spend most of its load there. A refused entry is logged each time.
std::optional<std::string> confined_path(HashMap<std::string, std::optional<std::string>>& resolved,
                                         const std::string& file, const char* list, const std::string& name,
                                         const std::string& path, LogLineCount* refused) {
  auto [it, fresh] = resolved.try_emplace(path);
  if (fresh) {
    it->second = dataConfinedPath(path);
  }
  if (!it->second && refused->take()) {
    LOG_ERROR("Resource <%s> (\"%s\" of <%s>): path <%s> is not a file inside the asset folder <%s>; not opened",
              text_shown(name).c_str(), list, file.c_str(), text_shown(path).c_str(), dataBasePath().c_str());
  }
  return it->second;
}

// Whether the file at a confined path is there (`status`, when given, receives
// what it is). A missing one is said naming the entry and listed in the
// asset-use list, as the data layer lists every file asked for, and nothing is
// opened, imported or cached for it: the caller keeps the entry as written. Looked at before any loader, whose work and lines per
// file (an import's start, its timer, its failure) a file of many entries naming
// missing files would otherwise pay and write for each of them.
bool file_present(const std::string& folded, const std::string& file, const char* list, const std::string& name,
                  const std::string& path, LogLineCount* missing, DataStat* status = nullptr) {
  if (dataStat(folded, status)) {
    return true;
  }
  resource_used_log(folded);
  if (missing->take()) {
    LOG_ERROR("Resource <%s> (\"%s\" of <%s>): file <%s> not found; the entry is kept as written",
              text_shown(name).c_str(), list, file.c_str(), text_shown(path).c_str());
  }
  return false;
}

// The lines a resources file's load writes per entry, each kind counted past its
// first ones.
struct ResourceEntryLines {
  LogLineCount refused{"Resource entries whose path is not a file inside the asset folder", LogLevel::kError};
  LogLineCount missing{"Resource entries whose file is not found", LogLevel::kError};
  LogLineCount unloaded{"Resource entries whose file was not loaded", LogLevel::kError};
};

// The names a gradients file's elements are kept under. The first element of a
// name keeps it; a later one is given "<name> #2", "<name> #3", ...: the first
// number, counted on from the last one given for that name, whose name no element
// of the file is written with and none was given. Made from the file alone, so
// each read of it gives an element the same name. Counting on
// per name keeps the search in proportion to the elements: a hundred thousand
// alike names take their numbers in one pass, not a search from 2 for each.
class GradientNames {
 public:
  explicit GradientNames(const json& list) {
    for (const json& element : list) written_.insert(element["name"].get<std::string>());
  }

  // The name of the next element written with `written`.
  std::string give(const std::string& written) {
    return given_.insert(written).second ? written : another(written);
  }

  // A name of its own for an element written with `written`.
  std::string another(const std::string& written) {
    uint64_t& next = next_.try_emplace(written, 2).first->second;
    for (;; ++next) {
      std::string name = written + " #" + std::to_string(next);
      if (!written_.contains(name) && given_.insert(name).second) {
        ++next;
        return name;
      }
    }
  }

 private:
  HashSet<std::string> written_;
  HashSet<std::string> given_;
  HashMap<std::string, uint64_t> next_;
};

// Gradients of one kind a read kept otherwise than written, said once with
// their count and the first of them.
struct KeptGradients {
  std::size_t count = 0;
  std::string first_written;
  std::string first_kept;

  void note(const std::string& written, const std::string& kept) {
    if (count++ == 0) {
      first_written = text_shown(written);
      first_kept = text_shown(kept);
    }
  }
};

std::string gradients_counted(std::size_t count) {
  return count_grouped(count) + (count == 1 ? " gradient" : " gradients");
}

std::string entries_counted(std::size_t count) {
  return count_grouped(count) + (count == 1 ? " resource entry" : " resource entries");
}

// In the log and the Event log: the user finds the gradients under their names
// in the Gradient Manager.
void say_kept(const std::string& line) {
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

const json& list_of(const json& document, const char* key) {
  static const json empty = json::array();
  auto it = document.find(key);
  return (it == document.end() || it->is_null()) ? empty : *it;
}

// The four lists of a project's resources file, in the order a save writes them
// when nothing asks for another (the byte order of their keys).
constexpr std::array<const char*, 4> kResourceLists = {"envmap_resources", "object_resources", "scene_uri_resources",
                                                       "texture_resources"};

// The list whose records are of the type; -1 for a type no list holds.
int list_of_type(int32_t type) {
  switch (type) {
    case ResourceType::EnvironmentMap:
      return 0;
    case ResourceType::Object:
      return 1;
    case ResourceType::SceneReference:
      return 2;
    case ResourceType::Texture:
      return 3;
    default:
      return -1;
  }
}

// The lists (indices into kResourceLists) in the order their keys first come at
// the top level of the text, a well-formed JSON object; lists whose key the text
// does not spell plainly follow in the save's order. An entry whose name an
// earlier entry has is kept unloaded, and "earlier" is the file's order, which
// the parsed document (its members sorted by key) no longer holds. One pass over
// the text, which allocates nothing.
std::array<int, 4> lists_in_text_order(std::string_view text) {
  std::array<int, 4> order{};
  std::size_t found = 0;
  bool seen[4] = {false, false, false, false};
  int depth = 0;
  bool key_next = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (depth == 1 && key_next) {
        const std::string_view key = text.substr(start, i - start);
        for (int list = 0; list < 4; ++list) {
          if (!seen[list] && key == kResourceLists[static_cast<std::size_t>(list)]) {
            seen[list] = true;
            order[found++] = list;
          }
        }
      }
      key_next = false;
    } else if (c == '{' || c == '[') {
      ++depth;
      key_next = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
  }
  for (int list = 0; list < 4; ++list) {
    if (!seen[list]) order[found++] = list;
  }
  return order;
}

// What this reader knows of a resources file: what its writers write. Every
// entry of a list is looked at, those kept unloaded too (a save writes them as
// their list's records are written).
constexpr auto kListKeys =
    json_known_keys({"envmap_resources", "object_resources", "scene_uri_resources", "texture_resources"});
constexpr auto kEntryKeys = json_known_keys({"name", "path"});
constexpr auto kSceneEntryKeys = json_known_keys({"load_on_startup", "name", "path"});
constexpr auto kGradientsKeys = json_known_keys({"gradient_resources"});
constexpr auto kGradientKeys = json_known_keys({"entries", "interpolation", "name"});
constexpr auto kGradientEntryKeys = json_known_keys({"color", "pos"});

// Says the members of a checked project resources file that this build does not know.
void say_unknown_members(const json& document, const std::string& path) {
  JsonUnknownMembers unknown;
  unknown.check(document, kListKeys, [] { return std::string("at the top level"); });
  for (const char* list : kResourceLists) {
    const std::span<const std::string_view> known = std::string_view(list) == "scene_uri_resources"
                                                        ? std::span<const std::string_view>(kSceneEntryKeys)
                                                        : std::span<const std::string_view>(kEntryKeys);
    for (const json& element : list_of(document, list)) {
      unknown.check(element, known, [&element, list] {
        return fmt::format("in the entry <{0}> of \"{1}\"", text_shown(element["name"].get_ref<const std::string&>()),
                           list);
      });
    }
  }
  json_unknown_members_said(unknown, dataGetFullPath(path));
}

// Says the members of a checked shared gradients file that this build does not
// know, at its first read only.
void say_unknown_gradient_members(const json& document, const std::string& path) {
  const std::string full = dataGetFullPath(path);
  if (!loader().unknown_said.insert(full).second) return;
  JsonUnknownMembers unknown;
  unknown.check(document, kGradientsKeys, [] { return std::string("at the top level"); });
  for (const json& element : list_of(document, "gradient_resources")) {
    const auto gradient = [&element] {
      return "the gradient <" + text_shown(element["name"].get_ref<const std::string&>()) + ">";
    };
    unknown.check(element, kGradientKeys, [&gradient] { return "in " + gradient(); });
    if (auto entries = element.find("entries"); entries != element.end()) {
      for (const json& entry : *entries) {
        unknown.check(entry, kGradientEntryKeys, [&gradient] { return "in a stop of " + gradient(); });
      }
    }
  }
  json_unknown_members_said(unknown, full);
}

// Entries of one kind a load said once, with their count and the first of them.
struct SaidEntries {
  std::size_t count = 0;
  std::string first;  // made for the first only

  template <class MakeFirst>
  void note(MakeFirst&& make_first) {
    if (count++ == 0) first = make_first();
  }
};

}  // namespace

Texture* texture_from_file(const std::string& path, const std::string& name) {
  Texture* texture = txtCreateFromFile(name, path);
  if (texture) {
    txtGenerateMipmaps(texture);
  }
  return texture;
}

ResourceLoadHooks& resource_load_hooks() { return loader().hooks; }

bool resources_load(const std::string& path) {
  ScopedTimer timer("LoadResources");
  auto file = project_file_read(path);
  if (!file) {
    return !project_file_was_refused(dataGetFullPath(path));  // a missing file is no fault
  }
  json document;
  if (!parse_file(*file, path, &document)) {
    return false;
  }
  if (document.is_null()) {
    return true;
  }
  if (!document.is_object()) {
    return refuse(path, "the document is not an object");
  }
  std::string why;
  if (!check_list(document, "object_resources", false, &why) ||
      !check_list(document, "scene_uri_resources", true, &why) ||
      !check_list(document, "envmap_resources", false, &why) ||
      !check_list(document, "texture_resources", false, &why)) {
    return refuse(path, why);
  }
  say_unknown_members(document, path);
  ResourceRegistry* registry = current_registry();
  Project* project = rendered_project();
  if (!registry || !project) {
    LOG_ERROR("No current project to load <%s> into", dataGetFullPath(path).c_str());
    return false;
  }
  ResourceLoadHooks& hooks = resource_load_hooks();
  // The asset folder resolved once for every entry's path, and the data layer's
  // lines about the files the entries name counted.
  const DataLoadScope files;
  HashMap<std::string, std::optional<std::string>> resolved_paths;
  resolved_paths.reserve(list_of(document, "object_resources").size() +
                         list_of(document, "scene_uri_resources").size() +
                         list_of(document, "envmap_resources").size() + list_of(document, "texture_resources").size());
  ResourceEntryLines lines;
  // The registry keeps the first record of a name (adding never replaces), so a
  // later element of a taken name is not loaded, nor anything made for it: its
  // record and whatever it would import would belong to nobody. The project
  // keeps it as written, and the saves write it back.
  std::vector<KeptResourceEntry>& kept = project->kept_resource_entries;
  kept.clear();
  // The one the first kept entry gives way to, named for the message (made for the
  // first only).
  std::string first_holder;
  auto taken = [&](const char* list, const std::string& name, const json& element) {
    const Resource* holder = registry_find(registry, name);
    if (!holder) {
      return false;
    }
    if (kept.empty()) {
      const int holder_list = list_of_type(holder->type);
      first_holder = holder_list >= 0 && holder->listed
                         ? fmt::format("<{0}> of \"{1}\"", text_shown(holder->name),
                                       kResourceLists[static_cast<std::size_t>(holder_list)])
                         : fmt::format("a resource <{0}> the project had before the load", text_shown(holder->name));
    }
    kept.push_back(KeptResourceEntry{.list = list,
                                     .name = name,
                                     .path = element["path"].get<std::string>(),
                                     .load_on_startup = element.value("load_on_startup", false)});
    return true;
  };
  // Each entry may import a model or read an image: the load stops between two.
  auto stopped = [&path] {
    if (!load_stop_requested()) return false;
    LOG_INFO("Loading <%s> stopped (interrupted): its entries are loaded in part", path.c_str());
    return true;
  };
  // Every record an entry makes is marked as the file's, so that a save writes it
  // back as it was written, a path left empty included.
  auto listed = [](auto* record) {
    record->listed = true;
    return record;
  };
  // An entry without a path names no file: its record is made without one and
  // nothing is opened, said once for all of them.
  SaidEntries pathless;
  auto without_path = [&pathless](const char* list, const std::string& name, const std::string& entry_path) {
    if (!entry_path.empty()) return false;
    pathless.note([&] { return fmt::format("<{0}> of \"{1}\"", text_shown(name), list); });
    return true;
  };

  // The model files this read imported, by the file their paths lead to, with the
  // object each import made (null when it failed): a model named by many entries,
  // however they spell it, is read and built once, and each of its records holds
  // a share of the object, which goes with the last of them (the editor deletes
  // records one by one).
  HashMap<DataFileId, std::shared_ptr<Object>> imported_objects;
  auto load_objects = [&] {
    for (const json& element : list_of(document, "object_resources")) {
      if (stopped()) return false;
      std::string name = element["name"].get<std::string>();
      if (taken("object_resources", name, element)) {
        continue;
      }
      std::string object_path = element["path"].get<std::string>();
      if (without_path("object_resources", name, object_path)) {
        listed(registry_add_object_resource(registry, name, {}));
        continue;
      }
      // A model that cannot be imported (missing now, refused, unreadable) keeps
      // its entry: the record holds no object and is written back by a save.
      std::optional<std::string> confined =
          confined_path(resolved_paths, path, "object_resources", name, object_path, &lines.refused);
      DataStat status;
      if (!confined || !file_present(*confined, path, "object_resources", name, object_path, &lines.missing, &status)) {
        listed(registry_add_object_resource(registry, name, {}))->path = object_path;
        continue;
      }
      if (!hooks.object_import) {
        report_unavailable("Model import");
        listed(registry_add_object_resource(registry, name, {}))->path = object_path;
        continue;
      }
      auto [imported, first_import] = imported_objects.try_emplace(status.id, nullptr);
      if (first_import) {
        Object* object = nullptr;
        if (hooks.object_import(*confined, &object) && object) {
          // Without a release hook the object stays the importer's.
          void (*release)(Object*) = hooks.object_release;
          imported->second = std::shared_ptr<Object>(object, [release](Object* made) {
            if (release) release(made);
          });
        }
      }
      if (!imported->second) {
        if (lines.unloaded.take()) {
          LOG_ERROR("Resource <%s>: model <%s> not loaded; the entry is kept without an object",
                    text_shown(name).c_str(), text_shown(object_path).c_str());
        }
        listed(registry_add_object_resource(registry, name, {}))->path = object_path;
        continue;
      }
      ObjectResource* record = listed(registry_add_object_resource(registry, name, {imported->second.get()}));
      record->path = object_path;
      record->shared_object = imported->second;
    }
    return true;
  };

  // The paths (folded) this read handed to the glTF import. The import knows a
  // file by what its path leads to: a second path to a file it holds (a link,
  // another hard link) reads nothing and only adds the names that path gives its
  // records, so entries that name one model share the one import however they
  // spell it. A path handed over already is not handed again.
  HashSet<std::string> imported_models;
  auto load_scenes = [&] {
    for (const json& element : list_of(document, "scene_uri_resources")) {
      if (stopped()) return false;
      std::string name = element["name"].get<std::string>();
      if (taken("scene_uri_resources", name, element)) {
        continue;
      }
      std::string uri = element["path"].get<std::string>();
      bool load_on_startup = element.value("load_on_startup", false);
      SceneUriResource* record = listed(registry_add_scene_uri(registry, name, uri));
      if (without_path("scene_uri_resources", name, uri)) {
        record->load_on_startup = load_on_startup;
        continue;
      }
      if (load_on_startup) {
        // A refused path imports nothing; the record keeps its path and flag.
        std::optional<std::string> confined =
            confined_path(resolved_paths, path, "scene_uri_resources", name, uri, &lines.refused);
        // A missing file imports nothing either.
        if (confined && file_present(*confined, path, "scene_uri_resources", name, uri, &lines.missing)) {
          if (!hooks.gltf_import) {
            report_unavailable("glTF scene import");
          } else if (imported_models.insert(*confined).second) {
            hooks.gltf_import(*confined);
          }
        }
        record->load_on_startup = true;
      }
    }
    return true;
  };

  // The environment maps this read failed to make, by file.
  HashSet<DataFileId> failed_envmaps;
  auto load_envmaps = [&] {
    if (document.contains("envmap_resources")) {
      ScopedTimer envmap_timer("LoadEnvMapTextures");
      for (const json& element : list_of(document, "envmap_resources")) {
        if (stopped()) return false;
        std::string name = element["name"].get<std::string>();
        if (taken("envmap_resources", name, element)) {
          continue;
        }
        std::string envmap_path = element["path"].get<std::string>();
        if (without_path("envmap_resources", name, envmap_path)) {
          listed(registry_add_envmap(registry, name, nullptr, nullptr));
          continue;
        }
        std::optional<std::string> confined =
            confined_path(resolved_paths, path, "envmap_resources", name, envmap_path, &lines.refused);
        if (!confined) {
          listed(registry_add_envmap(registry, name, nullptr, nullptr))->path = envmap_path;
          continue;
        }
        DataStat status;
        if (!file_present(*confined, path, "envmap_resources", name, envmap_path, &lines.missing, &status)) {
          listed(registry_add_envmap(registry, name, nullptr, nullptr))->path = envmap_path;
          continue;
        }
        if (Texture* const* cubemap = cached_entry(&LoaderTextureCaches::cubemaps, status.id)) {
          Texture* const* thumbnail = cached_entry(&LoaderTextureCaches::thumbnails, status.id);
          listed(registry_add_envmap(registry, name, *cubemap, thumbnail ? *thumbnail : nullptr))->path = envmap_path;
          continue;
        }
        if (!hooks.envmap_from_hdr) {
          report_unavailable("Environment-map loading");
          listed(registry_add_envmap(registry, name, nullptr, nullptr))->path = envmap_path;
          continue;
        }
        Texture* cubemap = nullptr;
        Texture* thumbnail = nullptr;
        if (failed_envmaps.contains(status.id) || !hooks.envmap_from_hdr(name, *confined, &cubemap, &thumbnail)) {
          // Nothing cached: a later load tries again, while the later elements
          // of this one that name the file do not. The entry stays, without a
          // cube map, and a save writes it back.
          failed_envmaps.insert(status.id);
          if (lines.unloaded.take()) {
            LOG_ERROR("Resource <%s>: environment map <%s> not loaded; the entry is kept without a cube map",
                      text_shown(name).c_str(), text_shown(envmap_path).c_str());
          }
          listed(registry_add_envmap(registry, name, nullptr, nullptr))->path = envmap_path;
          continue;
        }
        LoaderTextureCaches* caches = caches_to_fill();
        if (!caches) {
          LOG_ERROR("Environment map <%s> from <%s> made without a GPU device to keep it on; released",
                    text_shown(name).c_str(), text_shown(envmap_path).c_str());
          txtRelease(cubemap);
          txtRelease(thumbnail);
          listed(registry_add_envmap(registry, name, nullptr, nullptr))->path = envmap_path;
          continue;
        }
        resource_used_log(*confined);
        listed(registry_add_envmap(registry, name, cubemap, thumbnail))->path = envmap_path;
        caches->cubemaps[status.id] = cubemap;
        caches->thumbnails[status.id] = thumbnail;
      }
    }
    return true;
  };

  auto load_textures = [&] {
    if (document.contains("texture_resources")) {
      ScopedTimer texture_timer("LoadTextures");
      for (const json& element : list_of(document, "texture_resources")) {
        if (stopped()) return false;
        std::string name = element["name"].get<std::string>();
        if (taken("texture_resources", name, element)) {
          continue;
        }
        std::string texture_path = element["path"].get<std::string>();
        if (without_path("texture_resources", name, texture_path)) {
          listed(registry_add_texture(registry, name, nullptr));
          continue;
        }
        Texture* texture = nullptr;
        std::optional<std::string> confined =
            confined_path(resolved_paths, path, "texture_resources", name, texture_path, &lines.refused);
        if (!confined) {
          listed(registry_add_texture(registry, name, nullptr))->path = texture_path;
          continue;
        }
        DataStat status;
        if (!file_present(*confined, path, "texture_resources", name, texture_path, &lines.missing, &status)) {
          listed(registry_add_texture(registry, name, nullptr))->path = texture_path;
          continue;
        }
        if (Texture* const* known = cached_entry(&LoaderTextureCaches::textures, status.id)) {
          texture = *known;
        } else {
          resource_used_log(*confined);
          texture = texture_from_file(*confined, name);
          if (LoaderTextureCaches* caches = caches_to_fill()) {
            caches->textures[status.id] = texture;  // a failure is cached too
          } else if (texture) {
            LOG_ERROR("Texture <%s> from <%s> made without a GPU device to keep it on; released",
                      text_shown(name).c_str(), text_shown(texture_path).c_str());
            txtRelease(texture);
            texture = nullptr;
          }
        }
        // The reader said why the file was refused, naming the file only.
        if (!texture && lines.unloaded.take()) {
          LOG_ERROR("Resource <%s>: texture <%s> not loaded; the entry is kept without a texture",
                    text_shown(name).c_str(), text_shown(texture_path).c_str());
        }
        listed(registry_add_texture(registry, name, texture))->path = texture_path;
      }
    }
    return true;
  };

  // The lists in the file's order: of entries that share a name, the one written
  // first is loaded, whichever lists they are in.
  for (const int list : lists_in_text_order(file->view())) {
    const bool whole = list == 0   ? load_envmaps()
                       : list == 1 ? load_objects()
                       : list == 2 ? load_scenes()
                                   : load_textures();
    if (!whole) return false;
  }
  if (pathless.count > 0) {
    say_kept(
        fmt::format("{0} of <{1}> name no file (an empty path; the first: {2}): each is a resource without a "
                    "file, and the saves write them back as they are",
                    entries_counted(pathless.count), text_shown(dataGetFullPath(path)), pathless.first));
  }
  if (!kept.empty()) {
    say_kept(
        fmt::format("{0} of <{1}> repeat a name an entry before them has (the first: <{2}> of \"{3}\", whose "
                    "name {4} has): they are not loaded, and the next save writes them back as they are",
                    entries_counted(kept.size()), text_shown(dataGetFullPath(path)), text_shown(kept.front().name),
                    kept.front().list, first_holder));
  }
  return true;
}

namespace {

// How many registry entries a maker passes over (entries its file does not
// hold) between two looks at whether it may go on.
constexpr std::size_t kPassedPerStretch = 4096;

// Whether the file holds the record: one without a path was made at run time,
// unless an entry of the file made it.
bool record_saved(const Resource* record, const std::string& record_path) {
  return !record_path.empty() || record->listed;
}

// What an element of a resources list holds: {"load_on_startup" (a scene's),
// "name", "path"}.
struct EntryText {
  bool scene = false;
  bool load_on_startup = false;
  std::string_view name;
  std::string_view path;
};

// The element a save writes for a record of its list; none for a record the
// file does not hold.
std::optional<EntryText> record_text(const Resource* record) {
  if (!record) return std::nullopt;
  switch (record->type) {
    case ResourceType::Object:
      if (auto* r = dynamic_cast<const ObjectResource*>(record); r && record_saved(r, r->path)) {
        return EntryText{false, false, r->name, r->path};
      }
      break;
    case ResourceType::SceneReference:
      if (auto* r = dynamic_cast<const SceneUriResource*>(record); r && record_saved(r, r->path)) {
        return EntryText{true, r->load_on_startup, r->name, r->path};
      }
      break;
    case ResourceType::EnvironmentMap:
      if (auto* r = dynamic_cast<const EnvmapResource*>(record); r && record_saved(r, r->path)) {
        return EntryText{false, false, r->name, r->path};
      }
      break;
    case ResourceType::Texture:
      if (auto* r = dynamic_cast<const TextureResource*>(record); r && record_saved(r, r->path)) {
        return EntryText{false, false, r->name, r->path};
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The element a save writes for a kept entry, as a record of its list is written.
EntryText kept_text(const KeptResourceEntry& entry) {
  return EntryText{entry.list == "scene_uri_resources", entry.load_on_startup, entry.name, entry.path};
}

constexpr uint32_t kEntryLevel = 0x52460001;
constexpr uint32_t kSceneEntryLevel = 0x52460002;
constexpr uint32_t kGradientLevel = 0x52460003;
constexpr uint32_t kGradientEntriesLevel = 0x52460004;

// An element of a resources list, its name and path in pieces when long.
bool put_entry(JsonPiecesWalk& walk, JsonPiecesWriter& out, const EntryText& entry, std::size_t* start) {
  std::size_t stage = 0;
  if (!walk.enter(entry.scene ? kSceneEntryLevel : kEntryLevel, &stage)) {
    *start = out.open_object(JsonPiecesWriter::At::element());
  }
  for (; stage < 3; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      if (entry.scene) out.member("load_on_startup", entry.load_on_startup);
    } else if (!json_put_text_pieces(walk, out, stage == 1 ? "name" : "path", stage == 1 ? entry.name : entry.path)) {
      return false;
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

// The order a save writes the lists in: the byte order of their keys, except
// that the list of a record comes before the list of each entry kept unloaded for
// repeating its name (`before[holder][own]`), so that the next load, which takes
// the lists in the file's order, loads the same record again and keeps the same
// entries. (Lists whose records and kept entries ask for each other's places,
// which only records made before a load can make, keep the byte order between them.)
std::array<int, 4> written_order(const bool (&before)[4][4]) {
  std::array<int, 4> order{};
  bool placed[4] = {false, false, false, false};
  for (std::size_t at = 0; at < order.size(); ++at) {
    int next = -1;
    for (int list = 0; list < 4 && next < 0; ++list) {
      if (placed[list]) continue;
      bool waits = false;
      for (int other = 0; other < 4; ++other) waits = waits || (!placed[other] && before[other][list]);
      if (!waits) next = list;
    }
    for (int list = 0; list < 4 && next < 0; ++list) {
      if (!placed[list]) next = list;  // a cycle: the byte order
    }
    placed[next] = true;
    order[at] = next;
  }
  return order;
}

// The next record after `*after` (the start without one) that `holds` takes,
// passing over the others a stretch at a time (`after` then names the last one
// passed, so that a walk goes on from there); the end when there is none, and
// nullopt when `more` said stop during the pass.
std::optional<RegistryRecords::const_iterator> next_record(const RegistryRecords& records,
                                                           std::optional<std::string>& after,
                                                           const std::function<bool(const Resource*)>& holds,
                                                           const std::function<bool()>& more) {
  auto it = after ? records.upper_bound(*after) : records.begin();
  auto last_passed = records.end();
  std::size_t passed = 0;
  for (; it != records.end(); ++it) {
    if (holds(it->second)) break;
    last_passed = it;
    if (++passed % kPassedPerStretch == 0) {
      after = it->first;
      if (!more()) return std::nullopt;
    }
  }
  if (last_passed != records.end()) after = last_passed->first;
  return it;
}

// Orders kept entries by name; those of one name stay in the order they were
// read (a multiset puts an entry after those of its name).
struct KeptByName {
  bool operator()(const KeptResourceEntry& a, const KeptResourceEntry& b) const { return a.name < b.name; }
};

// The project's resources file: each list its records' elements in name order,
// with the entries the project keeps beside them put in by name, each after the
// record of its name and those of its name kept before it (the order they were
// read in); a list without elements is left out, and a file without lists is
// null. The kept entries are first sorted (a copy of each, a stretch at a
// time); the registry is walked by name, so a pause goes on after the last name
// put, whatever the registry gained or lost meanwhile, and a record under way
// (its name and path in pieces) is found again by its name, or taken back when
// it is gone.
class ResourcesFileMaker final : public ProjectFileMaker {
 public:
  explicit ResourcesFileMaker(Project* project) : project_(project) {}

  bool make(JsonPiecesWriter& out, const std::function<bool()>& more) override {
    pieces_.begin_call(out, more);
    ResourceRegistry* registry = project_ ? project_->registry : nullptr;
    if (!started_) {
      out.begin_object(true);
      started_ = true;
    }
    if (registry && !prepared_ && !prepare(registry, more)) return false;
    using After = ProjectFilePieces::After;
    for (; registry && list_ < order_.size(); ++list_) {
      const int list = order_[list_];
      const auto holds = [list](const Resource* record) {
        return record && list_of_type(record->type) == list && record_text(record);
      };
      std::multiset<KeptResourceEntry, KeptByName>& kept = kept_[static_cast<std::size_t>(list)];
      if (!list_open_) {
        out.begin_list(kResourceLists[static_cast<std::size_t>(list)], true);
        kept_at_ = kept.begin();
        after_.reset();
        list_open_ = true;
      }
      while (true) {
        // The record under way, found again by its name, or the next one.
        auto record = registry->records.end();
        if (pieces_.open() && record_part_) {
          record = registry->records.find(part_name_);
          if (record == registry->records.end() || !holds(record->second)) {
            pieces_.drop();
            after_ = part_name_;
            record = registry->records.end();
          }
        }
        if (!pieces_.open()) {
          const auto next = next_record(registry->records, after_, holds, more);
          if (!next) return false;
          record = *next;
        }
        const std::optional<EntryText> text =
            record != registry->records.end() ? record_text(record->second) : std::nullopt;
        // The entries kept before it: of a name that comes before the record's.
        if (!(pieces_.open() && record_part_) && kept_at_ != kept.end() && (!text || kept_at_->name < text->name)) {
          if (!pieces_.begin(0)) return false;
          record_part_ = false;
          const After after = pieces_.after(put_entry(pieces_.walk(), out, kept_text(*kept_at_), pieces_.start()));
          if (after == After::kAgain) continue;
          if (after == After::kStop) return false;
          tell({pieces_.bytes(), false, nullptr, kept_at_->name});
          ++kept_at_;
          continue;
        }
        if (!text) break;
        if (!pieces_.open()) {
          if (!pieces_.begin(0)) return false;
          record_part_ = true;
          part_name_ = record->first;
        } else {
          pieces_.begin(0);
        }
        const After after = pieces_.after(put_entry(pieces_.walk(), out, *text, pieces_.start()));
        if (after == After::kAgain) continue;
        if (after == After::kStop) return false;
        after_ = part_name_;
        tell({pieces_.bytes(), false, nullptr, text->name});
      }
      out.end_list();
      list_open_ = false;
    }
    out.end_object();
    return true;
  }

 private:
  // The kept entries sorted into their lists, and the lists' order, a stretch
  // at a time; true once done.
  bool prepare(ResourceRegistry* registry, const std::function<bool()>& more) {
    const std::vector<KeptResourceEntry>& entries = project_->kept_resource_entries;
    while (prepared_entries_ < entries.size()) {
      const KeptResourceEntry& entry = entries[prepared_entries_++];
      const auto own = std::find(kResourceLists.begin(), kResourceLists.end(), entry.list);
      if (own != kResourceLists.end()) {
        const auto own_list = static_cast<std::size_t>(own - kResourceLists.begin());
        const Resource* holder = registry_find(registry, entry.name);
        const int holder_list = holder ? list_of_type(holder->type) : -1;
        if (holder_list >= 0 && static_cast<std::size_t>(holder_list) != own_list) {
          before_[holder_list][own_list] = true;
        }
        kept_[own_list].insert(entry);
      }
      if (prepared_entries_ % kPassedPerStretch == 0 && prepared_entries_ < entries.size() && !more()) return false;
    }
    order_ = written_order(before_);
    prepared_ = true;
    return true;
  }

  Project* project_;
  bool started_ = false;
  bool prepared_ = false;
  std::size_t prepared_entries_ = 0;
  bool before_[4][4] = {};
  std::array<std::multiset<KeptResourceEntry, KeptByName>, 4> kept_;
  std::array<int, 4> order_{0, 1, 2, 3};  // the lists by index into kResourceLists
  std::size_t list_ = 0;                  // the place in order_ of the list being put
  bool list_open_ = false;
  std::multiset<KeptResourceEntry, KeptByName>::const_iterator kept_at_;  // the next kept entry of the list
  std::optional<std::string> after_;  // the name of the last record put or passed in the list
  bool record_part_ = false;          // the part under way is a record's (else a kept entry's)
  std::string part_name_;             // the record under way's name in the registry
  ProjectFilePieces pieces_;
};

// A gradient's element: {"entries":[{"color","pos"}, ...],"interpolation","name"}.
bool put_gradient(JsonPiecesWalk& walk, JsonPiecesWriter& out, const GradientResource* record, std::size_t* start) {
  std::size_t stage = 0;
  if (!walk.enter(kGradientLevel, &stage)) *start = out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 3; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      std::size_t i = 0;
      if (!walk.enter(kGradientEntriesLevel, &i)) out.open_list("entries");
      const std::vector<GradientEntry>& entries = record->gradient->entries;
      for (; i < entries.size(); ++i) {
        if (!walk.go_on(i)) return false;
        out.open_object(JsonPiecesWriter::At::element());
        out.member("color", gradient_color_to_text(entries[i]));
        out.member("pos", json_float_value(entries[i].position));
        out.end_object();
      }
      out.end_list();
      walk.leave();
    } else if (stage == 1) {
      out.member("interpolation", record->gradient->interpolation);
    } else if (!json_put_text_pieces(walk, out, "name", record->name)) {
      return false;
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

// The shared gradient set as {"gradient_resources": [...]} in name order (an
// empty list when there is none), walked by name in the set's owner; a
// gradient under way (its entries in pieces) is found again by its name, or
// taken back when it is gone.
class GradientsFileMaker final : public ProjectFileMaker {
 public:
  bool make(JsonPiecesWriter& out, const std::function<bool()>& more) override {
    pieces_.begin_call(out, more);
    if (!started_) {
      out.begin_object(false);
      out.begin_list("gradient_resources", false);
      started_ = true;
    }
    const auto gradient_of = [](const Resource* record) -> const GradientResource* {
      const auto* gradient = dynamic_cast<const GradientResource*>(record);
      return gradient && gradient->type == ResourceType::Gradient && gradient->gradient ? gradient : nullptr;
    };
    const auto holds = [&gradient_of](const Resource* record) { return gradient_of(record) != nullptr; };
    using After = ProjectFilePieces::After;
    if (const ResourceRegistry* owner = gradient_set_owner()) {
      while (true) {
        auto record = owner->records.end();
        if (pieces_.open()) {
          record = owner->records.find(part_name_);
          if (record == owner->records.end() || !holds(record->second)) {
            pieces_.drop();
            after_ = part_name_;
            record = owner->records.end();
          }
        }
        if (!pieces_.open()) {
          const auto next = next_record(owner->records, after_, holds, more);
          if (!next) return false;
          record = *next;
          if (record == owner->records.end()) break;
          if (!pieces_.begin(0)) return false;
          part_name_ = record->first;
        } else {
          pieces_.begin(0);
        }
        const GradientResource* gradient = gradient_of(record->second);
        const After after = pieces_.after(put_gradient(pieces_.walk(), out, gradient, pieces_.start()));
        if (after == After::kAgain) continue;
        if (after == After::kStop) return false;
        after_ = part_name_;
        tell({pieces_.bytes(), false, nullptr, gradient->name});
      }
    }
    pieces_.drop();
    out.end_list();
    out.end_object();
    return true;
  }

 private:
  bool started_ = false;
  std::optional<std::string> after_;  // the name of the last gradient put or passed
  std::string part_name_;             // the gradient under way's name in the set
  ProjectFilePieces pieces_;
};

}  // namespace

std::unique_ptr<ProjectFileMaker> resources_file_maker(Project* project) {
  return std::make_unique<ResourcesFileMaker>(project);
}

std::unique_ptr<ProjectFileMaker> gradient_resources_file_maker() { return std::make_unique<GradientsFileMaker>(); }

bool resources_save(const std::string& path) {
  return project_file_write_made(path, resources_file_maker(rendered_project()));
}

std::size_t resources_text_size() { return project_file_made_size(*resources_file_maker(rendered_project())); }

void resources_texture_cache_replace(const Texture* old_texture, Texture* new_texture, const std::string& path) {
  if (!old_texture) {
    return;
  }
  LoaderTextureCaches* caches = device_state_find<LoaderTextureCaches>();
  if (!caches) {
    return;
  }
  for (auto& [file, texture] : caches->textures) {
    if (texture == old_texture) {
      texture = new_texture;
    }
  }
  std::replace(caches->adopted.begin(), caches->adopted.end(), const_cast<Texture*>(old_texture), new_texture);
  // The file as it is now (changed since the old texture was read, so another key)
  // is the new texture's, unless a load read it already and keeps its own.
  DataStat status;
  if (new_texture && !path.empty() && dataConfinedPath(path) && dataStat(path, &status)) {
    caches->textures.try_emplace(status.id, new_texture);
  }
}

Texture* resources_texture_cache_find(const DataFileId& file) {
  Texture* const* known = cached_entry(&LoaderTextureCaches::textures, file);
  return known ? *known : nullptr;
}

bool resources_texture_cache_keep(const DataFileId& file, Texture* texture) {
  if (!texture) return false;
  LoaderTextureCaches* caches = caches_to_fill();
  if (!caches) return false;
  // A failure kept for the file (an entry's decode that failed) gives way.
  auto [entry, fresh] = caches->textures.try_emplace(file, texture);
  if (!fresh && entry->second) return false;
  entry->second = texture;
  return true;
}

void resources_texture_adopt(Texture* texture) {
  if (!texture) {
    return;
  }
  LoaderTextureCaches* caches = caches_to_fill();
  if (!caches) {
    LOG_ERROR("Texture <%s> handed to the loader without a GPU device to keep it on; not kept", texture->name.c_str());
    return;
  }
  caches->adopted.push_back(texture);
}

std::string gradient_color_to_text(const GradientEntry& entry) {
  auto byte = [](float c) {
    float scaled = c * 255.0f;
    if (!(scaled > 0.0f)) {
      return 0;
    }
    return scaled >= 255.0f ? 255 : static_cast<int>(scaled);
  };
  char text[16];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x", byte(entry.r), byte(entry.g), byte(entry.b), byte(entry.a));
  return text;
}

bool gradient_resources_load(const std::string& path) {
  auto file = project_file_read(path);
  if (!file) {
    return !project_file_was_refused(dataGetFullPath(path));  // a missing file is no fault
  }
  json document;
  if (!parse_file(*file, path, &document)) {
    return false;
  }
  if (document.is_null()) {
    return true;
  }
  auto fail = [&](const std::string& why) {
    std::string full = dataGetFullPath(path);
    LOG_ERROR("Malformed gradient resources in <%s>: %s", full.c_str(), why.c_str());
    project_file_refused(full);
    return false;
  };
  if (!document.is_object()) {
    return fail("the document is not an object");
  }
  const json& list = list_of(document, "gradient_resources");
  if (!list.is_array()) {
    return fail("\"gradient_resources\" is not an array");
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const json& element = list[i];
    // Made only for a message: nothing is built for an element found right.
    const auto where = [i] { return "element " + std::to_string(i); };
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string() ||
        !element.contains("interpolation") || !element["interpolation"].is_number_integer()) {
      return fail(where() + ": needs \"name\" (string) and \"interpolation\" (integer)");
    }
    if (auto entries = element.find("entries"); entries != element.end()) {
      if (!entries->is_array()) {
        return fail(where() + ": \"entries\" is not an array");
      }
      for (const json& entry : *entries) {
        // A null "pos" is what an earlier build wrote for an infinity or NaN.
        if (!entry.is_object() || !entry.contains("color") || !entry["color"].is_string() || !entry.contains("pos") ||
            !(entry["pos"].is_number() || entry["pos"].is_null())) {
          return fail(where() + ": an entry needs \"color\" (string) and \"pos\" (number)");
        }
      }
    }
  }
  say_unknown_gradient_members(document, path);
  if (!current_registry()) {
    LOG_ERROR("No current project to load gradients of <%s> into", dataGetFullPath(path).c_str());
    return false;
  }
  // The file's gradients join the one set every project shares; a name the set
  // already holds (read for an earlier project) keeps its record, edits and all.
  // A gradient whose name an earlier one of the file has is kept under a name of
  // its own, the same at every read, so the set and the next save keep it too.
  LogLineCount clamped("Numbers outside float range", LogLevel::kWarning);
  GradientNames names(list);
  ResourceRegistry* owner = gradient_set_owner();
  const std::string file_shown = text_shown(dataGetFullPath(path));
  KeptGradients renamed;
  std::size_t nulls = 0;
  for (const json& element : list) {
    if (load_stop_requested()) {
      LOG_INFO("Loading gradients of <%s> stopped (interrupted): they are loaded in part", path.c_str());
      return false;
    }
    const std::string& written = element["name"].get_ref<const std::string&>();
    std::string name = names.give(written);
    Resource* held = registry_find(owner, name);
    // A registry of the set that is also a project's own (no shared project) may
    // hold the name for another kind of record: the gradient takes another name.
    while (held && held->type != ResourceType::Gradient) {
      name = names.another(written);
      held = registry_find(owner, name);
    }
    if (held) {
      continue;
    }
    auto gradient = std::make_unique<Gradient>();
    gradient->interpolation = element["interpolation"].get<int32_t>();
    gradient->entries.push_back(GradientEntry{1.0f, 1.0f, 1.0f, 1.0f, 0.0f});
    if (auto entries = element.find("entries"); entries != element.end()) {
      gradient->entries.clear();
      for (const json& entry : *entries) {
        std::string color = entry["color"].get<std::string>();
        unsigned long v = std::strtoul(color.c_str(), nullptr, 16);
        GradientEntry e;
        e.r = static_cast<float>((v >> 24) & 0xff) / 255.0f;
        e.g = static_cast<float>((v >> 16) & 0xff) / 255.0f;
        e.b = static_cast<float>((v >> 8) & 0xff) / 255.0f;
        e.a = static_cast<float>(v & 0xff) / 255.0f;
        e.position = json_float(entry["pos"], "gradient entry pos", &clamped, 0.0f, &nulls);
        gradient->entries.push_back(e);
      }
      std::stable_sort(gradient->entries.begin(), gradient->entries.end(),
                       [](const GradientEntry& a, const GradientEntry& b) { return a.position < b.position; });
    }
    gradient_set_add_read(name, std::move(gradient));
    if (name != written) renamed.note(written, name);
  }
  if (renamed.count > 0) {
    say_kept(fmt::format("{0} of <{1}> repeat a name taken before them; each is kept under a name of its own (the "
                         "first, <{2}>, as <{3}>), and the next save writes them so",
                         gradients_counted(renamed.count), file_shown, renamed.first_written, renamed.first_kept));
  }
  json_null_numbers_said(nulls, dataGetFullPath(path));
  gradient_resources_share();
  std::vector<Gradient*> gradients;
  for (GradientResource* g : gradient_set_records()) {
    if (g->gradient) {
      gradients.push_back(g->gradient);
    }
  }
  if (resource_load_hooks().gradient_texture_update) {
    resource_load_hooks().gradient_texture_update(gradients);
  } else if (!gradients.empty()) {
    report_unavailable("Gradient texture");
  }
  return true;
}

void gradient_resources_share() {
  ResourceRegistry* registry = current_registry();
  if (!registry || registry == gradient_set_owner()) return;
  std::string first;
  if (const std::size_t held = gradient_set_share_with(registry, &first); held > 0) {
    const Project* project = rendered_project();
    say_kept(fmt::format("{0} of the shared set share a name with a project's own resource: <{1}> finds its "
                         "resource under the name, and the gradients stay in the shared set (the first: <{2}>)",
                         gradients_counted(held), project ? text_shown(project->name) : std::string(),
                         text_shown(first)));
  }
}

bool gradient_resources_save(const std::string& path) {
  // A file that already says the same is left alone, so an exit that changed no
  // gradient does not rewrite it (nor reformat the bundled one).
  return project_file_write_made(path, gradient_resources_file_maker(), true);
}

std::size_t gradient_resources_text_size() { return project_file_made_size(*gradient_resources_file_maker()); }

void resources_loader_release() { process_state_drop<LoaderState>(); }
