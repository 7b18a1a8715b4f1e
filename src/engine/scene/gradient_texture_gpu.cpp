#include "engine/scene/gradient_texture_gpu.h"

#include <vector>

#include "engine/api/device_state_tie.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gradient.h"
#include "system/log.h"

namespace {

// The texture of the current device: it goes with the device, or at the release
// of the process state.
struct GradientTextureGpu : DeviceState {
  Texture* texture = nullptr;

  ~GradientTextureGpu() override { txtRelease(texture); }
};

Texture* current_texture() {
  const GradientTextureGpu* s = device_state_find<GradientTextureGpu>();
  return s ? s->texture : nullptr;
}

Texture* ensure_texture() {
  if (Texture* texture = current_texture()) {
    return texture;
  }
  Texture* texture = txtCreate(kGradientTextureName, kTextureKind2D, kGradientTextureWidth, kGradientTextureRows,
                        IMAGE_TYPE_RGBA16F);
  if (texture->id == 0) {
    LOG_ERROR("%s could not be made", kGradientTextureName);
    txtRelease(texture);
    return nullptr;
  }
  // The state is asked for only now, after the texture: made first, it goes before
  // whatever making the texture installed for the device's shutdown.
  GradientTextureGpu* s = device_state_tied<GradientTextureGpu>();
  if (!s) {
    txtRelease(texture);
    return nullptr;
  }
  s->texture = texture;
  return texture;
}

void upload_whole_image(CpuImage* image) {
  Texture* texture = ensure_texture();
  if (!texture || !image) {
    return;
  }
  txtUpdate(texture, image, 0);
}

void bake_for_resources(const std::vector<Gradient*>& gradients) { gradient_texture_update(gradients); }

}  // namespace

void gradient_texture_gpu_install() {
  gradient_texture_set_upload_hook(upload_whole_image);
  resource_load_hooks().gradient_texture_update = bake_for_resources;
}

Texture* gradient_texture() { return current_texture(); }

int32_t gradient_texture_binding_id() {
  if (!current_texture()) {
    // What an empty bake does: the CPU image (made zeroed on first use) goes up
    // whole into the new texture.
    upload_whole_image(gradient_texture_cpu_image());
  }
  return current_texture() ? current_texture()->id : 0;
}
