#include "engine/shaders/shader_trial.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <spirv_cross/spirv_cross.hpp>

#include "engine/shaders/shader_compile.h"

namespace {

VkShaderStageFlagBits stage_flag(int32_t stage) {
  switch (stage) {
    case kShaderStageFragment:
      return VK_SHADER_STAGE_FRAGMENT_BIT;
    case kShaderStageVertex:
      return VK_SHADER_STAGE_VERTEX_BIT;
    default:
      return VK_SHADER_STAGE_COMPUTE_BIT;
  }
}

// The bindings of the stage's set, as the program's pipeline layouts declare
// them from the same reflection.
std::vector<VulkanTrialBinding> reflected_bindings(const SpirvCompilationOutput& output) {
  std::vector<VulkanTrialBinding> bindings;
  const auto add = [&bindings](int32_t binding, VkDescriptorType type, int32_t count) {
    bindings.push_back({static_cast<uint32_t>(binding), type, static_cast<uint32_t>(std::max(1, count))});
  };
  for (const auto& [name, r] : output.buffer_resources) add(r.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1);
  for (const auto& [name, r] : output.uniform_buffer_resources) add(r.binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
  for (const auto& [name, r] : output.sampled_resources) {
    add(r.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, r.array_size);
  }
  for (const auto& [name, r] : output.image_resources) add(r.binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, r.array_size);
  return bindings;
}

// The GLSL type of an interface variable of plain scalars, vectors or matrices;
// empty for anything else (structs, blocks).
std::string glsl_type(const spirv_cross::SPIRType& type) {
  const char* prefix = nullptr;
  const char* scalar = nullptr;
  switch (type.basetype) {
    case spirv_cross::SPIRType::Float:
      prefix = "";
      scalar = "float";
      break;
    case spirv_cross::SPIRType::Double:
      prefix = "d";
      scalar = "double";
      break;
    case spirv_cross::SPIRType::Int:
      prefix = "i";
      scalar = "int";
      break;
    case spirv_cross::SPIRType::UInt:
      prefix = "u";
      scalar = "uint";
      break;
    default:
      return {};
  }
  if (type.columns > 1) return fmt::format("{0}mat{1}x{2}", prefix, type.columns, type.vecsize);
  if (type.vecsize > 1) return fmt::format("{0}vec{1}", prefix, type.vecsize);
  return scalar;
}

// A vertex stage that writes every input of the fragment stage with the same
// location, component, type and interpolation, so the interfaces match.
bool companion_vertex_text(const std::vector<uint32_t>& fragment, std::string* text, std::string* problem) {
  spirv_cross::Compiler compiler(fragment);
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  std::string outputs;
  std::string writes;
  for (const spirv_cross::Resource& input : resources.stage_inputs) {
    const spirv_cross::SPIRType& type = compiler.get_type(input.type_id);
    std::string name = glsl_type(type);
    if (name.empty()) {
      *problem = fmt::format("its input <{0}> is not made of plain values", input.name);
      return false;
    }
    std::string layout = fmt::format("location = {0}", compiler.get_decoration(input.id, spv::DecorationLocation));
    if (compiler.has_decoration(input.id, spv::DecorationComponent)) {
      layout += fmt::format(", component = {0}", compiler.get_decoration(input.id, spv::DecorationComponent));
    }
    std::string qualifiers;
    if (compiler.has_decoration(input.id, spv::DecorationFlat)) qualifiers += "flat ";
    if (compiler.has_decoration(input.id, spv::DecorationNoPerspective)) qualifiers += "noperspective ";
    if (compiler.has_decoration(input.id, spv::DecorationCentroid)) qualifiers += "centroid ";
    if (compiler.has_decoration(input.id, spv::DecorationSample)) qualifiers += "sample ";
    if (type.array.size() > 1) {
      *problem = fmt::format("its input <{0}> is an array of arrays", input.name);
      return false;
    }
    const std::string variable = fmt::format("trial_out{0}", input.id);
    if (type.array.empty()) {
      outputs += fmt::format("layout({0}) {1}out {2} {3};\n", layout, qualifiers, name, variable);
      writes += fmt::format("  {0} = {1}(0);\n", variable, name);
      continue;
    }
    const uint32_t count = std::max(1u, type.array.back());
    outputs += fmt::format("layout({0}) {1}out {2} {3}[{4}];\n", layout, qualifiers, name, variable, count);
    for (uint32_t e = 0; e < count; ++e) writes += fmt::format("  {0}[{1}] = {2}(0);\n", variable, e, name);
  }
  *text = "#version 460\n" + outputs + "void main() {\n  gl_Position = vec4(0.0, 0.0, 0.0, 1.0);\n" + writes + "}\n";
  return true;
}

// One colour attachment per location the fragment stage writes (gaps unused),
// of the widest format of the output's kind.
std::vector<VkFormat> fragment_colour_formats(const std::vector<uint32_t>& fragment) {
  spirv_cross::Compiler compiler(fragment);
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  std::map<uint32_t, VkFormat> by_location;
  for (const spirv_cross::Resource& output : resources.stage_outputs) {
    const spirv_cross::SPIRType& type = compiler.get_type(output.type_id);
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    if (type.basetype == spirv_cross::SPIRType::Int) format = VK_FORMAT_R32G32B32A32_SINT;
    if (type.basetype == spirv_cross::SPIRType::UInt) format = VK_FORMAT_R32G32B32A32_UINT;
    const uint32_t location = compiler.get_decoration(output.id, spv::DecorationLocation);
    const uint32_t count = type.array.empty() ? 1 : std::max(1u, type.array.back());
    for (uint32_t i = 0; i < count; ++i) by_location[location + i] = format;
  }
  std::vector<VkFormat> formats;
  for (const auto& [location, format] : by_location) {
    if (location >= 8) break;  // more than the device's attachments: left out
    formats.resize(location + 1, VK_FORMAT_UNDEFINED);
    formats[location] = format;
  }
  return formats;
}

}  // namespace

bool shader_trial_supported(int32_t stage) {
  return stage == kShaderStageCompute || stage == kShaderStageFragment || stage == kShaderStageVertex;
}

bool shader_trial_build(VulkanTrialDevice* device, const std::string& name, int32_t stage,
                        const SpirvCompilationOutput& output, std::string* failure) {
  if (!shader_trial_supported(stage)) {
    *failure = fmt::format("a {0} stage is not built on trial", shader_stage_tag(stage));
    return false;
  }
  VulkanTrialPipeline pipeline;
  pipeline.name = name;
  VulkanTrialStage main;
  main.stage = stage_flag(stage);
  main.spirv = &output.spirv;
  main.set = shader_stage_descriptor_set(stage);
  main.bindings = reflected_bindings(output);

  std::vector<uint32_t> companion_spirv;
  try {
    if (stage == kShaderStageFragment) {
      std::string text;
      std::string problem;
      if (!companion_vertex_text(output.spirv, &text, &problem)) {
        *failure = fmt::format("no vertex stage could be made to build it on trial: {0}", problem);
        return false;
      }
      std::string messages;
      companion_spirv =
          spirv_compile_single(fmt::format("trial vertex stage of {0}", name), text, kShaderStageVertex, &messages);
      if (companion_spirv.empty()) {
        *failure = fmt::format("the vertex stage made to build it on trial did not compile: {0}", messages);
        return false;
      }
      VulkanTrialStage vertex;
      vertex.stage = VK_SHADER_STAGE_VERTEX_BIT;
      vertex.spirv = &companion_spirv;
      vertex.set = shader_stage_descriptor_set(kShaderStageVertex);
      pipeline.stages.push_back(std::move(vertex));
      pipeline.colour_formats = fragment_colour_formats(output.spirv);
    }
  } catch (const std::exception& e) {
    *failure = fmt::format("its interface could not be read: {0}", e.what());
    return false;
  }
  pipeline.stages.push_back(std::move(main));
  return vk_trial_build(device, pipeline, failure);
}
