#include "engine/renderer/pass_bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/api/binding.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/standard_textures.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The keys of the errors reported, so each is reported once per run.
struct ReportedErrors {
  std::set<std::string> keys;
};

void report_once(const std::string& key, const std::string& message) {
  if (process_state<ReportedErrors>().keys.insert(key).second) {
    LOG_ERROR("%s", message.c_str());
  }
}

}  // namespace

void bind_material_textures(RenderContext* ctx, const MaterialTextureTable& table) {
  static const std::string kName = "material_textures";
  const int32_t size = texture_array_size(ctx, kName);
  std::size_t count = table.entries.size();
  if (size > 0 && count > static_cast<std::size_t>(size)) {
    // The shader's array is smaller than the frame's table: the entries that fit
    // are bound and the draw still runs; the shader tests its indices against its
    // own array size, so a texture past it is simply out of its reach.
    report_once(fmt::format("materials {0} {1}", size, count),
                fmt::format("Binding material_textures: {0} material textures, the shader's array holds {1}; "
                            "the first {1} are bound",
                            count, size));
    count = static_cast<std::size_t>(size);
  }
  std::vector<TextureArrayElement> elements;
  elements.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const MaterialTextureEntry& e = table.entries[k];
    elements.push_back({static_cast<int32_t>(k), e.texture, e.srgb != 0, true});
  }
  BindTextureArray(ctx, kName, elements, kSamplerLinearMipsRepeat, kFallbackWhite2D);
}

void bind_light_samplers(RenderContext* ctx, const LightTable& table) {
  std::vector<TextureArrayElement> projectors;
  std::vector<TextureArrayElement> shadow_maps;
  for (std::size_t i = 0; i < table.lights.size() && i < table.records.size(); ++i) {
    const Light* light = table.lights[i];
    if (!light) {
      continue;
    }
    const DeferredLight& record = table.records[i];
    if (light->projected_image) {
      projectors.push_back({record.projector_index, light->projected_image, false, false});
    }
    if (!light->casts_shadows) {
      continue;
    }
    const uint32_t cascades = std::min<uint32_t>(light->cascade_count, kLightMaxCascades);
    for (uint32_t j = 0; j < cascades; ++j) {
      const GFXAPI::Framebuffer* fb = light->shadow_targets[j];
      Texture* depth = fb ? fb->slots[kFramebufferSlotDepth].texture : nullptr;
      shadow_maps.push_back({record.shadow_index[j], depth, false, false});
    }
  }
  // Elements past the shader's array are left out (reported once) rather than failing
  // the whole array: the pass still runs and those lights go without their shadow or
  // projected image.
  auto within = [&](const std::string& name, const std::vector<TextureArrayElement>& all) {
    const int32_t size = texture_array_size(ctx, name);
    std::vector<TextureArrayElement> kept;
    for (const TextureArrayElement& e : all) {
      if (size <= 0 || e.element < size) {
        kept.push_back(e);
      } else {
        report_once(fmt::format("{0} element {1} of {2}", name, e.element, size),
                    fmt::format("{0}: element {1} is past the shader's {2}; that light is drawn without it", name,
                                e.element, size));
      }
    }
    return kept;
  };
  BindTextureArray(ctx, "LightProjectorSamplers", within("LightProjectorSamplers", projectors), kSamplerLinearClamp,
                   kFallbackWhite2D);
  BindTextureArray(ctx, "LightShadowmapCmpSamplers", within("LightShadowmapCmpSamplers", shadow_maps),
                   kSamplerDepthCompare, kFallbackDepth);
  BindTextureArray(ctx, "LightShadowmapSamplers", within("LightShadowmapSamplers", shadow_maps), kSamplerLinearClamp,
                   kFallbackDepth);
}

BasicDeferredParams basic_deferred_params_default(const Matrix* camera_projection) {
  BasicDeferredParams block;
  for (int i = 0; i < 4; ++i) block.plane.m[i * 5] = 1.0f;
  matrix_orthographic(block.projection, -0.5f, 0.5f, 0.5f, -0.5f, 100.0f, -100.0f);
  if (camera_projection) {
    block.projection.m[0 * 4 + 2] = camera_projection->m[0 * 4 + 2];
    block.projection.m[1 * 4 + 2] = camera_projection->m[1 * 4 + 2];
  }
  return block;
}

namespace {

// The quad render_context_draw_quad draws, made on the device it is drawn on and
// destroyed with that device's state.
struct DrawQuadMesh : DeviceState {
  GeometryInformation* quad = nullptr;

  ~DrawQuadMesh() override {
    if (quad) geometry_destroy(quad);
  }
};

bool quad_usable(const GeometryInformation* quad) {
  return quad && !quad->surfaces.empty() && quad->surfaces[0]->index_buffer &&
         gpu_buffer_record(quad->surfaces[0]->index_buffer->id);
}

}  // namespace

void render_context_draw_quad(RenderContext* ctx, const DeferredContext* deferred,
                              std::initializer_list<Texture*> textures) {
  static const std::string kParams = "BasicDeferredParamsBuffer";
  if (!ctx || !ctx->active) {
    return;
  }
  DrawQuadMesh* kept = device_state_find<DrawQuadMesh>();
  GeometryInformation* quad = kept ? kept->quad : nullptr;
  if (!quad_usable(quad)) {
    quad = geometry_create_quad(1.0f, 1.0f);
    // Made (or found) only now, after the quad: it then goes before whatever making
    // the quad installed for the device's shutdown.
    kept = device_state<DrawQuadMesh>();
    if (!kept) {
      if (quad) geometry_destroy(quad);
      report_once("quad device", "Textured quad: no GPU device to keep the quad mesh on");
      return;
    }
    // An earlier quad that stopped being usable is not destroyed: its index buffer
    // is no longer there to release.
    kept->quad = quad;
    if (!quad || quad->surfaces.empty() || !quad->surfaces[0]->index_buffer) {
      report_once("quad mesh", "Textured quad: the quad mesh could not be made");
      return;
    }
  }
  BindingMap buffers = global_property_bindings();
  for (const auto& [name, b] : geometry_bindings(quad)) buffers[name] = b;
  instance_bindings(&buffers, nullptr);

  TextureBindingMap map;
  int k = 0;
  for (Texture* t : textures) {
    if (!t) break;
    if (k == 10) {
      report_once("quad textures", "Textured quad: at most ten textures (s_texture0 to s_texture9); the rest are "
                                   "left out");
      break;
    }
    binding_descriptor_init_level(&map[std::string("s_texture") + static_cast<char>('0' + k)], t, 0);
    ++k;
  }

  // The default parameter block, unless the pass bound its own. The bytes are copied
  // into the frame's constant ring when the map is bound, before `block` goes.
  BasicDeferredParams block;
  if (!ctx->bound_names.count(kParams) && !buffers.contains(kParams)) {
    block = basic_deferred_params_default(deferred ? &deferred->camera.projection : nullptr);
    buffers[kParams] = buffer_binding_inline(&block, sizeof(block));
  }
  BindTextures(ctx, &map);
  BindBuffers(ctx, &buffers);
  const Surface* surface = quad->surfaces[0];
  render_context_draw_indexed(ctx, kTopologyTriangles, 0, surface->index_buffer, 3 * surface->triangle_count, 1);
}
