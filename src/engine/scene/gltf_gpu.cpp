#include "engine/scene/gltf_gpu.h"

#include <fmt/format.h>

#include "engine/api/cpu_image.h"
#include "engine/api/image_textures.h"
#include "engine/api/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_file.h"
#include "engine/scene/model_import_gpu.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "engine/graph/project.h"
#include "system/timer.h"

namespace {

// Image resource name -> texture of an image read from a file URI. Process-wide and
// never emptied: a second file (or project) naming the same image reuses it.
HashMap<std::string, Texture*>& image_cache() {
  static HashMap<std::string, Texture*> cache;
  return cache;
}

SceneGraphHooks& hooks_storage() {
  static SceneGraphHooks hooks;
  return hooks;
}

bool renderer_object_reported = false;

Texture* texture_from_pixels(const CpuImage& pixels, const std::string& name) {
  // A full mip chain only where the downsampler can fill it; any other image type
  // keeps one level, so no level is ever sampled unfilled.
  const bool with_mips = mip_program_format(pixels.image_type) != nullptr;
  const int32_t width = static_cast<int32_t>(pixels.width);
  const int32_t height = static_cast<int32_t>(pixels.height);
  Texture* texture = with_mips ? txtCreateWithMips(name, kTextureKind2D, width, height, pixels.image_type)
                               : txtCreate(name, kTextureKind2D, width, height, pixels.image_type);
  if (!texture || texture->id == 0) {
    LOG_ERROR("glTF image <%s>: no texture of %u x %u (image type %d)", name.c_str(), pixels.width, pixels.height,
              pixels.image_type);
    txtRelease(texture);
    return nullptr;
  }
  txtUpdate(texture, &pixels, 0);
  if (with_mips) {
    txtGenerateMipmaps(texture);
  }
  txtSetName(texture, name);
  // As for textures from image files: the flags tell later users what it holds.
  if (pixels.image_type == IMAGE_TYPE_RGBA8 || pixels.image_type == IMAGE_TYPE_RGB8) {
    texture->colour_image = 1;
    texture->sampled_only = 1;
  }
  return texture;
}

void set_vec3(Cvar* cvar, const vec3& v) {
  if (cvar) {
    cvar->value[0] = v.x;
    cvar->value[1] = v.y;
    cvar->value[2] = v.z;
  }
}

void place(EngineComponent* component, float offset_x, float offset_y) {
  if (hooks_storage().set_editor_position) {
    hooks_storage().set_editor_position(component, offset_x, offset_y);
    return;
  }
  component->editor_x = 400.0f + offset_x;
  component->editor_y = 200.0f + offset_y;
}

}  // namespace

std::vector<Object*> gltf_build_objects(const ImportedObject& object) {
  std::vector<Object*> objects;
  for (std::size_t level = 0; level < object.levels.size(); ++level) {
    const ImportedMesh& mesh = object.levels[level];
    Object* built = imported_mesh_create_object(mesh, fmt::format("{0} level {1}", mesh.name, level));
    if (!built) {
      LOG_ERROR("glTF mesh <%s>: level of detail %zu could not be made; %zu levels kept", mesh.name.c_str(), level,
                objects.size());
      break;
    }
    objects.push_back(built);
  }
  return objects;
}

Texture* gltf_build_texture(const GltfImageImport& image) {
  const bool from_file = !image.source_path.empty();
  if (from_file) {
    auto it = image_cache().find(image.resource_name);
    if (it != image_cache().end()) {
      return it->second;
    }
  }
  if (!image.pixels) {
    return nullptr;
  }
  Texture* texture = texture_from_pixels(*image.pixels, image.resource_name);
  if (texture && from_file) {
    image_cache()[image.resource_name] = texture;
  }
  return texture;
}

void gltf_attach_scene_to_levels(ObjectResource* record, GltfScene* scene) {
  if (!record) {
    return;
  }
  for (Object* object : record->objects) {
    if (object) {
      object->gltf_scene = scene;
    }
  }
}

GltfImportHooks gltf_gpu_hooks() {
  GltfImportHooks hooks;
  hooks.build_objects = gltf_build_objects;
  hooks.attach_scene = gltf_attach_scene_to_levels;
  hooks.build_texture = gltf_build_texture;
  return hooks;
}

bool gltf_import_file(const std::string& path) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to import into", path.c_str());
    return false;
  }
  return gltf_import_into(registry, path, gltf_gpu_hooks());
}

bool gltf_reload_objects(const std::string& path) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to reload into", path.c_str());
    return false;
  }
  return gltf_reload_objects_into(registry, path, gltf_gpu_hooks());
}

SceneGraphHooks& scene_graph_hooks() { return hooks_storage(); }

bool graph_load_scene(const std::string& path, SceneGraphBuildReport* report) {
  ScopedTimer timer(fmt::format("LoadScene:{0}", path));
  SceneGraphBuildReport local;
  SceneGraphBuildReport& out = report ? *report : local;
  out = {};

  GltfFile file;
  const bool loaded = gltf_file_load(path, &file);
  LOG_INFO("Result: %d", loaded ? 0 : 1);
  if (!loaded) {
    return false;
  }
  GltfScenePlan plan;
  if (!gltf_scene_graph_plan(file, &plan)) {
    return false;
  }
  ComponentList* components = current_components();
  if (!components) {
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

  ResourceRegistry* registry = current_registry();
  std::vector<EngineComponent*> renderers;
  for (const GltfRendererPlan& step : plan.renderers) {
    EngineComponent* renderer = node_type_create(renderer_type, step.name);
    if (!renderer) {
      out.not_built.push_back(fmt::format("mesh renderer <{0}>", step.name));
      LOG_ERROR("Scene <%s>: the mesh renderer <%s> could not be made", path.c_str(), step.name.c_str());
      continue;
    }
    Resource* record = registry_find(registry, step.resource_name);
    if (record && record->type == ResourceType::Object) {
      if (hooks_storage().set_renderer_object) {
        hooks_storage().set_renderer_object(renderer, step.resource_name);
        renderer->RefreshInputs();
      } else if (!renderer_object_reported) {
        renderer_object_reported = true;
        LOG_WARN("Scene <%s>: mesh renderers cannot be given their objects in this build", path.c_str());
      }
    }
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    if (renderer->GetTransformCvars(&position, &rotation, &scale)) {
      set_vec3(position, step.position);
      set_vec3(rotation, step.rotation_degrees);
      set_vec3(scale, step.scale);
    } else {
      LOG_WARN("Scene <%s>: mesh renderer <%s> has no transform parameters", path.c_str(), step.name.c_str());
    }
    component_add_child_input(renderer);
    component_add_entity_output(renderer);
    renderers.push_back(renderer);
    components->push_back(renderer);
    out.created.push_back(renderer);
  }

  for (std::size_t k = 0; k < renderers.size(); ++k) {
    EngineComponent* renderer = renderers[k];
    // Placed before it is connected: the group orders its "child" connections by
    // the editor positions of their nodes.
    renderer->parent_id = group->id;
    renderer->editor_x = group->editor_x - 150.0f;
    renderer->editor_y = group->editor_y + 75.0f * static_cast<float>(k + 1);
    if (renderer->entity_output && group->child_input) {
      group->ConnectInput("child", renderer->entity_output->id);
    }
  }
  graph_structure_changed();
  if (hooks_storage().sync_editor_positions) {
    hooks_storage().sync_editor_positions();
  }
  return out.not_built.empty();
}

void gltf_gpu_install_resource_hooks() {
  ResourceLoadHooks& hooks = resource_load_hooks();
  hooks.gltf_import = [](const std::string& path) { gltf_import_file(path); };
  hooks.object_import = model_import_object_hook;
}

Texture* gltf_image_cache_find(const std::string& resource_name) {
  auto it = image_cache().find(resource_name);
  return it == image_cache().end() ? nullptr : it->second;
}

void gltf_gpu_test_reset() {
  image_cache().clear();
  hooks_storage() = {};
  renderer_object_reported = false;
}
