#include "engine/shaders/shader_compile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <shaderc/shaderc.hpp>
#include <spirv_cross/spirv_glsl.hpp>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/program_generation.h"
#include "engine/shaders/shader_bounds.h"
#include "engine/shaders/shader_cache.h"
#include "engine/shaders/shader_isolation.h"
#include "engine/shaders/spirv_work.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct StageInfo {
  shaderc_shader_kind kind;
  uint32_t descriptor_set;
  const char* macro;  // null when the stage has none
  const char* tag;
};

// Indexed by ShaderStage.
constexpr StageInfo kStages[6] = {
    {shaderc_glsl_fragment_shader, 1, "SHADER_TYPE_FRAGMENT", "FRAG"},
    {shaderc_glsl_vertex_shader, 0, "SHADER_TYPE_VERTEX", "VERT"},
    {shaderc_glsl_geometry_shader, 2, nullptr, "GEOM"},
    {shaderc_glsl_tess_evaluation_shader, 4, nullptr, "TEVL"},
    {shaderc_glsl_tess_control_shader, 3, nullptr, "TCTL"},
    {shaderc_glsl_compute_shader, 0, "SHADER_TYPE_COMPUTE", "COMP"},
};

struct FormatCode {
  spv::ImageFormat format;
  int32_t code;
};

constexpr FormatCode kFormatCodes[] = {
    {spv::ImageFormatUnknown, -1}, {spv::ImageFormatRgba8, 1},     {spv::ImageFormatRgba32f, 8},
    {spv::ImageFormatRgba16f, 9},  {spv::ImageFormatR8, 10},       {spv::ImageFormatR16f, 11},
    {spv::ImageFormatR32f, 12},    {spv::ImageFormatRg8, 13},      {spv::ImageFormatRg32f, 14},
    {spv::ImageFormatRg16f, 15},   {spv::ImageFormatRgba8ui, 16},  {spv::ImageFormatRgba16ui, 17},
    {spv::ImageFormatRg32ui, 18},  {spv::ImageFormatR32ui, 19},    {spv::ImageFormatR16ui, 20},
    {spv::ImageFormatR8ui, 21},    {spv::ImageFormatRgba32ui, 23},
};

// Key of the in-memory cache. The stage is part of it: one text compiled for two
// stages (guarded by SHADER_TYPE_* macros) gives two different programs.
struct CompiledKey {
  ShaderText source;  // with its origin: a project's text never takes a shipped entry
  DefineMap defines;
  int32_t stage;
  bool operator==(const CompiledKey&) const = default;
};

struct CompiledKeyHash {
  // FNV-1a 64 over the bytes of the source text.
  std::size_t operator()(const CompiledKey& key) const {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : key.source.text()) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash);
  }
};

// How many program or stage states were released: a counter of the process, not
// of one state, since the caches that check it (a device's pipeline cache) outlive
// the states a release takes.
std::atomic<uint64_t> released_pipeline_states{0};

struct CompileState {
  CompileState() = default;
  CompileState(const CompileState&) = delete;
  CompileState& operator=(const CompileState&) = delete;
  // Stages handed out become invalid; what was keyed by their ids is of an
  // earlier generation from now on.
  ~CompileState() { shader_pipeline_generation_advance(); }

  std::unordered_map<CompiledKey, Shader, CompiledKeyHash> compiled_shader_cache;
  // Every stage made and not freed, by its address, so that freeing a stage costs
  // that stage, not every stage made.
  HashMap<const Shader*, std::unique_ptr<Shader>> shaders;
  int32_t next_shader_id = 1;
  ShaderCompileStats stats;
};

CompileState& state() { return process_state<CompileState>(); }

// Kept for the whole run, apart from the module's process state (a test's reset
// would otherwise free it): while no compiler exists the GLSL front end releases
// its built-in symbol tables, and rebuilding them costs far more than a compile.
// It holds nothing a caller can change.
shaderc::Compiler& compiler() {
  static shaderc::Compiler c;
  return c;
}

// The compiler's binding base also shifts explicit bindings. The first compile
// uses base 1 (automatic bindings start at 1, so a resource left at 0 was not
// bound); the second compile, whose bindings are all explicit and final, uses 0
// so that they are kept as assigned.
shaderc::CompileOptions compile_options(int32_t stage, uint32_t binding_base) {
  shaderc::CompileOptions options;
  options.SetAutoBindUniforms(true);
  for (shaderc_uniform_kind kind : {shaderc_uniform_kind_sampler, shaderc_uniform_kind_texture,
                                    shaderc_uniform_kind_buffer, shaderc_uniform_kind_storage_buffer,
                                    shaderc_uniform_kind_image}) {
    options.SetBindingBase(kind, binding_base);
  }
  options.SetGenerateDebugInfo();
  options.SetTargetSpirv(shaderc_spirv_version_1_6);
  options.SetAutoMapLocations(true);
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  options.AddMacroDefinition("SPIRV_ENABLED", "1");
  options.AddMacroDefinition("SPIRV_VULKAN", "1");
  if (kStages[stage].macro) {
    options.AddMacroDefinition(kStages[stage].macro, "1");
  }
  return options;
}

std::vector<uint32_t> run_compiler(const shaderc::Compiler& compiler, const shaderc::CompileOptions& options,
                                   const std::string& text, int32_t stage, const std::string& input_name,
                                   std::string* messages, bool* ok) {
  ++state().stats.compiler_calls;
  shaderc::SpvCompilationResult result =
      compiler.CompileGlslToSpv(text.data(), text.size(), kStages[stage].kind, input_name.c_str(), "main", options);
  *messages = result.GetErrorMessage();
  *ok = result.GetCompilationStatus() == shaderc_compilation_status_success;
  if (!*ok) {
    return {};
  }
  return std::vector<uint32_t>(result.cbegin(), result.cend());
}

// Length of a one-dimensional array declaration, 1 for a single resource, 0 for
// arrays the binding rule cannot number (unsized or multi-dimensional).
uint32_t resource_array_size(const spirv_cross::Compiler& compiler, const spirv_cross::Resource& resource) {
  const spirv_cross::SPIRType& type = compiler.get_type(resource.type_id);
  if (type.array.empty()) {
    return 1;
  }
  if (type.array.size() != 1 || !type.array_size_literal[0] || type.array[0] == 0) {
    return 0;
  }
  return type.array[0];
}

// Checks that every used resource is one the program can bind; fills `problem`.
bool resources_supported(const spirv_cross::Compiler& compiler, const spirv_cross::ShaderResources& used,
                         std::string* problem) {
  if (!used.separate_images.empty() || !used.separate_samplers.empty()) {
    const auto& r = used.separate_images.empty() ? used.separate_samplers.front() : used.separate_images.front();
    *problem = fmt::format("Unsupported resource <{0}>: separate images and samplers cannot be bound; use a "
                           "combined sampler",
                           r.name);
    return false;
  }
  for (const auto* list : {&used.storage_buffers, &used.uniform_buffers, &used.storage_images, &used.sampled_images}) {
    for (const spirv_cross::Resource& r : *list) {
      if (resource_array_size(compiler, r) == 0) {
        *problem = fmt::format("Unsupported resource <{0}>: only one-dimensional arrays of fixed size can be bound",
                               r.name);
        return false;
      }
    }
  }
  for (const spirv_cross::Resource& r : used.storage_images) {
    const spirv_cross::SPIRType& type = compiler.get_type(r.type_id);
    if (shader_image_type_from_spirv_format(type.image.format) == -2) {
      *problem = fmt::format("Unsupported storage image format of <{0}> (SPIR-V image format {1})", r.name,
                             static_cast<int>(type.image.format));
      return false;
    }
  }
  return true;
}

// Gives every used storage buffer, uniform buffer, storage image and sampled
// image (in that order, each in the library's resource order) the stage's set and
// consecutive bindings from 1; an array takes as many numbers as it has elements.
// Returns the original name of each binding.
std::unordered_map<uint32_t, std::string> spirv_bindings_remap(spirv_cross::Compiler& compiler,
                                                               uint32_t descriptor_set,
                                                               const spirv_cross::ShaderResources& used) {
  std::unordered_map<uint32_t, std::string> names;
  uint32_t binding = 1;
  for (const auto* list : {&used.storage_buffers, &used.uniform_buffers, &used.storage_images, &used.sampled_images}) {
    for (const spirv_cross::Resource& r : *list) {
      compiler.set_decoration(r.id, spv::DecorationDescriptorSet, descriptor_set);
      compiler.set_decoration(r.id, spv::DecorationBinding, binding);
      names[binding] = r.name;
      binding += resource_array_size(compiler, r);
    }
  }
  return names;
}

// Fills the reflection tables and the local size from the final SPIR-V.
void reflect_final(const std::vector<uint32_t>& spirv, int32_t stage,
                   const std::unordered_map<uint32_t, std::string>& names, SpirvCompilationOutput& out) {
  spirv_cross::Compiler compiler(spirv);
  if (stage == kShaderStageCompute) {
    out.local_size_x = compiler.get_execution_mode_argument(spv::ExecutionModeLocalSize, 0);
    out.local_size_y = compiler.get_execution_mode_argument(spv::ExecutionModeLocalSize, 1);
    out.local_size_z = compiler.get_execution_mode_argument(spv::ExecutionModeLocalSize, 2);
  }
  const auto active = compiler.get_active_interface_variables();
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  auto name_of = [&](const spirv_cross::Resource& r) {
    auto it = names.find(compiler.get_decoration(r.id, spv::DecorationBinding));
    return it != names.end() ? it->second : r.name;
  };
  auto binding_of = [&](const spirv_cross::Resource& r) {
    return static_cast<int32_t>(compiler.get_decoration(r.id, spv::DecorationBinding));
  };
  auto referenced = [&](const spirv_cross::Resource& r) { return static_cast<uint8_t>(active.count(r.id) ? 1 : 0); };
  for (const spirv_cross::Resource& r : resources.storage_buffers) {
    spirv_cross::Bitset flags = compiler.get_buffer_block_flags(r.id);
    out.buffer_resources[name_of(r)] =
        BufferResource{binding_of(r), static_cast<uint8_t>(flags.get(spv::DecorationNonWritable) ? 1 : 0),
                       static_cast<uint8_t>(flags.get(spv::DecorationNonReadable) ? 1 : 0), referenced(r)};
  }
  for (const spirv_cross::Resource& r : resources.uniform_buffers) {
    out.uniform_buffer_resources[name_of(r)] = UniformBufferResource{binding_of(r), referenced(r)};
  }
  for (const spirv_cross::Resource& r : resources.storage_images) {
    const spirv_cross::SPIRType& type = compiler.get_type(r.type_id);
    out.image_resources[name_of(r)] = ImageResource{
        binding_of(r),
        static_cast<int32_t>(resource_array_size(compiler, r)),
        shader_image_type_from_spirv_format(type.image.format),
        static_cast<uint8_t>(compiler.has_decoration(r.id, spv::DecorationNonWritable) ? 1 : 0),
        static_cast<uint8_t>(compiler.has_decoration(r.id, spv::DecorationNonReadable) ? 1 : 0),
        referenced(r)};
  }
  for (const spirv_cross::Resource& r : resources.sampled_images) {
    out.sampled_resources[name_of(r)] =
        SampledResource{binding_of(r), static_cast<int32_t>(resource_array_size(compiler, r)), referenced(r)};
  }
}

// Appends the members of a struct type at `base`, named under `prefix`.
void block_members_append(const spirv_cross::Compiler& compiler, const spirv_cross::SPIRType& type,
                          const std::string& prefix, uint32_t base, std::vector<BlockMember>* out) {
  constexpr uint32_t kMaxListedElements = 64;
  for (uint32_t i = 0; i < type.member_types.size(); ++i) {
    const spirv_cross::SPIRType& member = compiler.get_type(type.member_types[i]);
    const std::string name = prefix + compiler.get_member_name(type.self, i);
    const uint32_t offset = base + compiler.type_struct_member_offset(type, i);
    const bool sized_array = !member.array.empty() && member.array_size_literal.back() && member.array.back() > 0;
    const uint32_t stride = member.array.empty() ? 0 : compiler.type_struct_member_array_stride(type, i);
    if (member.basetype == spirv_cross::SPIRType::Struct && member.array.empty()) {
      block_members_append(compiler, member, name + ".", offset, out);
      continue;
    }
    if (member.basetype == spirv_cross::SPIRType::Struct && member.array.size() == 1 && sized_array &&
        member.array.back() <= kMaxListedElements) {
      const spirv_cross::SPIRType& element = compiler.get_type(member.parent_type);
      for (uint32_t e = 0; e < member.array.back(); ++e) {
        block_members_append(compiler, element, fmt::format("{0}[{1}].", name, e), offset + e * stride, out);
      }
      continue;
    }
    // A runtime array has no declared size.
    const uint32_t size = !member.array.empty() && !sized_array
                              ? 0
                              : static_cast<uint32_t>(compiler.get_declared_struct_member_size(type, i));
    out->push_back(BlockMember{name, offset, size, stride});
  }
}

// The reflection pass over the first SPIR-V: fixes sets and bindings of the used
// resources and generates GLSL restricted to them. False with `problem` set when
// the stage uses something the program cannot bind.
bool generate_bound_glsl(const std::vector<uint32_t>& spirv, int32_t stage, std::string* glsl,
                         std::unordered_map<uint32_t, std::string>* names, std::string* problem) {
  spirv_cross::CompilerGLSL compiler(spirv);
  auto active = compiler.get_active_interface_variables();
  const spirv_cross::ShaderResources used = compiler.get_shader_resources(active);
  if (!resources_supported(compiler, used, problem)) {
    return false;
  }
  compiler.set_enabled_interface_variables(std::move(active));
  spirv_cross::CompilerGLSL::Options options;
  options.version = 460;
  options.es = false;
  options.vulkan_semantics = true;
  compiler.set_common_options(options);
  compiler.require_extension("GL_EXT_shader_atomic_int64");
  compiler.require_extension("GL_EXT_shader_explicit_arithmetic_types_int64");
  compiler.require_extension("GL_EXT_scalar_block_layout");
  *names = spirv_bindings_remap(compiler, kStages[stage].descriptor_set, used);
  *glsl = compiler.compile();
  return true;
}

}  // namespace

const char* shader_stage_tag(int32_t stage) { return shader_stage_valid(stage) ? kStages[stage].tag : "UNKNOWN"; }

uint32_t shader_stage_descriptor_set(int32_t stage) {
  return shader_stage_valid(stage) ? kStages[stage].descriptor_set : 0;
}

const BlockMember* BlockLayout::find(std::string_view name) const {
  for (const BlockMember& member : members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::unordered_map<std::string, BlockLayout> spirv_block_layouts(const std::vector<uint32_t>& spirv) {
  std::unordered_map<std::string, BlockLayout> layouts;
  try {
    spirv_cross::Compiler compiler(spirv);
    const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
    for (const auto* list : {&resources.uniform_buffers, &resources.storage_buffers}) {
      for (const spirv_cross::Resource& r : *list) {
        const spirv_cross::SPIRType& type = compiler.get_type(r.base_type_id);
        BlockLayout layout;
        block_members_append(compiler, type, "", 0, &layout.members);
        layout.size = static_cast<uint32_t>(compiler.get_declared_struct_size(type));
        layouts[r.name] = std::move(layout);
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Block layouts of a SPIR-V module (%zu words) could not be read: %s", spirv.size(), e.what());
    layouts.clear();
  }
  return layouts;
}

int32_t shader_image_type_from_spirv_format(uint32_t format) {
  for (const FormatCode& entry : kFormatCodes) {
    if (static_cast<uint32_t>(entry.format) == format) {
      return entry.code;
    }
  }
  return -2;
}

const ShaderCompileStats& shader_compile_stats() { return state().stats; }

std::string shader_generated_path(const std::string& name) { return fmt::format("[text:{0}]", name); }

std::string shader_text_refusal(const std::string& name, const std::string& reason) {
  return fmt::format("Shader <{0}> refused without compiling: {1}", name, reason);
}

std::string shader_compile_text(const std::string& source, const std::string& path, const DefineMap& defines) {
  std::string body = source;
  std::string text;
  std::size_t version = body.find("#version");
  if (version != std::string::npos) {
    std::size_t line_end = body.find('\n', version);
    std::size_t length = line_end == std::string::npos ? body.size() - version : line_end - version + 1;
    text = body.substr(version, std::min<std::size_t>(length, 255));
    if (text.back() != '\n') {
      text += '\n';
    }
    body[version] = '/';
    body[version + 1] = '/';
  } else {
    text = "#version 460\n";
  }
  text += "#extension GL_GOOGLE_cpp_style_line_directive : require\n";
  text += "#extension GL_EXT_scalar_block_layout : enable\n";
  text += "#extension GL_EXT_buffer_reference : enable\n";
  for (const auto& [name, value] : defines) {
    if (name.find("INLINE_") != std::string::npos) {
      text += fmt::format("#define {0} 1\n", name);
    } else {
      text += fmt::format("#define {0} {1}\n", name, value.text());
    }
  }
  // The prologue shifts the source down; number its lines from 1 again so that
  // compiler messages point at the source file's own lines.
  text += fmt::format("#line 1 \"{0}\"\n", shader_line_name(path));
  text += body;
  return text;
}

std::vector<uint32_t> spirv_compile_single(const std::string& name, const std::string& text, int32_t stage,
                                           std::string* messages) {
  std::string ignored;
  if (!shader_stage_valid(stage)) {
    return {};
  }
  bool ok = false;
  // The name goes into the SPIR-V's debug strings, spelled as a "#line" name
  // is: the compiler garbles bytes past ASCII there (shader_line_name).
  return run_compiler(compiler(), compile_options(stage, 1), text, stage, shader_line_name(name),
                      messages ? messages : &ignored, &ok);
}

SpirvCompilationOutput spirv_compile_uncached(const std::string& name, const std::string& text, int32_t stage,
                                              const SpirvCompileSetup& setup, bool* refused) {
  SpirvCompilationOutput output;
  *refused = false;
  if (!shader_stage_valid(stage)) {
    output.messages.push_back(fmt::format("Incorrect shader type:0x{0:x}", static_cast<unsigned>(stage)));
    return output;
  }
  std::string messages;
  bool ok = false;
  // The compiler keeps its input's name in the SPIR-V's debug strings: a fixed
  // one, so that the words do not depend on the stage's name.
  std::vector<uint32_t> first =
      run_compiler(compiler(), compile_options(stage, 1), text, stage, kShaderPrologueName, &messages, &ok);
  if (!ok || first.empty()) {
    output.messages.push_back(messages);
    if (setup.report) {
      LOG_ERROR("Failed to compile <%s>:\n%s", name.c_str(), messages.c_str());
      // The console shows a broken shader even when the log does not echo there (a
      // player writes only the log file).
      std::printf("name:<%s>\n", name.c_str());
      std::printf("%s\n", messages.c_str());
      std::fflush(stdout);
    }
    return output;
  }

  // The reflection below walks every call path, so its time doubles with every
  // level of a chain of doubling calls: the bound comes first.
  std::string too_much;
  if (setup.max_inlined_work != 0 && !spirv_work_within_bound(first, setup.max_inlined_work, &too_much)) {
    output.messages.push_back(fmt::format("Shader <{0}> refused: {1}", name, too_much));
    if (setup.report) LOG_ERROR("%s", output.messages.back().c_str());
    *refused = true;
    return output;
  }

  std::string glsl;
  std::unordered_map<uint32_t, std::string> names;
  std::string problem;
  bool generated = false;
  try {
    generated = generate_bound_glsl(first, stage, &glsl, &names, &problem);
  } catch (const std::exception& e) {
    problem = fmt::format("Reflection of <{0}> failed: {1}", name, e.what());
  }
  if (!generated) {
    output.messages.push_back(problem);
    if (setup.report) LOG_ERROR("Failed to compile <%s>: %s", name.c_str(), problem.c_str());
    return output;
  }

  uint64_t glsl_hash[2] = {0, 0};
  murmurhash3_x64_128(glsl.data(), static_cast<int32_t>(glsl.size()), glsl_hash);
  const std::string dump_path =
      setup.keep_glsl(fmt::format("{0:x}{1:x}_{2}.glsl", glsl_hash[0], glsl_hash[1], kStages[stage].tag), glsl);

  // Its messages name the kept GLSL, whose folder (the shader cache's) the
  // command line gives: spelled as a "#line" name is, for the debug strings.
  std::vector<uint32_t> final_spirv =
      run_compiler(compiler(), compile_options(stage, 0), glsl, stage, shader_line_name(dump_path), &messages, &ok);
  output.messages.push_back(messages);
  if (!ok || final_spirv.empty()) {
    if (setup.report) LOG_ERROR("Compilation Error:%s", messages.c_str());
    return output;
  }
  try {
    reflect_final(final_spirv, stage, names, output);
    output.spirv = std::move(final_spirv);
  } catch (const std::exception& e) {
    output = SpirvCompilationOutput{};
    output.messages.push_back(fmt::format("Reflection of <{0}> failed: {1}", name, e.what()));
    if (setup.report) LOG_ERROR("%s", output.messages.back().c_str());
  }
  return output;
}

SpirvCompilationOutput SPIRVCompileFromString(const std::string& name, const std::string& text, int32_t stage,
                                              ShaderTextOrigin origin) {
  SpirvCompilationOutput output;
  if (!shader_stage_valid(stage)) {
    LOG_ERROR("Incorrect shader type:0x%x", static_cast<unsigned>(stage));
    return output;
  }
  const bool from_project = origin == ShaderTextOrigin::Project;
  // A refusal is logged and kept out of the cache, so that the text is judged
  // again by the bounds in force.
  const auto refuse = [&name](const std::string& why) {
    SpirvCompilationOutput refused;
    refused.messages.push_back(fmt::format("Shader <{0}> refused: {1}", name, why));
    LOG_ERROR("%s", refused.messages.back().c_str());
    return refused;
  };

  const std::string key = shader_cache_key(text, stage);
  if (shader_cache_lookup(key, output)) {
    ++state().stats.disk_cache_hits;
    // The cache is a folder of files: what it hands back for a project's text is
    // bounded, measured like a fresh compile and built by the compiler process's
    // driver, in the compiler process before any driver here sees it; the
    // bounded stage replaces the cached words.
    std::string failed_trial;
    if (from_project && !output.spirv.empty() && !shader_trial_isolated(name, &output, stage, &failed_trial)) {
      return refuse(failed_trial);
    }
    return output;
  }
  output = SpirvCompilationOutput{};

  if (from_project) {
    // In a process of its own, bounds check included: this process reads a
    // project's text as bytes only (its key above), so whatever the text does to
    // the check or the compiler (a stack overflow, minutes, gigabytes) ends that
    // process, not this one.
    ++state().stats.isolated_compiles;
    IsolatedCompile isolated = shader_compile_isolated(name, text, stage);
    state().stats.compiler_calls += isolated.compiler_calls;
    state().stats.isolated_peak_memory_kb =
        std::max(state().stats.isolated_peak_memory_kb, isolated.worker_peak_memory_kb);
    if (!isolated.completed) {
      return refuse(isolated.failure);
    }
    if (isolated.refused) {
      LOG_ERROR("%s", isolated.output.messages.empty() ? name.c_str() : isolated.output.messages.back().c_str());
      return isolated.output;
    }
    output = std::move(isolated.output);
    if (output.spirv.empty()) {
      const std::string messages = output.messages.empty() ? std::string() : output.messages.back();
      LOG_ERROR("Failed to compile <%s>:\n%s", name.c_str(), messages.c_str());
      std::printf("name:<%s>\n", name.c_str());
      std::printf("%s\n", messages.c_str());
      std::fflush(stdout);
    }
    // The cache keeps what the compiler made of the text, as for the program's
    // own: every use by a project bounds it again in the compiler process.
    SpirvCompilationOutput compiled = output;
    compiled.spirv = std::move(isolated.compiled_spirv);
    shader_cache_store(key, compiled);
    return output;
  }

  // The program's own shaders are checked here, as the compiler process checks
  // a project's: a text outside the bounds fails as a compile error, not stored
  // in the cache, so that it is judged again by the bounds in force.
  std::string refused;
  if (!shader_text_within_bounds(text, &refused)) {
    output.messages.push_back(shader_text_refusal(name, refused));
    LOG_ERROR("%s", output.messages.back().c_str());
    return output;
  }
  SpirvCompileSetup setup;
  setup.keep_glsl = [](const std::string& file_name, const std::string& glsl) {
    return shader_glsl_dump(file_name, glsl);
  };
  bool bound_refused = false;
  output = spirv_compile_uncached(name, text, stage, setup, &bound_refused);
  shader_cache_store(key, output);
  return output;
}

namespace {

// A new stage with its names and inputs, not compiled yet.
Shader* stage_new(const std::string& name, const std::string& path, const ShaderText& source, int32_t stage,
                  const std::vector<std::string>& includes, const std::vector<std::string>& notes,
                  const DefineMap& defines) {
  CompileState& s = state();
  auto owned = std::make_unique<Shader>();
  Shader* shader = owned.get();
  s.shaders.emplace(shader, std::move(owned));
  shader->id = s.next_shader_id++;
  shader->name = name;
  shader->path = path;
  shader->source = source.text();
  shader->includes = includes;
  shader->notes = notes;
  shader->stage = stage;
  shader->from_project = source.from_project() || shader_defines_from_project(defines);
  return shader;
}

// A stage that failed: its messages go to the event log after a legend naming
// the stage and its includes.
void stage_failed(Shader* shader) {
  shader->error = 1;
  std::string legend = fmt::format("0:<{0}><{1}>\n", shader->name, shader->path);
  for (std::size_t i = 0; i < shader->includes.size(); ++i) {
    legend += fmt::format("{0}:{1}\n", i, shader->includes[i]);
  }
  EventLog::AddLog("%s", legend.c_str());
  for (const std::string& message : shader->output.messages) {
    EventLog::AddLog("%s", message.c_str());
  }
}

// Compiles a new stage from its preprocessed source and the compile text made
// of it, through the in-memory cache. An empty source gives error 1 and id -1.
Shader* stage_compile(Shader* shader, const ShaderText& source, const std::string& compile_text,
                      const DefineMap& defines) {
  CompileState& s = state();
  if (source.empty()) {
    ++s.stats.cache_misses;
    shader->error = 1;
    shader->id = -1;
    return shader;
  }

  CompiledKey key{source, defines, shader->stage};
  auto cached = s.compiled_shader_cache.find(key);
  if (cached != s.compiled_shader_cache.end()) {
    ++s.stats.cache_hits;
    shader->id = cached->second.id;
    shader->error = cached->second.error;
    shader->output = cached->second.output;
    shader->notes = cached->second.notes;
  } else {
    ++s.stats.cache_misses;
    shader->output =
        SPIRVCompileFromString(shader->name, compile_text, shader->stage,
                               shader->from_project ? ShaderTextOrigin::Project : ShaderTextOrigin::Shipped);
    if (shader->output.spirv.empty()) {
      stage_failed(shader);
    } else {
      Shader copy = *shader;
      copy.generated_text = ShaderText();
      s.compiled_shader_cache.emplace(std::move(key), std::move(copy));
    }
  }
  if (shader->stage == kShaderStageCompute) {
    shader->local_size_x = shader->output.local_size_x;
    shader->local_size_y = shader->output.local_size_y;
    shader->local_size_z = shader->output.local_size_z;
  }
  return shader;
}

void report_preprocess_failure(const std::string& message, const std::vector<std::string>& errors) {
  LOG_ERROR("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
  for (const std::string& error : errors) {
    LOG_ERROR("  %s", error.c_str());
    EventLog::AddLogLine("%s", error.c_str());
  }
}

// A stage whose text did not preprocess carries the preprocessor's errors as
// its messages, one a line without the log's indent, so that whoever reports
// the stage's messages (a node's status) gives the reason, not an empty line.
void stage_preprocess_failed(Shader* shader, const std::vector<std::string>& errors) {
  std::string reason;
  for (const std::string& error : errors) {
    const std::size_t start = error.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view line(error);
    line.remove_prefix(start);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    if (!reason.empty()) reason += '\n';
    reason += line;
  }
  shader->output.messages.push_back(reason.empty() ? std::string("the text could not be preprocessed") : reason);
}

// How a stage's text came: from a file (whose preprocessing failure names the
// file and its folder, and which may ask for its preprocessed text to be kept)
// or generated.
enum class StageSource : uint8_t { File, Generated };

std::string preprocess_failure_message(const std::string& name, const std::string& path, StageSource from) {
  return from == StageSource::File
             ? fmt::format("Failed to preprocess: <{0}> base path:<{1}>", path, shader_base_directory(path))
             : fmt::format("Failed to preprocess: <{0}>", name);
}

// A stage whose inputs hold a project's text (its own text or a define's
// value): preprocessed and composed into its compile text in the compiler
// process, so that this process hands the text over as bytes and reads back
// what was made of it. `text` is the stage's text as written, its includes
// and inline slots not yet expanded; `text_path` is what the compile text
// calls it (the file's path, or kShaderGeneratedTextPath).
Shader* project_stage(const std::string& name, const std::string& path, const std::string& text_path,
                      const ShaderText& text, int32_t stage, const DefineMap& defines, StageSource from) {
  IsolatedPreprocess pre = shader_preprocess_isolated(name, text_path, text.text(), defines, stage);
  if (!pre.completed) {
    // The text went no further than its first step in the compiler process (or
    // was refused before it, its time total spent): counted as a compile apart.
    Shader* shader = stage_new(name, path, text, stage, {}, {}, defines);
    ++state().stats.cache_misses;
    ++state().stats.isolated_compiles;
    shader->output.messages.push_back(fmt::format("Shader <{0}> refused: {1}", name, pre.failure));
    LOG_ERROR("%s", shader->output.messages.back().c_str());
    stage_failed(shader);
    return shader;
  }
  if (!pre.success) {
    report_preprocess_failure(preprocess_failure_message(name, path, from), pre.errors);
    pre.source.clear();
  }
  if (from == StageSource::File && pre.dump) shader_preprocessed_dump(path, pre.source);
  const ShaderText source = text.derived(std::move(pre.source));
  Shader* shader = stage_new(name, path, source, stage, pre.includes, pre.notes, defines);
  stage_compile(shader, source, pre.compile_text, defines);
  if (!pre.success) stage_preprocess_failed(shader, pre.errors);
  return shader;
}

bool holds_project_text(const ShaderText& text, const DefineMap& defines) {
  return text.from_project() || shader_defines_from_project(defines);
}

// compile_shader, the compile text calling the source's lines `text_path`.
Shader* compile_stage(const std::string& name, const std::string& path, const std::string& text_path,
                      const ShaderText& source, int32_t stage, const std::vector<std::string>& includes,
                      const std::vector<std::string>& notes, const DefineMap& defines) {
  if (!shader_stage_valid(stage)) {
    LOG_ERROR("Incorrect shader type:0x%x", static_cast<unsigned>(stage));
    return nullptr;
  }
  if (holds_project_text(source, defines)) {
    Shader* shader = project_stage(name, path, text_path, source, stage, defines, StageSource::Generated);
    shader->includes.insert(shader->includes.begin(), includes.begin(), includes.end());
    shader->notes.insert(shader->notes.begin(), notes.begin(), notes.end());
    return shader;
  }
  Shader* shader = stage_new(name, path, source, stage, includes, notes, defines);
  return stage_compile(
      shader, source, source.empty() ? std::string() : shader_compile_text(source.text(), text_path, defines), defines);
}

}  // namespace

Shader* compile_shader(const std::string& name, const std::string& path, const ShaderText& source, int32_t stage,
                       const std::vector<std::string>& includes, const std::vector<std::string>& notes,
                       const DefineMap& defines) {
  return compile_stage(name, path, path, source, stage, includes, notes, defines);
}

// The shader loader is where a file a project names is read: its text becomes a
// project's here.
ProjectShaderText project_shader_file_text(const ProjectShaderFile&, std::string file_text) {
  return ProjectShaderText(std::move(file_text));
}

namespace {

// A stage from a file: one of the program's own, or one a project names. A
// project's file, or one of the program's own given a project's define values,
// is read here as bytes and preprocessed in the compiler process.
Shader* load_file_stage(const std::string& path, bool project_file, int32_t stage, const DefineMap& defines) {
  Shader* shader = nullptr;
  if (project_file || shader_defines_from_project(defines)) {
    // Bounded on the opened file before it is read: a file that could never
    // come through the preprocessing costs nothing but its refusal.
    std::string refusal;
    std::optional<FileData> file = dataLoadFileLimited(path, kShaderFileMaxBytes, &refusal);
    if (!file) {
      Shader* failed = stage_new(path, path, ShaderText(), stage, {}, {}, defines);
      if (refusal.empty()) {
        LOG_ERROR("Failed to load shader file <%s>", path.c_str());
      } else {
        // A failed compile of the stage with the reason, where a compile error
        // goes: the stage's messages (a node's status), the log and the event log.
        failed->output.messages.push_back(fmt::format("Shader file <{0}> refused: {1}", path, refusal));
        LOG_ERROR("%s", failed->output.messages.back().c_str());
        EventLog::AddLogLine("%s", failed->output.messages.back().c_str());
      }
      shader = stage_compile(failed, ShaderText(), {}, defines);
    } else {
      std::string bytes(file->view());
      const ShaderText text = project_file ? ShaderText(project_shader_file_text({path}, std::move(bytes)))
                                           : ShaderText::shipped(std::move(bytes));
      shader = project_stage(path, path, path, text, stage, defines, StageSource::File);
    }
  } else {
    std::vector<std::string> includes;
    std::vector<std::string> notes;
    std::optional<std::string> text = shaderLoadPreprocessInclude(path, defines, includes, notes);
    shader =
        compile_shader(path, path, ShaderText::shipped(text.value_or(std::string())), stage, includes, notes, defines);
  }
  if (shader) shader->project_file = project_file;
  return shader;
}

}  // namespace

Shader* shader_load_stage(const std::string& path, int32_t stage, const DefineMap& defines) {
  if (!shader_include_resolve(path)) {
    // The program's own shaders live in shaders/; anything else is a project's
    // file and is read as one (shader_load_project_stage), never as trusted text.
    const std::string message =
        fmt::format("Shader file <{0}> is not one of the program's shaders (under shaders/); not loaded", path);
    LOG_ERROR("%s", message.c_str());
    EventLog::AddLogLine("%s", message.c_str());
    return compile_shader(path, path, ShaderText(), stage, {}, {}, defines);
  }
  return load_file_stage(path, false, stage, defines);
}

Shader* shader_load_project_stage(const ProjectShaderFile& file, int32_t stage, const DefineMap& defines) {
  return load_file_stage(file.path, true, stage, defines);
}

Shader* shaderBuildGenericFromString(const std::string& name, const ShaderText& text, int32_t stage,
                                     const DefineMap& defines) {
  if (!shader_stage_valid(stage)) {
    LOG_ERROR("Incorrect shader type:0x%x", static_cast<unsigned>(stage));
    return nullptr;
  }
  // The stage is known by its name; its text only by kShaderGeneratedTextPath,
  // which is also the base its quoted includes resolve from (a name holding "/"
  // would otherwise be read as a folder).
  const std::string path = shader_generated_path(name);
  const std::string text_path = kShaderGeneratedTextPath;
  Shader* shader = nullptr;
  if (holds_project_text(text, defines)) {
    shader = project_stage(name, path, text_path, text, stage, defines, StageSource::Generated);
  } else {
    std::vector<std::string> includes;
    std::vector<std::string> notes;
    PreprocessResult result = shaderPreprocessInclude(text.text(), text_path, defines, includes, notes);
    if (!result.success) {
      report_preprocess_failure(preprocess_failure_message(name, path, StageSource::Generated), result.errors);
      result.text.clear();
    }
    shader =
        compile_stage(name, path, text_path, text.derived(std::move(result.text)), stage, includes, notes, defines);
    if (shader && !result.success) stage_preprocess_failed(shader, result.errors);
  }
  if (shader) {
    shader->generated_text = text;
  }
  return shader;
}

std::size_t shader_stage_count() { return state().shaders.size(); }

std::size_t shader_stages_free(const std::unordered_set<const Shader*>& stages) {
  if (stages.empty()) {
    return 0;
  }
  auto& shaders = state().shaders;
  std::size_t freed = 0;
  for (const Shader* stage : stages) {
    freed += shaders.erase(stage);
  }
  return freed;
}

uint64_t shader_pipeline_generation() { return released_pipeline_states.load(std::memory_order_acquire); }

void shader_pipeline_generation_advance() { released_pipeline_states.fetch_add(1, std::memory_order_acq_rel); }

bool shader_defines_from_project(const DefineMap& defines) {
  return std::any_of(defines.begin(), defines.end(), [](const auto& entry) { return entry.second.from_project(); });
}
