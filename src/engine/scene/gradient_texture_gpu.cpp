#include "engine/scene/gradient_texture_gpu.h"

#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gradient.h"
#include "system/log.h"

namespace {

Texture*& texture_slot() {
  static Texture* texture = nullptr;
  return texture;
}

Texture* ensure_texture() {
  Texture*& texture = texture_slot();
  if (!texture) {
    texture = txtCreate(kGradientTextureName, kTextureKind2D, kGradientTextureWidth, kGradientTextureRows,
                        IMAGE_TYPE_RGBA16F);
    if (texture->id == 0) {
      LOG_ERROR("%s could not be made", kGradientTextureName);
      txtRelease(texture);
      texture = nullptr;
    }
  }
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

Texture* gradient_texture() { return texture_slot(); }

int32_t gradient_texture_binding_id() {
  if (!texture_slot()) {
    // What an empty bake does: the CPU image (made zeroed on first use) goes up
    // whole into the new texture.
    upload_whole_image(gradient_texture_cpu_image());
  }
  return texture_slot() ? texture_slot()->id : 0;
}

void gradient_texture_gpu_release() {
  txtRelease(texture_slot());
  texture_slot() = nullptr;
}

void gradient_texture_gpu_test_reset() {
  gradient_texture_gpu_release();
  gradient_texture_set_upload_hook(nullptr);
  if (resource_load_hooks().gradient_texture_update == bake_for_resources) {
    resource_load_hooks().gradient_texture_update = nullptr;
  }
}
