#include "engine/shaders/spirv_robust.h"

#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>

#include <fmt/format.h>

namespace {

constexpr uint32_t kOpMemoryModel = 14;
constexpr uint32_t kAddressingPhysicalStorageBuffer64 = 5348;
constexpr std::size_t kHeaderWords = 5;

// The layouts and modes the program's compile emits and its device takes; the
// validator refuses them by default.
spvtools::ValidatorOptions validator_options() {
  spvtools::ValidatorOptions options;
  options.SetScalarBlockLayout(true);
  options.SetAllowLocalSizeId(true);
  return options;
}

// Whether the module's memory model addresses physical storage buffers (buffer
// references): the pass refuses such a module with words of its own, this says
// what in the text causes it.
bool addresses_buffer_references(const std::vector<uint32_t>& words) {
  for (std::size_t at = kHeaderWords; at < words.size();) {
    const uint32_t count = words[at] >> 16;
    if (count == 0) return false;
    if ((words[at] & 0xffffu) == kOpMemoryModel && at + 1 < words.size()) {
      return words[at + 1] == kAddressingPhysicalStorageBuffer64;
    }
    at += count;
  }
  return false;
}

std::string first_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool spirv_clamp_access(const std::vector<uint32_t>& words, std::vector<uint32_t>* clamped, std::string* failure) {
  clamped->clear();
  if (addresses_buffer_references(words)) {
    *failure =
        "it addresses memory through buffer references (GL_EXT_buffer_reference), whose accesses cannot be bounded to "
        "the memory they point at; a project's stage may not use them";
    return false;
  }
  std::string said;
  const auto consumer = [&said](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
    if (said.empty()) said = message;
  };
  spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_3);
  optimizer.SetMessageConsumer(consumer);
  optimizer.RegisterPass(spvtools::CreateGraphicsRobustAccessPass());
  spvtools::OptimizerOptions options;
  options.set_validator_options(validator_options());
  options.set_preserve_bindings(true);
  options.set_preserve_spec_constants(true);
  std::vector<uint32_t> out;
  if (!optimizer.Run(words.data(), words.size(), &out, options) || out.empty()) {
    *failure = fmt::format("its accesses could not be bounded to the variables they index ({0})",
                           said.empty() ? "the robust access pass failed" : first_line(said));
    return false;
  }
  // The pass's own result is checked before anything builds it: a module it
  // made invalid would reach the driver unchecked.
  said.clear();
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
  tools.SetMessageConsumer(consumer);
  if (!tools.Validate(out.data(), out.size(), validator_options())) {
    *failure = fmt::format("its accesses, bounded to the variables they index, do not make a valid module ({0})",
                           said.empty() ? "the validator gave no reason" : first_line(said));
    return false;
  }
  *clamped = std::move(out);
  return true;
}
