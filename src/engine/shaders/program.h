// Shader programs: the stages of one pipeline with the defines they were built
// with. Builders load stages from files or generated texts, register every file
// a program was built from with the change watch, and rebuild the program in
// place when one of them changes (hot reload). A rebuild that fails keeps the
// last good stages running. Main thread only.
//
// Programs are owned by the shader pipeline and live until program_destroy (or the
// end of the run); a program's address never changes, so holders see rebuilt
// stages at next use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/shaders/shader_types.h"

struct TessellationPair {
  Shader* evaluation = nullptr;
  Shader* control = nullptr;
};

struct Program {
  DefineMap defines;
  Shader* vertex = nullptr;
  Shader* fragment = nullptr;
  Shader* compute = nullptr;
  Shader* geometry = nullptr;
  TessellationPair tessellation;  // both null when the program has no tessellation stages
  int32_t id = 0;
  int32_t invalid = 0;  // 0 usable; else the OR of the error flags of its stages
  int32_t reserved = 0;
  std::string name;
  // Error flags of the latest rebuild when it failed (the program then keeps its
  // previous stages); 0 after a successful build.
  int32_t reload_error = 0;

  bool has_tessellation() const { return tessellation.evaluation && tessellation.control; }
};

// The defines of a program that needs none.
extern const DefineMap empty_define_map;

// Resets a program object: no defines, no name, no stages, the next program id.
// For a program of the caller's own: a live program's stages change only through
// this module's builders, copies and rebuilds, which keep the use counts below.
void program_init(Program& program);

// A new program over the given stages (any may be null). invalid is the OR of
// the error flags of every stage present.
Program* program_create(Shader* vertex, Shader* fragment, const TessellationPair* tessellation, Shader* geometry);
// A new compute program; nothing when `compute` is null.
Program* program_create_compute(Shader* compute);

// Builders. They never return null: a stage that fails leaves the program with
// its error flags set (test `invalid`); its files stay watched so that a later
// save rebuilds it. Empty paths leave the stage out (the vertex stage is always
// built; tessellation needs both paths).
//
// Paths given as strings name the program's own shaders under "shaders/"
// (shader_load_stage); a file a project names is a ProjectShaderFile. Texts and
// define values are ShaderText (shader_text.h): a project's text in any of them
// makes the stages it reaches a project's, compiled apart from the program, and
// a rebuild or a copy of the program keeps that.
Program* program_build(const std::string& vertex_path, const std::string& fragment_path,
                       const std::string& tess_control_path, const std::string& tess_evaluation_path,
                       const std::string& geometry_path, const DefineMap& defines);
Program* program_build_vs_fs(const std::string& vertex_path, const std::string& fragment_path,
                             const DefineMap& defines);
Program* program_build_vs_fs_gs(const std::string& vertex_path, const std::string& fragment_path,
                                const std::string& geometry_path, const DefineMap& defines);
// A fragment stage from a file a project names over one of the program's own
// vertex stages; the project's file is watched like any other.
Program* program_build_vs_fs(const std::string& vertex_path, const ProjectShaderFile& fragment,
                             const DefineMap& defines);
Program* program_build_compute(const std::string& path, const DefineMap& defines);
// Vertex and fragment stages from generated texts named `name`; their include
// files are watched.
Program* program_build_from_strings(const std::string& name, const ShaderText& vertex_text,
                                    const ShaderText& fragment_text, const DefineMap& defines);

// A new program sharing the stages of `program`, with a copy of its defines, its
// id, name and flags.
Program* program_clone(const Program& program);

// Frees a program made by a builder or by program_clone, with its watch entries,
// at a cost that does not grow with the live programs. The retire hook is told
// first, so the GPU layer can release what it made for the program's stages once
// no other live program uses them. The caller drops every pointer to the program.
// Null is ignored; a program this module does not hold is logged and left alone.
void program_destroy(Program* program);
// Programs made and not destroyed.
std::size_t program_live_count();
// Visits every live program (in no particular order).
void program_for_each_live(const std::function<void(const Program&)>& visit);

// The ids of a program's stages in the order fragment, vertex, geometry, compute,
// tessellation control, tessellation evaluation (the order the pipeline cache keys
// them in), absent stages left out: `count` ids, the rest 0. Programs with equal
// ids run the same compiled stages.
struct ProgramStageIds {
  int32_t ids[6] = {};
  int32_t count = 0;

  bool operator==(const ProgramStageIds&) const = default;
};
ProgramStageIds program_stage_ids(const Program& program);

// Whether a stage of the program was built from a project's text (Shader::
// from_project): its work is bounded only by what the project's data make it,
// where the program's own stages do bounded work per vertex, pixel or group.
bool program_runs_project_text(const Program& program);

// How many live programs use a stage record, a stage id (stages compiled from the
// same text and defines share one) or exactly a set of stage ids. The counts follow
// every make, copy, rebuild and destroy, so each answer costs the same however many
// programs live; a destroyed program (or the stages a rebuild replaced) is no
// longer counted when the retire hook is told.
std::size_t program_stage_users(const Shader* stage);
std::size_t program_stage_id_users(int32_t stage_id);
std::size_t program_stage_ids_users(const ProgramStageIds& ids);

// Told when stages stop being used by a program: a destroyed program (already out
// of the live list), or, after a successful rebuild, a record holding the stages
// the rebuild replaced. The GPU layer installs it to release its pipelines. Main
// thread only.
using ProgramRetireHook = void (*)(const Program& retired);
void program_set_retire_hook(ProgramRetireHook hook);

// Frees the stages that programs let go of (on destroy, on a successful rebuild,
// and the stages of a failed rebuild) and that no live program uses; returns how
// many were freed. Costs the stages let go of, not the live programs. The GPU layer calls it when a frame slot is entered, so the
// stages of a superseded program go on the next frame while their pipelines wait
// for the slot's fence (the pipeline cache keys its objects by stage id, not by
// the stage records). Stages made outside a program are never touched.
std::size_t program_free_superseded_stages();
// Stages let go of and not yet looked at by program_free_superseded_stages.
std::size_t program_superseded_pending();

// Moves the watch entries of every stage's includes and path to the end of the
// watch list with fresh file times.
void program_watch_files(Program& program);

// Rebuilds the program from its files (or generated texts) and defines. On
// success the program takes the new stages and id and true is returned. On
// failure the program keeps running its previous stages, `reload_error` holds the
// failed build's flags, the failed build's files stay watched, and false is
// returned.
bool shaderReloadProgram(Program& program);
