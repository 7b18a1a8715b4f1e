#include "engine/scene/gradient_texture_gpu.h"

#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gradient.h"
#include "engine/scene/tied_texture.h"

namespace {

// The texture of the current device (see tied_texture.h).
struct GradientTextureTag;

Texture* current_texture() { return tied_texture_find<GradientTextureTag>(); }

Texture* ensure_texture() {
  return tied_texture_ensure<GradientTextureTag>(kGradientTextureName, kGradientTextureWidth, kGradientTextureRows,
                                                 IMAGE_TYPE_RGBA16F);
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
