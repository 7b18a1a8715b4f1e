/*
 * Keeps one light per node and turns the depth of its shadow map into a mask texture. Settings
 * reach the light in two ordered steps: shadow_capture_create_light swaps in a new light and mask,
 * then shadow_capture_apply_parameters copies the node's values into it, because a fresh light
 * does not have them yet. Process only queues work; the gizmo callback and the conversion run
 * later and read the light that is current at that moment. The light, depth and mask records stay
 * the same objects for the node's lifetime, and only the light or texture they point to is
 * replaced.
 */
#include "fx/scene/shadowmapcapturefx.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "engine/shaders/program.h"
#include "fx/scene/light_shape.h"
#include "fx/scene/node_transform.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr int32_t kShadowmapCaptureGizmoBox = 0;
constexpr int32_t kShadowmapCaptureGizmoCone = 2;
// Bounds in pixels for the square shadow map and mask; the device limit can lower the upper one
// further.
constexpr uint32_t kMinSize = 4;
constexpr uint32_t kMaxSize = 8192;
constexpr const char* kShadowmapCaptureDepthName = "shadowmapcapturefx/Texture/Depth";
constexpr const char* kMaskName = "shadowmapcapturefx/Texture/Mask";

// The index of an entry is the value stored in the parameter, and the closing null ends the list,
// so reordering entries changes what saved projects mean.
const char* const kCaptureTypes[] = {"Spot", "Directional", nullptr};
const char* const kShadowmapCaptureCulling[] = {"None", "Front", "Back", nullptr};

// The parameters in saved order (ShadowmapCaptureRow).
const NodeParam kShadowmapCaptureParams[] = {
    {.name = "type", .type = ParamType::Enum, .items = kCaptureTypes},
    {.name = "resolution", .type = ParamType::Int, .def = {1024.0f}},
    {.name = "culling", .type = ParamType::Enum, .items = kShadowmapCaptureCulling},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "dimensions", .type = ParamType::Vec3, .keyable = true},
    {.name = "near", .type = ParamType::Float, .def = {0.1f}, .min = 0.0f, .max = 800.0f},
    {.name = "far", .type = ParamType::Float, .def = {200.0f}, .min = 0.0f, .max = 800.0f},
    {.name = "fov", .type = ParamType::Float, .def = {90.0f}, .min = 5.0f, .max = 90.0f},
    {.name = "excluded tags", .type = ParamType::Text},
};
// Catches a row added to the table or to the enum alone. It compares only the count, so two
// swapped rows would still compile and every param(...) lookup of them would read the wrong value.
static_assert(std::size(kShadowmapCaptureParams) == ShadowmapCaptureRow::ExcludedTags + 1);

// The shader pipeline owns the program; the process state only names it.
struct ShadowCaptureProgram {
  Program* program = nullptr;
};

// Returns a reference so that the constructor can store a newly built program in the shared slot
// for the nodes that follow.
Program*& shadowmap_capture_shared_program() { return process_state<ShadowCaptureProgram>().program; }

vec3 shadowmap_capture_cvar_vec3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }

// Enum values are stored as floats, so the test is a threshold: 0 gives spot, 1 gives directional.
bool directional(const shadowmapcapturefx* node) { return node->param(ShadowmapCaptureRow::Type)->value[0] >= 1.0f; }

// The largest 2D image the device makes (8192 without a device).
uint32_t device_max_size() {
  // The limit is read on each call, so a size computed before a device exists is bounded by
  // kMaxSize alone.
  const DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.device) {
    return std::min(kMaxSize, ctx.device->properties.limits.maxImageDimension2D);
  }
  return kMaxSize;
}

// A registry record under the shared name; refused (left unregistered, with a
// warning) when another record has that name already.
TextureResource* register_texture(const char* name, Texture* texture, const std::string& node_name) {
  ResourceRegistry* registry = current_registry();
  TextureResource* record = registry_add_texture(registry, name, texture);
  // Being refused shows only in the registry not holding this very record. The record is returned
  // either way, so the node's pins can still publish it. Without a registry there is nothing to
  // collide with and no warning.
  if (registry && !registry_holds(registry, record)) {
    LOG_WARN("Shadowmap capture %s: <%s> is taken by another capture node; its output is not registered",
             node_name.c_str(), name);
  }
  return record;
}

// Replaces the node's mask with a size x size texture. The constructor calls this before
// mask_record exists, hence the null checks; it registers the finished mask itself afterwards.
void mask_create(shadowmapcapturefx* node, uint32_t size) {
  if (node->mask) {
    // Detached before the release, so the record does not name a released texture while the new
    // one is being made.
    if (node->mask_record) node->mask_record->texture = nullptr;
    txtRelease(node->mask);
  }
  node->mask = txtCreate(node->name + "/light/mask", kTextureKind2D, static_cast<int32_t>(size),
                         static_cast<int32_t>(size), IMAGE_TYPE_R8);
  if (node->mask && node->mask->id != 0) {
    const VkClearColorValue zero{{0.0f, 0.0f, 0.0f, 0.0f}};
    // Until the first conversion runs, readers of the mask get 0, meaning no geometry seen,
    // instead of undefined memory.
    texture_clear_color_now(node->mask, zero);
  }
  if (node->mask_record) node->mask_record->texture = node->mask;
}

}  // namespace

shadowmapcapturefx::shadowmapcapturefx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  Program*& program = shadowmap_capture_shared_program();
  if (!program || program->invalid) {
    // Never null; a program whose stage failed keeps its file watched, so saving a
    // fixed shader rebuilds it. The next capture node tries again meanwhile.
    program = program_build_compute(kShadowCaptureProgramPath, empty_define_map);
    program->name = kShadowCaptureProgramPath;
  }

  declare(kShadowmapCaptureParams,
          {.position = ShadowmapCaptureRow::Position, .rotation = ShadowmapCaptureRow::Rotation});

  // A spot light is made whatever the type, so that light_record holds a light from the start;
  // light() and SetSelected dereference it unchecked. ConfigurationLoaded replaces it with one of
  // the configured type and size. The depth record stays without a texture until then.
  const uint32_t size = shadow_capture_size(param(ShadowmapCaptureRow::Resolution)->value[0]);
  Light* first = light_create_spot(param(ShadowmapCaptureRow::Fov)->value[0], true, size, size);
  first->owner = this;
  light_record = std::make_unique<LightResource>(node_name, first);
  mask_create(this, size);
  depth_record = register_texture(kShadowmapCaptureDepthName, nullptr, node_name);
  mask_record = register_texture(kMaskName, mask, node_name);

  // The light pin has to be added first: ConfigurationLoaded and OnCvarChanged take
  // outputs.front() to be the light output.
  OutputPin* light_out = EngineComponentAddPin(this, "light", ResourceType::Light);
  OutputPin* depth_out = EngineComponentAddPin(this, "smap", ResourceType::Texture);
  OutputPin* mask_out = EngineComponentAddPin(this, "smask", ResourceType::Texture);
  light_out->record = light_record.get();
  depth_out->record = depth_record;
  mask_out->record = mask_record;
}

shadowmapcapturefx::~shadowmapcapturefx() {
  // The records stay (registries keep them); they no longer name our textures.
  depth_record->texture = nullptr;
  mask_record->texture = nullptr;
  // Both records have let go of their textures by now, so nothing registered points at the mask
  // being released.
  txtRelease(mask);
  light_destroy_after_frame(light_record->light);
}

void shadowmapcapturefx::ConfigurationLoaded() {
  shadow_capture_create_light(this);
  shadow_capture_apply_parameters(this);
  if (!outputs.empty()) outputs.front()->record = light_record.get();
}

// Only resolution and type need new GPU objects; any other edit is copied into the existing light.
// Consumers are notified last, when the light already carries the new values.
void shadowmapcapturefx::OnCvarChanged(Cvar* cvar) {
  const bool remade = cvar == param(ShadowmapCaptureRow::Resolution) || cvar == param(ShadowmapCaptureRow::Type);
  if (remade) {
    shadow_capture_create_light(this);
  }
  shadow_capture_apply_parameters(this);
  if (!outputs.empty()) notify_output_consumers(outputs.front()->id);
  if (remade) {
    // The depth and mask textures were replaced too: their consumers must not keep
    // the released ones.
    for (OutputPin* pin : static_outputs) {
      if (pin != outputs.front()) notify_output_consumers(pin->id);
    }
  }
}

void shadowmapcapturefx::SetSelected(bool flag) {
  selected = flag;
  light_record->light->selected = flag ? 1 : 0;
}

// Both lambdas capture the node and run after this method returns, so the node must outlive the
// queued requests.
void shadowmapcapturefx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        // Stored for every pass, before the early return that limits the gizmo to the geometry
        // pass.
        last_model = *model;
        if (pass != Renderer::Geometry) return;
        float bounds[6] = {0, 0, 0, 0, 0, 0};
        int32_t mode = kShadowmapCaptureGizmoCone;
        if (directional(this)) {
          const Cvar& dimensions = *param(ShadowmapCaptureRow::Dimensions);
          const float x = dimensions.value[0];
          const float y = dimensions.value[1];
          const float f = light()->far_plane;
          // The directional matrix has no scale, so the box carries the size itself: dimensions 10
          // x 6 with far 200 give (-5, -3, 0) to (5, 3, 200). A spot leaves the bounds at zero
          // because its matrix is already scaled to the cone.
          const float b[6] = {-x / 2, -y / 2, 0.0f, x / 2, y / 2, f};
          std::copy(b, b + 6, bounds);
          mode = kShadowmapCaptureGizmoBox;
        }
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, nullptr, shadow_capture_matrix(this), *model,
                                                              bounds, mode);
      },
      this, shadow_capture_matrix(this));
  render_pass_request_add(requests, request);
  requests->functions.push_back(
      FunctionPassRequest{[this](Camera*, Timestep) { shadow_capture_convert_to_mask(this); }, this, {}});
}

uint32_t shadow_capture_size(float resolution_value) {
  const uint32_t limit = device_max_size();
  // NaN and infinity count as 0 and so end at the minimum of 4. Clamping happens in double, before
  // the cast, because converting a negative or too large value to uint32_t is undefined.
  const double wanted = std::isfinite(resolution_value) ? std::trunc(static_cast<double>(resolution_value)) : 0.0;
  const uint32_t size = static_cast<uint32_t>(std::clamp(wanted, static_cast<double>(kMinSize),
                                                         static_cast<double>(limit)));
  // Compared with the truncated value, so dropping a fraction is silent: 1024.7 gives 1024 without
  // a warning, while 10000 gives at most 8192 with one.
  if (static_cast<double>(size) != wanted) {
    LOG_WARN("Shadowmap capture resolution %g is not a size the device makes; %u is used", resolution_value, size);
  }
  return size;
}

void shadow_capture_create_light(shadowmapcapturefx* node) {
  const uint32_t r = shadow_capture_size(node->param(ShadowmapCaptureRow::Resolution)->value[0]);
  const float t = node->param(ShadowmapCaptureRow::Type)->value[0];
  // The 10 x 10 extents only serve creation; shadow_capture_apply_parameters, which both callers
  // run next, passes the real dimensions.
  Light* light = (t >= 1.0f && t < 2.0f)
                     ? light_create_directional(10.0f, 10.0f, true, r, r)
                     : light_create_spot(node->param(ShadowmapCaptureRow::Fov)->value[0], true, r, r);
  light->owner = node;
  // Marks that this node itself reads the shadow map, which shadow_capture_convert_to_mask does.
  light->shadow_map_read_by_owner = 1;
  Light* previous = node->light_record->light;
  // The record is switched to the new light before the old one is handed over for destruction, so
  // it never names a light that is going away.
  node->light_record->light = light;
  light_destroy_after_frame(previous);
  // "smap" never names the depth texture of the light let go of.
  if (node->depth_record) {
    node->depth_record->texture = light->shadow_targets[0] ? fb_depth_attachment(light->shadow_targets[0]) : nullptr;
  }
  mask_create(node, r);
}

// Copies every setting again on each call, so it works equally for a new light and for a single
// edited parameter. It must follow shadow_capture_create_light whenever that runs.
void shadow_capture_apply_parameters(shadowmapcapturefx* node) {
  Light* light = node->light_record->light;
  const Cvar& dimensions = *node->param(ShadowmapCaptureRow::Dimensions);
  light->fov = node->param(ShadowmapCaptureRow::Fov)->value[0];
  light->position = shadowmap_capture_cvar_vec3(*node->param(ShadowmapCaptureRow::Position));
  light->rotation = shadowmap_capture_cvar_vec3(*node->param(ShadowmapCaptureRow::Rotation));
  light->colour = {0.0f, 0.0f, 0.0f, 0.0f};
  light->area_size = {dimensions.value[0], dimensions.value[1]};
  light->intensity = 0.0f;
  light->volumetric = 0;
  light->roughness_modifier = 0.0f;
  light->area = 0;
  light->excluded_tags = node->param(ShadowmapCaptureRow::ExcludedTags)->text;
  light_apply_node_shape(light, node->param(ShadowmapCaptureRow::Culling)->value[0], dimensions.value[0],
                         dimensions.value[1], node->param(ShadowmapCaptureRow::Near)->value[0],
                         node->param(ShadowmapCaptureRow::Far)->value[0]);
}

Matrix shadow_capture_matrix(const shadowmapcapturefx* node) {
  // Far and fov come from the light, not from the parameters, so the matrix is current only after
  // shadow_capture_apply_parameters. With fov 90 and far 200, tan(45 degrees) is 1 and the scale
  // becomes (400, 400, 200).
  const Light* light = node->light_record->light;
  vec3 scale{1.0f, 1.0f, 1.0f};
  if (!directional(node)) {
    const float f = light->far_plane;
    const float d = 2.0f * f * std::tan(light->fov * 0.5f * kDegToRad);
    scale = {d, d, f};
  }
  return transform_matrix(shadowmap_capture_cvar_vec3(*node->param(ShadowmapCaptureRow::Position)),
                          shadowmap_capture_cvar_vec3(*node->param(ShadowmapCaptureRow::Rotation)), scale);
}

void shadow_capture_convert_to_mask(shadowmapcapturefx* node) {
  Light* light = node->light_record->light;
  Texture* depth = light->shadow_targets[0] ? fb_depth_attachment(light->shadow_targets[0]) : nullptr;
  // Set before the early return, so the "smap" output follows the light's current target even when
  // no conversion can run. In that case the mask keeps its previous contents.
  node->depth_record->texture = depth;
  Program* program = shadowmap_capture_shared_program();
  Texture* mask = node->mask;
  if (!program || program->invalid || !depth || !mask || mask->id == 0) {
    return;
  }
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, program)) {
    debug_marker_begin(&ctx, fmt::format("ShadowmapCaptureConvertToMask:{0}", label_name(node->name)));
    const uint32_t invert = 0;  // the mask is 1 where the light sees geometry
    BindingMap buffers = global_property_bindings();
    buffers["DepthToMaskTransferParams"] = buffer_binding_inline(&invert, sizeof(invert));
    TextureBindingMap textures;
    // Nearest sampling hands the shader stored depths, not values blended across an edge between
    // geometry and background.
    binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
    binding_descriptor_init_level(&textures["imMask"], mask, 0);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    // Every texel of the mask is written: the counts round up, the shader returns
    // for invocations outside the image.
    const uint32_t w = static_cast<uint32_t>(std::max(mask->width, 0));
    const uint32_t h = static_cast<uint32_t>(std::max(mask->height, 0));
    // One group covers 8 x 8 texels: a width of 1024 needs 128 groups, and a width of 100 needs
    // 13, which reach 104 texels.
    node->dispatched_groups[0] = (w + 7) / 8;
    node->dispatched_groups[1] = (h + 7) / 8;
    render_context_dispatch(&ctx, node->dispatched_groups[0], node->dispatched_groups[1], 1);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
  // Runs even when BeginRenderCompute failed, whereas ending the context belongs only to a
  // successful begin.
  render_context_destroy(&ctx);
}

Program* shadow_capture_program() { return shadowmap_capture_shared_program(); }
