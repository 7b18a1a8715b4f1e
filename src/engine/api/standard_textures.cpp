#include "engine/api/standard_textures.h"

#include <cstring>

#include "engine/api/device_state_tie.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/log.h"

namespace {


// The fallback's image, made and filled on `rec`.
Texture* make_fallback(int32_t kind, GpuRecording& rec) {
  // Indexed by kind, so the names must stay in the order of the fallback kind values.
  static const char* const kNames[kFallbackKindCount] = {"txtFallbackWhite", "txtFallbackWhiteArray",
                                                         "txtFallbackWhiteCube", "txtFallbackWhite3D",
                                                         "txtFallbackDepth"};
  Texture* t = nullptr;
  switch (kind) {
    case kFallbackWhite2D:
      t = txtCreate(kNames[kind], kTextureKind2D, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackWhiteCube:
      t = txtCreate(kNames[kind], kTextureKindCube, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackWhite3D:
      t = txtCreateWithMips3D(kNames[kind], 2, 2, 2, IMAGE_TYPE_RGBA8);
      break;
    case kFallbackDepth:
      t = txtCreate(kNames[kind], kTextureKind2D, 2, 2, IMAGE_TYPE_DEPTH32F);
      break;
    case kFallbackWhiteArray: {
      TextureArrayDesc desc;
      desc.width = 2;
      desc.height = 2;
      desc.layers = 2;
      desc.mip_count = 1;
      desc.image_type = IMAGE_TYPE_RGBA8;
      desc.name = kNames[kind];
      // The array image is created from a descriptor, so the Texture around it is built by hand
      // and takes over the id the call left in desc.
      if (!txtArrayCreateGpuImage(&desc)) {
        return nullptr;
      }
      t = new Texture;
      t->id = desc.id;
      t->layers = 2;
      t->width = 2;
      t->height = 2;
      t->image_type = IMAGE_TYPE_RGBA8;
      t->name = desc.name;
      break;
    }
    default:
      LOG_ERROR("No fallback texture of kind %d", kind);
      return nullptr;
  }
  if (!t || t->id == 0) {
    LOG_ERROR("Fallback texture %s could not be made", kNames[kind]);
    txtRelease(t);
    return nullptr;
  }
  if (kind == kFallbackWhite2D) {
    CpuImagePtr image = imgCreate(2, 2, IMAGE_TYPE_RGBA8);
    if (image) {
      // All bits set gives 255 in each RGBA8 channel, which reads as opaque white.
      std::memset(image->pixels, 0xFF, image->byte_size());
      texture_upload(rec, t->id, 0, 0, 0, 2, 2, *image);
    }
  } else if (kind == kFallbackDepth) {
    // Vulkan does not allow colour clears on depth formats, so this kind needs its own clear.
    texture_clear_depth(rec, t->id, 1.0f);
  } else {
    const VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
    texture_clear_color_range(rec, t->id, 0, -1, 0, -1, white);
  }
  return t;
}

// Looks the id up in the texture registry, because a kept pointer can outlast its GPU image. A
// null pointer, a missing record and a null image all count as not alive.
bool fallback_alive(const Texture* t) {
  const TextureGpuRecord* record = t ? texture_record_find(t->id) : nullptr;
  return record && record->image != VK_NULL_HANDLE;
}

// The fallbacks of one device, made on first use; they go with the device or at the
// next release of the process state.
struct Fallbacks : DeviceState {
  std::array<Texture*, kFallbackKindCount> textures{};
  ~Fallbacks() override {
    for (Texture* t : textures) {
      // Textures whose record has already gone are not released again.
      if (fallback_alive(t)) {
        txtRelease(t);
      }
    }
  }
};

}  // namespace

Texture* texture_fallback_white() { return texture_fallback(nullptr, kFallbackWhite2D); }

Texture* texture_fallback(RenderContext* ctx, int32_t kind) {
  if (kind < 0 || kind >= kFallbackKindCount) {
    LOG_ERROR("No fallback texture of kind %d", kind);
    return nullptr;
  }
  Fallbacks* fallbacks = device_state_tied<Fallbacks>();
  if (!fallbacks) {
    return nullptr;  // no device
  }
  // Bound by reference, so the assignments below update the cached entry itself.
  Texture*& slot = fallbacks->textures[static_cast<std::size_t>(kind)];
  if (fallback_alive(slot)) {
    return slot;
  }
  slot = nullptr;  // its record went with a registry reset
  if (ctx && ctx->active) {
    // Uses the context's own recording, so the fill goes in with the work that context is already
    // recording.
    GpuRecording rec = render_context_recording(ctx);
    slot = make_fallback(kind, rec);
  } else {
    GpuRecording rec = grdRecordingBegin();
    slot = make_fallback(kind, rec);
    grdRecordingEnd(rec);
  }
  // After a failure this is null and so is the slot, so the next request tries again.
  return slot;
}

void standard_textures_test_clear() { device_state_drop<Fallbacks>(); }
