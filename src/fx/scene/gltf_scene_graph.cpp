#include "fx/scene/gltf_scene_graph.h"

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_scene_plan.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/timer.h"

namespace {

// A node's transform from the model: a number past the float range there is
// stored finite (the graph file holds it).
void set_vec3(EngineComponent* component, Cvar* cvar, const vec3& v) {
  if (cvar) {
    cvar->value[0] = v.x;
    cvar->value[1] = v.y;
    cvar->value[2] = v.z;
    cvar_keep_finite(cvar, component, FiniteSource::kModel);
  }
}

// A scene that is not added, or added in part, is said where the person who
// asked for it looks: the log and the Event log.
void say(const std::string& line) {
  LOG_ERROR("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

// The node editor's default spot for new nodes, plus the offset.
void place(EngineComponent* component, float offset_x, float offset_y) {
  if (GltfNodePlacement hook = gltf_node_placement_hook()) {
    hook(component, offset_x, offset_y);
    return;
  }
  component->editor_x = 400.0f + offset_x;
  component->editor_y = 200.0f + offset_y;
}

// Installed by the editor's wiring.
struct GltfPlacementSlot {
  GltfNodePlacement hook = nullptr;
};

}  // namespace

GltfNodePlacement& gltf_node_placement_hook() { return process_state<GltfPlacementSlot>().hook; }

bool graph_load_scene(const std::string& path, SceneGraphBuildReport* report) {
  ScopedTimer timer(fmt::format("LoadScene:{0}", path));
  SceneGraphBuildReport local;
  SceneGraphBuildReport& out = report ? *report : local;
  out = {};

  GltfFile file;
  const bool loaded = gltf_file_load(path, &file);
  LOG_INFO("Result: %d", loaded ? 0 : 1);
  if (!loaded) {
    say(fmt::format("Scene <{0}>: the file could not be read as a glTF model (the log says why); nothing was added",
                    text_shown(path)));
    return false;
  }
  GltfScenePlan plan;
  if (!gltf_scene_graph_plan(file, &plan)) {
    say(fmt::format("Scene <{0}>: the file has no scene that can be added (the log says why); nothing was added",
                    text_shown(path)));
    return false;
  }
  ComponentList* components = current_components();
  ResourceRegistry* registry = current_registry();
  if (!components || !registry) {
    LOG_ERROR("Scene <%s>: no current project to build the graph into", path.c_str());
    return false;
  }

  // Both node types must be there before anything is made: a group without its
  // renderers, or renderers without their group, is not the scene.
  const int32_t group_type = node_type_find("SceneGroup");
  const int32_t renderer_type = node_type_find("Meshrenderer");
  const bool have_group = node_type_factory(group_type) != nullptr;
  const bool have_renderer = node_type_factory(renderer_type) != nullptr;
  if (!have_group || !have_renderer) {
    if (!have_group) {
      out.not_built.push_back(fmt::format("scene group <{0}>", plan.group_name));
    }
    if (!have_renderer) {
      for (const GltfRendererPlan& renderer : plan.renderers) {
        out.not_built.push_back(fmt::format("mesh renderer <{0}>", renderer.name));
      }
    }
    // node_type_create logs each missing type once as not available.
    std::string missing;
    if (!have_group) {
      node_type_create(group_type, plan.group_name);
      missing = "SceneGroup";
    }
    if (!have_renderer) {
      node_type_create(renderer_type, plan.group_name);
      missing += missing.empty() ? "Meshrenderer" : " and Meshrenderer";
    }
    LOG_ERROR("Scene <%s>: node type %s not available in this build; %zu nodes not built", path.c_str(),
              missing.c_str(), out.not_built.size());
    return false;
  }

  // The renderers name the records the import gives their meshes, so the file
  // is imported into the project first, as "Load Resources" imports it: what
  // the project holds of it already is reused, the rest read now. Only the
  // record of each mesh is kept past this block; the import's CPU copies of
  // the meshes and pixels go with it.
  std::vector<const ObjectResource*> mesh_records;
  {
    GltfImport import;
    if (!gltf_import_file_parsed(file, &import)) {
      say(fmt::format("Scene <{0}>: the file could not be imported; nothing was added", text_shown(path)));
      return false;
    }
    mesh_records.reserve(import.meshes.size());
    for (const GltfMeshImport& mesh : import.meshes) mesh_records.push_back(mesh.record);
  }
  // A renderer whose mesh gave no object (refused, or its levels could not be
  // made: the import said why) is not made: it would draw nothing and name
  // nothing that loads. Nor is one whose mesh's record is not listed under its
  // name (a resource of the project's own holds that name, and keeps it): the
  // name would lead the renderer to that resource, not to the file's mesh.
  const auto has_object = [&mesh_records](const GltfRendererPlan& step) -> const ObjectResource* {
    const ObjectResource* record = step.mesh < mesh_records.size() ? mesh_records[step.mesh] : nullptr;
    return record && !record->objects.empty() && record->objects.front() ? record : nullptr;
  };
  const auto drawable = [&](const GltfRendererPlan& step) -> const ObjectResource* {
    const ObjectResource* record = has_object(step);
    return record && registry_holds(registry, record) ? record : nullptr;
  };
  std::size_t without_object = 0;
  std::size_t unnamed = 0;
  const GltfRendererPlan* first_without = nullptr;
  const GltfRendererPlan* first_unnamed = nullptr;
  for (const GltfRendererPlan& step : plan.renderers) {
    if (drawable(step)) continue;
    if (has_object(step)) {
      if (!first_unnamed) first_unnamed = &step;
      ++unnamed;
    } else {
      if (!first_without) first_without = &step;
      ++without_object;
    }
  }
  if (without_object + unnamed > 0) {
    const bool none = without_object + unnamed == plan.renderers.size();
    const char* outcome = none ? "nothing was added" : "the others were added";
    if (without_object > 0) {
      say(fmt::format(
          "Scene <{0}>: {1} of its {2} mesh renderers not made: the import gave their meshes no object (the first: "
          "<{3}>, mesh {4} of the file; the lines above say why); {5}",
          text_shown(path), count_grouped(without_object), count_grouped(plan.renderers.size()),
          text_shown(first_without->name), first_without->mesh, outcome));
    }
    if (unnamed > 0) {
      say(fmt::format(
          "Scene <{0}>: {1} of its {2} mesh renderers not made: the names of their meshes are held by resources of "
          "the project's own, which keep them (the first: <{3}>, mesh {4} of the file, named <{5}>); rename those "
          "resources to add them; {6}",
          text_shown(path), count_grouped(unnamed), count_grouped(plan.renderers.size()),
          text_shown(first_unnamed->name), first_unnamed->mesh, text_shown(has_object(*first_unnamed)->name), outcome));
    }
    if (none) {
      for (const GltfRendererPlan& step : plan.renderers) {
        out.not_built.push_back(fmt::format("mesh renderer <{0}>", step.name));
      }
      return false;
    }
  }

  EngineComponent* group = node_type_create(group_type, plan.group_name);
  if (!group) {
    out.not_built.push_back(fmt::format("scene group <{0}>", plan.group_name));
    LOG_ERROR("Scene <%s>: the scene-group node <%s> could not be made; nothing built", path.c_str(),
              plan.group_name.c_str());
    return false;
  }
  component_add_child_input(group);
  component_add_entity_output(group);
  place(group, 0.0f, 0.0f);
  components->push_back(group);
  group->collapsed = true;
  out.created.push_back(group);

  std::vector<EngineComponent*> renderers;
  for (const GltfRendererPlan& step : plan.renderers) {
    const ObjectResource* record = drawable(step);
    if (!record) {
      out.not_built.push_back(fmt::format("mesh renderer <{0}>", step.name));
      continue;
    }
    EngineComponent* renderer = node_type_create(renderer_type, step.name);
    if (!renderer) {
      out.not_built.push_back(fmt::format("mesh renderer <{0}>", step.name));
      LOG_ERROR("Scene <%s>: the mesh renderer <%s> could not be made", path.c_str(), step.name.c_str());
      continue;
    }
    // The renderer draws the object its "object" parameter names while nothing is
    // connected to its "obj" input: the record the import gave the mesh.
    if (Cvar* object = CvarTreeNodeFindCvar("object", renderer->GetCvarTree())) {
      object->text = record->name;
      renderer->RefreshInputs();
    } else {
      LOG_WARN("Scene <%s>: mesh renderer <%s> has no \"object\" parameter", path.c_str(), step.name.c_str());
    }
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    if (renderer->GetTransformCvars(&position, &rotation, &scale)) {
      set_vec3(renderer, position, step.position);
      set_vec3(renderer, rotation, step.rotation_degrees);
      set_vec3(renderer, scale, step.scale);
    } else {
      LOG_WARN("Scene <%s>: mesh renderer <%s> has no transform parameters", path.c_str(), step.name.c_str());
    }
    component_add_child_input(renderer);
    component_add_entity_output(renderer);
    renderers.push_back(renderer);
    components->push_back(renderer);
    out.created.push_back(renderer);
  }

  // Every renderer placed first, then all connected to the group's "child" input
  // at once and ordered once by the editor positions of their nodes, as the group
  // orders its connections: connecting them one by one would sort the growing
  // list again after each, a cost of the renderers' number squared.
  InputPin* child = group->child_input;
  for (std::size_t k = 0; k < renderers.size(); ++k) {
    EngineComponent* renderer = renderers[k];
    renderer->parent_id = group->id;
    place(renderer, -150.0f, 75.0f * static_cast<float>(k + 1));
    if (renderer->entity_output && child) {
      input_connection_append(child, renderer->entity_output->id);  // a new output: listed nowhere yet
    }
  }
  if (child && !child->connections.empty()) {
    input_connections_sort(group);
  }
  graph_structure_changed();
  return out.not_built.empty();
}

