// The G-buffer previews of the editor's "Deferred" window: seven 198 x 108
// pictures of the shown project's deferred context ("Albedo", "Normal", "Depth",
// "Lighting", "SSOcclusion", "SSR", "Voxel Lighting"), in a row when the window's
// content region is wider than tall, else in a column; hovering one opens an
// enlarged 792 x 432 view of it. The packed G-buffer normals are decoded into
// the preview target "ui_texture_preview" (texture "UITexturePreview", 768 x 432
// rgba8) by the program shaders/decode_normals.fsh, made on first use; the
// target goes with the device it was made on, or with the module state.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <array>

struct DeferredContext;
struct Texture;

inline constexpr int kGbufferPreviewCount = 7;
inline constexpr float kGbufferPreviewWidth = 198.0f;
inline constexpr float kGbufferPreviewHeight = 108.0f;
extern const char* const kGbufferPreviewLabels[kGbufferPreviewCount];

// Where the previews go, from the cursor position and the content region.
struct GbufferPreviewLayout {
  bool row = false;
  ImVec2 reserve;                                  // the dummy item that reserves their space
  std::array<ImVec2, kGbufferPreviewCount> min{};  // top-left corner of each
};
GbufferPreviewLayout gbuffer_preview_layout(ImVec2 cursor, ImVec2 content_region);

// The textures shown, in label order; the "Normal" entry is the preview target
// (null before the first decode). Entries the context lacks are null.
std::array<Texture*, kGbufferPreviewCount> gbuffer_preview_textures(const DeferredContext* context);

// Draws the previews inside the current window for the context: decodes the
// normals, lays the previews out, draws them and the enlarged view under the
// mouse. `tooltip_open` is the enlarged view's open flag.
void gbuffer_previews_draw(DeferredContext* context, bool* tooltip_open);

// The preview target's texture (null before the first decode).
Texture* gbuffer_preview_target();
