// The editor's UI renderer: draws Dear ImGui's draw data on the GPU layer with
// one graphics pipeline and dynamic rendering. Every draw command binds its own
// texture, so editor windows can show any texture of the program (ImGui::Image
// with ui_texture_ref), not only the font atlas.
//
// - The font atlas of the current ImGui context becomes a texture of the texture
//   registry ("UiFontAtlas") and the atlas's texture id refers to it.
// - Texture sets come from the current frame slot's descriptor pool
//   (grdGetUiTextureDescriptorSet); the textures shown are moved to layout GENERAL
//   for shader reads before rendering begins.
// - Vertices and indices go into host-visible buffers of the current frame slot,
//   grown when a frame needs more; a grown buffer's predecessor is destroyed when
//   its slot comes round again.
//
// Main thread only. The renderer must be destroyed before the device goes.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct ImDrawData;
struct UiRenderer;

// The colour image the UI is drawn into. Its layout must be
// COLOR_ATTACHMENT_OPTIMAL when the recorded commands run.
struct UiRenderTarget {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Makes the texture-set layout (handed to the texture module), the pipeline
// layout and the shader modules, and uploads the font atlas of the current ImGui
// context (when there is one). Null (logged) without a device or when the shaders
// cannot be built.
UiRenderer* ui_renderer_create();
// Waits for the device, then frees everything the renderer made. Null does nothing.
void ui_renderer_destroy(UiRenderer* renderer);

// (Re)builds the font atlas texture from the current ImGui context's atlas and
// points the atlas's texture id at it (after the editor changed its fonts).
bool ui_renderer_upload_fonts(UiRenderer* renderer);
// The texture id of the font atlas (0 before the first upload).
int32_t ui_renderer_font_texture(const UiRenderer* renderer);

// Records the draw data into the command buffer: the layout changes of the
// textures shown, then one dynamic-rendering pass over the whole target, cleared
// with `clear` when given (else loaded), with one indexed draw per draw command,
// clipped to its clip rectangle. A draw command whose texture cannot be shown is
// skipped (logged once per texture). False (logged) when nothing could be
// recorded: no pipeline for the target's format, an empty target, no buffers.
bool ui_renderer_record(UiRenderer* renderer, VkCommandBuffer cmd, const ImDrawData* draw_data,
                        const UiRenderTarget& target, const VkClearColorValue* clear);

// What a draw command refers to through its ImTextureID: a texture of the
// registry, the view flags and mip to show it with, and the sampler type.
struct UiTextureRef {
  int32_t texture_id = 0;
  int32_t view_flags = 0;  // TextureViewFlags
  int32_t mip = 0;
  int32_t sampler_type = 4;  // SamplerType; nearest, clamped
};
// The ImTextureID for ImGui::Image and friends.
void* ui_texture_ref(const UiTextureRef& ref);
void* ui_texture_ref(int32_t texture_id);
// The reference an ImTextureID holds (texture id 0 for null).
UiTextureRef ui_texture_ref_decode(const void* texture_ref);

struct UiRendererStats {
  uint64_t draws = 0;          // indexed draws recorded so far
  uint64_t skipped_draws = 0;  // draw commands skipped (no texture set, empty clip)
  uint32_t pipelines = 0;      // one per target format drawn into
  uint64_t vertex_buffer_bytes = 0;  // of the current slot
};
UiRendererStats ui_renderer_stats(const UiRenderer* renderer);
