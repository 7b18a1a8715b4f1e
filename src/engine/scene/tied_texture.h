// One texture of the current device, made on first need and held in a device state
// tied to the process state (engine/api/device_state_tie.h): it goes with the
// device, or at the release of the process state. `Tag` tells the textures apart
// (one per module).
#pragma once

#include <cstdint>

#include "engine/api/device_state_tie.h"
#include "engine/api/texture.h"
#include "system/log.h"

template <class Tag>
struct TiedTexture : DeviceState {
  Texture* texture = nullptr;

  ~TiedTexture() override { txtRelease(texture); }
};

// The texture, or null while none is made on the current device.
template <class Tag>
Texture* tied_texture_find() {
  const TiedTexture<Tag>* s = device_state_find<TiedTexture<Tag>>();
  return s ? s->texture : nullptr;
}

// The texture, made now as a 2D `width` x `height` texture of `image_type` when there
// is none; null (logged) when it cannot be made.
template <class Tag>
Texture* tied_texture_ensure(const char* name, int32_t width, int32_t height, int32_t image_type) {
  if (Texture* texture = tied_texture_find<Tag>()) {
    return texture;
  }
  Texture* texture = txtCreate(name, kTextureKind2D, width, height, image_type);
  if (texture->id == 0) {
    LOG_ERROR("%s could not be made", name);
    txtRelease(texture);
    return nullptr;
  }
  // The state is asked for only now, after the texture: made first, it goes before
  // whatever making the texture installed for the device's shutdown.
  TiedTexture<Tag>* s = device_state_tied<TiedTexture<Tag>>();
  if (!s) {
    txtRelease(texture);
    return nullptr;
  }
  s->texture = texture;
  return texture;
}

// Releases the texture now; the next ensure makes it again.
template <class Tag>
void tied_texture_drop() {
  device_state_drop<TiedTexture<Tag>>();
}
