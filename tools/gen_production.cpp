// Writes the bundled production into an asset folder with the program's own
// savers: for every project of the default list "graph.json", "resources.json",
// "sequencer.json" and "variables.json" under projects/<name>/, and the models
// the projects import, models/production/shapes.gltf. The graphs are built
// through the node-type table and the node classes, the keys through the
// timeline's own operations (tools/production/), so every id, unique id and
// parameter name in the files is the program's.
//
// Usage: gen_production <asset folder> [<fixture folder>]
// With a fixture folder, the golden-image fixture project is written into
// <fixture folder>/fixture_spot/ as well (it imports the same models file).
// Deterministic: the unique-id counter starts at a fixed value, so a second run
// writes the same bytes. The output is committed; scripts/gen_production.sh
// rebuilds the tool and runs it over assets/.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/api/vk_setup.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/gltf_import.h"
#include "music_gen/song.h"
#include "production/production_content.h"
#include "production/production_graph.h"
#include "production/production_layout.h"
#include "production/shapes_gltf.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "shell/wiring.h"
#include "system/data.h"
#include "system/log.h"

namespace {

namespace fs = std::filesystem;

// Unique ids of the production start here (a start-up seed of late 2025), and
// sequential ids at 1, as in a fresh run of the program.
constexpr uint64_t kUniqueIdBase = uint64_t{1765500000} << 10;
constexpr const char* kShapesResource = "production shapes";
constexpr const char* kTrackPath = "music/production.wav";

bool write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) return false;
  }
  fs::rename(temporary, path, ec);
  return !ec;
}

// Registers the models file in the current project (imported at start-up) and
// reads the object names of its meshes from the import itself.
production::ShapeNames register_shapes() {
  ResourceRegistry* registry = current_registry();
  SceneUriResource* uri = registry_add_scene_uri(registry, kShapesResource, production::kShapesPath);
  uri->load_on_startup = true;
  // Imported as the player imports it, so the renderers see the meshes' surfaces.
  GltfImport import;
  if (!gltf_import_into(registry, production::kShapesPath, gltf_gpu_hooks(), &import)) {
    throw production::BuildError(std::string("cannot import ") + production::kShapesPath);
  }
  production::ShapeNames names;
  for (const GltfMeshImport& mesh : import.meshes) {
    const std::string& n = mesh.resource_name;
    auto ends = [&](const char* tail) {
      const std::string t = std::string("/") + tail;
      return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
    };
    if (ends("torus")) names.torus = n;
    if (ends("cube")) names.cube = n;
    if (ends("sphere")) names.sphere = n;
    if (ends("ground")) names.ground = n;
    if (ends("pillar")) names.pillar = n;
    if (ends("ring")) names.ring = n;
  }
  for (const std::string* n : {&names.torus, &names.cube, &names.sphere, &names.ground, &names.pillar, &names.ring}) {
    if (n->empty()) throw production::BuildError("the models file lacks a shape");
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <asset folder>\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  if (base.empty() || base.back() != '/') base += '/';
  dataSetBasePath(base);
  identity_counters_restart(1, kUniqueIdBase);
  wire_modules();
  // The node classes and the models want a device (shader programs, the root
  // materials, the meshes' buffers): a headless one, nothing is drawn.
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    const fs::path runtime = fs::temp_directory_path() / "kestrune-gen-production-xdg";
    std::error_code ec;
    fs::create_directories(runtime, ec);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace, ec);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
  }
  VulkanSetupOptions options;
  options.presentation = false;
  const VulkanSetupResult device = vulkan_setup_init(options);
  if (!device.ok) {
    std::fprintf(stderr, "gen_production: no Vulkan device: %s\n", device.message.c_str());
    return 1;
  }
  builtin_textures_load();

  const fs::path shapes_file = fs::path(base) / production::kShapesPath;
  if (!write_text(shapes_file, production::shapes_to_gltf(production::production_shapes(), "shapes"))) {
    std::fprintf(stderr, "gen_production: cannot write %s\n", shapes_file.string().c_str());
    return 1;
  }

  global_project_set(project_create("global"));
  for (const song::Section& section : song::kSections) {
    Project* project = project_create(section.project);
    project_list().push_back(project);
  }
  // The parameter file every project carries: the global tree with its one branch.
  CvarTreePushBranch("globals", kCvarCurrent);
  CvarTreePopBranch();

  Sequence& sequence = sequence_get();
  sequence.frame_max = song::kLengthTimelineFrames;
  sequence.loop_start = 0;
  sequence.loop_end = song::kLengthTimelineFrames;
  sequence.export_time_to_global = true;
  sequence.frame_pixel_width = 1.0f;
  SequencerTime& time = sequencer_time();
  time.export_variables = true;
  time.auto_keyframes = false;
  time.audio_track_name = kTrackPath;

  try {
    for (size_t i = 0; i < song::kSections.size(); ++i) {
      Project* project = project_list()[i];
      project_set_current(project);
      const song::FrameSpan span = song::section_frames(i);
      FindOrAddProjectItem(sequence, project)->ranges = {FrameRange{span.start, span.end}};
      production::build_project(i, register_shapes());
    }
  } catch (const production::BuildError& error) {
    std::fprintf(stderr, "gen_production: %s\n", error.what());
    return 1;
  }

  // Every node where the editor shows it clear of the others.
  std::string why;
  if (!production::layout_setup(&why)) {
    std::fprintf(stderr, "gen_production: %s\n", why.c_str());
    return 1;
  }
  for (Project* project : project_list()) {
    project_set_current(project);
    production::layout_current_project();
  }
  production::layout_shutdown();

  for (Project* project : project_list()) {
    project_set_current(project);
    const std::string folder = base + project->path;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const bool ok = graph_save(folder + "/graph.json") && resources_save(folder + "/resources.json") &&
                    SequencerManager::Save(folder + "/sequencer.json") &&
                    CvarTreeSave(CvarTreeGlobalRoot(), folder + "/variables.json");
    if (!ok) {
      std::fprintf(stderr, "gen_production: writing %s failed (see app_log.txt)\n", folder.c_str());
      return 1;
    }
    std::printf("gen_production: %s: %zu components\n", project->name.c_str(), project->components->size());
  }
  if (argc >= 3) {
    // Each fixture is a project list of its own: its timeline file names only it.
    struct FixtureBuild {
      const char* name;
      void (*build)(const production::ShapeNames&);
    };
    const FixtureBuild fixtures[] = {{production::kFixtureName, production::build_fixture},
                                     {production::kPostFixtureName, production::build_post_fixture},
                                     {production::kTexgenFixtureName, production::build_texgen_fixture},
                                     {production::kRaymarchFixtureName, production::build_raymarch_fixture},
                                     {production::kValuesFixtureName, production::build_values_fixture},
                                     {production::kRaytraceFixtureName, production::build_raytrace_fixture},
                                     {production::kVoxelFixtureName, production::build_voxel_fixture}};
    for (const FixtureBuild& f : fixtures) {
      project_list().clear();
      Project* fixture = project_create(f.name);
      project_list().push_back(fixture);
      project_set_current(fixture);
      FindOrAddProjectItem(sequence, fixture)->ranges = {FrameRange{0, song::kLengthTimelineFrames}};
      try {
        f.build(register_shapes());
      } catch (const production::BuildError& error) {
        std::fprintf(stderr, "gen_production: %s\n", error.what());
        return 1;
      }
      const std::string folder = (fs::path(argv[2]) / f.name).string();
      std::error_code ec;
      fs::create_directories(folder, ec);
      // The savers write project files only inside the asset folder: a fixture's
      // are written with the fixture folder as that folder, the production's
      // asset folder put back after them.
      const std::string assets = dataBasePath();
      dataSetBasePath(argv[2]);
      const bool written = graph_save(folder + "/graph.json") && resources_save(folder + "/resources.json") &&
                           SequencerManager::Save(folder + "/sequencer.json") &&
                           CvarTreeSave(CvarTreeGlobalRoot(), folder + "/variables.json");
      dataSetBasePath(assets);
      if (!written) {
        std::fprintf(stderr, "gen_production: writing %s failed (see app_log.txt)\n", folder.c_str());
        return 1;
      }
      std::printf("gen_production: %s: %zu components\n", fixture->name.c_str(), fixture->components->size());
    }
  }
  vulkan_setup_shutdown();
  return 0;
}
