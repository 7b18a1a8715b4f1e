// Materials: which shader programs draw a surface in each kind of pass.
//
// A fixed set of root materials is built once at start-up from the GLSL files
// under "shaders/materials/" and "shaders/geometry_partitioning/" with define
// sets, and registered by name. Nodes that draw geometry take a variant of a
// root: a material of their own whose programs become copies of the root's, so
// that a per-node GLSL override snippet (the define "INLINE_MATERIAL_OVERRIDE")
// can be compiled into them without touching the root.
//
// Pass numbers: 0 main (deferred geometry, raytrace or partition work, by root),
// 1 shadow maps, 3 geometry partition.
//
// Materials are heap records owned by whoever made them; the registered roots are
// the root registry's and live until the process ends. Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/shaders/shader_types.h"

struct Program;
struct RenderContext;
struct RenderState;
namespace GFXAPI {
struct Framebuffer;
}

inline constexpr int32_t kMaterialKindSurface = 0;
inline constexpr int32_t kMaterialKindRaytrace = 2;

inline constexpr int32_t kMaterialPassMain = 0;
inline constexpr int32_t kMaterialPassShadow = 1;
inline constexpr int32_t kMaterialPassPartition = 3;

// A countdown set by a changed override text: 1 after an empty text, else this.
inline constexpr uint32_t kMaterialRebuildDelay = 50;

inline constexpr const char* kMaterialOverrideDefine = "INLINE_MATERIAL_OVERRIDE";
inline constexpr const char* kPartitionGeometryShader =
    "shaders/geometry_partitioning/0texture_geometry_transformation.gsh";

class Material {
 public:
  int32_t kind = kMaterialKindSurface;  // copied into variants, not interpreted here
  // 0: nothing pending; 1: rebuild at the next program request; above 1: counted
  // down by one at each program request.
  uint32_t rebuild_countdown = 0;
  // [0] is the GLSL override snippet (the value of "INLINE_MATERIAL_OVERRIDE"),
  // a project's text when a node's parameter gave it; the other five stay empty.
  std::array<ShaderText, 6> override_texts;
  uint8_t programs_own = 0;  // the programs are this material's own copies
  Material* root = nullptr;  // null for a root
  std::string name;          // a variant carries its root's name
  std::vector<Material*> variants;
  Program* main_program = nullptr;
  Program* shadow_program = nullptr;     // null for roots without shadow pass
  Program* partition_program = nullptr;  // null until a partition pass asks for it (again after a rebuild)
};

// Fills a fresh material: countdown 0, empty override texts, programs not own,
// no root, no variants, no partition program.
void material_init(Material* material, const std::string& name, int32_t kind, Program* main_program,
                   Program* shadow_program);

// A new variant of the root: its name, kind and programs, with the main and
// shadow programs replaced by copies (program_clone) that share the compiled
// stages and hold their own defines. The copies are the variant's own
// (programs_own 1): its rebuilds change them in place, and material_destroy frees
// them. Null for a null root.
Material* material_clone(Material* root);

// Frees a material made by material_clone (or material_create_root, for tests):
// the programs it owns (main and shadow when programs_own, its partition program
// always) are destroyed through program_destroy, so their pipelines go once the
// frames in flight are done with them. Null is ignored.
void material_destroy(Material* material);

// A new root registered under its name, owned by the registry. When the name is
// taken the registry keeps the earlier material (logged) and the new one is
// returned unregistered, the caller's.
Material* material_create_root(const std::string& name, int32_t kind, Program* main_program, Program* shadow_program);

// The registered root of that name, or null after logging
// "Failed to find root maternil <%s>\n" (backslash and n as written).
Material* findRootMaterial(const std::string& name);

// The root when its own name equals `name`, else the first variant of the root
// with that name; null otherwise after logging
// "Failed to acquire maternal <%s> for root: <%s>".
Material* findMaterial(const std::string& root_name, const std::string& name);

// The program for a pass number (0, 1 or 3), running a pending rebuild first.
// Null for another pass, a missing program, or one that failed to compile.
Program* material_program_for_pass(Material* material, int32_t pass);

// A graphics pass with the material's program for the pass number. False, with
// nothing begun, when the material gives no usable program for it.
bool BeginRenderGfx(RenderContext* ctx, Material* material, int32_t pass, GFXAPI::Framebuffer* framebuffer,
                    const RenderState* state);

// Builds the partition program anew from the main program: its vertex and
// fragment files with kPartitionGeometryShader, its defines with
// "GEOMETRY_PASS" = "1" and without "DEFERRED_PASS". The previous partition
// program, the material's own, is destroyed.
void material_build_partition_program(Material* material);

// The partition program's defines made from a main program's defines.
DefineMap material_partition_defines(const DefineMap& main_defines);

// Sets the override text. An equal text changes nothing; otherwise the
// countdown becomes 1 when the present text is empty, else kMaterialRebuildDelay.
void shader_name_set_delayed(Material* material, const ShaderText& text);

// ----- built-in roots

struct BuiltinMaterialDesc {
  std::string name;
  int32_t kind = kMaterialKindSurface;
  std::string vertex;
  std::string geometry;  // empty: no geometry stage
  std::string fragment;
  DefineMap main_defines;
  bool has_shadow = false;
  DefineMap shadow_defines;
};

// The thirteen built-in roots in the order they are built.
const std::vector<BuiltinMaterialDesc>& builtin_material_table();

// Builds and registers the thirteen roots (programs without a geometry stage by
// program_build_vs_fs, the others by program_build_vs_fs_gs). A program that
// fails to compile is kept (its material answers null for that pass) and
// logged. Returns the number of roots registered by this call.
int32_t materials_create_builtin_roots();

// Registered roots.
std::size_t root_material_count();

// Lets the parameter tree name materials and find them by root and name.
void materials_install_cvar_hooks();

