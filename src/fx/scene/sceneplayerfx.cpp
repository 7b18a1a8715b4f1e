#include "fx/scene/sceneplayerfx.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "engine/api/grd_context.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "engine/scene/scene.h"
#include "engine/shaders/program.h"
#include "fx/scene/scene_pass_table.h"
#include "fx/scene/scene_records.h"
#include "fx/scene/sceneplayer_passes.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

const char* const kBlendModes[] = {"Additive", "Alpha Blend", nullptr};

// The 45 parameters in saved order (ScenePlayerRow). "camera_idx" ranges over the scene's cameras
// (set from the scene at construction); the colours carry no alpha.
const NodeParam kSceneplayerParams[] = {
    {.name = "debug_string", .type = ParamType::Text, .display_only = true},
    {.name = "camera_idx", .type = ParamType::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    {.name = "fov", .type = ParamType::Float, .def = {45.0f}, .min = 5.0f, .max = 120.0f, .keyable = true},
    {.name = "near", .type = ParamType::Float, .def = {0.01f}, .min = 0.01f, .max = 10.0f},
    // A far plane of 0.1 would render nothing past 0.1 units: 1000, inside the range.
    {.name = "far", .type = ParamType::Float, .def = {1000.0f}, .min = 1.0f, .max = 1000.0f},
    {.name = "ambient", .type = ParamType::Color, .def = {0.3f, 0.3f, 0.3f, 1.0f}},
    {.name = "fill", .type = ParamType::Color, .def = {0.1f, 0.1f, 0.1f, 1.0f}},
    {.name = "fog color", .type = ParamType::Color, .def = {0.0f, 0.0f, 0.0f, 1.0f}},
    {.name = "fog color blend", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    {.name = "fog range", .type = ParamType::Float, .def = {1000.0f}, .min = 10.0f, .max = 10000.0f, .keyable = true},
    {.name = "fog height", .type = ParamType::Float, .def = {1000.0f}, .min = 10.0f, .max = 10000.0f},
    {.name = "fog height density", .type = ParamType::Float, .def = {0.2f}, .min = 0.0f, .max = 1.0f},
    {.name = "envmap",
     .type = ParamType::Resource,
     .text = "env_texture::default",
     .resource_type = ResourceType::EnvironmentMap},
    {.name = "envmap intensity", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    {.name = "shadowsplit", .type = ParamType::Float, .def = {0.75f}, .min = 0.1f, .max = 0.995f},
    {.name = "Screen Space Reflections", .type = ParamType::Bool},
    {.name = "SSR Depth Thickness", .type = ParamType::Float, .def = {0.1f}, .min = 0.0f, .max = 5.0f},
    {.name = "SSR Strength", .type = ParamType::Float, .def = {0.1f}, .min = 0.0f, .max = 5.0f},
    {.name = "Screen Space Ambient Occlusion", .type = ParamType::Bool, .keyable = true},
    {.name = "SSAO Intensity", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    {.name = "SSAO Bias", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    {.name = "SSAO Radius", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    {.name = "SSAO Specular From Diffuse", .type = ParamType::Float, .min = 0.0f, .max = 1.0f},
    {.name = "VX Occlusion Strength",
     .type = ParamType::Float,
     .def = {0.1f},
     .min = 0.0f,
     .max = 1.0f,
     .keyable = true},
    {.name = "VX Illumination Strength",
     .type = ParamType::Float,
     .def = {0.1f},
     .min = 0.0f,
     .max = 1.0f,
     .keyable = true},
    {.name = "VX Illumination Base Strength", .type = ParamType::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    {.name = "Occlusion Base Strength", .type = ParamType::Float, .min = 0.0f, .max = 1.0f},
    {.name = "RT Strength", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    {.name = "Enabled", .type = ParamType::Bool, .def = {1.0f}, .keyable = true, .branch = "Volumetric Fog"},
    {.name = "Strength",
     .type = ParamType::Float,
     .def = {0.1f},
     .min = 0.0f,
     .max = 3.0f,
     .keyable = true,
     .branch = "Volumetric Fog"},
    {.name = "Intensity",
     .type = ParamType::Float,
     .def = {0.1f},
     .min = 0.0f,
     .max = 10.0f,
     .keyable = true,
     .branch = "Volumetric Fog"},
    {.name = "Scattering",
     .type = ParamType::Float,
     .def = {10.0f},
     .min = 0.0f,
     .max = 50.0f,
     .branch = "Volumetric Fog"},
    {.name = "Sampling Mip",
     .type = ParamType::Float,
     .def = {3.5f},
     .min = 0.0f,
     .max = 4.0f,
     .keyable = true,
     .branch = "Volumetric Fog"},
    {.name = "Trace Step",
     .type = ParamType::Float,
     .def = {50.0f},
     .min = 10.0f,
     .max = 500.0f,
     .branch = "Volumetric Fog"},
    {.name = "Tint Color", .type = ParamType::Color, .def = {1.0f, 1.0f, 1.0f, 0.0f}, .branch = "Volumetric Fog"},
    {.name = "Noise Base",
     .type = ParamType::Float,
     .def = {0.1f},
     .min = 0.0f,
     .max = 1.0f,
     .branch = "Volumetric Fog"},
    {.name = "Noise Strength",
     .type = ParamType::Float,
     .def = {1.0f},
     .min = 0.0f,
     .max = 1.0f,
     .branch = "Volumetric Fog"},
    {.name = "Temporal Accumulation Factor",
     .type = ParamType::Float,
     .def = {0.75f},
     .min = 0.0f,
     .max = 1.0f,
     .branch = "Volumetric Fog"},
    {.name = "Noise Offset", .type = ParamType::Vec3, .keyable = true, .branch = "Volumetric Fog"},
    {.name = "New Frame Blend Factor",
     .type = ParamType::Float,
     .def = {0.25f},
     .min = 0.0f,
     .max = 1.0f,
     .branch = "TAA"},
    {.name = "Neighborhood Clamp Gamma",
     .type = ParamType::Float,
     .def = {0.75f},
     .min = 0.0f,
     .max = 1.0f,
     .branch = "TAA"},
    {.name = "Camera Jitter Range", .type = ParamType::Float, .min = 0.0f, .max = 4.0f, .branch = "TAA"},
    {.name = "Jitter Sequence Index",
     .type = ParamType::Float,
     .def = {-1.0f},
     .min = -1.0f,
     .max = 8.0f,
     .branch = "TAA"},
    {.name = "Setup For Screenshots", .type = ParamType::Bool, .branch = "TAA"},
    {.name = "Blend Mode", .type = ParamType::Enum, .keyable = true, .items = kBlendModes, .branch = "Transparencies"},
};
static_assert(std::size(kSceneplayerParams) == ScenePlayerRow::BlendMode + 1);

// The scene of a scene player made by its type: one default camera.
Scene* default_scene() {
  Scene* scene = scene_create();
  Camera* camera = camera_create(45.0f);
  const RenderSize& size = render_size();
  camera->aspect = size.height > 0 ? static_cast<float>(size.width) / static_cast<float>(size.height) : 1.0f;
  scene_add_camera(scene, camera);
  return scene;
}

struct ScenePlayerPrograms {
  Program* background = nullptr;
  Program* picking = nullptr;
  bool loaded = false;
};

// The programs belong to the shader pipeline: the process state only names them.
struct ScenePlayerState {
  sceneplayerfx* current = nullptr;
  ScenePlayerPrograms programs;
};

ScenePlayerPrograms& sceneplayer_programs() { return process_state<ScenePlayerState>().programs; }

bool device_present() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

// A program whose stage failed leaves its slot empty; the pass that needs it is skipped.
Program* load_compute(const std::string& path, const char* debug_name) {
  Program* program = program_build_compute(path, empty_define_map);
  if (!program || program->invalid) {
    LOG_ERROR("Scene player: the program %s did not build; its pass is skipped", path.c_str());
    return nullptr;
  }
  program->name = debug_name;
  return program;
}

// The record an output pin of the current project publishes.
Resource* record_of(int32_t pin_id) { return output_data_by_pin_id(pin_id); }

Camera* camera_of(Resource* record) {
  if (auto* c = dynamic_cast<CameraResource*>(record)) return c->camera;
  if (auto* l = dynamic_cast<LayerResource*>(record)) return l->camera;
  return nullptr;
}

void first_components(sceneplayerfx* player) {
  const std::vector<EngineComponent*> raytracers = components_of_type(kRaytracerTypeIndex);
  const std::vector<EngineComponent*> voxelizers = components_of_type(kVoxelizerTypeIndex);
  player->first_raytracer = raytracers.empty() ? nullptr : raytracers.front();
  player->first_voxelizer = voxelizers.empty() ? nullptr : voxelizers.front();
  player->first_components_generation = graph_structure_generation();
}

// Steps shared by Process and the camera update: the active camera by "camera_idx",
// the followed camera, the default camera's lens, the split factor, the project's
// fly camera and "debug_string".
Camera* choose_camera(sceneplayerfx* player) {
  Scene* scene = player->scene;
  const int32_t k = sceneplayer_camera_index(player);
  Camera* active = scene->cameras.empty() ? player->default_camera : scene->cameras[static_cast<size_t>(k)];
  scene->active_camera = active;
  player->controller.followed = active;
  if (k == 0 && active) {
    active->far_plane = player->param(ScenePlayerRow::Far)->value[0];
    active->near_plane = player->param(ScenePlayerRow::Near)->value[0];
    active->fov = player->param(ScenePlayerRow::Fov)->value[0];
  }
  if (active) active->cascade_split_factor = player->param(ScenePlayerRow::Shadowsplit)->value[0];
  if (Project* project = rendered_project()) project->fly_camera = &player->controller;
  player->param(ScenePlayerRow::DebugString)->text = fmt::format("Camera:{0}", active ? active->name : std::string());
  return active;
}

// One "fx" connection's lights: its light and, for a shadow-casting point light,
// the face lights that carry it (each renders its own shadow map and lights its
// own sixth of the space around it).
void connection_lights(int32_t id, absl::InlinedVector<Light*, 7>* out) {
  out->clear();
  auto* record = dynamic_cast<LightResource*>(record_of(id));
  if (!record || record->type != ResourceType::Light || !record->light) return;
  out->push_back(record->light);
  for (Light* face : record->light->face_light_list) {
    if (face) out->push_back(face);
  }
}

// The whole light list, from every "fx" connection in order, and where each
// connection's lights went.
void take_lights(sceneplayerfx* player) {
  Scene* scene = player->scene;
  SceneLightTakes& t = player->light_takes;
  scene->lights.clear();
  t.takes.clear();
  t.ids.clear();
  t.places.clear();
  ++t.whole_takes;
  if (player->fx_input) {
    absl::InlinedVector<Light*, 7> lights;
    const std::vector<int32_t>& ids = player->fx_input->connections;
    t.ids = ids;
    t.takes.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      connection_lights(ids[k], &lights);
      t.takes.push_back({static_cast<uint32_t>(scene->lights.size()), static_cast<uint32_t>(lights.size())});
      t.places[ids[k]].push_back(static_cast<uint32_t>(k));
      scene->lights.insert(scene->lights.end(), lights.begin(), lights.end());
    }
  }
  t.total = scene->lights.size();
  t.connections = connections_generation();
}

// The lights of the connections that list one of the outputs, taken again in
// their places; false (the list partly taken) when only a whole take is right.
bool retake_lights_of(sceneplayerfx* player, std::span<const int32_t> outputs) {
  SceneLightTakes& t = player->light_takes;
  std::vector<Light*>& list = player->scene->lights;
  if (outputs.empty() || !player->fx_input || list.size() != t.total) return false;
  if (t.connections != connections_generation()) {
    // Some connection changed somewhere: the list stands if "fx" lists what it did.
    if (player->fx_input->connections.ids() != t.ids) return false;
    t.connections = connections_generation();
  }
  absl::InlinedVector<Light*, 7> lights;
  for (const int32_t id : outputs) {
    auto it = t.places.find(id);
    if (it == t.places.end()) return false;
    connection_lights(id, &lights);
    for (const uint32_t k : it->second) {
      const SceneLightTakes::Take& take = t.takes[k];
      if (lights.size() != take.count) return false;
      std::copy(lights.begin(), lights.end(), list.begin() + take.first);
    }
  }
  return true;
}

// The default camera, then every camera on "cmr" in order; the last one found is
// the active camera, and "camera_idx" ranges over the list.
void take_cameras(sceneplayerfx* player) {
  Scene* scene = player->scene;
  scene->cameras.clear();
  scene->cameras.push_back(player->default_camera);
  scene->active_camera = player->default_camera;
  if (player->camera_input) {
    for (int32_t id : player->camera_input->connections) {
      if (Camera* camera = camera_of(record_of(id))) {
        scene->cameras.push_back(camera);
        scene->active_camera = camera;
      }
    }
  }
  player->param(ScenePlayerRow::CameraIdx)->max = static_cast<float>(scene->cameras.size()) - 1.0f;
}

// What every change told to the player leaves as a rebuild of the scene would,
// beyond the lists it took again: the last camera found is active until the
// player's next frame chooses, the first raytracer and voxelizer are those of
// the list now, and the player is the one processed last.
void told_of_a_change(sceneplayerfx* player) {
  Scene* scene = player->scene;
  if (!scene->cameras.empty()) scene->active_camera = scene->cameras.back();
  if (player->first_components_generation != graph_structure_generation()) first_components(player);
  current_scene_player() = player;
}

}  // namespace

sceneplayerfx*& current_scene_player() { return process_state<ScenePlayerState>().current; }

Program* sceneplayer_background_program() { return sceneplayer_programs().background; }
Program* sceneplayer_picking_program() { return sceneplayer_programs().picking; }

void sceneplayer_programs_load() {
  ScenePlayerPrograms& p = sceneplayer_programs();
  if (p.loaded || !device_present()) {
    return;  // once per run; without a device there is nothing to build yet
  }
  p.loaded = true;
  p.background = load_compute("shaders/deferred/basic_background_defered.comp", "Sceneplayer: Background");
  p.picking = load_compute("shaders/deferred/fetch_material_for_position.comp", "Sceneplayer: Picking");
}

LayerResource* layer_resource_create(const std::string& name) {
  auto* layer = new LayerResource(name, nullptr);
  if (Project* project = rendered_project(); project && project->registry) {
    registry_insert_into(project->registry, name, layer);
  }
  return layer;
}

EngineComponent* component_find_by_uuid(uint64_t uuid) {
  const ComponentList* components = current_components();
  if (!components) return nullptr;
  for (EngineComponent* c : *components) {
    if (c && c->uuid == uuid) return c;
  }
  return nullptr;
}

sceneplayerfx::sceneplayerfx(const std::string& node_name) : sceneplayerfx(node_name, default_scene()) {}

sceneplayerfx::sceneplayerfx(const std::string& node_name, Scene* shown)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  sceneplayer_programs_load();
  scene_passes_make_programs();

  if (Material* root = findRootMaterial("wireframe")) {
    wireframe_material = new Material;
    material_init(wireframe_material, root->name, root->kind, root->main_program, root->shadow_program);
    wireframe_material->root = root;
  }

  scene = shown;
  default_camera = scene->cameras.front();

  declare(kSceneplayerParams);
  param(ScenePlayerRow::CameraIdx)->max = static_cast<float>(scene->cameras.size());
  for (int32_t colour :
       {ScenePlayerRow::Ambient, ScenePlayerRow::Fill, ScenePlayerRow::FogColor, ScenePlayerRow::FogTint}) {
    param(colour)->has_alpha = false;
  }

  // The controller's branch ("controller") comes first under the node's tree.
  CvarTreeNode* tree = GetCvarTree();
  CvarTreeNode* previous = CvarTreeCurrent();
  CvarTreeSetCurrent(tree);
  camera_controller_init(&controller, "controller");
  CvarTreeSetCurrent(previous);
  std::rotate(tree->children.begin(), tree->children.end() - 1, tree->children.end());
  // The scene player's view follows the camera "camera_idx" chooses until the user
  // flies it (a move or pitch detaches it); a controller that started detached would
  // keep rendering from the origin whatever camera is chosen. Saved values win.
  controller.detached.value[0] = 0.0f;
  controller.detached.default_value[0] = 0.0f;
  if (Project* project = rendered_project()) project->fly_camera = &controller;
  controller.followed = scene->cameras.front();

  fx_input = component_add_input(this, "fx", {ResourceType::Object, ResourceType::Light, ResourceType::Component}, 1);
  camera_input = component_add_input(this, "cmr", {ResourceType::Camera}, 1);
  image_output = EngineComponentAddPin(this, "img", ResourceType::Layer);
  depth_output = EngineComponentAddPin(this, "txt depth", ResourceType::Texture);
  tags_output = EngineComponentAddPin(this, "txt tags", ResourceType::Texture);
  color_output = EngineComponentAddPin(this, "txt color", ResourceType::Texture);
  normal_output = EngineComponentAddPin(this, "txt normal", ResourceType::Texture);

  layer.reset(layer_resource_create("Scene Output Color Depth"));
  ResourceRegistry* registry = rendered_project() ? rendered_project()->registry : nullptr;
  // The records are the scene player's own (the destructor takes them out of the
  // registries), not the registry's.
  auto texture_record = [registry](const std::string& record_name) {
    auto record = std::make_unique<TextureResource>();
    record->name = record_name;
    registry_insert_into(registry, record_name, record.get());
    return record;
  };
  out_depth = texture_record("Scene Output Depth");
  out_tags = texture_record("Scene Output Tags");
  out_color = texture_record("Scene Output Color");
  out_normal = texture_record("Scene Output Normal");
  image_output->record = layer.get();
  depth_output->record = out_depth.get();
  tags_output->record = out_tags.get();
  color_output->record = out_color.get();
  normal_output->record = out_normal.get();
  // Shown through an output buffer, never by the frame driver directly.
  layer->hidden = 1;

  first_components(this);
  current_scene_player() = this;
}

sceneplayerfx::~sceneplayerfx() {
  // The controller's branch lists the controller's parameters, which go before the
  // frame's tree would: the tree goes now.
  params.tree.reset();
  if (current_scene_player() == this) current_scene_player() = nullptr;
  sceneplayer_passes_forget(this);
  for (Project* project : project_list()) {
    if (project && project->fly_camera == &controller) project->fly_camera = nullptr;
  }
  for (Resource* record : {static_cast<Resource*>(layer.get()), static_cast<Resource*>(out_depth.get()),
                           static_cast<Resource*>(out_tags.get()), static_cast<Resource*>(out_color.get()),
                           static_cast<Resource*>(out_normal.get())}) {
    for (Project* project : project_list()) {
      if (project && project->registry && registry_holds(project->registry, record)) {
        project->registry->records.erase(record->name);
      }
    }
  }
  if (scene) {
    // The connected cameras and lights belong to their nodes; only the default
    // camera is the scene player's.
    delete default_camera;
    delete scene;
  }
  delete wireframe_material;
}

bool sceneplayerfx::GetTransformCvars(Cvar**, Cvar**, Cvar**) { return true; }

void sceneplayerfx::OnInputConnected(int) { sceneplayer_scene_rebuild(this); }
void sceneplayerfx::OnInputDisconnected(int) { sceneplayer_scene_rebuild(this); }
void sceneplayerfx::ConfigurationLoaded() {
  sceneplayer_scene_rebuild(this);
  // The default camera is no node of the graph: the placement the controller
  // followed it to is all the saved graph holds of it, so a load puts it back
  // there (a new project's camera at z = -100 looks from there at the next
  // start too, and its save writes what the first one wrote).
  if (controller.detached.value[0] <= 0.5f && default_camera && sceneplayer_camera_index(this) == 0) {
    controller.followed = default_camera;
    fly_camera_place_followed(&controller);
  }
}

void sceneplayerfx::OnInputChanged(int input_pin_id) {
  // A keyed or linked light tells its change every frame, and so may each of
  // thousands: each takes again only what it touched.
  if (fx_input && input_pin_id == fx_input->id) {
    sceneplayer_lights_changed(this, notified_outputs(this, input_pin_id));
  } else if (camera_input && input_pin_id == camera_input->id) {
    take_cameras(this);
  }
  told_of_a_change(this);
}

int32_t sceneplayer_camera_index(const sceneplayerfx* player) {
  const int32_t count = static_cast<int32_t>(player->scene->cameras.size());
  const float value = std::floor(player->param(ScenePlayerRow::CameraIdx)->value[0]);
  int32_t k = std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -1.0f, 1.0e6f)) : 0;
  if (k > count - 1) k = count - 1;
  if (k < 0) k = 0;
  return k;
}

void sceneplayer_scene_rebuild(sceneplayerfx* player) {
  take_lights(player);
  take_cameras(player);
  first_components(player);
  current_scene_player() = player;
}

void sceneplayer_lights_changed(sceneplayerfx* player, std::span<const int32_t> outputs) {
  if (!retake_lights_of(player, outputs)) take_lights(player);
}

void sceneplayerfx::Process(RenderPassRequestList* requests, Timestep) {
  current_scene_player() = this;
  if (first_components_generation != graph_structure_generation()) first_components(this);
  choose_camera(this);
  scene_update_transforms(scene);
  scene_update_shadow_matrices(scene, controller.camera.get());
  fly_camera_update(&controller);
  scene->active_camera = controller.camera.get();

  Matrix identity{};
  matrix_identity(identity);
  RenderPassRequest request;
  // It only places the scene player in the request list.
  render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, this, identity);
  request.target = kRenderTargetDeep;
  render_pass_request_add(requests, request);
}

void sceneplayer_camera_update() { sceneplayer_camera_update(current_scene_player()); }

void sceneplayer_camera_update(sceneplayerfx* player) {
  if (!player) {
    return;
  }
  choose_camera(player);
  scene_update_transforms(player->scene);
  fly_camera_update(&player->controller);
  Camera* active = player->controller.camera.get();
  player->scene->active_camera = active;
  const DeferredCompositeSetup block = camera_params_from_cvars(*player);
  active->projection.m[2] += block.get({"jitter", 0});
  active->projection.m[6] += block.get({"jitter", 1});
}

sceneplayerfx* sceneplayer_create(const std::string& name, Scene* scene) {
  if (!scene || scene->cameras.empty() || !scene->cameras.front()) {
    LOG_ERROR("Scene player <%s>: its scene holds no camera; not made", name.c_str());
    return nullptr;
  }
  return new sceneplayerfx(name, scene);
}
