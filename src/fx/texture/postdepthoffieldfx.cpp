/*
 * Blurs a picture by depth in three passes that share one uniform record and one set of bindings.
 * Apply packs the record, runs the autofocus compute pass on the persistent state buffer, draws
 * the circle of confusion into a temporary texture, then draws the main pass from that texture and
 * the source. The order matters: both draws bind the state the compute pass writes, and the main
 * pass samples what the second pass drew. The state buffer lives as long as the node, while the
 * temporary texture is acquired anew on each call.
 */
#include "fx/texture/postdepthoffieldfx.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/standard_textures.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/camera.h"

namespace {

using P = ParamType;

// Kept in the order of DepthOfFieldParam, whose values index this table. "Auto Focus Points" has
// no range here; its limits are applied when the record is packed.
const std::array kPostDepthOfFieldParams{
    NodeParam{.name = "Focus Point", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 3.0f, .keyable = true},
    NodeParam{.name = "Focus Scale", .type = P::Float, .def = {0.01f}, .min = 0.0f, .max = 0.2f, .keyable = true},
    NodeParam{.name = "Auto Focus Adaptation Speed",
              .type = P::Float,
              .def = {0.1f},
              .min = 0.0f,
              .max = 1.0f,
              .keyable = true},
    NodeParam{.name = "Auto Focus Area", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Auto Focus Bias", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Auto Focus Points", .type = P::Int, .def = {3.0f}},
    NodeParam{.name = "Auto Focus Tracking", .type = P::Bool, .keyable = true},
    NodeParam{.name = "Debug Blur Size", .type = P::Bool},
};

// These fields go into the record without being scaled or clamped here; the others are worked out
// in postdepthoffield_record.
const std::array kPostDepthOfFieldRecord{
    RecordField{.param = DepthOfFieldParam::AutoFocusTracking, .pack = FieldPack::BoolInt, .member = "tracking"},
    RecordField{.param = DepthOfFieldParam::AutoFocusArea, .member = "af_area"},
    RecordField{.param = DepthOfFieldParam::AutoFocusBias, .member = "af_bias"},
};

// Turns a stored value into a shader flag by threshold: 0.6 gives 1.0, while exactly 0.5 gives
// 0.0.
float bool_float(const Cvar& c) { return c.value[0] > 0.5f ? 1.0f : 0.0f; }

// The samplers and buffers all three passes bind.
struct DofBindings {
  TextureBindingMap textures;
  BindingMap buffers;
};

}  // namespace

const PostClass& postdepthoffield_class() {
  static const PostClass cls{
      .type_key = postdepthoffieldfx::kTypeKey, .class_name = "postdepthoffieldfx", .params = kPostDepthOfFieldParams};
  return cls;
}

// coc_fb is created without a colour texture, since its size follows the source; Apply attaches
// one before each use.
postdepthoffieldfx::postdepthoffieldfx(const std::string& node_name) : PostNode(postdepthoffield_class(), node_name) {
  autofocus = post_compute_program("shaders/post/single_pass_depth_of_field_autofocus.comp");
  coc = post_program("shaders/post/single_pass_depth_of_field_coc.fsh");
  main = post_program("shaders/post/single_pass_depth_of_field_main.fsh");
  coc_fb = fbCreate("DOF:TempCOC");
  state = gpu_buffer_create_storage("DepthOfFieldDynamicParams", kDepthOfFieldStateBytes);
}

postdepthoffieldfx::~postdepthoffieldfx() {
  gpu_buffer_release(state);
  fbDestroy(coc_fb);
}

// Combines node settings with the camera's geometry. The members end at byte 88 of 96, and the
// tail stays zero from the initialisation. The size must have a non-zero height, as the aspect
// ratio divides by it.
std::array<uint8_t, kDepthOfFieldRecordBytes> postdepthoffield_record(const postdepthoffieldfx& node,
                                                                      const Camera& camera, PostSize size,
                                                                      float delta_time) {
  std::array<uint8_t, kDepthOfFieldRecordBytes> bytes{};
  const RecordWriter rec{bytes, kDepthOfFieldLayout, node.name};
  post_record_pack(node, kPostDepthOfFieldRecord, rec);
  post_record_put_size(rec, size);
  // Half the field of view, from degrees to radians: 90 gives 0.5 * pi/2 = pi/4, whose tangent is
  // 1. At 1920x1080 the frustum at unit distance is then about 3.56 wide and 2 high.
  const float half_angle = static_cast<float>(static_cast<double>(camera.fov / 180.0f) * (std::numbers::pi / 2.0));
  const float t = std::tan(half_angle);
  const float aspect = static_cast<float>(size.width) / static_cast<float>(size.height);
  const float frustum_w = 2.0f * t * aspect;
  const float frustum_h = 2.0f * t;
  const float n = camera.near_plane;
  const float f = camera.far_plane;
  const float frustum[2] = {frustum_w, frustum_h};
  // Half the extent is the middle of a symmetric frustum; the two projection terms move it when
  // the projection is off-centre. With both at 0, the example above gives a centre of about (1.78,
  // 1).
  const float centre[2] = {0.5f * frustum_w + camera.projection.m[2], 0.5f * frustum_h + camera.projection.m[6]};
  record_put_floats(rec, "frustum", frustum, 2);
  record_put_floats(rec, "frustum_centre", centre, 2);
  record_put_float(rec, "near_plane", n);
  record_put_float(rec, "far_plane", f);
  // Precomputed here so the shaders need not repeat it per pixel: near 0.1 and far 100 give 20 for
  // this product and 99.9 for the difference below.
  record_put_float(rec, "two_near_far", 2.0f * n * f);
  record_put_float(rec, "far_minus_near", f - n);
  record_put_float(rec, "far_again", f);
  // Focus settings are fractions of the far plane, so changing the camera's far plane moves the
  // focus too. With far at 100, a Focus Point of 0.25 means a distance of 25 and a Focus Scale of
  // 0.01 a range of 1. Focus Point may reach 3, which lies beyond the far plane.
  record_put_float(rec, "focus_distance", f * node.param(DepthOfFieldParam::FocusPoint)->value[0]);
  record_put_float(rec, "focus_range", f * node.param(DepthOfFieldParam::FocusScale)->value[0]);
  record_put_float(rec, "debug_blur_size", bool_float(*node.param(DepthOfFieldParam::DebugBlurSize)));
  record_put_float(rec, "adapt", bool_float(*node.param(DepthOfFieldParam::AutoFocusAdaptationSpeed)));
  // Holds the count within 1 to 16 whatever the user typed: 0 is sent as 1 and 40 as 16.
  record_put_int(rec, "af_points", std::clamp(record_enum(*node.param(DepthOfFieldParam::AutoFocusPoints)), 1, 16));
  record_put_float(rec, "delta_time", delta_time);
  return bytes;
}

bool postdepthoffieldfx::Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination,
                               Timestep timestep) {
  Texture* source_colour = post_source_colour(source);
  // Checked before anything is acquired or drawn, so a false return here leaves the destination
  // untouched.
  if (!camera || !source_colour || !state || state->id == 0) return false;
  const PostSize source_size = post_framebuffer_size(source);
  // The texture matches the source, while the record below carries the size of the destination;
  // the two may differ.
  Texture* coc_texture = cached_texture_acquire(source_size.width, source_size.height, IMAGE_TYPE_RG16F);
  if (!coc_texture) return false;
  const auto record = postdepthoffield_record(*this, *camera, post_framebuffer_size(destination), timestep.delta);

  // Without a deferred context the depth reads as far everywhere.
  const DeferredContext* context = deferred();
  Texture* depth = context ? deferred_depth(context) : nullptr;
  if (!depth) depth = texture_fallback(nullptr, kFallbackDepth);
  if (!depth) return false;
  TextureBindingMap textures;
  // Nearest filtering keeps depths of neighbouring surfaces from being averaged into a distance
  // where nothing lies. The colour may be blended, so it is sampled linearly.
  binding_descriptor_init_mip0(&textures["sDepth"], depth, 0, kSamplerNearestClamp);
  binding_descriptor_init_mip0(&textures["sColor"], source_colour, 0, kSamplerLinearClamp);
  BindingMap buffers;
  buffers["PostDepthOfFieldParamsBuffer"] = buffer_binding_inline(record.data(), kDepthOfFieldRecordBytes);
  buffers["PostDepthOfFieldDynamicParamsBuffer"] = buffer_binding_whole(state);

  {
    RenderContext ctx;
    // If this pass cannot begin, the later ones still run and read the state as the last
    // successful update left it.
    if (BeginRenderCompute(&ctx, autofocus)) {
      debug_marker_begin(&ctx, "Update Dynamic Parameters");
      BindBuffers(&ctx, &buffers);
      BindTextures(&ctx, &textures);
      // A single work group is dispatched, whatever the size of the picture.
      render_context_dispatch(&ctx, 1, 1, 1);
      // Makes the compute shader's writes visible to the draws that follow; without it they could
      // read the old state.
      render_context_barrier_written(&ctx);
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
  }

  const RenderState render_state = post_render_state();
  // Attached on every call because the acquired texture need not be the same one as last time.
  fbAttach(coc_fb, kFramebufferSlotColour0, coc_texture);
  fbBind(coc_fb);
  {
    RenderContext ctx;
    if (BeginRenderGfx(&ctx, coc, coc_fb, &render_state)) {
      debug_marker_begin(&ctx, "Precompute CoC And Depth");
      {
        ProfileScope scope(&ctx, label() + ":CoC");
        BindBuffers(&ctx, &buffers);
        BindTextures(&ctx, &textures);
        render_context_draw_quad(&ctx, context, {});
      }
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
  }
  // Added only now because the pass above renders into this texture, and sampling a texture while
  // it is the render target is undefined.
  binding_descriptor_init_mip0(&textures["sCoCDepth"], coc_texture, 0, kSamplerLinearClamp);
  bool wrote = false;
  {
    RenderContext ctx;
    // Only this pass writes the destination, so it alone decides the return value; a skipped
    // earlier pass does not turn it into false.
    if (BeginRenderGfx(&ctx, main, destination, &render_state)) {
      wrote = true;
      debug_marker_begin(&ctx, "Main DoF");
      {
        ProfileScope scope(&ctx, label() + ":Main");
        BindBuffers(&ctx, &buffers);
        BindTextures(&ctx, &textures);
        render_context_draw_quad(&ctx, context, {});
      }
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
  }
  return wrote;
}
