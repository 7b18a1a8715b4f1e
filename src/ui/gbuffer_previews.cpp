/*
 * Draws a strip of small pictures of a deferred context's targets into the current ImGui window,
 * and an enlarged view of the one under the mouse. Each frame gbuffer_previews_draw first decodes
 * the packed normals into a target of this module's own, then collects the textures and the
 * rectangles and pairs them by index. The decode program is kept in process state and the target
 * in state tied to the device, so the two have separate lifetimes. Reading the decoded texture
 * back never creates it.
 */
#include "ui/gbuffer_previews.h"

#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/render_state.h"
#include "engine/api/texture.h"
#include "engine/api/gpu_profiler.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/draw_texture.h"

// The position in this list is the picture's index: gbuffer_preview_textures fills its entries in
// the same order, so a change to one needs the same change to the other.
const char* const kGbufferPreviewLabels[kGbufferPreviewCount] = {"Albedo",      "Normal", "Depth",         "Lighting",
                                                                 "SSOcclusion", "SSR",    "Voxel Lighting"};

namespace {

constexpr int32_t kTargetWidth = 768;
constexpr int32_t kTargetHeight = 432;
// The steps are the picture's width and height plus one pixel (198 + 1, 108 + 1), which leaves a
// thin gap between neighbours.
constexpr float kStepRight = 199.0f;
constexpr float kStepDown = 109.0f;

struct PreviewState {
  Program* program = nullptr;
  // Set at the first build attempt, whatever its result, so that a null program can be told from
  // one not yet asked for.
  bool program_tried = false;
};

PreviewState& gbuffer_previews_state() { return process_state<PreviewState>(); }

// The decode target: its framebuffer and texture go with the device they were
// made on (or at the release of the module state, whichever comes first).
struct PreviewTarget : DeviceState {
  GFXAPI::Framebuffer* framebuffer = nullptr;
  Texture* texture = nullptr;

  PreviewTarget() = default;
  // The destructor releases both pointers, so a copy would release them a second time.
  PreviewTarget(const PreviewTarget&) = delete;
  PreviewTarget& operator=(const PreviewTarget&) = delete;
  ~PreviewTarget() override {
    // The framebuffer goes before the texture attached to it.
    fbDestroy(framebuffer);
    txtRelease(texture);
  }
};

Texture* colour0(const GFXAPI::Framebuffer* fb) { return fb ? fb->slots[kFramebufferSlotColour0].texture : nullptr; }

// The decode target, made on first use; null without a device or when its
// texture could not be made.
PreviewTarget* ensure_target() {
  PreviewTarget* t = device_state_tied<PreviewTarget>();
  if (!t) {
    return nullptr;
  }
  // A texture object can exist with id 0 when its image was not made, so both the pointer and the
  // id are checked here and after creation.
  if (t->texture && t->texture->id != 0) {
    return t;
  }
  // The framebuffer survives a failed texture, so a later try reuses it instead of making another.
  if (!t->framebuffer) {
    t->framebuffer = fbCreate("ui_texture_preview");
  }
  // A texture whose image could not be made is given up before the next try.
  txtRelease(t->texture);
  // Overwrites the pointer just released, so no stale texture is left in the state even when this
  // try fails too. A failure is tried again, and logged again, on the next call.
  t->texture = txtCreate("UITexturePreview", kTextureKind2D, kTargetWidth, kTargetHeight, IMAGE_TYPE_RGBA8);
  if (!t->texture || t->texture->id == 0) {
    LOG_ERROR("G-buffer previews: the preview target \"UITexturePreview\" could not be made");
    return nullptr;
  }
  fbAttach(t->framebuffer, kFramebufferSlotColour0, t->texture);
  if (fbGetCurrent() != t->framebuffer) {
    fbPush();
    setcurrent(t->framebuffer);
    fbPop();
  }
  return t;
}

// The decode target's texture, when it is made (never makes it).
Texture* target_texture() {
  const PreviewTarget* t = device_state_find<PreviewTarget>();
  return t ? t->texture : nullptr;
}

Program* decode_program() {
  PreviewState& s = gbuffer_previews_state();
  if (!s.program_tried) {
    // Marked before the build, so a failed one is not repeated every frame; later calls return the
    // stored null.
    s.program_tried = true;
    s.program = program_build_vs_fs("shaders/basic_composite.vsh", "shaders/decode_normals.fsh", DefineMap{});
    if (s.program) s.program->name = "UI: Decode Normals";
  }
  return s.program;
}

// One graphics pass over the preview target: the context's packed normals
// decoded into colours.
void decode_normals(const DeferredContext* context) {
  Texture* normals = context ? context->normal : nullptr;
  // Without usable normals the target is not even asked for, so it is first made when there is
  // something to decode.
  PreviewTarget* target = normals && normals->id != 0 ? ensure_target() : nullptr;
  if (!target) {
    return;
  }
  Program* program = decode_program();
  if (!program || program->invalid) {
    return;
  }
  fbBind(target->framebuffer);
  RenderState render_state;
  render_state_default(&render_state);
  render_state.cull_mode = 2;
  // The target has only a colour attachment and one quad covers it, so depth plays no part.
  render_state.depth_test = 0;
  render_state.depth_write = 0;
  RenderContext ctx;
  if (BeginRenderGfx(&ctx, program, target->framebuffer, &render_state)) {
    debug_marker_begin(&ctx, "UI: Decode Normals");
    const float params[4] = {static_cast<float>(kTargetWidth), static_cast<float>(kTargetHeight), 0.0f, 0.0f};
    BindingMap buffers;
    buffers["DecodeNormalsParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
    BindBuffers(&ctx, &buffers);
    render_context_draw_quad(&ctx, context, {normals});
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
}

}  // namespace

GbufferPreviewLayout gbuffer_preview_layout(ImVec2 cursor, ImVec2 content_region) {
  GbufferPreviewLayout layout;
  // A square region gives a column. In a row with the cursor at (10, 20), picture 2 starts at x =
  // 10 + 2 * 199 = 408 and y = 20.
  layout.row = content_region.x > content_region.y;
  const float n = static_cast<float>(kGbufferPreviewCount);
  layout.reserve = layout.row ? ImVec2(n * kGbufferPreviewWidth + 4.0f, kGbufferPreviewHeight + 4.0f)
                              : ImVec2(kGbufferPreviewWidth + 4.0f, n * kGbufferPreviewHeight + 4.0f);
  for (int i = 0; i < kGbufferPreviewCount; ++i) {
    const float k = static_cast<float>(i);
    layout.min[i] =
        layout.row ? ImVec2(cursor.x + k * kStepRight, cursor.y) : ImVec2(cursor.x, cursor.y + k * kStepDown);
  }
  return layout;
}

std::array<Texture*, kGbufferPreviewCount> gbuffer_preview_textures(const DeferredContext* context) {
  std::array<Texture*, kGbufferPreviewCount> t{};
  if (!context) {
    return t;
  }
  // The lowest bit of the depth index picks one of the two voxel lighting targets: index 6 reads
  // entry 0, index 7 entry 1.
  const int32_t parity = context->depth_index & 1;
  t[0] = colour0(context->deep);
  // Shows the last decoded picture when this frame's decode was skipped.
  t[1] = target_texture();
  t[2] = context->deep ? fb_depth_attachment(context->deep) : nullptr;
  t[3] = colour0(context->deep_shadow);
  t[4] = colour0(context->hbao_target);
  t[5] = colour0(deferred_shared().ssr_dest);
  t[6] = colour0(context->voxel_lighting[parity]);
  return t;
}

Texture* gbuffer_preview_target() { return target_texture(); }

void gbuffer_previews_draw(DeferredContext* context, bool* tooltip_open) {
  // Runs before the textures are collected, so the "Normal" picture is there in the same frame its
  // target is first made.
  decode_normals(context);
  const std::array<Texture*, kGbufferPreviewCount> textures = gbuffer_preview_textures(context);
  const GbufferPreviewLayout layout =
      gbuffer_preview_layout(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail());
  // Comes after the layout has read the cursor, because the item moves it.
  ImGui::Dummy(layout.reserve);
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  // Read before the loop, while the previews' window is still the current one; the enlarged view's
  // Begin switches windows until its End.
  const bool hovered_window = ImGui::IsWindowHovered();
  const ImVec2 size(kGbufferPreviewWidth, kGbufferPreviewHeight);
  for (int i = 0; i < kGbufferPreviewCount; ++i) {
    const ImVec2 min = layout.min[i];
    const ImVec2 max(min.x + size.x, min.y + size.y);
    // The v coordinate runs from 1 at the top edge to 0 at the bottom, which flips the picture
    // vertically.
    DrawTextureImage(draw_list, textures[i], min, max, ImVec2(0, 1), ImVec2(1, 0));
    if (hovered_window && ImGui::IsMouseHoveringRect(min, max)) {
      ImGui::Begin(kGbufferPreviewLabels[i], tooltip_open,
                   ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_AlwaysAutoResize);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // Four times the picture's size on both axes; the item gives the auto-resizing window its
      // extent, since draw list calls alone add none.
      ImGui::Dummy(ImVec2(792, 432));
      DrawTextureImage(ImGui::GetWindowDrawList(), textures[i], at, ImVec2(at.x + 792, at.y + 432), ImVec2(0, 1),
                       ImVec2(1, 0));
      ImGui::End();
    }
  }
}
