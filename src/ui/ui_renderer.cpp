/*
 * Draws Dear ImGui draw data into a colour target with Vulkan dynamic rendering, and packs texture
 * ids, view settings and sampler choices into the pointer-sized texture references that ImGui
 * carries. Creation builds the set layout, pipeline layout and shader modules once; pipelines
 * follow on demand, one per target format. Recording copies the vertices and indices into
 * host-visible buffers belonging to the current frame slot, moves the shown textures into a
 * readable layout, then opens a rendering scope and replays the commands. Several recordings in
 * one frame share the slot's buffers and append to them. Texture references are encoded where a
 * texture is handed to ImGui and decoded here during recording, so both directions must agree on
 * the bit layout.
 */
#include "ui/ui_renderer.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <imgui.h>
#include <shaderc/shaderc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/gpu_memory.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// The packing below uses bits up to 55, which a 32-bit pointer could not hold.
static_assert(sizeof(void*) == 8, "texture references are packed into 64-bit pointers");
// Must agree with the VK_INDEX_TYPE_UINT16 given to vkCmdBindIndexBuffer and with the index sizes
// used for the copies.
static_assert(sizeof(ImDrawIdx) == 2, "the renderer draws 16-bit indices");

// The push constant block must match the C++ struct UiTransform member for member, and the three
// input locations must match the attributes set up in pipeline_for. Depth is a constant 0 because
// the pipeline has no depth test; draw order alone decides what is on top.
constexpr const char* kUiVertexShader = R"(#version 460
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUV;
layout(location = 2) in vec4 aColor;
layout(push_constant) uniform UiTransform {
  vec2 scale;
  vec2 translate;
} transform;
layout(location = 0) out vec4 vColor;
layout(location = 1) out vec2 vUV;
void main() {
  vColor = aColor;
  vUV = aUV;
  gl_Position = vec4(aPos * transform.scale + transform.translate, 0.0, 1.0);
}
)";

// Set 0, binding 0 must match the layout made in ui_renderer_create. Vertex colour and texel are
// multiplied, so a white texel shows the plain vertex colour and a texel with zero alpha leaves
// the target untouched under the pipeline's blending.
constexpr const char* kUiFragmentShader = R"(#version 460
layout(set = 0, binding = 0) uniform sampler2D uiTexture;
layout(location = 0) in vec4 vColor;
layout(location = 1) in vec2 vUV;
layout(location = 0) out vec4 fragColor;
void main() { fragColor = vColor * texture(uiTexture, vUV); }
)";

// A persistently mapped buffer with its memory. A size of 0 means there is no buffer;
// ensure_host_buffer sets the size last, so a non-zero size implies a valid, mapped one.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation allocation;
  VkDeviceSize size = 0;
};

// The vertex and index memory of one frame slot.
struct SlotBuffers {
  HostBuffer vertices;
  HostBuffer indices;
  // Bytes taken so far in this frame, including alignment padding; the next recording starts its
  // data after them.
  VkDeviceSize vertex_used = 0;
  VkDeviceSize index_used = 0;
  // The all-ones start value differs from a real frame count, so the first use of a slot counts as
  // entering it anew.
  uint64_t frame_stamp = ~0ull;       // frames_advanced when the slot was last used
  std::vector<HostBuffer> retired;    // grown out of; freed when the slot comes round
};

// Bit layout of a texture reference: id in bits 0-31, view flags 32-39, mip
// 40-47, sampler type + 1 in 48-55 (0: the default sampler).
constexpr uint64_t kIdMask = 0xFFFFFFFFull;

}  // namespace

// Everything the renderer owns. The handles start null so that ui_renderer_destroy can also take
// down a half-built object after a failed creation.
struct UiRenderer {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  // A null pipeline is stored for a format whose creation failed, so the failure is remembered and
  // not retried each frame.
  std::map<VkFormat, VkPipeline> pipelines;
  std::vector<SlotBuffers> slots;
  // The renderer's own reference to the font atlas texture; it is released when a new atlas
  // replaces it and at destruction.
  Texture* font = nullptr;
  // Keys of the errors already logged by report_once, kept for the renderer's whole life.
  std::set<std::string> reported;
  UiRendererStats stats;
};

namespace {

// Logs a message the first time its key is seen. Recording runs every frame, so a lasting failure
// would otherwise flood the log; the key names the failing thing, such as one texture id, so that
// different failures still each get their line.
void report_once(UiRenderer* r, const std::string& key, const std::string& message) {
  if (r->reported.insert(key).second) {
    LOG_ERROR("%s", message.c_str());
  }
}

// The UI shaders keep the bindings they declare (binding 0 of set 0 is what the
// texture module writes), so they are compiled with plain options rather than the
// shader pipeline's, which renumbers bindings.
VkShaderModule make_module(VkDevice device, const char* name, const char* text, bool vertex) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  const shaderc::SpvCompilationResult result = compiler.CompileGlslToSpv(
      text, std::strlen(text), vertex ? shaderc_vertex_shader : shaderc_fragment_shader, name, "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success) {
    LOG_ERROR("UI shader <%s> did not compile:\n%s", name, result.GetErrorMessage().c_str());
    return VK_NULL_HANDLE;
  }
  // The code is copied into 32-bit words, which is the element type pCode expects; codeSize,
  // however, is counted in bytes.
  const std::vector<uint32_t> spirv(result.cbegin(), result.cend());
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = spirv.size() * sizeof(uint32_t);
  info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateShaderModule(device, &info, nullptr, &module))) {
    return VK_NULL_HANDLE;
  }
  grdSetDebugName(VK_OBJECT_TYPE_SHADER_MODULE, module, name);
  return module;
}

// Returns the pipeline for a colour format, building it on first use. With dynamic rendering there
// is no render pass object, but the attachment format is still fixed in the pipeline, hence one
// per format. A null result means creation failed and the caller must not draw.
VkPipeline pipeline_for(UiRenderer* r, VkFormat format) {
  auto found = r->pipelines.find(format);
  if (found != r->pipelines.end()) {
    return found->second;
  }
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = r->vertex;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = r->fragment;
  stages[1].pName = "main";

  VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
  // Locations 0 to 2 feed aPos, aUV and aColor. The packed 32-bit colour is read as four
  // normalised bytes, so the shader sees 0 to 1: a byte of 255 arrives as 1.0.
  VkVertexInputAttributeDescription attributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(ImDrawVert, col))},
  };
  VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &binding;
  vertex_input.vertexAttributeDescriptionCount = 3;
  vertex_input.pVertexAttributeDescriptions = attributes;
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are required even though the viewport and scissor themselves are dynamic, which is
  // why no rectangles are given here.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // ImGui does not promise one winding for its triangles, so culling either side would make parts
  // of the UI disappear.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend_attachment{};
  blend_attachment.blendEnable = VK_TRUE;
  // Colours are not premultiplied: a source of 1.0 with alpha 0.5 over 0.2 gives 0.5 + 0.1 = 0.6.
  blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha uses factor ONE so that coverage accumulates in the target: 0.5 over 0.5 gives 0.5 + 0.5
  // * 0.5 = 0.75. With the colour's source factor the result would drop to 0.5.
  blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  blend_attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_attachment;
  // Left zeroed, which turns depth test, depth write and stencil off.
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  // Chained through pNext in place of a render pass; the format here must equal that of the view
  // bound when drawing.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = r->pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateGraphicsPipelines(r->device, GFXAPI::GetDeviceContext().pipeline_cache, 1, &info,
                                                 nullptr, &pipeline))) {
    report_once(r, fmt::format("pipeline {0}", static_cast<int>(format)),
                fmt::format("No UI pipeline for target format {0}", static_cast<int>(format)));
    pipeline = VK_NULL_HANDLE;
  } else {
    grdSetDebugName(VK_OBJECT_TYPE_PIPELINE, pipeline, fmt::format("UiPipeline:{0}", static_cast<int>(format)));
  }
  // Stored on failure too, so the pipeline count in the stats includes formats whose entry is
  // null.
  r->pipelines[format] = pipeline;
  r->stats.pipelines = static_cast<uint32_t>(r->pipelines.size());
  return pipeline;
}

// Frees at once, so the GPU must be done with the buffer. Resetting to an empty HostBuffer makes a
// second call harmless.
void destroy_host_buffer(HostBuffer& b) {
  if (b.buffer != VK_NULL_HANDLE) {
    gpu_memory_destroy_buffer(GFXAPI::GetDeviceContext().allocator, b.buffer, b.allocation);
  }
  b = HostBuffer{};
}

// The GPU may still read the buffer: it is freed when its slot comes round.
void retire(HostBuffer& b, std::vector<HostBuffer>& retired) {
  if (b.buffer != VK_NULL_HANDLE) {
    retired.push_back(b);
  }
  b = HostBuffer{};
}

// Makes `b` hold at least `size` bytes; a buffer grown out of goes to `retired`.
bool ensure_host_buffer(HostBuffer& b, VkDeviceSize size, VkBufferUsageFlags usage, const char* name,
                        std::vector<HostBuffer>& retired) {
  if (b.size >= size) {
    return true;
  }
  // The old contents are not copied over, so whatever the caller writes must restart at offset 0
  // of the new buffer.
  retire(b, retired);
  // Sizes are 64 KiB doubled until they fit: a request for 100000 bytes gives 131072. The old size
  // plays no part, so a new buffer can be as small as the request allows.
  VkDeviceSize grown = 64 * 1024;
  while (grown < size) {
    grown *= 2;
  }
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = grown;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!VK_CHECK_RESULT(gpu_memory_create_buffer(GFXAPI::GetDeviceContext().allocator, info,
                                                GpuMemoryUsage::kHostUpload, &b.buffer, &b.allocation))) {
    b = HostBuffer{};
    return false;
  }
  // Recording writes straight through the mapped pointer, so memory that cannot be mapped is of no
  // use here; the buffer is destroyed directly since no command has used it yet.
  if (!b.allocation.mapped) {
    LOG_ERROR("UI buffer <%s> is not host-visible", name);
    destroy_host_buffer(b);
    return false;
  }
  grdSetDebugName(VK_OBJECT_TYPE_BUFFER, b.buffer, name);
  b.size = grown;
  return true;
}

// The buffers of the current frame slot, emptied when the slot was entered anew
// (its earlier GPU work is then finished).
SlotBuffers& current_slot(UiRenderer* r) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // At least one slot, so the modulo below does not divide by zero.
  const uint32_t count = std::max(ctx.command_ring.count, 1u);
  if (r->slots.size() != count) {
    r->slots.resize(count);
  }
  SlotBuffers& slot = r->slots[ctx.command_ring.current % count];
  // True once per frame and slot. Later recordings in the same frame skip the reset and therefore
  // append, leaving the data of earlier commands in place. Freeing the retired buffers belongs in
  // here too, as earlier in the frame the GPU could still need them.
  if (slot.frame_stamp != ctx.frames_advanced) {
    slot.frame_stamp = ctx.frames_advanced;
    slot.vertex_used = 0;
    slot.index_used = 0;
    for (HostBuffer& b : slot.retired) {
      destroy_host_buffer(b);
    }
    slot.retired.clear();
  }
  return slot;
}

// Rounds up to a multiple of `a` by division, since `a` need not be a power of two: with 20-byte
// vertices the vertex alignment is 80, and 100 becomes 160.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// Moves every texture the draw data shows to GENERAL for shader reads, with one
// barrier; a texture already in GENERAL gets one too when it was last written.
void prepare_textures(VkCommandBuffer cmd, const ImDrawData* data) {
  // A set, because one texture can appear in many commands and under several references differing
  // in mip, flags or sampler, yet needs a single barrier. Callback commands carry no texture to
  // show.
  std::set<int32_t> ids;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer) {
      if (!c.UserCallback) {
        ids.insert(ui_texture_ref_decode(c.TextureId).texture_id);
      }
    }
  }
  constexpr VkAccessFlags kWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                    VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  std::vector<VkImageMemoryBarrier> barriers;
  for (int32_t id : ids) {
    // References to unknown or image-less textures are passed over here; the draw loop later skips
    // what has no descriptor set.
    TextureGpuRecord* record = texture_record_find(id);
    if (!record || record->image == VK_NULL_HANDLE) {
      continue;
    }
    // Already readable with no pending write: nothing to wait for. A texture in GENERAL that was
    // just written still needs the barrier, or the fragment shader could read stale data.
    if (record->layout == VK_IMAGE_LAYOUT_GENERAL && (record->access & kWrites) == 0) {
      continue;
    }
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = record->access;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = record->layout;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = record->image;
    // Covers all mips and layers because the record holds a single layout for the whole image.
    b.subresourceRange = {texture_aspect_mask(record->format), 0, VK_REMAINING_MIP_LEVELS, 0,
                          VK_REMAINING_ARRAY_LAYERS};
    barriers.push_back(b);
    // The record is updated as the barrier is recorded, so the next user of the texture starts
    // from the layout and access this command buffer leaves behind.
    record->layout = VK_IMAGE_LAYOUT_GENERAL;
    record->access = VK_ACCESS_SHADER_READ_BIT;
  }
  if (!barriers.empty()) {
    // The record holds the last access but not its stage, so the source is all commands; the UI
    // reads textures in the fragment shader alone.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                         0, nullptr, static_cast<uint32_t>(barriers.size()), barriers.data());
  }
}

// Push constant data, 16 bytes; order and types must stay those of the block in the vertex shader.
struct UiTransform {
  float scale[2];
  float translate[2];
};

}  // namespace

// Packs a reference into a pointer that is not an address and must not be dereferenced. Texture 5
// with view flags 1, mip 2 and sampler type 0 becomes 0x0001020100000005. Ids of 0 or below give
// null, and just the low eight bits of flags and mip are kept.
void* ui_texture_ref(const UiTextureRef& ref) {
  if (ref.texture_id <= 0) {
    return nullptr;
  }
  // Stored plus one so that 0 can mean no choice; a type out of range falls back to that as well.
  const uint64_t sampler = ref.sampler_type >= 0 && ref.sampler_type < kSamplerTypeCount
                               ? static_cast<uint64_t>(ref.sampler_type + 1)
                               : 0;
  const uint64_t bits = (static_cast<uint64_t>(ref.texture_id) & kIdMask) |
                        (static_cast<uint64_t>(ref.view_flags & 0xFF) << 32) |
                        (static_cast<uint64_t>(ref.mip & 0xFF) << 40) | (sampler << 48);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
}

// Keeps the defaults of UiTextureRef for view flags, mip and sampler.
void* ui_texture_ref(int32_t texture_id) {
  UiTextureRef ref;
  ref.texture_id = texture_id;
  return ui_texture_ref(ref);
}

// Inverse of ui_texture_ref. Null decodes to texture id 0, and a sampler field of 0 becomes
// kSamplerNearestClamp, so a reference made with an out-of-range sampler type comes back with that
// one.
UiTextureRef ui_texture_ref_decode(const void* texture_ref) {
  const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(texture_ref));
  UiTextureRef ref;
  ref.texture_id = static_cast<int32_t>(bits & kIdMask);
  ref.view_flags = static_cast<int32_t>((bits >> 32) & 0xFF);
  ref.mip = static_cast<int32_t>((bits >> 40) & 0xFF);
  const uint64_t sampler = (bits >> 48) & 0xFF;
  ref.sampler_type = sampler == 0 ? kSamplerNearestClamp : static_cast<int32_t>(sampler - 1);
  return ref;
}

// Builds the objects that do not depend on the target format. Each step runs when the previous one
// succeeded, and any failure hands the partial renderer to ui_renderer_destroy and returns null.
UiRenderer* ui_renderer_create() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE || ctx.allocator == nullptr) {
    LOG_ERROR("The UI renderer needs a device");
    return nullptr;
  }
  auto* r = new UiRenderer;
  r->device = ctx.vk_device();

  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 1;
  set_info.pBindings = &binding;
  // The stage flags and size must match the vkCmdPushConstants call made while recording.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(UiTransform)};
  bool ok = VK_CHECK_RESULT(vkCreateDescriptorSetLayout(r->device, &set_info, nullptr, &r->set_layout));
  if (ok) {
    grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, r->set_layout, "UiTextureSetLayout");
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &r->set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    ok = VK_CHECK_RESULT(vkCreatePipelineLayout(r->device, &layout_info, nullptr, &r->pipeline_layout));
  }
  if (ok) {
    r->vertex = make_module(r->device, "ui.vert", kUiVertexShader, true);
    r->fragment = make_module(r->device, "ui.frag", kUiFragmentShader, false);
    ok = r->vertex != VK_NULL_HANDLE && r->fragment != VK_NULL_HANDLE;
  }
  if (!ok) {
    ui_renderer_destroy(r);
    return nullptr;
  }
  // Registered before any recording, because the descriptor sets fetched later must be compatible
  // with this layout; destruction withdraws it again.
  grdSetUiTextureSetLayout(r->set_layout);
  // Without an ImGui context the renderer is still created, but the font upload is then left to a
  // later ui_renderer_upload_fonts call.
  if (ImGui::GetCurrentContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "kestrune_ui_renderer";
    // Tells ImGui that VtxOffset is honoured, which lets one draw list exceed the 65536 vertices a
    // 16-bit index can reach. The draw call below must therefore add it.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // The result is not checked: a failed font upload does not fail the creation.
    ui_renderer_upload_fonts(r);
  }
  return r;
}

void ui_renderer_destroy(UiRenderer* renderer) {
  if (!renderer) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // If the context now holds a different device, or none, the stored handles cannot be destroyed
  // through it, so just the C++ object is freed.
  if (ctx.vk_device() != renderer->device) {
    LOG_ERROR("The device went before the UI renderer: its objects are lost");
    delete renderer;
    return;
  }
  // Buffers and pipelines may still be in use by submitted work. If the wait fails, everything is
  // deliberately left alive, the renderer object included, since destroying it under a running GPU
  // is not allowed.
  if (grdWaitQueueDone("the UI renderer's end") != VK_SUCCESS) {
    LOG_ERROR("The UI renderer's objects are left to the device, which still works");
    return;
  }
  // Clears the atlas reference just when it names this renderer's texture, so one set by other
  // code stays.
  if (ImGui::GetCurrentContext() && renderer->font &&
      ui_texture_ref_decode(ImGui::GetIO().Fonts->TexID).texture_id == renderer->font->id) {
    ImGui::GetIO().Fonts->SetTexID(nullptr);
  }
  txtRelease(renderer->font);
  for (auto& [format, pipeline] : renderer->pipelines) {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(renderer->device, pipeline, nullptr);
  }
  for (SlotBuffers& slot : renderer->slots) {
    destroy_host_buffer(slot.vertices);
    destroy_host_buffer(slot.indices);
    for (HostBuffer& b : slot.retired) destroy_host_buffer(b);
  }
  if (renderer->vertex != VK_NULL_HANDLE) vkDestroyShaderModule(renderer->device, renderer->vertex, nullptr);
  if (renderer->fragment != VK_NULL_HANDLE) vkDestroyShaderModule(renderer->device, renderer->fragment, nullptr);
  if (renderer->pipeline_layout != VK_NULL_HANDLE) {
    vkDestroyPipelineLayout(renderer->device, renderer->pipeline_layout, nullptr);
  }
  if (renderer->set_layout != VK_NULL_HANDLE) {
    // Withdrawn before the layout is destroyed, so the context is not left holding a dead handle.
    grdSetUiTextureSetLayout(VK_NULL_HANDLE);
    vkDestroyDescriptorSetLayout(renderer->device, renderer->set_layout, nullptr);
  }
  delete renderer;
}

// Uploads ImGui's current font atlas and makes it the atlas texture. Call it again after changing
// fonts. The previous texture is released after the new one exists, so a failure on the way leaves
// the old font in use.
bool ui_renderer_upload_fonts(UiRenderer* renderer) {
  if (!renderer || !ImGui::GetCurrentContext()) {
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0) {
    LOG_ERROR("The UI font atlas has no pixels");
    return false;
  }
  CpuImagePtr image = imgCreate(static_cast<uint32_t>(width), static_cast<uint32_t>(height), IMAGE_TYPE_RGBA8);
  if (!image) {
    return false;
  }
  std::memcpy(image->pixels, pixels, image->byte_size());
  Texture* font = txtCreate("UiFontAtlas", kTextureKind2D, width, height, IMAGE_TYPE_RGBA8);
  if (font->id == 0) {
    txtRelease(font);
    return false;
  }
  txtUpdate(font, image.get(), 0);
  txtRelease(renderer->font);  // destroyed once the frames that may show it are done
  renderer->font = font;
  // The id must be set before ImGui builds the draw data, because text commands copy it as their
  // texture reference.
  io.Fonts->SetTexID(ui_texture_ref(font->id));
  return true;
}

// Returns 0 when there is no font texture, the same id that ui_texture_ref turns into null.
int32_t ui_renderer_font_texture(const UiRenderer* renderer) {
  return renderer && renderer->font ? renderer->font->id : 0;
}

// Records one UI pass into `cmd`, which must not be inside a rendering scope. The target view must
// already be in COLOR_ATTACHMENT_OPTIMAL, as no barrier is recorded for it here. Returns false
// when the pass was not recorded; with empty draw data the pass still runs, so a requested clear
// takes effect, and the result is true.
bool ui_renderer_record(UiRenderer* renderer, VkCommandBuffer cmd, const ImDrawData* draw_data,
                        const UiRenderTarget& target, const VkClearColorValue* clear) {
  UiRenderer* r = renderer;
  if (!r || cmd == VK_NULL_HANDLE || target.view == VK_NULL_HANDLE || target.width == 0 || target.height == 0) {
    return false;
  }
  const VkPipeline pipeline = pipeline_for(r, target.format);
  if (pipeline == VK_NULL_HANDLE) {
    return false;
  }
  // The display size must be positive because the vertex transform divides by it.
  const bool has_geometry = draw_data && draw_data->TotalVtxCount > 0 && draw_data->DisplaySize.x > 0.0f &&
                            draw_data->DisplaySize.y > 0.0f;

  // Vertex and index data of the whole frame, one after the other in the slot's buffers.
  SlotBuffers& slot = current_slot(r);
  VkDeviceSize vertex_offset = 0, index_offset = 0;
  if (has_geometry) {
    // Space is reserved from the totals, so they must equal the sums over the draw lists copied
    // below.
    const VkDeviceSize vertex_bytes = static_cast<VkDeviceSize>(draw_data->TotalVtxCount) * sizeof(ImDrawVert);
    const VkDeviceSize index_bytes = static_cast<VkDeviceSize>(draw_data->TotalIdxCount) * sizeof(ImDrawIdx);
    // Appended after earlier UI work of the slot; a buffer too small is replaced
    // (the old one lives until the slot comes round) and filled from its start.
    vertex_offset = align_up(slot.vertex_used, sizeof(ImDrawVert) * 4);
    index_offset = align_up(slot.index_used, 4);
    // Retiring here, not just in ensure_host_buffer, lets the offset return to 0 before the size
    // is requested. With 65536 bytes of which 60000 are used, 10000 more do not fit; the new
    // buffer then needs 10000 bytes, not 70000. Earlier commands keep reading the retired one.
    if (slot.vertices.size < vertex_offset + vertex_bytes) {
      retire(slot.vertices, slot.retired);
      vertex_offset = 0;
    }
    if (slot.indices.size < index_offset + index_bytes) {
      retire(slot.indices, slot.retired);
      index_offset = 0;
    }
    if (!ensure_host_buffer(slot.vertices, vertex_offset + vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                            "UiVertices", slot.retired) ||
        !ensure_host_buffer(slot.indices, index_offset + index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, "UiIndices",
                            slot.retired)) {
      report_once(r, "buffers", "No memory for the UI's vertices; the UI is not drawn");
      // Returns before rendering begins, so a requested clear is not recorded either.
      return false;
    }
    auto* vtx = static_cast<uint8_t*>(slot.vertices.allocation.mapped) + vertex_offset;
    auto* idx = static_cast<uint8_t*>(slot.indices.allocation.mapped) + index_offset;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
      const ImDrawList* list = draw_data->CmdLists[n];
      std::memcpy(vtx, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
      std::memcpy(idx, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
      vtx += list->VtxBuffer.Size * sizeof(ImDrawVert);
      idx += list->IdxBuffer.Size * sizeof(ImDrawIdx);
    }
    // Advanced after the copies, so a second recording in this frame starts behind this data.
    slot.vertex_used = vertex_offset + vertex_bytes;
    slot.index_used = index_offset + index_bytes;
    // The size of this slot's vertex buffer, not the sum over all slots.
    r->stats.vertex_buffer_bytes = slot.vertices.size;
    // Has to come before vkCmdBeginRendering, since layout transitions of these images are not
    // allowed inside the rendering scope.
    prepare_textures(cmd, draw_data);
  }

  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = target.view;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Without a clear colour the existing image is loaded, so the UI is drawn over what the target
  // already holds.
  colour.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  if (clear) {
    colour.clearValue.color = *clear;
  }
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, {target.width, target.height}};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  grdDebugLabelBegin(cmd, "UI");
  vkCmdBeginRendering(cmd, &rendering);

  if (has_geometry) {
    const ImVec2 scale_fb = draw_data->FramebufferScale;
    const float fb_width = draw_data->DisplaySize.x * scale_fb.x;
    const float fb_height = draw_data->DisplaySize.y * scale_fb.y;
    // Sets the state shared by all draws. It is a lambda because ImGui's reset callback asks for
    // it again after a user callback may have changed it. Scissor and descriptor set are missing
    // here as each draw sets its own.
    auto bind_state = [&] {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      VkDeviceSize offset = vertex_offset;
      vkCmdBindVertexBuffers(cmd, 0, 1, &slot.vertices.buffer, &offset);
      vkCmdBindIndexBuffer(cmd, slot.indices.buffer, index_offset, VK_INDEX_TYPE_UINT16);
      const VkViewport viewport{0.0f, 0.0f, fb_width, fb_height, 0.0f, 1.0f};
      vkCmdSetViewport(cmd, 0, 1, &viewport);
      UiTransform transform;
      // Maps display coordinates to clip space -1 to 1. With DisplayPos.x 100 and width 800, scale
      // is 0.0025 and translate -1.25, so x 100 lands on -1 and x 900 on 1. Vulkan's clip y points
      // down like ImGui's, so y needs no flip.
      transform.scale[0] = 2.0f / draw_data->DisplaySize.x;
      transform.scale[1] = 2.0f / draw_data->DisplaySize.y;
      transform.translate[0] = -1.0f - draw_data->DisplayPos.x * transform.scale[0];
      transform.translate[1] = -1.0f - draw_data->DisplayPos.y * transform.scale[1];
      vkCmdPushConstants(cmd, r->pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(transform), &transform);
    };
    bind_state();

    // Caches the descriptor set per reference for this call, since neighbouring commands tend to
    // share a texture. The key is the whole packed pointer, so the same texture with another mip
    // or sampler gets its own entry.
    std::unordered_map<const void*, VkDescriptorSet> sets;
    // Where the current list starts within the joined buffers, in vertices and indices rather than
    // bytes.
    uint32_t global_vtx = 0, global_idx = 0;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
      const ImDrawList* list = draw_data->CmdLists[n];
      for (const ImDrawCmd& c : list->CmdBuffer) {
        if (c.UserCallback) {
          if (c.UserCallback == ImDrawCallback_ResetRenderState) {
            bind_state();
          } else {
            // Runs in the middle of the rendering scope, so a callback may record just what is
            // allowed there.
            c.UserCallback(list, &c);
          }
          continue;
        }
        // Clip rectangle in framebuffer pixels, inside the target.
        const float x0 = std::max(0.0f, (c.ClipRect.x - draw_data->DisplayPos.x) * scale_fb.x);
        const float y0 = std::max(0.0f, (c.ClipRect.y - draw_data->DisplayPos.y) * scale_fb.y);
        const float x1 = std::min(static_cast<float>(target.width), (c.ClipRect.z - draw_data->DisplayPos.x) * scale_fb.x);
        const float y1 =
            std::min(static_cast<float>(target.height), (c.ClipRect.w - draw_data->DisplayPos.y) * scale_fb.y);
        // Tested before the subtraction below, where an inverted rectangle would turn into a
        // negative width cast to unsigned.
        if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) {
          ++r->stats.skipped_draws;
          continue;
        }
        auto found = sets.find(c.TextureId);
        if (found == sets.end()) {
          const UiTextureRef ref = ui_texture_ref_decode(c.TextureId);
          const TextureViewKey key{ref.mip, 1, -1, ref.view_flags};
          VkDescriptorSet set = VK_NULL_HANDLE;
          if (texture_record_find(ref.texture_id)) {
            set = grdGetUiTextureDescriptorSet(ref.texture_id, &key, grdGetSampler(ref.sampler_type));
          }
          if (set == VK_NULL_HANDLE) {
            report_once(r, fmt::format("texture {0}", ref.texture_id),
                        fmt::format("The UI cannot show texture {0}; its draws are skipped", ref.texture_id));
          }
          // A null set is cached as well, so later commands with the same reference are skipped
          // without another lookup.
          found = sets.emplace(c.TextureId, set).first;
        }
        if (found->second == VK_NULL_HANDLE) {
          ++r->stats.skipped_draws;
          continue;
        }
        const VkRect2D scissor{{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
                               {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r->pipeline_layout, 0, 1, &found->second, 0,
                                nullptr);
        // ImGui's offsets are relative to their own list, so the list's start is added. If the
        // first list has 100 vertices and 300 indices, a command of the second with IdxOffset 6
        // and VtxOffset 0 reads from index 306 and adds 100 to each index value.
        vkCmdDrawIndexed(cmd, c.ElemCount, 1, c.IdxOffset + global_idx, static_cast<int32_t>(c.VtxOffset + global_vtx),
                         0);
        ++r->stats.draws;
      }
      // Advanced by the full list sizes, in the same list order as the copies, even when commands
      // of the list were skipped; otherwise later lists would read the wrong data.
      global_vtx += static_cast<uint32_t>(list->VtxBuffer.Size);
      global_idx += static_cast<uint32_t>(list->IdxBuffer.Size);
    }
  }
  vkCmdEndRendering(cmd);
  grdDebugLabelEnd(cmd);
  return true;
}

// Returns a copy, or default values for a null renderer. The draw and skip counters accumulate
// over recordings, so a per-frame figure is the difference of two readings.
UiRendererStats ui_renderer_stats(const UiRenderer* renderer) { return renderer ? renderer->stats : UiRendererStats{}; }
