#include "shell/wiring.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "engine/api/binding.h"
#include "engine/api/work_marks.h"
#include "engine/graph/cvar.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/envmap.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "engine/scene/materials.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/scene_nodes.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"
#include "shell/app.h"
#include "shell/main_loop.h"
#include "shell/window_shell.h"
#include "system/cmdline.h"
#include "system/load_stop.h"
#include "system/vulkan/device_wait.h"
#include "ui/editor_save.h"
#include "ui/material_export_prompt.h"
#include "ui/node_editor.h"
#include "ui/renderer_window.h"

namespace {

void forward_viewport_button(int code, int state, int x, int y) {
  if (MouseFunc mouse = eglut_mouse()) {
    mouse(code, state, x, y);
  }
}

void forward_viewport_motion(float x, float y) {
  if (MotionFunc motion = eglut_motion()) {
    motion(x, y);
  }
}

// Whose work holds the device and what it runs, as its work marks tell. Work in
// no node's mark (the frame's own passes, the editor's window) runs the
// program's own shaders, unless a project's text was recorded outside every
// mark: then the marks cannot tell.
DeviceWaitHolder device_wait_held_by(double /*waited_seconds*/) {
  const std::optional<WorkMarkOwner> owner = work_marks_held();
  if (!owner) {
    return {std::string(), work_marks_unmarked_project_text() ? DeviceHeldWork::kUnknown : DeviceHeldWork::kOwnShaders};
  }
  return {fmt::format("node <{0}> ({1}) of project <{2}>", owner->node, owner->type, owner->project),
          owner->project_text ? DeviceHeldWork::kProjectText : DeviceHeldWork::kOwnShaders};
}

// An editor follows whose work holds the device through a wait and notes a node
// whose work held it long enough, so that its next start keeps the node from
// running (a recording or a player leaves the project folder as it is, and ends
// a frame past kFrameDeviceLimitSeconds). Work of the program's own shaders is
// noted only past that limit: below it a frame is slow, and it ends.
void device_wait_held_watch(double waited_seconds, bool first) {
  if (!is_editor_mode()) {
    return;
  }
  const std::optional<WorkMarkOwner> owner = work_marks_held();
  held_nodes_watch(owner ? &*owner : nullptr, waited_seconds, first,
                   HeldNoteTimes{device_wait_rules().report_seconds, kFrameDeviceLimitSeconds});
}

}  // namespace

void wire_modules() {
  // GPU layer -> scene: the standard samplers' textures.
  builtin_textures_register_standard_sources();
  // Graph -> scene: material parameters name and find materials.
  materials_install_cvar_hooks();
  // Graph -> scene: the resources file's environment maps, models, glTF scenes and
  // gradient bakes.
  envmap_install_loader();
  gltf_gpu_install_resource_hooks();
  gradient_texture_gpu_install();  // also the gradient bake's upload
  // Scene: the curve bake's upload.
  curve_texture_gpu_install();
  // Graph -> nodes: the node-type table's factories.
  register_scene_nodes();
  register_modifiers_nodes();
  register_instancing_nodes();
  register_particles_nodes();
  register_geometry_nodes();
  register_texture_nodes();
  register_raytracing_nodes();
  register_values_nodes();
  // Graph -> editor: the files a project's save writes, which the exit save, the
  // editor's measure and the timed backups walk (only editor runs save).
  editor_project_files_install();
  // Nodes -> editor: the material node's export asks for its path in the editor's
  // path prompt.
  material_export_prompt_install();
  // Scene import -> editor: imported nodes are placed on the visible node canvas.
  gltf_node_placement_hook() = SetNodeEditorPosition;
  // Editor -> shell: the renderer window hands clicks and drags on the picture to
  // the window's mouse-button and motion callbacks (installed in editor mode).
  viewport_mouse_hooks() = {forward_viewport_button, forward_viewport_motion};
  // Shell -> editor: what a held key moves follows the time the input queue
  // counted it down.
  viewport_key_hooks() = {eglut_key_held_seconds};
  // Loaders -> shell: an interrupt during the start-up stops the loads.
  load_stop_hook() = eglut_startup_interrupted;
  // Device waits -> shell: an interrupt or the window's close stops a wait, and a
  // wait that gives up ends the run after the saves.
  // Work marks -> device waits: the node whose work holds the device is named, and
  // an editor keeps it from running at its next start.
  device_wait_hooks() = {main_loop_device_wait_stop, main_loop_device_wait_end, device_wait_held_by,
                         device_wait_held_watch, held_nodes_release_notes};
}

std::vector<std::string> unwired_hooks() {
  std::vector<std::string> missing;
  auto check = [&](bool set, const char* name) {
    if (!set) missing.emplace_back(name);
  };
  for (const char* name : standard_texture_names()) {
    check(standard_texture_source(name) != nullptr, name);
  }
  check(cvar_material_hooks().material_name != nullptr, "material name");
  check(cvar_material_hooks().find_material != nullptr, "material look-up");
  const ResourceLoadHooks& loads = resource_load_hooks();
  check(loads.envmap_from_hdr != nullptr, "environment-map loading");
  check(loads.object_import != nullptr, "model import");
  check(loads.gltf_import != nullptr, "glTF scene import");
  check(loads.gradient_texture_update != nullptr, "gradient bake");
  check(gradient_texture_upload_hook() != nullptr, "gradient texture upload");
  check(curve_texture_upload_hook() != nullptr, "curve texture upload");
  check(material_node_export_prompt() != nullptr, "material export prompt");
  check(viewport_mouse_hooks().button != nullptr && viewport_mouse_hooks().motion != nullptr, "renderer window mouse");
  check(viewport_key_hooks().held_seconds != nullptr, "renderer window held keys");
  check(load_stop_hook() != nullptr, "load stops");
  check(device_wait_hooks().stop_requested != nullptr && device_wait_hooks().end != nullptr, "device waits");
  check(device_wait_hooks().held_by != nullptr && device_wait_hooks().held_watch != nullptr &&
            device_wait_hooks().held_released != nullptr,
        "the node whose work holds the device");
  return missing;
}
