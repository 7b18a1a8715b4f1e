/*
 * Both public functions forward to one helper and differ only in the view flags, which decide
 * whether alpha is forced to one.
 */
#include "ui/draw_texture.h"

#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "ui/ui_renderer.h"

namespace {

void draw(ImDrawList* draw_list, Texture* texture, ImVec2 min, ImVec2 max, ImVec2 uv_min, ImVec2 uv_max,
          int32_t view_flags) {
  // The null tests come first because the later ones read through the texture pointer.
  if (!draw_list || !texture || texture->id == 0 || GFXAPI::imgIsImageTypeInteger(texture->image_type)) {
    return;
  }
  const UiTextureRef ref{texture->id, view_flags, 0, kSamplerNearestClamp};
  // Only V is flipped: a caller's V of 0.25 becomes 0.75, while U passes through unchanged.
  draw_list->AddImage(ui_texture_ref(ref), min, max, ImVec2(uv_min.x, 1.0f - uv_min.y),
                      ImVec2(uv_max.x, 1.0f - uv_max.y), IM_COL32_WHITE);
}

}  // namespace

void DrawTextureImage(ImDrawList* draw_list, Texture* texture, ImVec2 min, ImVec2 max, ImVec2 uv_min, ImVec2 uv_max) {
  draw(draw_list, texture, min, max, uv_min, uv_max, kViewAlphaOne);
}

void DrawTextureImageAlpha(ImDrawList* draw_list, Texture* texture, ImVec2 min, ImVec2 max, ImVec2 uv_min,
                           ImVec2 uv_max) {
  draw(draw_list, texture, min, max, uv_min, uv_max, 0);
}
