/*
 * Turns the node's parameters and images into one compute dispatch that fills an instance set.
 * Each frame Process queues a request, and when that runs in the Geometry pass the generate step
 * works out the grid size, picks a texture for each image slot, packs the uniform record, resizes
 * the set and dispatches. The grid size feeds both the record and the dispatch, and the chosen
 * textures feed both the record's orientation flags and the sampler bindings, so each pair has to
 * come from the same values. The black fallback texture is shared by the nodes on a device through
 * the device's state.
 */
#include "fx/instancing/instancingimagefx.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <string_view>

#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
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
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// An item's position is the number stored in the parameter and written to the record, so
// reordering these lists changes what existing values mean. The default of 2 for "Plane" selects
// "XY".
const char* const kPlaneItems[] = {"YZ", "XZ", "XY", nullptr};
const char* const kSamplingItems[] = {"Luminance", "Color", nullptr};
const char* const kGridPatternItems[] = {"Uniform Grid", "Even-Odd Offset Grid", nullptr};

// "DummyBlack" lives on the device it was made on: when that device goes, so does
// the texture (with the device's state), and the next device's first use makes a
// new one (the old id would name another texture there, or none).
struct ImageInstancingBlack : DeviceState {
  // Owned here; callers of instancing_dummy_black only borrow the pointer and must not release it.
  Texture* texture = nullptr;

  ~ImageInstancingBlack() override { txtRelease(texture); }
};

// The xyz of a vec3 parameter divided by `divide`, into the named member.
void put_vec3(const RecordWriter& rec, std::string_view member, const Cvar& c, float divide = 1.0f) {
  // Three floats go into a 16-byte member, so its fourth float keeps the zero the record was
  // initialised with. A divisor of 180 turns degrees into half turns: 90 degrees is written as
  // 0.5.
  const float v[3] = {c.value[0] / divide, c.value[1] / divide, c.value[2] / divide};
  record_put_floats(rec, member, v, 3);
}

// The texture of a texture parameter, or null when it names none (or a record
// without a texture).
const Texture* named_texture(const Cvar& cvar) {
  // The parameter holds a resource name rather than a pointer, and the name is looked up again on
  // every call, so a texture that appears or goes away is noticed at the next step.
  if (cvar.text.empty()) return nullptr;
  auto* record = dynamic_cast<TextureResource*>(get_by_name_type(cvar.text, ResourceType::Texture));
  if (!record || !record->texture || record->texture->id == 0) return nullptr;
  return record->texture;
}

// Maps a slot to its parameter row. The two orders differ (slots begin with colour, the parameter
// table with the plane and the scale image), so a slot number can't be used as an offset into the
// table. Anything outside the four named cases gives the mask image.
const Cvar& slot_cvar(const instancingimagefx* node, int32_t slot) {
  switch (slot) {
    case kImageColor:
      return *node->param(InstancingImageParam::ColorImage);
    case kImageScale:
      return *node->param(InstancingImageParam::ScaleImage);
    case kImageDisplacement:
      return *node->param(InstancingImageParam::DisplacementImage);
    case kImageRotation:
      return *node->param(InstancingImageParam::RotationImage);
    default:
      return *node->param(InstancingImageParam::MaskImage);
  }
}

// GLSL sampler names in slot order.
constexpr const char* kSamplerNames[kImageInstancingSlots] = {"sColorImage", "sScaleImage", "sDisplacementImage",
                                                              "sRotationImage", "sMaskImage"};
// The record's sampling members in slot order (ImageSampling structs).
constexpr const char* kSamplingMembers[kImageInstancingSlots] = {"color_image", "scale_image", "displacement_image",
                                                                 "rotation_image", "mask_image"};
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

// The usual call ends at the first return. A kept texture with id 0 doesn't count as made, so a
// creation that failed is tried again on the next call.
const Texture* instancing_dummy_black() {
  if (const ImageInstancingBlack* made = device_state_find<ImageInstancingBlack>();
      made && made->texture && made->texture->id != 0) {
    return made->texture;
  }
  Texture* texture = txtCreate("DummyBlack", kTextureKind2D, 1, 1, IMAGE_TYPE_RGBA8);
  // Made (or found) only now, after the texture: it then goes before whatever
  // making the texture installed for the device's shutdown.
  ImageInstancingBlack* kept = device_state_tied<ImageInstancingBlack>();
  // With no device state to hold the texture nobody would own it, so it is released here instead
  // of being returned.
  if (!kept) {
    LOG_ERROR("Image instancing: no GPU device for the texture <DummyBlack>; white is sampled instead");
    txtRelease(texture);
    return nullptr;
  }
  txtRelease(kept->texture);  // one that could not be made before
  kept->texture = texture;
  // The failed texture stays in the device state, which still owns it; the next call replaces it.
  if (!texture || texture->id == 0) {
    LOG_ERROR("Image instancing: the texture <DummyBlack> could not be made; white is sampled instead");
    return texture;
  }
  // Never sampled undefined: opaque black from the start.
  VkClearColorValue black{};
  // The value-initialised colour is zero in all four channels, so alpha has to be raised for the
  // black to be opaque.
  black.float32[3] = 1.0f;
  texture_clear_color_now(texture, black);
  return texture;
}

// The starting count only sizes the first set; each generate step resizes it to the grid, which is
// 8 x 8 = 64 instances with the default "Replicas". The black texture is requested early and its
// result ignored, because the generate step asks for it again whenever a slot needs it.
instancingimagefx::instancingimagefx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kParams);
  generator_finish(this, kImageInstancingInitialCount, true, kImageInstancingShaderPath);
  instancing_dummy_black();
}

// Does no GPU work itself. The queued callback captures this node by raw pointer, so the node must
// outlive the request list it was added to.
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

// Reads the parameter afresh on each call and keeps no state but the warning flag, so the record
// and the dispatch get the same size within a step. Zero or negative components become 1, so the
// grid has at least one instance.
void instancing_image_grid(const instancingimagefx* node, int32_t* rx, int32_t* ry) {
  const float* replicas = node->param(InstancingImageParam::Replicas)->value;
  int64_t x = std::max(1, generator_int(replicas[0]));
  int64_t y = std::max(1, generator_int(replicas[1]));
  // The sides are held in 64 bits because the product of two large int32 values would overflow:
  // 100000 x 100000 is 10^10.
  if (x * y > kInstanceCountMax) {
    // The flag belongs to the process, not the node: once one node has warned, the others clamp
    // silently.
    bool& warned = process_state<InstancingImageWarnings>().grid;
    if (!warned) {
      warned = true;
      LOG_WARN("Image instancing <%s>: a grid of %lld x %lld instances is clamped to %u instances",
               node->name.c_str(), static_cast<long long>(x), static_cast<long long>(y), kInstanceCountMax);
    }
    // Keep the shape as far as it goes: both sides scaled down by the same ratio.
    const double ratio = std::sqrt(static_cast<double>(kInstanceCountMax) / static_cast<double>(x * y));
    // The count falls with the square of the ratio, hence the square root. A 4000 x 1000 grid
    // holding four times the maximum gets a ratio of 0.5 and becomes 2000 x 500. Truncation can
    // take a short side to 0, so it is raised to 1 again.
    x = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(x) * ratio));
    y = std::max<int64_t>(1, std::min<int64_t>(kInstanceCountMax / x, static_cast<int64_t>(static_cast<double>(y) * ratio)));
  }
  *rx = static_cast<int32_t>(x);
  *ry = static_cast<int32_t>(y);
}

// The result holds borrowed pointers in slot order. Pass the same array to instancing_image_record
// and to the sampler bindings, or the orientation flags may describe other textures than those
// sampled.
std::array<const Texture*, kImageInstancingSlots> instancing_image_textures(const instancingimagefx* node) {
  std::array<const Texture*, kImageInstancingSlots> bound{};
  for (int32_t slot = 0; slot < kImageInstancingSlots; ++slot) {
    const Texture* t = named_texture(slot_cvar(node, slot));
    if (!t) t = black_fallback(slot) ? instancing_dummy_black() : texture_fallback_white();
    // Catches a fallback that exists as an object but has no GPU image behind it, such as a black
    // texture whose creation failed.
    if (t && t->id == 0) t = texture_fallback_white();
    bound[static_cast<std::size_t>(slot)] = t;
  }
  return bound;
}

// Members are written by name through the layout, so a renamed member has to change here and in
// the header's table together.
std::array<uint8_t, kImageInstancingRecordBytes> instancing_image_record(
    const instancingimagefx* node, const std::array<const Texture*, kImageInstancingSlots>& bound) {
  namespace P = InstancingImageParam;
  std::array<uint8_t, kImageInstancingRecordBytes> record{};  // every byte written, padding zero
  const RecordWriter rec{record, kImageInstancingLayout, node->name};
  record_put_int(rec, "scale_sampling", generator_int(node->param(P::ScaleSampling)->value[0]));
  record_put_int(rec, "rotation_sampling", generator_int(node->param(P::RotationSampling)->value[0]));
  record_put_int(rec, "color_sampling", generator_int(node->param(P::ColorSampling)->value[0]));
  record_put_int(rec, "plane", generator_int(node->param(P::Plane)->value[0]));
  record_put_int(rec, "grid_pattern", generator_int(node->param(P::GridPattern)->value[0]));
  record_put_int(rec, "align_rotation_to_image", record_bool(*node->param(P::AlignRotation)));
  record_put_floats(rec, "dimensions", node->param(P::Dimensions)->value, 2);
  int32_t rx = 1, ry = 1;
  instancing_image_grid(node, &rx, &ry);
  record_put_int(rec, "replicas_x", rx);
  record_put_int(rec, "replicas_y", ry);
  put_vec3(rec, "base_scale", *node->param(P::BaseScale));
  put_vec3(rec, "scale_factor", *node->param(P::ScaleFactor));
  put_vec3(rec, "displacement_factor", *node->param(P::DisplacementFactor));
  put_vec3(rec, "base_rotation", *node->param(P::BaseRotation), 180.0f);
  put_vec3(rec, "rotation_factor", *node->param(P::RotationFactor), 180.0f);
  record_put_float(rec, "color_factor", node->param(P::ColorFactor)->value[0]);
  // Member names are joined from the slot's prefix and a field, for example "mask_image" +
  // ".clip_01". Clip and remap come from the parameter, while orientation comes from the texture
  // really bound, which may be a fallback.
  for (int32_t slot = 0; slot < kImageInstancingSlots; ++slot) {
    const std::string sampling = kSamplingMembers[slot];
    const Cvar& c = slot_cvar(node, slot);
    const Texture* t = bound[static_cast<std::size_t>(slot)];
    record_put_int(rec, sampling + ".orientation", t && t->rows_top_first ? 1 : 0);
    record_put_int(rec, sampling + ".clip_01", c.clip_01 != 0 ? 1 : 0);
    record_put_float(rec, sampling + ".remap_from", c.remap_from);
    record_put_float(rec, sampling + ".remap_to", c.remap_to);
  }
  return record;
}

// Other passes return at once, so a request called for several passes still generates only in
// Geometry. The set is resized and its parameters written before the dispatch that fills it.
void instancing_image_generate(instancingimagefx* node, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  const float* dimensions = node->param(InstancingImageParam::Dimensions)->value;
  // The preview box is centred on the origin, so half the size goes to each side: 10 x 10 spans -5
  // to 5.
  const float hx = dimensions[0] * 0.5f, hy = dimensions[1] * 0.5f;
  const float box[6] = {-hx, -hy, 0.0f, hx, hy, 0.0f};
  Matrix identity;
  matrix_identity(identity);
  if (node->inst_output) {
    // The instances have no single place of their own, so the box is shown once for each component
    // found downstream of "inst" that has a place in the scene hierarchy; the others yield null.
    const std::vector<Matrix> renderers =
        downstream_renderers_find(node->inst_output->id, [](EngineComponent* c) -> const Matrix* {
          const SceneHierarchyNode* placed = scene_hierarchy_find(c);
          return placed ? &placed->world : nullptr;
        });
    for (const Matrix& world : renderers) uiPushScenePreviewForComponent(node, nullptr, identity, world, box);
  }

  debug_marker_begin_now(fmt::format("Instancing:Image: {0}", label_name(node->name)));
  {
    // The inner block ends the profile scope before the debug marker closes, which keeps the two
    // properly nested.
    ProfileScope scope(fmt::format("Instancing:Image:{0}", label_name(node->name)));
    int32_t rx = 1, ry = 1;
    instancing_image_grid(node, &rx, &ry);
    const uint32_t n = static_cast<uint32_t>(rx) * static_cast<uint32_t>(ry);
    const std::array<const Texture*, kImageInstancingSlots> bound = instancing_image_textures(node);
    const std::array<uint8_t, kImageInstancingRecordBytes> record = instancing_image_record(node, bound);
    instance_buffers_resize(node->set, n);
    // The program counts what it emits into instance_count.
    instance_buffers_write_params(node->set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
    // Has to come before the dispatch, which reads the node's program and chain.
    generator_rebuild_step(node);

    BindingMap extra = global_property_bindings();
    // The bytes are a local array, so it has to stay in scope until the dispatch below has been
    // recorded.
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
    // Runs over n, the same rx x ry product the set was sized for and the record describes.
    modifier_program_dispatch(node->set, node->program, n, extra, &textures, &node->chain, nullptr,
                              fmt::format("{0}:Generate", label_name(node->name)));
    generator_report_errors(node);
  }
  debug_marker_end_now();
}
