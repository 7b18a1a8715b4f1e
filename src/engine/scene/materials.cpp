/*
 * Keeps named root materials in a process-wide registry, builds the built-in ones from a table of
 * shader files and defines, and picks the program that draws a material in a given pass. A variant
 * starts with clones of its root's programs, so an override text compiled into it leaves the root
 * alone. shader_name_set_delayed only stores the text and a countdown; material_program_for_pass
 * runs that countdown, rebuilds when it is due and makes the partition program on demand. The
 * built-in roots must be created before a lookup can return them.
 */
#include "engine/scene/materials.h"

#include <memory>

#include "engine/api/grd_compute.h"
#include "engine/graph/cvar.h"
#include "engine/shaders/program.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Owns the registered roots: they go with it, at the process's end or the test
// reset (a Material holds no GPU object of its own, so this needs no device).
// The root materials by name: the module's process state.
struct RootMaterials {
  // The map holds pointers, not Material values, so a Material* handed out by a lookup stays valid
  // when the map grows.
  HashMap<std::string, std::unique_ptr<Material>> by_name;
};

HashMap<std::string, std::unique_ptr<Material>>& root_registry() { return process_state<RootMaterials>().by_name; }

const char* kMaterialsFolder = "shaders/materials/";
const char* kPartitionFolder = "shaders/geometry_partitioning/";

// Plain concatenation: the folder constants have to keep their trailing slash.
std::string material_shader(const char* file) { return std::string(kMaterialsFolder) + file; }
std::string partition_shader(const char* file) { return std::string(kPartitionFolder) + file; }

// Replaces the material's programs by copies of its own before they change, so
// that the root's programs (and those of other variants sharing them) stay as
// they are.
void take_own_programs(Material* material) {
  // Runs the cloning once per material. A second pass would replace the material's own copies and
  // lose the only pointers to them.
  if (material->programs_own) {
    return;
  }
  if (material->main_program) {
    material->main_program = program_clone(*material->main_program);
  }
  if (material->shadow_program) {
    material->shadow_program = program_clone(*material->shadow_program);
  }
  // Set even when both programs are null. From here on material_destroy frees the programs, so the
  // flag may be 1 only when they are no longer shared.
  material->programs_own = 1;
}

// Changes the define set only; the compiled stages stay as they were until shaderReloadProgram
// runs.
void apply_override_text(Program* program, const ShaderText& text) {
  if (!program) {
    return;
  }
  if (text.empty()) {
    // Erased rather than set to an empty value, so a cleared override leaves the same defines as a
    // program that never had one.
    program->defines.erase(kMaterialOverrideDefine);
  } else {
    program->defines[kMaterialOverrideDefine] = text;
  }
}

// Order matters: the programs must be the material's own before their defines are edited, and the
// defines must be in place before the reload. A failed reload is logged and the countdown still
// goes to 0, so the same text is not tried again at each request; the next attempt needs a changed
// text.
void rebuild(Material* material) {
  take_own_programs(material);
  const ShaderText& text = material->override_texts[0];
  apply_override_text(material->main_program, text);
  apply_override_text(material->shadow_program, text);
  if (material->main_program && !shaderReloadProgram(*material->main_program)) {
    LOG_WARN("Material <%s>: main program did not rebuild, keeping its previous stages", material->name.c_str());
  }
  if (material->shadow_program && !shaderReloadProgram(*material->shadow_program)) {
    LOG_WARN("Material <%s>: shadow program did not rebuild, keeping its previous stages", material->name.c_str());
  }
  // The partition program follows the main one; it is made again when a
  // partition pass next asks for it, not with every rebuild.
  program_destroy(material->partition_program);
  material->partition_program = nullptr;
  material->rebuild_countdown = 0;
}

// Yields an empty path when the program or its stage is null, so callers need no check of their
// own before asking.
std::string vertex_path_of(const Program* program) { return program && program->vertex ? program->vertex->path : ""; }
std::string fragment_path_of(const Program* program) {
  return program && program->fragment ? program->fragment->path : "";
}

}  // namespace

// Overwrites the program pointers without destroying what they held, so it is meant for a new
// material only. programs_own starts at 0: the programs passed in still count as someone else's.
void material_init(Material* material, const std::string& name, int32_t kind, Program* main_program,
                   Program* shadow_program) {
  if (!material) {
    return;
  }
  material->kind = kind;
  material->rebuild_countdown = 0;
  for (ShaderText& text : material->override_texts) {
    text.clear();
  }
  material->programs_own = 0;
  material->root = nullptr;
  material->name = name;
  material->variants.clear();
  material->main_program = main_program;
  material->shadow_program = shadow_program;
  material->partition_program = nullptr;
}

Material* material_clone(Material* root) {
  if (!root) {
    LOG_ERROR("Material variant of a null root");
    return nullptr;
  }
  auto* variant = new Material();
  // Must come before the lines below, since it resets root and programs_own. The root's override
  // text is not taken over; the variant's starts empty.
  material_init(variant, root->name, root->kind, root->main_program, root->shadow_program);
  variant->root = root;
  if (variant->main_program) {
    variant->main_program = program_clone(*variant->main_program);
  }
  if (variant->shadow_program) {
    variant->shadow_program = program_clone(*variant->shadow_program);
  }
  // The copies are the variant's: a rebuild must not copy them again.
  variant->programs_own = 1;
  return variant;
}

void material_destroy(Material* material) {
  if (!material) {
    return;
  }
  if (material->programs_own) {
    // One program may serve both passes; the test keeps it from being destroyed twice.
    if (material->shadow_program != material->main_program) {
      program_destroy(material->shadow_program);
    }
    program_destroy(material->main_program);
  }
  program_destroy(material->partition_program);
  material->main_program = nullptr;
  material->shadow_program = nullptr;
  material->partition_program = nullptr;
  // Reads the root, so a variant has to be destroyed while its root is still alive. Erasing is
  // harmless when the list does not hold this material.
  if (Material* root = material->root) {
    std::erase(root->variants, material);
  }
  delete material;
}

Material* material_create_root(const std::string& name, int32_t kind, Program* main_program, Program* shadow_program) {
  auto* material = new Material();
  material_init(material, name, kind, main_program, shadow_program);
  // try_emplace adds a null entry only when the name is free, and the entry then takes ownership.
  // For a taken name the earlier material stays, so the caller has to know which case it got
  // before freeing the result.
  if (auto [it, inserted] = root_registry().try_emplace(name); inserted) {
    it->second.reset(material);
  } else {
    LOG_WARN("Root material <%s> is already registered; the new one stays unregistered", name.c_str());
  }
  return material;
}

Material* findRootMaterial(const std::string& name) {
  auto it = root_registry().find(name);
  if (it == root_registry().end()) {
    LOG_ERROR("Failed to find root maternil <%s>\\n", name.c_str());
    return nullptr;
  }
  return it->second.get();
}

Material* findMaterial(const std::string& root_name, const std::string& name) {
  Material* root = findRootMaterial(root_name);
  if (root) {
    // The root is tested first, so a variant that carries its root's name, as material_clone gives
    // it, is never returned in its place. An unknown root logs twice: once in findRootMaterial and
    // once below.
    if (root->name == name) {
      return root;
    }
    for (Material* variant : root->variants) {
      if (variant && variant->name == name) {
        return variant;
      }
    }
  }
  LOG_ERROR("Failed to acquire maternal <%s> for root: <%s>", name.c_str(), root_name.c_str());
  return nullptr;
}

Program* material_program_for_pass(Material* material, int32_t pass) {
  if (!material) {
    return nullptr;
  }
  // Must run before a program pointer is read, because a rebuild can replace the main and shadow
  // programs and drops the partition one. Each request counts, whatever its pass, so a material
  // drawn in two passes counts down twice as fast. From 50, 49 requests bring it to 1 and the 50th
  // rebuilds.
  if (material->rebuild_countdown > 1) {
    --material->rebuild_countdown;
  } else if (material->rebuild_countdown == 1) {
    rebuild(material);
  }
  Program* program = nullptr;
  switch (pass) {
    case kMaterialPassMain:
      program = material->main_program;
      break;
    case kMaterialPassShadow:
      program = material->shadow_program;
      break;
    case kMaterialPassPartition:
      // Built on first use and again after a rebuild cleared it. A program that failed to compile
      // is kept, not null, so it is not recompiled at each request; the invalid test below turns
      // it into a null answer.
      if (!material->partition_program) {
        material_build_partition_program(material);
      }
      program = material->partition_program;
      break;
    default:
      return nullptr;
  }
  if (!program || program->invalid != 0) {
    return nullptr;
  }
  return program;
}

bool BeginRenderGfx(RenderContext* ctx, Material* material, int32_t pass, GFXAPI::Framebuffer* framebuffer,
                    const RenderState* state) {
  Program* program = material_program_for_pass(material, pass);
  if (!program) {
    return false;
  }
  return BeginRenderGfx(ctx, program, framebuffer, state);
}

// Works on a copy, so the main program's defines stay untouched. For example,
// {MATERIAL_PROPERTIES_BINDING=1, DEFERRED_PASS=1} becomes {MATERIAL_PROPERTIES_BINDING=1,
// GEOMETRY_PASS=1}. An override text among the main defines is carried along.
DefineMap material_partition_defines(const DefineMap& main_defines) {
  DefineMap defines = main_defines;
  defines.insert_or_assign("GEOMETRY_PASS", ShaderText("1"));
  defines.erase("DEFERRED_PASS");
  return defines;
}

void material_build_partition_program(Material* material) {
  if (!material) {
    return;
  }
  const Program* main = material->main_program;
  // Only the vertex stage is required here; a missing fragment stage is passed on as an empty
  // path.
  if (!main || !main->vertex) {
    LOG_ERROR("Material <%s> has no main program to build its partition program from", material->name.c_str());
    return;
  }
  Program* previous = material->partition_program;
  material->partition_program =
      program_build_vs_fs_gs(vertex_path_of(main), fragment_path_of(main), kPartitionGeometryShader,
                             material_partition_defines(main->defines));
  if (material->partition_program->invalid != 0) {
    LOG_ERROR("Material <%s>: partition program failed to compile", material->name.c_str());
  }
  program_destroy(previous);
}

void shader_name_set_delayed(Material* material, const ShaderText& text) {
  if (!material) {
    return;
  }
  ShaderText& current = material->override_texts[0];
  // Lets a caller hand over the same text repeatedly without restarting the countdown.
  if (current == text) {
    return;
  }
  // Decided by the old text, so it must be read before the assignment below. A first snippet is
  // compiled at the next request, while changing or clearing an existing one waits 50 requests,
  // and each further change starts the wait again, so a text being edited is not compiled at every
  // step.
  material->rebuild_countdown = current.empty() ? 1u : kMaterialRebuildDelay;
  current = text;
}

const std::vector<BuiltinMaterialDesc>& builtin_material_table() {
  // Filled once, at the first call, and shared by later ones; the returned reference stays valid.
  static const std::vector<BuiltinMaterialDesc> table = [] {
    const char* mpb = "MATERIAL_PROPERTIES_BINDING";
    const char* lpb = "LIGHT_PROPERTIES_BINDING";
    const char* texture_vs = "0texture.vsh";
    const char* texture_fs = "0texture.fsh";
    const char* raytrace_vs = "raytrace_simple.vsh";
    const char* partition_gs = "partition_geometry.gsh";
    std::vector<BuiltinMaterialDesc> t;
    // Geometry comes before fragment here, whereas program_build_vs_fs_gs takes the fragment path
    // first. All of them are strings, so a swapped pair would still compile.
    auto add = [&t](const char* name, int32_t kind, std::string vertex, std::string geometry, std::string fragment,
                    DefineMap main_defines, bool has_shadow, DefineMap shadow_defines) {
      t.push_back({name, kind, std::move(vertex), std::move(geometry), std::move(fragment), std::move(main_defines),
                   has_shadow, std::move(shadow_defines)});
    };
    const std::string vs = material_shader(texture_vs);
    const std::string fs = material_shader(texture_fs);
    const std::string rvs = material_shader(raytrace_vs);
    const std::string gs = partition_shader(partition_gs);
    // One colour: the wireframe overlay's target has a single attachment.
    add("wireframe", kMaterialKindSurface, vs, "", fs, {}, true, {{"SHADOWMAP_PASS", "1"}});
    add("flat", kMaterialKindSurface, vs, "", fs, {{mpb, "1"}, {"DEFERRED_PASS", "1"}}, true,
        {{"SHADOWMAP_PASS", "1"}, {mpb, "1"}});
    add("flat_infinite_plane", kMaterialKindSurface, vs, "", fs,
        {{mpb, "1"}, {"MATERIAL_INFINITE_PLANE", "1"}, {"DEFERRED_PASS", "1"}}, true,
        {{"SHADOWMAP_PASS", "1"}, {"MATERIAL_INFINITE_PLANE", "1"}, {mpb, "1"}});
    add("flat_cube_instancing", kMaterialKindSurface, material_shader("0texture_cube_instancing.vsh"), "", fs,
        {{mpb, "1"}, {"DEFERRED_PASS", "1"}}, true, {{mpb, "1"}, {"SHADOWMAP_PASS", "1"}});
    add("flat_line_particle", kMaterialKindSurface, material_shader("0texture_line_particle.vsh"), "", fs, {{mpb, "2"}},
        true, {{"SHADOWMAP_PASS", "1"}});
    add("flat_ribbon_particle", kMaterialKindSurface, material_shader("0texture_ribbon_particle.vsh"), "", fs,
        {{mpb, "1"}, {"DEFERRED_PASS", "1"}}, true, {{mpb, "1"}, {"SHADOWMAP_PASS", "1"}});
    add("flat_quad_instancing", kMaterialKindSurface, material_shader("0texture_quad_instancing.vsh"), "", fs,
        {{mpb, "2"}, {"DEFERRED_PASS", "1"}}, true, {{"SHADOWMAP_PASS", "1"}});
    add("raytrace_simple", kMaterialKindRaytrace, rvs, "", material_shader("raytrace_simple.fsh"),
        {{mpb, "1"}, {lpb, "1"}, {"RAYTRACE_PASS", "1"}}, true, {{"SHADOWMAP_PASS", "1"}, {lpb, "1"}, {mpb, "1"}});
    // The partition's raster passes read the transformed geometry, not a mesh.
    const std::string tvs = partition_shader("partition_transformed.vsh");
    add("raytrace_partitioning", kMaterialKindRaytrace, tvs, gs, partition_shader("partition_raytrace.fsh"),
        {{"INSERT_PASS", "1"}, {lpb, "1"}, {mpb, "1"}, {"PARTITION_RAYTRACE", "1"}}, false, {});
    add("raytrace_partitioning_count", kMaterialKindRaytrace, tvs, gs, partition_shader("partition_raytrace.fsh"),
        {{"INSERT_PASS", "1"},
         {lpb, "1"},
         {mpb, "1"},
         {"PARTITION_RAYTRACE_COUNTING_PASS", "1"},
         {"PARTITION_RAYTRACE", "1"}},
        false, {});
    add("raytrace_partitioning_visualize", kMaterialKindRaytrace, rvs, "", fs, {{"VISUALIZE_RAYTRACE_GRID", "1"}},
        false, {});
    add("voxelization_partitioning", kMaterialKindRaytrace, tvs, gs, partition_shader("partition_voxelize.fsh"),
        {{lpb, "1"}, {mpb, "2"}, {"PARTITION_VOXELIZE", "1"}}, false, {});
    add("voxelization_partitioning_visualize", kMaterialKindRaytrace, rvs, "", fs,
        {{"VISUALIZE_VOXELIZATION_GRID", "1"}, {mpb, "2"}, {"DEFERRED_PASS", "1"}}, false, {});
    return t;
  }();
  return table;
}

int32_t materials_create_builtin_roots() {
  int32_t registered = 0;
  for (const BuiltinMaterialDesc& desc : builtin_material_table()) {
    // Tested before building, so a repeated call compiles nothing and returns 0. It also avoids
    // material_create_root's taken-name case, which would return a material that nobody here
    // keeps.
    if (root_registry().contains(desc.name)) {
      LOG_WARN("Root material <%s> is already registered; not built again", desc.name.c_str());
      continue;
    }
    const bool has_geometry = !desc.geometry.empty();
    // An empty geometry path selects the two-stage build. The lambda serves both the main and the
    // shadow program, so a root with a geometry stage would have it in both.
    auto build = [&desc, has_geometry](const DefineMap& defines) {
      return has_geometry ? program_build_vs_fs_gs(desc.vertex, desc.fragment, desc.geometry, defines)
                          : program_build_vs_fs(desc.vertex, desc.fragment, defines);
    };
    Program* main = build(desc.main_defines);
    // Stays null for roots without a shadow pass; material_program_for_pass then answers null for
    // pass 1.
    Program* shadow = desc.has_shadow ? build(desc.shadow_defines) : nullptr;
    if (main->invalid != 0) {
      LOG_ERROR("Root material <%s>: main program failed to compile", desc.name.c_str());
    }
    if (shadow && shadow->invalid != 0) {
      LOG_ERROR("Root material <%s>: shadow program failed to compile", desc.name.c_str());
    }
    material_create_root(desc.name, desc.kind, main, shadow);
    ++registered;
  }
  LOG_INFO("Built-in root materials registered: %d", registered);
  return registered;
}

std::size_t root_material_count() { return root_registry().size(); }

void materials_install_cvar_hooks() {
  CvarMaterialHooks& hooks = cvar_material_hooks();
  // A null material is named by the empty string, so the tree can ask for the name of an unset
  // parameter.
  hooks.material_name = [](const Material* material) { return material ? material->name : std::string(); };
  hooks.find_material = [](const std::string& root_name, const std::string& name) {
    return findMaterial(root_name, name);
  };
}


