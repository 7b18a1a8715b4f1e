#include "engine/shaders/shader_trial.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <spirv_cross/spirv_cross.hpp>

#include "engine/shaders/shader_compile.h"

namespace {

// The default case stands for compute alone, because shader_trial_build turns away the geometry
// and tessellation stages before it calls this.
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

// Lower-case words for the failure sentence, as in "its fragment stage's ...". The default relies
// on the same earlier check as stage_flag.
const char* stage_word(int32_t stage) {
  switch (stage) {
    case kShaderStageFragment:
      return "fragment";
    case kShaderStageVertex:
      return "vertex";
    default:
      return "compute";
  }
}

// The format a storage image of a declared format is made with.
struct StorageFormat {
  // The format as the SPIR-V declares it, which is the key of the lookup below.
  spv::ImageFormat format;
  VkFormat vk;
};
// Each pair must agree in channel count, width and numeric kind, since the shader's declared
// format has to match the view it is given. Packed formats look reversed: SPIR-V names the
// channels from the lowest bits up and Vulkan from the highest down, so R11fG11fB10f pairs with
// B10G11R11.
constexpr StorageFormat kStorageFormats[] = {
    {spv::ImageFormatRgba32f, VK_FORMAT_R32G32B32A32_SFLOAT},
    {spv::ImageFormatRgba16f, VK_FORMAT_R16G16B16A16_SFLOAT},
    {spv::ImageFormatR32f, VK_FORMAT_R32_SFLOAT},
    {spv::ImageFormatRgba8, VK_FORMAT_R8G8B8A8_UNORM},
    {spv::ImageFormatRgba8Snorm, VK_FORMAT_R8G8B8A8_SNORM},
    {spv::ImageFormatRg32f, VK_FORMAT_R32G32_SFLOAT},
    {spv::ImageFormatRg16f, VK_FORMAT_R16G16_SFLOAT},
    {spv::ImageFormatR11fG11fB10f, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {spv::ImageFormatR16f, VK_FORMAT_R16_SFLOAT},
    {spv::ImageFormatRgba16, VK_FORMAT_R16G16B16A16_UNORM},
    {spv::ImageFormatRgb10A2, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {spv::ImageFormatRg16, VK_FORMAT_R16G16_UNORM},
    {spv::ImageFormatRg8, VK_FORMAT_R8G8_UNORM},
    {spv::ImageFormatR16, VK_FORMAT_R16_UNORM},
    {spv::ImageFormatR8, VK_FORMAT_R8_UNORM},
    {spv::ImageFormatRgba16Snorm, VK_FORMAT_R16G16B16A16_SNORM},
    {spv::ImageFormatRg16Snorm, VK_FORMAT_R16G16_SNORM},
    {spv::ImageFormatRg8Snorm, VK_FORMAT_R8G8_SNORM},
    {spv::ImageFormatR16Snorm, VK_FORMAT_R16_SNORM},
    {spv::ImageFormatR8Snorm, VK_FORMAT_R8_SNORM},
    {spv::ImageFormatRgba32i, VK_FORMAT_R32G32B32A32_SINT},
    {spv::ImageFormatRgba16i, VK_FORMAT_R16G16B16A16_SINT},
    {spv::ImageFormatRgba8i, VK_FORMAT_R8G8B8A8_SINT},
    {spv::ImageFormatR32i, VK_FORMAT_R32_SINT},
    {spv::ImageFormatRg32i, VK_FORMAT_R32G32_SINT},
    {spv::ImageFormatRg16i, VK_FORMAT_R16G16_SINT},
    {spv::ImageFormatRg8i, VK_FORMAT_R8G8_SINT},
    {spv::ImageFormatR16i, VK_FORMAT_R16_SINT},
    {spv::ImageFormatR8i, VK_FORMAT_R8_SINT},
    {spv::ImageFormatRgba32ui, VK_FORMAT_R32G32B32A32_UINT},
    {spv::ImageFormatRgba16ui, VK_FORMAT_R16G16B16A16_UINT},
    {spv::ImageFormatRgba8ui, VK_FORMAT_R8G8B8A8_UINT},
    {spv::ImageFormatR32ui, VK_FORMAT_R32_UINT},
    {spv::ImageFormatRgb10a2ui, VK_FORMAT_A2B10G10R10_UINT_PACK32},
    {spv::ImageFormatRg32ui, VK_FORMAT_R32G32_UINT},
    {spv::ImageFormatRg16ui, VK_FORMAT_R16G16_UINT},
    {spv::ImageFormatRg8ui, VK_FORMAT_R8G8_UINT},
    {spv::ImageFormatR16ui, VK_FORMAT_R16_UINT},
    {spv::ImageFormatR8ui, VK_FORMAT_R8_UINT},
    {spv::ImageFormatR64ui, VK_FORMAT_R64_UINT},
    {spv::ImageFormatR64i, VK_FORMAT_R64_SINT},
};

// Undefined for a format not in the table.
VkFormat storage_image_format(spv::ImageFormat format) {
  for (const StorageFormat& entry : kStorageFormats) {
    if (entry.format == format) return entry.vk;
  }
  // Reached by a storage image declared without a format, among others; add_image takes this value
  // as the sign to fall back to plain_format.
  return VK_FORMAT_UNDEFINED;
}

// A format whose values are of the image's sampled type: four 8-bit channels
// for sampling, four 32-bit ones for storage without a declared format and for
// texel buffers (the formats every device offers for those uses).
VkFormat plain_format(spirv_cross::SPIRType::BaseType sampled, bool wide) {
  // The numeric kind has to follow the shader's sampled type: an integer image cannot be read
  // through a float view. For example, a usampler2D (UInt, not wide) gets R8G8B8A8_UINT, and an
  // iimage2D without a format (Int, wide) gets R32G32B32A32_SINT.
  switch (sampled) {
    case spirv_cross::SPIRType::Int:
      return wide ? VK_FORMAT_R32G32B32A32_SINT : VK_FORMAT_R8G8B8A8_SINT;
    case spirv_cross::SPIRType::UInt:
      return wide ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R8G8B8A8_UINT;
    // The 64-bit kinds ignore `wide` and get one 64-bit channel in both uses.
    case spirv_cross::SPIRType::Int64:
      return VK_FORMAT_R64_SINT;
    case spirv_cross::SPIRType::UInt64:
      return VK_FORMAT_R64_UINT;
    default:
      return wide ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
  }
}

// Derives the view type from the dimension and the arrayed flag, which both come from the image
// type. The default also takes a buffer dimension; add_image tells that case apart by its
// descriptor type instead.
VkImageViewType view_type(const spirv_cross::SPIRType::ImageType& image) {
  switch (image.dim) {
    case spv::Dim1D:
      return image.arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case spv::Dim3D:
      return VK_IMAGE_VIEW_TYPE_3D;
    case spv::DimCube:
      return image.arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
      return image.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  }
}

// Elements of a binding: the product of its array's lengths (a length from a
// specialization constant at its default; a run-time sized array as one).
uint64_t element_count(const spirv_cross::Compiler& compiler, const spirv_cross::SPIRType& type) {
  // Starting at one makes a binding that is not an array count as one element; a declaration of
  // [4][3] gives 4 * 3 = 12.
  uint64_t count = 1;
  for (std::size_t i = 0; i < type.array.size(); ++i) {
    // SPIRV-Cross keeps either a literal length or the id of a constant in `array`, and
    // array_size_literal says which. Reading an id as a length would give a meaningless count.
    const uint64_t n = type.array_size_literal[i] ? type.array[i] : compiler.get_constant(type.array[i]).scalar();
    // A run-time sized array has the literal length 0, which max() raises to 1 so that it does not
    // wipe out the product. The cap after each step keeps the count at 2^32 or below, so the next
    // multiplication by a 32-bit length still fits in 64 bits.
    count = std::min<uint64_t>(count * std::max<uint64_t>(n, 1), uint64_t{1} << 32);
  }
  return count;
}

// What reflection found in one stage. `descriptors` sums the array elements of the bindings, not
// the bindings themselves, and is 64 bits wide so that huge arrays still compare correctly with
// the device's limit.
struct TrialInterface {
  std::vector<VulkanTrialBinding> bindings;
  uint32_t push_constant_bytes = 0;
  uint64_t descriptors = 0;
};

// Every binding the stage declares, with what its stand-in is made like, as
// the SPIR-V has it (set, number, kind, array length, image dimensions and
// format). False with `problem` set for a binding no stand-in can be made for.
bool trial_interface(const spirv_cross::Compiler& compiler, TrialInterface* out, std::string* problem) {
  // Called without a set of active variables, this lists declared resources even if the entry
  // point does not use them.
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  // These kinds are checked first, so a stage that has one is turned down before any binding is
  // collected. Only the first name of the first non-empty list is reported.
  for (const auto* list : {&resources.subpass_inputs, &resources.acceleration_structures}) {
    if (!list->empty()) {
      *problem = fmt::format("the trial cannot stand in for <{0}>", list->front().name);
      return false;
    }
  }
  // Appends the part that all kinds of binding have in common and returns the new entry for the
  // caller to complete. The reference points into a growing vector, so it must be used before the
  // next add.
  const auto add = [&](const spirv_cross::Resource& r, VkDescriptorType type) -> VulkanTrialBinding& {
    const spirv_cross::SPIRType& t = compiler.get_type(r.type_id);
    VulkanTrialBinding b;
    b.set = compiler.get_decoration(r.id, spv::DecorationDescriptorSet);
    b.binding = compiler.get_decoration(r.id, spv::DecorationBinding);
    b.type = type;
    const uint64_t count = element_count(compiler, t);
    // The total takes the count before it is narrowed below, so the limit check sees the larger
    // figure.
    out->descriptors += count;
    // element_count can return exactly 2^32, which a bare cast would turn into 0; the min makes it
    // 4294967295.
    b.count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    b.name = r.name;
    out->bindings.push_back(std::move(b));
    return out->bindings.back();
  };
  for (const spirv_cross::Resource& r : resources.uniform_buffers) {
    // type_id still carries the array of a block array, while base_type_id is the block itself.
    // The size is therefore that of one element, and the number of elements is in `count`.
    add(r, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).bytes =
        compiler.get_declared_struct_size(compiler.get_type(r.base_type_id));
  }
  for (const spirv_cross::Resource& r : resources.storage_buffers) {
    const spirv_cross::SPIRType& block = compiler.get_type(r.base_type_id);
    // A run-time array at the block's end is sized as one element, so that its first element has
    // storage. A uint at offset 0 followed by vec4 items[] at offset 16 gives 16 + 1 * 16 = 32
    // bytes.
    add(r, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER).bytes = compiler.get_declared_struct_size_runtime_array(block, 1);
  }
  // Shared by sampled, separate and storage images. `type` is the descriptor type for a real image
  // and `texel_type` the one for a buffer dimension; false means that `problem` has been set.
  const auto add_image = [&](const spirv_cross::Resource& r, VkDescriptorType type, VkDescriptorType texel_type) {
    const spirv_cross::SPIRType& t = compiler.get_type(r.type_id);
    const spirv_cross::SPIRType::BaseType sampled = compiler.get_type(t.image.type).basetype;
    // Taken from `type`, not from the type finally bound, so a storage texel buffer counts as
    // storage too and keeps its declared format.
    const bool storage = type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (t.image.dim == spv::DimSubpassData) {
      *problem = fmt::format("the trial cannot stand in for <{0}>", r.name);
      return false;
    }
    // Texel buffers are listed among the images and differ only in their dimension, but Vulkan
    // binds them with descriptor types of their own.
    const bool texel = t.image.dim == spv::DimBuffer;
    VulkanTrialBinding& b = add(r, texel ? texel_type : type);
    b.view_type = view_type(t.image);
    b.multisampled = t.image.ms;
    // With storage and separate images excluded, this holds only for a combined image sampler of a
    // depth type, such as sampler2DShadow. A separate image has no sampler that could compare.
    b.depth_compare = !storage && t.image.depth && type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    b.format = storage ? storage_image_format(t.image.format) : VK_FORMAT_UNDEFINED;
    // Sampled images always arrive here undefined and take a plain format. A storage image arrives
    // undefined only if its format is missing from the table: rgba16f stays R16G16B16A16_SFLOAT,
    // while one without a format becomes a 32-bit-per-channel format.
    if (b.format == VK_FORMAT_UNDEFINED) b.format = plain_format(sampled, storage || texel);
    return true;
  };
  for (const spirv_cross::Resource& r : resources.sampled_images) {
    if (!add_image(r, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)) return false;
  }
  for (const spirv_cross::Resource& r : resources.separate_images) {
    if (!add_image(r, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)) return false;
  }
  for (const spirv_cross::Resource& r : resources.storage_images) {
    if (!add_image(r, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)) return false;
  }
  for (const spirv_cross::Resource& r : resources.separate_samplers) add(r, VK_DESCRIPTOR_TYPE_SAMPLER);
  for (const spirv_cross::Resource& r : resources.push_constant_buffers) {
    // The size runs from offset 0 to the end of the last member, so a block whose only vec4 sits
    // at offset 16 needs 32 bytes. Should several blocks be declared, the largest decides, since
    // they overlay the same range.
    out->push_constant_bytes =
        std::max(out->push_constant_bytes,
                 static_cast<uint32_t>(compiler.get_declared_struct_size(compiler.get_type(r.base_type_id))));
  }
  return true;
}

// The workgroup size a pipeline made of the stage without specialization gets:
// a dimension given by a specialization constant (through the WorkgroupSize
// built-in or the LocalSizeId mode) takes the constant's default.
std::array<uint64_t, 3> workgroup_size(const spirv_cross::Compiler& compiler) {
  // An id of 0 after the call marks a dimension without a specialization constant.
  spirv_cross::SpecializationConstant spec[3];
  compiler.get_work_group_size_specialization_constants(spec[0], spec[1], spec[2]);
  // Under LocalSizeId the mode's arguments are ids of constants rather than numbers, so they need
  // one more lookup.
  const bool by_id = compiler.get_execution_mode_bitset().get(spv::ExecutionModeLocalSizeId);
  std::array<uint64_t, 3> size{};
  for (uint32_t i = 0; i < 3; ++i) {
    // The specialization constant is asked first, for each dimension on its own. With
    // local_size_x_id = 0 and local_size_y = 8, x comes from the constant's default, y is 8 from
    // the LocalSize mode, and z is 1.
    if (spec[i].id != 0) {
      size[i] = compiler.get_constant(spec[i].id).scalar();
    } else if (by_id) {
      size[i] = compiler.get_constant(compiler.get_execution_mode_argument(spv::ExecutionModeLocalSizeId, i)).scalar();
    } else {
      size[i] = compiler.get_execution_mode_argument(spv::ExecutionModeLocalSize, i);
    }
  }
  return size;
}

// What of the stage passes the device's limits (its push constants, its
// bindings, its workgroup), worded to follow "its <stage> stage's"; empty when
// nothing does.
std::string past_limits(const spirv_cross::Compiler& compiler, int32_t stage, const TrialInterface& interface,
                        const VkPhysicalDeviceLimits& limits) {
  // Checks run in a fixed order and the first one passed is the one reported. A figure equal to
  // its limit is allowed.
  if (interface.push_constant_bytes > limits.maxPushConstantsSize) {
    return fmt::format("{0} bytes of push constants pass the device's limit of {1} (maxPushConstantsSize)",
                       interface.push_constant_bytes, limits.maxPushConstantsSize);
  }
  if (interface.descriptors > limits.maxPerStageResources) {
    return fmt::format("{0} bound resources pass the device's limit of {1} per stage (maxPerStageResources)",
                       interface.descriptors, limits.maxPerStageResources);
  }
  // The remaining checks concern the workgroup, which only a compute stage has.
  if (stage != kShaderStageCompute) return {};
  const std::array<uint64_t, 3> size = workgroup_size(compiler);
  const std::string figure = fmt::format("{0} x {1} x {2}", size[0], size[1], size[2]);
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  for (uint32_t i = 0; i < 3; ++i) {
    // The axes are checked before the product, so the multiplication below works on figures the
    // device has already bounded.
    if (size[i] > limits.maxComputeWorkGroupSize[i]) {
      return fmt::format("workgroup of {0} passes the device's limit of {1} in {2} (maxComputeWorkGroupSize)", figure,
                         limits.maxComputeWorkGroupSize[i], kAxes[i]);
    }
  }
  // A workgroup can fit on each axis and still be too large: with limits of 128 per axis, 128 x
  // 128 x 1 passes the loop but makes 16384 invocations.
  const uint64_t invocations = size[0] * size[1] * size[2];
  if (invocations > limits.maxComputeWorkGroupInvocations) {
    return fmt::format(
        "workgroup of {0} = {1} invocations passes the device's limit of {2} (maxComputeWorkGroupInvocations)", figure,
        invocations, limits.maxComputeWorkGroupInvocations);
  }
  return {};
}

// The GLSL type of an interface variable of plain scalars, vectors or matrices;
// empty for anything else (structs, blocks).
std::string glsl_type(const spirv_cross::SPIRType& type) {
  // Builds the name from a prefix, the columns and the vector size: Int with two components gives
  // "ivec2", Float with four columns of three gives "mat4x3". Array dimensions are not looked at;
  // the caller writes those itself.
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
  // Matrices come first because their vecsize is above 1 as well. GLSL puts the columns before the
  // rows.
  if (type.columns > 1) return fmt::format("{0}mat{1}x{2}", prefix, type.columns, type.vecsize);
  if (type.vecsize > 1) return fmt::format("{0}vec{1}", prefix, type.vecsize);
  return scalar;
}

// A vertex stage that writes every input of the fragment stage with the same
// location, component, type and interpolation, so the interfaces match.
bool companion_vertex_text(const std::vector<uint32_t>& fragment, std::string* text, std::string* problem) {
  // Reflects the fragment stage and gathers two pieces of GLSL, the output declarations and the
  // statements that set them to zero, then puts them around a fixed main. For vertex indices 0, 1
  // and 2 the corner is (0,0), (2,0) and (0,2), which puts the positions at (-1,-1), (3,-1) and
  // (-1,3) and so covers the target.
  spirv_cross::Compiler compiler(fragment);
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  std::string outputs;
  std::string writes;
  // SPIRV-Cross lists built-ins such as gl_FragCoord apart from these, so the companion does not
  // try to write them.
  for (const spirv_cross::Resource& input : resources.stage_inputs) {
    const spirv_cross::SPIRType& type = compiler.get_type(input.type_id);
    std::string name = glsl_type(type);
    if (name.empty()) {
      *problem = fmt::format("its input <{0}> is not made of plain values", input.name);
      return false;
    }
    std::string layout = fmt::format("location = {0}", compiler.get_decoration(input.id, spv::DecorationLocation));
    // Two inputs may share a location by using different components; without the component their
    // declarations would overlap.
    if (compiler.has_decoration(input.id, spv::DecorationComponent)) {
      layout += fmt::format(", component = {0}", compiler.get_decoration(input.id, spv::DecorationComponent));
    }
    // Qualifiers add up, so "noperspective centroid " is possible. Each ends in a space because it
    // stands directly before "out".
    std::string qualifiers;
    if (compiler.has_decoration(input.id, spv::DecorationFlat)) qualifiers += "flat ";
    if (compiler.has_decoration(input.id, spv::DecorationNoPerspective)) qualifiers += "noperspective ";
    if (compiler.has_decoration(input.id, spv::DecorationCentroid)) qualifiers += "centroid ";
    if (compiler.has_decoration(input.id, spv::DecorationSample)) qualifiers += "sample ";
    if (type.array.size() > 1) {
      *problem = fmt::format("its input <{0}> is an array of arrays", input.name);
      return false;
    }
    // Named after the SPIR-V id, which is unique within the module, so the input's own name cannot
    // clash with a keyword or another output.
    const std::string variable = fmt::format("trial_out{0}", input.id);
    // For example, a flat ivec2 input with id 17 at location 2 gives "layout(location = 2) flat
    // out ivec2 trial_out17;" and the statement "trial_out17 = ivec2(0);".
    if (type.array.empty()) {
      outputs += fmt::format("layout({0}) {1}out {2} {3};\n", layout, qualifiers, name, variable);
      writes += fmt::format("  {0} = {1}(0);\n", variable, name);
      continue;
    }
    // Only one dimension is left at this point, so back() is the whole length; the max avoids
    // declaring an array of length zero.
    const uint32_t count = std::max(1u, type.array.back());
    outputs += fmt::format("layout({0}) {1}out {2} {3}[{4}];\n", layout, qualifiers, name, variable, count);
    // Elements are set one by one, as the scalar constructor used for `name` makes a single
    // element and not an array.
    for (uint32_t e = 0; e < count; ++e) writes += fmt::format("  {0}[{1}] = {2}(0);\n", variable, e, name);
  }
  // One triangle over the whole target, so that the draw runs the fragment stage.
  *text = "#version 460\n" + outputs +
          "void main() {\n  vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
          "  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);\n" +
          writes + "}\n";
  return true;
}

// One colour attachment per location the fragment stage writes (gaps unused),
// of the widest format of the output's kind.
std::vector<VkFormat> fragment_colour_formats(const std::vector<uint32_t>& fragment) {
  spirv_cross::Compiler compiler(fragment);
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  // Ordered by location, which the loop that fills the result depends on.
  std::map<uint32_t, VkFormat> by_location;
  for (const spirv_cross::Resource& output : resources.stage_outputs) {
    const spirv_cross::SPIRType& type = compiler.get_type(output.type_id);
    // The format follows the numeric kind only; an output with fewer than four components still
    // gets a four-channel attachment.
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    if (type.basetype == spirv_cross::SPIRType::Int) format = VK_FORMAT_R32G32B32A32_SINT;
    if (type.basetype == spirv_cross::SPIRType::UInt) format = VK_FORMAT_R32G32B32A32_UINT;
    const uint32_t location = compiler.get_decoration(output.id, spv::DecorationLocation);
    // An array output takes one location per element, so vec4 colours[3] at location 1 fills
    // locations 1, 2 and 3.
    const uint32_t count = type.array.empty() ? 1 : std::max(1u, type.array.back());
    for (uint32_t i = 0; i < count; ++i) by_location[location + i] = format;
  }
  std::vector<VkFormat> formats;
  for (const auto& [location, format] : by_location) {
    // Locations ascend, so everything after the first one out of range is out of range too.
    if (location >= 8) break;  // more than the device's attachments: left out
    // Ascending order means this only grows the vector, filling skipped locations with UNDEFINED.
    // Outputs at 0 and 2 give three entries with the middle one undefined; a stage without outputs
    // gives an empty list.
    formats.resize(location + 1, VK_FORMAT_UNDEFINED);
    formats[location] = format;
  }
  return formats;
}

}  // namespace

// These are the stages that stage_flag and stage_word can name; allowing another here means
// extending both, or it would be built as compute.
bool shader_trial_supported(int32_t stage) {
  return stage == kShaderStageCompute || stage == kShaderStageFragment || stage == kShaderStageVertex;
}

ShaderTrialEnd shader_trial_build(VulkanTrialDevice* device, const std::string& name, int32_t stage,
                                  const SpirvCompilationOutput& output, std::string* failure) {
  // Checked before the SPIR-V is read, so an unsupported stage ends as Refused whatever its
  // contents are.
  if (!shader_trial_supported(stage)) {
    *failure = fmt::format("a {0} stage is not built on trial", shader_stage_tag(stage));
    return ShaderTrialEnd::Refused;
  }
  VulkanTrialPipeline pipeline;
  pipeline.name = name;
  VulkanTrialStage main;
  main.stage = stage_flag(stage);
  // Only a pointer is stored, so `output` has to stay alive and unchanged until vk_trial_build
  // returns.
  main.spirv = &output.spirv;

  // Declared outside the try block because the pipeline keeps a pointer to it, which must still be
  // valid at the vk_trial_build call after the block.
  std::vector<uint32_t> companion_spirv;
  // SPIRV-Cross reports SPIR-V it cannot handle by throwing. The catch turns that into a Failed
  // result with a message, so the exception does not reach the caller.
  try {
    const spirv_cross::Compiler compiler(output.spirv);
    TrialInterface interface;
    // trial_interface has already written its reason into `failure`.
    if (!trial_interface(compiler, &interface, failure)) return ShaderTrialEnd::Refused;
    // Runs before any pipeline is made, so a stage beyond the limits ends as Refused without the
    // driver compiling it.
    const std::string past = past_limits(compiler, stage, interface, device->device.properties.limits);
    if (!past.empty()) {
      *failure = fmt::format("its {0} stage's {1}", stage_word(stage), past);
      return ShaderTrialEnd::Refused;
    }
    // Moved only after past_limits has read the interface; the binding list is not used here
    // again.
    main.bindings = std::move(interface.bindings);
    main.push_constant_bytes = interface.push_constant_bytes;
    // Compute and vertex stages skip this block and go in alone, while a graphics pipeline with a
    // fragment stage needs a vertex stage too.
    if (stage == kShaderStageFragment) {
      std::string text;
      std::string problem;
      if (!companion_vertex_text(output.spirv, &text, &problem)) {
        *failure = fmt::format("no vertex stage could be made to build it on trial: {0}", problem);
        return ShaderTrialEnd::Failed;
      }
      std::string messages;
      // Named alike for every stage: its words do not depend on the stage's name.
      companion_spirv = spirv_compile_single("[trial vertex stage]", text, kShaderStageVertex, &messages);
      // An empty result is how a failed compile shows here; the compiler's messages become part of
      // the failure.
      if (companion_spirv.empty()) {
        *failure = fmt::format("the vertex stage made to build it on trial did not compile: {0}", messages);
        return ShaderTrialEnd::Failed;
      }
      VulkanTrialStage vertex;
      vertex.stage = VK_SHADER_STAGE_VERTEX_BIT;
      vertex.spirv = &companion_spirv;
      // Its binding list stays empty because the generated text declares no resources.
      pipeline.stages.push_back(std::move(vertex));
      pipeline.colour_formats = fragment_colour_formats(output.spirv);
    }
  } catch (const std::exception& e) {
    *failure = fmt::format("its interface could not be read: {0}", e.what());
    return ShaderTrialEnd::Failed;
  }
  // Added last, so a fragment stage follows its companion in the list and other stages are the
  // only entry.
  pipeline.stages.push_back(std::move(main));
  return vk_trial_build(device, pipeline, failure) ? ShaderTrialEnd::Passed : ShaderTrialEnd::Failed;
}
