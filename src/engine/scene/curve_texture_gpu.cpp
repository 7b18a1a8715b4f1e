/*
 * Mirrors the CPU image of baked curve rows into a texture tied to the current device. Once the
 * hook is installed, a bake leads straight to the upload of its one row, while the whole-image
 * path fills a texture that is missing at binding time. Both go through the same ensure step, so
 * whichever runs first creates the texture.
 */
#include "engine/scene/curve_texture_gpu.h"

#include <fmt/format.h>

#include <string>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/tied_texture.h"
#include "system/log.h"

namespace {

// The texture of the current device (see tied_texture.h).
struct CurveTextureTag;

Texture* current_texture() { return tied_texture_find<CurveTextureTag>(); }

Texture* ensure_texture() {
  return tied_texture_ensure<CurveTextureTag>(kCurveTextureName, kCurveTextureWidth, kCurveTextureRows,
                                              IMAGE_TYPE_R16F);
}

// One freshly baked row, 128 x 1 texels, inside its debug region.
void upload_row(CpuImage* image, int32_t row) {
  Texture* texture = ensure_texture();
  if (!texture || !image || row < 0 || static_cast<uint32_t>(row) >= image->height) {
    return;
  }
  const std::string label = fmt::format("TextureUpdate {0} {1}", texture->id, texture->name);
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("%s: no command buffer for the upload of row %d", kCurveTextureName, row);
    return;
  }
  grdDebugLabelBegin(rec.cmd, label.c_str());
  // The row number is the destination y and the height is 1, so row 5 replaces only the 128 texels
  // at y = 5.
  texture_upload(rec, texture->id, 0, 0, static_cast<uint32_t>(row), image->width, 1, *image);
  grdDebugLabelEnd(rec.cmd);
  grdRecordingEnd(rec);
}

}  // namespace

void curve_texture_gpu_install() { curve_texture_set_upload_hook(upload_row); }

void curve_texture_update() {
  Texture* texture = ensure_texture();
  CpuImage* image = curve_texture_cpu_image();
  if (!texture || !image) {
    return;
  }
  txtUpdate(texture, image, 0);
}

Texture* curve_texture() { return current_texture(); }

int32_t curve_texture_binding_id() {
  // Only a missing texture costs a whole-image upload here; an existing one is bound as it is. The
  // look-up is repeated below because the update may have failed, which gives id 0.
  if (!current_texture()) {
    curve_texture_update();
  }
  return current_texture() ? current_texture()->id : 0;
}

void curve_texture_gpu_release() { tied_texture_drop<CurveTextureTag>(); }
