#include "fx/instancing/instancingimagefx.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/device_state_tie.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

const char* const kPlaneItems[] = {"YZ", "XZ", "XY", nullptr};
const char* const kSamplingItems[] = {"Luminance", "Color", nullptr};
const char* const kGridPatternItems[] = {"Uniform Grid", "Even-Odd Offset Grid", nullptr};

// "DummyBlack" lives on the device it was made on: when that device goes, so does
// the texture (with the device's state), and the next device's first use makes a
// new one (the old id would name another texture there, or none).
struct ImageInstancingBlack : DeviceState {
  Texture* texture = nullptr;

  ~ImageInstancingBlack() override { txtRelease(texture); }
};

int32_t flag(float v) { return v > 0.5f ? 1 : 0; }

void put_int(uint8_t* bytes, uint32_t offset, int32_t v) { std::memcpy(bytes + offset, &v, 4); }
void put_uint(uint8_t* bytes, uint32_t offset, uint32_t v) { std::memcpy(bytes + offset, &v, 4); }
void put_float(uint8_t* bytes, uint32_t offset, float v) { std::memcpy(bytes + offset, &v, 4); }
void put_vec3(uint8_t* bytes, uint32_t offset, const float* v, float divide = 1.0f) {
  for (uint32_t k = 0; k < 3; ++k) put_float(bytes, offset + 4 * k, v[k] / divide);
}

// The texture of a texture parameter, or null when it names none (or a record
// without a texture).
const Texture* named_texture(const Cvar& cvar) {
  if (cvar.text.empty()) return nullptr;
  auto* record = dynamic_cast<TextureResource*>(get_by_name_type(cvar.text, ResourceType::Texture));
  if (!record || !record->texture || record->texture->id == 0) return nullptr;
  return record->texture;
}

const Cvar& slot_cvar(const instancingimagefx* node, int32_t slot) {
  switch (slot) {
    case kImageColor: return node->color_image;
    case kImageScale: return node->scale_image;
    case kImageDisplacement: return node->displacement_image;
    case kImageRotation: return node->rotation_image;
    default: return node->mask_image;
  }
}

// GLSL sampler names in slot order.
constexpr const char* kSamplerNames[kImageInstancingSlots] = {"sColorImage", "sScaleImage", "sDisplacementImage",
                                                              "sRotationImage", "sMaskImage"};
// Slots whose missing image reads black rather than white.
bool black_fallback(int32_t slot) { return slot == kImageRotation || slot == kImageDisplacement; }

// The parameters in saved order.
const NodeParam kParams[] = {
    {.name = "Plane", .type = ParamType::Enum, .def = {2.0f}, .items = kPlaneItems},
    {.name = "Scale Image",
     .type = ParamType::Resource,
     .resource_type = ResourceType::Texture,
     .texture_controls = true},
    {.name = "Scale Sampling", .type = ParamType::Enum, .items = kSamplingItems},
    {.name = "Rotation Image",
     .type = ParamType::Resource,
     .resource_type = ResourceType::Texture,
     .texture_controls = true},
    {.name = "Rotation Sampling", .type = ParamType::Enum, .items = kSamplingItems},
    {.name = "Align Rotation To Image", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Color Image", .type = ParamType::Resource, .resource_type = ResourceType::Texture},
    {.name = "Color Sampling", .type = ParamType::Enum, .items = kSamplingItems},
    {.name = "Color Factor", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    {.name = "Displacement Image",
     .type = ParamType::Resource,
     .resource_type = ResourceType::Texture,
     .texture_controls = true},
    {.name = "Displacement Sampling", .type = ParamType::Enum, .items = kSamplingItems},
    {.name = "Mask Image",
     .type = ParamType::Resource,
     .resource_type = ResourceType::Texture,
     .texture_controls = true},
    {.name = "Grid Pattern", .type = ParamType::Enum, .items = kGridPatternItems},
    {.name = "Dimmensions", .type = ParamType::Vec2, .def = {10.0f, 10.0f}},
    {.name = "Base Scale", .type = ParamType::Vec3, .keyable = true},
    {.name = "Scale Factor", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Base Rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "Rotation Factor", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Displacement Factor", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Replicas", .type = ParamType::Vec2, .def = {8.0f, 8.0f}},
};

}  // namespace

const Texture* instancing_dummy_black() {
  if (const ImageInstancingBlack* made = device_state_find<ImageInstancingBlack>();
      made && made->texture && made->texture->id != 0) {
    return made->texture;
  }
  Texture* texture = txtCreate("DummyBlack", kTextureKind2D, 1, 1, IMAGE_TYPE_RGBA8);
  // Made (or found) only now, after the texture: it then goes before whatever
  // making the texture installed for the device's shutdown.
  ImageInstancingBlack* kept = device_state_tied<ImageInstancingBlack>();
  if (!kept) {
    LOG_ERROR("Image instancing: no GPU device for the texture <DummyBlack>; white is sampled instead");
    txtRelease(texture);
    return nullptr;
  }
  txtRelease(kept->texture);  // one that could not be made before
  kept->texture = texture;
  if (!texture || texture->id == 0) {
    LOG_ERROR("Image instancing: the texture <DummyBlack> could not be made; white is sampled instead");
    return texture;
  }
  // Never sampled undefined: opaque black from the start.
  VkClearColorValue black{};
  black.float32[3] = 1.0f;
  texture_clear_color_now(texture, black);
  return texture;
}

instancingimagefx::instancingimagefx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kParams, {},
          {&plane,
           &scale_image,
           &scale_sampling,
           &rotation_image,
           &rotation_sampling,
           &align_rotation,
           &color_image,
           &color_sampling,
           &color_factor,
           &displacement_image,
           &displacement_sampling,
           &mask_image,
           &grid_pattern,
           &dimensions,
           &base_scale,
           &scale_factor,
           &base_rotation,
           &rotation_factor,
           &displacement_factor,
           &replicas});
  generator_finish(this, kImageInstancingInitialCount, true, kImageInstancingShaderPath);
  instancing_dummy_black();
}

void instancingimagefx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  RenderPassRequest request;
  Matrix identity;
  matrix_identity(identity);
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix*, Renderer::Pass pass, Timestep) { instancing_image_generate(this, pass); }, this,
      identity);
  render_pass_request_add(requests, request);
}

namespace {

// Warnings said once per run.
struct InstancingImageWarnings {
  bool grid = false;
};

}  // namespace

void instancing_image_grid(const instancingimagefx* node, int32_t* rx, int32_t* ry) {
  int64_t x = std::max(1, generator_int(node->replicas.value[0]));
  int64_t y = std::max(1, generator_int(node->replicas.value[1]));
  if (x * y > kInstanceCountMax) {
    bool& warned = process_state<InstancingImageWarnings>().grid;
    if (!warned) {
      warned = true;
      LOG_WARN("Image instancing <%s>: a grid of %lld x %lld instances is clamped to %u instances",
               node->name.c_str(), static_cast<long long>(x), static_cast<long long>(y), kInstanceCountMax);
    }
    // Keep the shape as far as it goes: both sides scaled down by the same ratio.
    const double ratio = std::sqrt(static_cast<double>(kInstanceCountMax) / static_cast<double>(x * y));
    x = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(x) * ratio));
    y = std::max<int64_t>(1, std::min<int64_t>(kInstanceCountMax / x, static_cast<int64_t>(static_cast<double>(y) * ratio)));
  }
  *rx = static_cast<int32_t>(x);
  *ry = static_cast<int32_t>(y);
}

std::array<const Texture*, kImageInstancingSlots> instancing_image_textures(const instancingimagefx* node) {
  std::array<const Texture*, kImageInstancingSlots> bound{};
  for (int32_t slot = 0; slot < kImageInstancingSlots; ++slot) {
    const Texture* t = named_texture(slot_cvar(node, slot));
    if (!t) t = black_fallback(slot) ? instancing_dummy_black() : texture_fallback_white();
    if (t && t->id == 0) t = texture_fallback_white();
    bound[static_cast<std::size_t>(slot)] = t;
  }
  return bound;
}

std::array<uint8_t, kImageInstancingRecordBytes> instancing_image_record(
    const instancingimagefx* node, const std::array<const Texture*, kImageInstancingSlots>& bound) {
  std::array<uint8_t, kImageInstancingRecordBytes> record{};  // every byte written, padding zero
  uint8_t* b = record.data();
  put_int(b, 4, generator_int(node->scale_sampling.value[0]));
  put_int(b, 8, generator_int(node->rotation_sampling.value[0]));
  put_int(b, 12, generator_int(node->color_sampling.value[0]));
  put_int(b, 20, generator_int(node->plane.value[0]));
  put_int(b, 24, generator_int(node->grid_pattern.value[0]));
  put_int(b, 28, flag(node->align_rotation.value[0]));
  put_float(b, 32, node->dimensions.value[0]);
  put_float(b, 36, node->dimensions.value[1]);
  int32_t rx = 1, ry = 1;
  instancing_image_grid(node, &rx, &ry);
  put_int(b, 40, rx);
  put_int(b, 44, ry);
  put_vec3(b, 48, node->base_scale.value);
  put_vec3(b, 64, node->scale_factor.value);
  put_vec3(b, 80, node->displacement_factor.value);
  put_vec3(b, 96, node->base_rotation.value, 180.0f);
  put_vec3(b, 112, node->rotation_factor.value, 180.0f);
  put_float(b, 128, node->color_factor.value[0]);
  for (int32_t slot = 0; slot < kImageInstancingSlots; ++slot) {
    const uint32_t at = 144 + 16 * static_cast<uint32_t>(slot);
    const Cvar& c = slot_cvar(node, slot);
    const Texture* t = bound[static_cast<std::size_t>(slot)];
    put_uint(b, at, t && t->rows_top_first ? 1u : 0u);
    put_uint(b, at + 4, c.clip_01 != 0 ? 1u : 0u);
    put_float(b, at + 8, c.remap_from);
    put_float(b, at + 12, c.remap_to);
  }
  return record;
}

void instancing_image_generate(instancingimagefx* node, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  const float hx = node->dimensions.value[0] * 0.5f, hy = node->dimensions.value[1] * 0.5f;
  const float box[6] = {-hx, -hy, 0.0f, hx, hy, 0.0f};
  Matrix identity;
  matrix_identity(identity);
  if (node->inst_output) {
    const std::vector<Matrix> renderers =
        downstream_renderers_find(node->inst_output->id, [](EngineComponent* c) -> const Matrix* {
          const SceneHierarchyNode* placed = scene_hierarchy_find(c);
          return placed ? &placed->world : nullptr;
        });
    for (const Matrix& world : renderers) uiPushScenePreviewForComponent(node, nullptr, identity, world, box);
  }

  debug_marker_begin_now(fmt::format("Instancing:Image: {0}", node->name));
  {
    ProfileScope scope(fmt::format("Instancing:Image:{0}", node->name));
    int32_t rx = 1, ry = 1;
    instancing_image_grid(node, &rx, &ry);
    const uint32_t n = static_cast<uint32_t>(rx) * static_cast<uint32_t>(ry);
    const std::array<const Texture*, kImageInstancingSlots> bound = instancing_image_textures(node);
    const std::array<uint8_t, kImageInstancingRecordBytes> record = instancing_image_record(node, bound);
    instance_buffers_resize(node->set, n);
    // The program counts what it emits into instance_count.
    instance_buffers_write_params(node->set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
    generator_rebuild_step(node);

    BindingMap extra = global_property_bindings();
    extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kImageInstancingRecordBytes);
    TextureBindingMap textures;
    for (int32_t slot = 0; slot < kImageInstancingSlots; ++slot) {
      const Texture* t = bound[static_cast<std::size_t>(slot)];
      if (!t) continue;  // reported as missing by the dispatch
      BindingDescriptor d;
      binding_descriptor_init_mip0(&d, t, 0, kSamplerLinearClamp);
      d.image_type = t->image_type;
      textures[kSamplerNames[slot]] = d;
    }
    modifier_program_dispatch(node->set, node->program, n, extra, &textures, &node->chain, nullptr,
                              fmt::format("{0}:Generate", node->name));
    generator_report_errors(node);
  }
  debug_marker_end_now();
}
