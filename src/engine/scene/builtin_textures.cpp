#include "engine/scene/builtin_textures.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_files.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/scene/builtin_lookup.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/envmap.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "engine/scene/materials.h"
#include "system/log.h"

namespace {

constexpr const char* kLoaderImagePath = "sorvek_images/dummy.png";

// The built-in textures of one device. They go with its device state (at the
// device's shutdown or at the release of the process state), so a second start-up
// in the same process never binds textures of a device gone. The gradient and
// curve textures are device states of their own modules and go the same way.
struct BuiltinTextures : DeviceState {
  bool created = false;
  std::array<Texture*, kBuiltinTextureCount> textures{};
  TextureArrayDesc blue_noise;
  Texture* loader = nullptr;
  bool loader_tried = false;

  ~BuiltinTextures() override {
    for (Texture* texture : textures) {
      txtRelease(texture);
    }
    txtRelease(loader);
  }
};

// The current device's textures, or none.
const BuiltinTextures& current_textures() {
  static const BuiltinTextures& none = *new BuiltinTextures;  // never filled
  const BuiltinTextures* s = device_state_find<BuiltinTextures>();
  return s ? *s : none;
}

// A 2D texture of the image's size and type with the image in layer 0.
Texture* upload_2d(const char* name, const CpuImage* image) {
  if (!image) {
    LOG_ERROR("Built-in texture <%s> has no image", name);
    return nullptr;
  }
  Texture* texture = txtCreate(name, kTextureKind2D, static_cast<int32_t>(image->width),
                               static_cast<int32_t>(image->height), image->image_type);
  if (texture->id == 0) {
    LOG_ERROR("Built-in texture <%s> could not be made", name);
    return texture;
  }
  txtUpdate(texture, image, 0);
  return texture;
}

// The 16 layers of the blue-noise array, each at its own size, inside one debug
// region. The CPU side guarantees 128 x 128 rgba8 layers.
Texture* upload_blue_noise(TextureArrayDesc& desc, const std::vector<CpuImagePtr>& layers) {
  desc = TextureArrayDesc{};
  desc.width = static_cast<int32_t>(kBlueNoiseSize);
  desc.height = static_cast<int32_t>(kBlueNoiseSize);
  desc.layers = kBlueNoiseLayers;
  desc.mip_count = 1;
  desc.image_type = IMAGE_TYPE_RGBA8;
  desc.name = builtin_texture_name(kBuiltinBlueNoise);
  if (!txtArrayCreateGpuImage(&desc)) {
    LOG_ERROR("Built-in texture <%s> could not be made", desc.name.c_str());
    return nullptr;
  }
  grdSetTextureDebugName(desc.id, desc.name);

  // The description the binders take: a 2D texture with 16 layers.
  auto* texture = new Texture();
  texture->id = desc.id;
  texture->width = desc.width;
  texture->height = desc.height;
  texture->layers = desc.layers;
  texture->mip_count = desc.mip_count;
  texture->kind = kTextureKind2D;
  texture->image_type = desc.image_type;
  texture->name = desc.name;

  const std::string label = fmt::format("TextureUpdate {0} {1}", desc.id, desc.name);
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Built-in texture <%s>: no command buffer for its upload", desc.name.c_str());
    return texture;
  }
  grdDebugLabelBegin(rec.cmd, label.c_str());
  for (int32_t layer = 0; layer < kBlueNoiseLayers && layer < static_cast<int32_t>(layers.size()); ++layer) {
    const CpuImage* image = layers[static_cast<size_t>(layer)].get();
    if (!image) {
      continue;
    }
    texture_upload(rec, desc.id, layer, 0, 0, image->width, image->height, *image);
  }
  grdDebugLabelEnd(rec.cmd);
  grdRecordingEnd(rec);
  return texture;
}

}  // namespace

const char* builtin_texture_name(int32_t slot) {
  static const char* const names[kBuiltinTextureCount] = {"LTC1",   "LTC2",      "BRDF",
                                                          "noiseR", "noiseRGBA", "BlueNoiseArray"};
  return slot >= 0 && slot < kBuiltinTextureCount ? names[slot] : "";
}

bool builtin_lookup_textures_create() {
  // Made before the textures: it then goes before the modules they come from.
  BuiltinTextures* made = device_state_tied<BuiltinTextures>();
  if (!made) {
    LOG_ERROR("Built-in textures: no GPU device to make them on");
    return false;
  }
  BuiltinTextures& s = *made;
  if (s.created) {
    return true;
  }
  s.created = true;

  CpuImagePtr ltc1 = builtin_ltc_image(1);
  CpuImagePtr ltc2 = builtin_ltc_image(2);
  s.textures[kBuiltinLtc1] = upload_2d(builtin_texture_name(kBuiltinLtc1), ltc1.get());
  s.textures[kBuiltinLtc2] = upload_2d(builtin_texture_name(kBuiltinLtc2), ltc2.get());

  CpuImagePtr brdf = builtin_brdf_image_load();
  s.textures[kBuiltinBrdf] = upload_2d(builtin_texture_name(kBuiltinBrdf), brdf.get());

  BuiltinNoiseImages noise = builtin_noise_images_create();
  s.textures[kBuiltinNoiseR] = upload_2d(builtin_texture_name(kBuiltinNoiseR), noise.noise_r.get());
  s.textures[kBuiltinNoiseRgba] = upload_2d(builtin_texture_name(kBuiltinNoiseRgba), noise.noise_rgba.get());

  s.textures[kBuiltinBlueNoise] = upload_blue_noise(s.blue_noise, builtin_blue_noise_images_load());

  bool all = true;
  for (int32_t slot = 0; slot < kBuiltinTextureCount; ++slot) {
    all = all && builtin_texture_id(slot) != 0;
  }
  return all;
}

int32_t builtin_texture_id(int32_t slot) {
  if (slot < 0 || slot >= kBuiltinTextureCount) {
    return 0;
  }
  const Texture* texture = current_textures().textures[static_cast<size_t>(slot)];
  return texture ? texture->id : 0;
}

Texture* builtin_texture(int32_t slot) {
  if (slot < 0 || slot >= kBuiltinTextureCount) {
    return nullptr;
  }
  return current_textures().textures[static_cast<size_t>(slot)];
}

const TextureArrayDesc* builtin_blue_noise_array() {
  const TextureArrayDesc& desc = current_textures().blue_noise;
  return desc.id != 0 ? &desc : nullptr;
}

void builtin_textures_register_standard_sources() {
  standard_texture_source_set("s_NoiseR", [] { return builtin_texture_id(kBuiltinNoiseR); });
  standard_texture_source_set("s_NoiseRGBA", [] { return builtin_texture_id(kBuiltinNoiseRgba); });
  standard_texture_source_set("s_LTC1", [] { return builtin_texture_id(kBuiltinLtc1); });
  standard_texture_source_set("s_LTC2", [] { return builtin_texture_id(kBuiltinLtc2); });
  standard_texture_source_set("s_BRDF", [] { return builtin_texture_id(kBuiltinBrdf); });
  standard_texture_source_set("s_BlueNoise", [] { return builtin_texture_id(kBuiltinBlueNoise); });
  // These two are made at start-up (builtin_textures_load); binding never makes
  // them, since an upload in the middle of a pass's recording is not safe there.
  standard_texture_source_set("s_Gradients", [] { return gradient_texture() ? gradient_texture()->id : 0; });
  standard_texture_source_set("s_Curves", [] { return curve_texture() ? curve_texture()->id : 0; });
}

void builtin_textures_load() {
  builtin_lookup_textures_create();
  gradient_texture_binding_id();  // both made now, outside any pass
  curve_texture_binding_id();
  materials_create_builtin_roots();
}

Texture* builtin_loader_texture() {
  BuiltinTextures* made = device_state_tied<BuiltinTextures>();
  if (!made) {
    LOG_ERROR("Loader image <%s>: no GPU device to make its texture on", kLoaderImagePath);
    return nullptr;
  }
  BuiltinTextures& s = *made;
  if (s.loader_tried) {
    return s.loader;
  }
  s.loader_tried = true;
  CpuImagePtr image = GFXAPI::imgLoad(kLoaderImagePath);
  if (!image) {
    LOG_ERROR("Loader image <%s> could not be read", kLoaderImagePath);
    return nullptr;
  }
  Texture* texture = upload_2d("loader", image.get());
  if (texture && texture->id == 0) {
    txtRelease(texture);
    texture = nullptr;
  }
  s.loader = texture;
  return s.loader;
}

