#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"

#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/shaders/res_watch.h"
#include "engine/shaders/shader_compile.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/event_log.h"
#include "system/process_state.h"

const DefineMap empty_define_map;

namespace {

struct StageIdsHash {
  std::size_t operator()(const ProgramStageIds& ids) const {
    return absl::Hash<std::array<int32_t, 7>>{}(
        {ids.count, ids.ids[0], ids.ids[1], ids.ids[2], ids.ids[3], ids.ids[4], ids.ids[5]});
  }
};

struct ProgramState {
  // The live programs; `place` holds each one's index, so that a destroy takes it
  // out without a search (the last program moves into its place).
  std::vector<std::unique_ptr<Program>> programs;
  HashMap<const Program*, std::size_t> place;
  // How many live programs use each stage record, each stage id and each set of
  // stage ids (a program with the same stage in two slots counts twice there); a
  // count that falls to 0 leaves its map. Kept by set_stages and take_out, so that
  // what a destroy asks of them costs the same however many programs live.
  HashMap<const Shader*, std::size_t> stage_users;
  HashMap<int32_t, std::size_t> stage_id_users;
  HashMap<ProgramStageIds, std::size_t, StageIdsHash> stage_ids_users;
  int32_t next_program_id = 1;
  ProgramRetireHook retire_hook = nullptr;
  // Stages a program let go of (destroyed, replaced by a rebuild, or made by a
  // failed rebuild); freed by program_free_superseded_stages once unused.
  std::vector<Shader*> superseded;

  ProgramState() = default;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;
  // The stages go with the compiler's state; what was keyed by their ids is of an
  // earlier generation from now on.
  ~ProgramState() { shader_pipeline_generation_advance(); }
};

ProgramState& state() { return process_state<ProgramState>(); }

// The stages present, in the order fragment, vertex, compute, geometry,
// tessellation control, tessellation evaluation.
std::vector<Shader*> stages_of(const Program& program) {
  std::vector<Shader*> stages;
  for (Shader* shader : {program.fragment, program.vertex, program.compute, program.geometry,
                         program.tessellation.control, program.tessellation.evaluation}) {
    if (shader) {
      stages.push_back(shader);
    }
  }
  return stages;
}

template <typename Map, typename Key>
void count_use(Map& counts, const Key& key, bool add) {
  if (add) {
    ++counts[key];
    return;
  }
  auto it = counts.find(key);
  if (it == counts.end()) {
    LOG_ERROR("A program let go of a stage it was not counted for");
    return;
  }
  if (--it->second == 0) {
    counts.erase(it);
  }
}

// Adds a live program's stages to the use counts, or takes them away.
void count_stages(ProgramState& s, const Program& program, bool add) {
  for (const Shader* shader : stages_of(program)) {
    count_use(s.stage_users, shader, add);
    count_use(s.stage_id_users, shader->id, add);
  }
  const ProgramStageIds ids = program_stage_ids(program);
  if (ids.count > 0) {
    count_use(s.stage_ids_users, ids, add);
  }
}

// Gives a live program the stages of `from` (a program or a record of stages),
// keeping the use counts. Every change of a live program's stages goes through
// here.
void set_stages(Program& program, const Program& from) {
  ProgramState& s = state();
  count_stages(s, program, false);
  program.vertex = from.vertex;
  program.fragment = from.fragment;
  program.compute = from.compute;
  program.geometry = from.geometry;
  program.tessellation = from.tessellation;
  count_stages(s, program, true);
}

Program* new_program() {
  ProgramState& s = state();
  auto owned = std::make_unique<Program>();
  Program* program = owned.get();
  s.place[program] = s.programs.size();
  s.programs.push_back(std::move(owned));
  program_init(*program);
  return program;
}

// Takes a live program out of the list and out of the use counts; null when the
// module does not hold it.
std::unique_ptr<Program> take_out(ProgramState& s, const Program* program) {
  auto it = s.place.find(program);
  if (it == s.place.end()) {
    return nullptr;
  }
  const std::size_t index = it->second;
  s.place.erase(it);
  std::unique_ptr<Program> owned = std::move(s.programs[index]);
  if (index + 1 != s.programs.size()) {
    s.programs[index] = std::move(s.programs.back());
    s.place[s.programs[index].get()] = index;
  }
  s.programs.pop_back();
  count_stages(s, *owned, false);
  return owned;
}

// Frees the temporary program of a rebuild once its stages were taken over.
void discard_program(Program* program) { take_out(state(), program); }

int32_t error_of(const Shader* shader) { return shader ? shader->error : 0; }

bool is_generated(const Shader* shader) { return shader && shader->path.rfind("[text:", 0) == 0; }

// Registers the stage paths in the given order, then the include paths of each.
void register_stages(Program* program, const std::vector<Shader*>& stages, bool register_paths) {
  if (register_paths) {
    for (const Shader* shader : stages) {
      resRegister(shader->path, program);
    }
  }
  for (const Shader* shader : stages) {
    for (const std::string& include : shader->includes) {
      resRegister(include, program);
    }
  }
}

void supersede_stages(const Program& program) {
  for (Shader* shader : stages_of(program)) {
    state().superseded.push_back(shader);
  }
}

}  // namespace

void program_init(Program& program) {
  program = Program{};
  program.id = state().next_program_id++;
}

Program* program_create(Shader* vertex, Shader* fragment, const TessellationPair* tessellation, Shader* geometry) {
  Program* program = new_program();
  Program stages;
  stages.vertex = vertex;
  stages.fragment = fragment;
  if (tessellation) {
    stages.tessellation = *tessellation;
  }
  stages.geometry = geometry;
  set_stages(*program, stages);
  // Every stage counts: a program whose only stage failed has nothing to run.
  program->invalid = error_of(vertex) | error_of(fragment) | error_of(program->tessellation.evaluation) |
                     error_of(program->tessellation.control) | error_of(geometry);
  return program;
}

Program* program_create_compute(Shader* compute) {
  if (!compute) {
    return nullptr;
  }
  Program* program = new_program();
  Program stages;
  stages.compute = compute;
  set_stages(*program, stages);
  program->invalid = compute->error;
  return program;
}

namespace {

// One stage's file: the program's own, or one a project names.
struct StageFile {
  std::string path;
  bool project = false;
};

StageFile stage_file_of(const Shader* shader) {
  return shader ? StageFile{shader->path, shader->project_file} : StageFile{};
}

Shader* load_stage(const StageFile& file, int32_t stage, const DefineMap& defines) {
  return file.project ? shader_load_project_stage(ProjectShaderFile{file.path}, stage, defines)
                      : shader_load_stage(file.path, stage, defines);
}

Program* build_from_files(const StageFile& vertex_file, const StageFile& fragment_file,
                          const StageFile& tess_control_file, const StageFile& tess_evaluation_file,
                          const StageFile& geometry_file, const DefineMap& defines) {
  Shader* vertex = load_stage(vertex_file, kShaderStageVertex, defines);
  Shader* fragment = fragment_file.path.empty() ? nullptr : load_stage(fragment_file, kShaderStageFragment, defines);
  TessellationPair pair;
  const bool tessellated = !tess_control_file.path.empty() && !tess_evaluation_file.path.empty();
  if (tessellated) {
    pair.control = load_stage(tess_control_file, kShaderStageTessControl, defines);
    pair.evaluation = load_stage(tess_evaluation_file, kShaderStageTessEvaluation, defines);
  }
  Shader* geometry = geometry_file.path.empty() ? nullptr : load_stage(geometry_file, kShaderStageGeometry, defines);
  Program* program = program_create(vertex, fragment, tessellated ? &pair : nullptr, geometry);

  std::vector<Shader*> stages;
  for (Shader* shader : {vertex, fragment, geometry, pair.control, pair.evaluation}) {
    if (shader) {
      stages.push_back(shader);
    }
  }
  register_stages(program, stages, true);
  program->defines = defines;
  return program;
}

}  // namespace

Program* program_build(const std::string& vertex_path, const std::string& fragment_path,
                       const std::string& tess_control_path, const std::string& tess_evaluation_path,
                       const std::string& geometry_path, const DefineMap& defines) {
  return build_from_files({vertex_path}, {fragment_path}, {tess_control_path}, {tess_evaluation_path}, {geometry_path},
                          defines);
}

Program* program_build_vs_fs(const std::string& vertex_path, const std::string& fragment_path,
                             const DefineMap& defines) {
  return program_build(vertex_path, fragment_path, "", "", "", defines);
}

Program* program_build_vs_fs(const std::string& vertex_path, const ProjectShaderFile& fragment,
                             const DefineMap& defines) {
  return build_from_files({vertex_path}, {fragment.path, true}, {}, {}, {}, defines);
}

Program* program_build_vs_fs_gs(const std::string& vertex_path, const std::string& fragment_path,
                                const std::string& geometry_path, const DefineMap& defines) {
  return program_build(vertex_path, fragment_path, "", "", geometry_path, defines);
}

Program* program_build_compute(const std::string& path, const DefineMap& defines) {
  Shader* compute = shader_load_stage(path, kShaderStageCompute, defines);
  Program* program = program_create_compute(compute);
  register_stages(program, {compute}, true);
  program->defines = defines;
  return program;
}

Program* program_build_from_strings(const std::string& name, const ShaderText& vertex_text,
                                    const ShaderText& fragment_text, const DefineMap& defines) {
  Shader* vertex = shaderBuildGenericFromString(name, vertex_text, kShaderStageVertex, defines);
  Shader* fragment = shaderBuildGenericFromString(name, fragment_text, kShaderStageFragment, defines);
  Program* program = program_create(vertex, fragment, nullptr, nullptr);
  // Generated texts have no file of their own; only their includes are watched.
  register_stages(program, {vertex, fragment}, false);
  program->defines = defines;
  return program;
}

Program* program_clone(const Program& program) {
  Program* clone = new_program();
  set_stages(*clone, program);
  clone->defines = program.defines;
  clone->id = program.id;
  clone->name = program.name;
  clone->invalid = program.invalid;
  clone->reload_error = program.reload_error;
  return clone;
}

void program_destroy(Program* program) {
  // Without the pipeline's state every program has gone with it (a device's state
  // let go after the process state's release, at the end of a run): there is
  // nothing to destroy, and the state is not made again for it.
  ProgramState* s = process_state_find<ProgramState>();
  if (!program || !s) {
    return;
  }
  // Out of the live list and the use counts first, so the hook sees only the
  // programs that remain.
  std::unique_ptr<Program> owned = take_out(*s, program);
  if (!owned) {
    // Not dereferenced: it may be a program this module has already let go of.
    LOG_ERROR("Program %p is not held by the shader pipeline; not destroyed", static_cast<const void*>(program));
    return;
  }
  res_unregister_owner(owned.get());
  supersede_stages(*owned);
  if (s->retire_hook) {
    s->retire_hook(*owned);
  }
}

std::size_t program_live_count() { return state().programs.size(); }

void program_for_each_live(const std::function<void(const Program&)>& visit) {
  for (const auto& program : state().programs) {
    visit(*program);
  }
}

ProgramStageIds program_stage_ids(const Program& program) {
  ProgramStageIds ids;
  for (const Shader* shader : {program.fragment, program.vertex, program.geometry, program.compute,
                               program.tessellation.control, program.tessellation.evaluation}) {
    if (shader) {
      ids.ids[ids.count++] = shader->id;
    }
  }
  return ids;
}

bool program_runs_project_text(const Program& program) {
  for (const Shader* shader : {program.fragment, program.vertex, program.geometry, program.compute,
                               program.tessellation.control, program.tessellation.evaluation}) {
    if (shader && shader->from_project) {
      return true;
    }
  }
  return false;
}

namespace {

template <typename Map, typename Key>
std::size_t users_of(const Map& counts, const Key& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::size_t program_stage_users(const Shader* stage) { return users_of(state().stage_users, stage); }

std::size_t program_stage_id_users(int32_t stage_id) { return users_of(state().stage_id_users, stage_id); }

std::size_t program_stage_ids_users(const ProgramStageIds& ids) { return users_of(state().stage_ids_users, ids); }

void program_set_retire_hook(ProgramRetireHook hook) { state().retire_hook = hook; }

std::size_t program_free_superseded_stages() {
  ProgramState& s = state();
  std::vector<Shader*>& superseded = s.superseded;
  if (superseded.empty()) {
    return 0;
  }
  std::unordered_set<const Shader*> unused;
  for (Shader* shader : superseded) {
    if (!s.stage_users.contains(shader)) {
      unused.insert(shader);
    }
  }
  superseded.clear();  // a stage once unused is never taken up again: clones copy live programs only
  return shader_stages_free(unused);
}

std::size_t program_superseded_pending() { return state().superseded.size(); }

void program_watch_files(Program& program) {
  for (const Shader* shader : stages_of(program)) {
    for (const std::string& include : shader->includes) {
      resUnregister(include, &program);
      resRegister(include, &program);
    }
    if (!is_generated(shader)) {
      resUnregister(shader->path, &program);
      resRegister(shader->path, &program);
    }
  }
}

bool shaderReloadProgram(Program& program) {
  Program* rebuilt = nullptr;
  if (program.vertex && program.fragment && is_generated(program.vertex)) {
    rebuilt = program_build_from_strings(program.vertex->name, program.vertex->generated_text,
                                         program.fragment->generated_text, program.defines);
  } else if (program.vertex && program.fragment) {
    // Each file is read again as what it was: the program's own or a project's.
    rebuilt = build_from_files(
        stage_file_of(program.vertex), stage_file_of(program.fragment), stage_file_of(program.tessellation.control),
        stage_file_of(program.tessellation.evaluation), stage_file_of(program.geometry), program.defines);
  } else if (program.compute && is_generated(program.compute)) {
    // A compute program from a generated text: rebuilt from the same text (its
    // includes changed).
    Shader* compute = shaderBuildGenericFromString(program.compute->name, program.compute->generated_text,
                                                   kShaderStageCompute, program.defines);
    rebuilt = program_create_compute(compute);
    if (!rebuilt) {
      return false;
    }
    register_stages(rebuilt, {compute}, false);
    rebuilt->defines = program.defines;
  } else if (program.compute) {
    Shader* compute = load_stage(stage_file_of(program.compute), kShaderStageCompute, program.defines);
    rebuilt = program_create_compute(compute);
    if (!rebuilt) {
      return false;
    }
    register_stages(rebuilt, {compute}, true);
    rebuilt->defines = program.defines;
  } else {
    return program.invalid == 0;
  }

  if (rebuilt->invalid != 0) {
    LOG_INFO("Shader id %d: its reload (id %d) did not build; the old shader keeps running", program.id, rebuilt->id);
    program.reload_error = rebuilt->invalid;
    // The old stages keep running. The files of the failed build and those of the
    // running stages are watched, so the next save of any of them tries again.
    // Every entry is new, so changes queued in this poll for the program's old
    // entries do not rebuild it a second time.
    const std::vector<std::string> old_paths = res_watched_paths(&program);
    res_unregister_owner(&program);
    res_transfer_owner(rebuilt, &program, /*drop_duplicates=*/false);
    for (const std::string& path : old_paths) {
      resRegister(path, &program);
    }
    supersede_stages(*rebuilt);
    discard_program(rebuilt);
    return false;
  }

  LOG_INFO("Replacing shader id %d with %d", program.id, rebuilt->id);
  // The replaced stages, for the retire hook once the program runs the new ones.
  Program replaced;
  replaced.vertex = program.vertex;
  replaced.fragment = program.fragment;
  replaced.compute = program.compute;
  replaced.geometry = program.geometry;
  replaced.tessellation = program.tessellation;
  replaced.id = program.id;
  replaced.name = program.name;
  res_unregister_owner(&program);
  set_stages(program, *rebuilt);
  program.id = rebuilt->id;
  program.invalid = rebuilt->invalid;
  program.reserved = rebuilt->reserved;
  program.reload_error = 0;
  res_transfer_owner(rebuilt, &program, /*drop_duplicates=*/false);
  discard_program(rebuilt);
  supersede_stages(replaced);
  if (state().retire_hook) {
    state().retire_hook(replaced);
  }

  if (program.fragment) {
    EventLog::AddLog("%s", fmt::format("Shader reloaded successfully: {0} {1}\n", program.vertex->path,
                                       program.fragment->path)
                               .c_str());
  } else if (program.compute) {
    EventLog::AddLog("%s", fmt::format("Shader reloaded successfully: {0}\n", program.compute->path).c_str());
  } else {
    EventLog::AddLog("Shader reloaded successfully\n");
  }
  return true;
}

void shader_reload_callback(ResWatchEntry* entry, Program* owner) {
  if (owner) {
    shaderReloadProgram(*owner);
  }
}


