// Plain records shared by the shader pipeline: stages, defines, the reflection
// of one compiled stage and the compiled stage itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/shaders/shader_text.h"

// Defines a program is built with. An entry whose name contains "INLINE_" is an
// inline slot: its value is a GLSL snippet that `#inline <NAME>` inserts. Ordered,
// so the define block of a compile text (and with it the cache key) is stable.
// The values are shader text (shader_text.h): a value from a project's text makes
// every stage built with the map a project's, and the map carries that with its
// values through rebuilds and copies.
using DefineMap = std::map<std::string, ShaderText>;

// True when a value of the map came from a project's text.
bool shader_defines_from_project(const DefineMap& defines);

enum ShaderStage : int32_t {
  kShaderStageFragment = 0,
  kShaderStageVertex = 1,
  kShaderStageGeometry = 2,
  kShaderStageTessEvaluation = 3,
  kShaderStageTessControl = 4,
  kShaderStageCompute = 5,
};

inline bool shader_stage_valid(int32_t stage) { return stage >= 0 && stage <= 5; }
// "FRAG", "VERT", "GEOM", "TEVL", "TCTL", "COMP"; "UNKNOWN" for other values.
const char* shader_stage_tag(int32_t stage);
// Descriptor set of every resource of the stage: fragment 1, vertex 0, geometry 2,
// tessellation evaluation 4, tessellation control 3, compute 0.
uint32_t shader_stage_descriptor_set(int32_t stage);

struct ImageResource {
  int32_t binding = 0;
  int32_t array_size = 1;
  int32_t image_type = -1;  // ImageType code of the declared format; -1 when none is given
  uint8_t read_only = 0;
  uint8_t write_only = 0;
  uint8_t referenced = 0;
  bool operator==(const ImageResource&) const = default;
};

struct SampledResource {
  int32_t binding = 0;
  int32_t array_size = 1;
  uint8_t referenced = 0;
  bool operator==(const SampledResource&) const = default;
};

struct BufferResource {
  int32_t binding = 0;
  uint8_t read_only = 0;
  uint8_t write_only = 0;
  uint8_t referenced = 0;
  bool operator==(const BufferResource&) const = default;
};

struct UniformBufferResource {
  int32_t binding = 0;
  uint8_t referenced = 0;
  bool operator==(const UniformBufferResource&) const = default;
};

// One member of a uniform or storage block as the compiled stage lays it out.
// Members of nested structs are named "outer.inner" and elements of fixed-size
// arrays of structs "outer[i].inner"; an array of plain values is one member
// whose size covers every element (array_stride > 0). Offsets count from the
// start of the block.
struct BlockMember {
  std::string name;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t array_stride = 0;
  bool operator==(const BlockMember&) const = default;
};

// A block's members in declaration order and its declared size in bytes (a
// runtime array at its end counts as empty).
struct BlockLayout {
  uint32_t size = 0;
  std::vector<BlockMember> members;
  // The member of that name; null when the block has none.
  const BlockMember* find(std::string_view name) const;
};

// The result of compiling one stage: reflection tables keyed by the block or
// variable name as written in the GLSL, compiler messages, SPIR-V and, for
// compute stages, the local size. The descriptor set follows from the stage.
struct SpirvCompilationOutput {
  std::unordered_map<std::string, ImageResource> image_resources;
  std::unordered_map<std::string, SampledResource> sampled_resources;
  std::unordered_map<std::string, BufferResource> buffer_resources;
  std::unordered_map<std::string, UniformBufferResource> uniform_buffer_resources;
  std::vector<std::string> messages;
  std::vector<uint32_t> spirv;
  uint32_t local_size_x = 0;
  uint32_t local_size_y = 0;
  uint32_t local_size_z = 0;
};

// One compiled stage. Made by compile_shader, owned by the shader pipeline and
// shared by every program that uses it; a stage that programs let go of is freed
// once none uses it (program_free_superseded_stages).
struct Shader {
  int32_t id = 0;     // -1 when the source was empty
  int32_t error = 0;  // 1 when no SPIR-V was produced
  std::string path;   // file path, or "[text:<name>]" for generated sources
  std::string name;
  std::string source;  // preprocessed text, without the compile prologue
  std::vector<std::string> includes;
  std::vector<std::string> notes;
  SpirvCompilationOutput output;
  uint32_t local_size_x = 0;
  uint32_t local_size_y = 0;
  uint32_t local_size_z = 0;
  // Generated stages keep the text they were built from, so a change of one of
  // their include files can rebuild them.
  ShaderText generated_text;
  int32_t stage = -1;
  // Built from a project's text (its own text, a file a project named, or a
  // define's value): compiled apart from the program (shader_compile.h), and
  // rebuilt as a project's.
  bool from_project = false;
  // Read from a file a project named (shader_load_project_stage).
  bool project_file = false;
};
