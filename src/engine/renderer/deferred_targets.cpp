/*
 * Makes, hands out and releases the images and framebuffers of the deferred renderer, fills the
 * camera blocks its shaders read, and opens each frame. The state shared on a device comes first:
 * deferred_framebuffers_create builds it, and deferred_context_targets_create gives a view its own
 * targets only after that, at the same size. In a frame, deferred_render_begin flips the pairs,
 * saves the old camera and stores the destination size, so deferred_camera_set has to follow it.
 * The accessors then turn one index into the current or previous member of a pair.
 */
#include "engine/renderer/deferred_targets.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/api/device_state_tie.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/render_size.h"

namespace {

constexpr const char* kProjectionPlaneAttribute = "VTXDeferredProjectionPlane";
constexpr int32_t kProjectionPlaneAttributeId = 6;

// A render target made cleared (colour 0 unless given, depth 1 and stencil 0).
Texture* make_target(const std::string& name, uint32_t width, uint32_t height, int32_t type,
                     VkClearColorValue clear = VkClearColorValue{}) {
  Texture* t = txtCreate(name, kTextureKind2D, static_cast<int32_t>(width), static_cast<int32_t>(height), type);
  if (!t || t->id == 0) {
    return t;
  }
  if (type == IMAGE_TYPE_DEPTH32F_TARGET || type == IMAGE_TYPE_DEPTH32F_STENCIL8 || type == IMAGE_TYPE_DEPTH32F) {
    texture_clear_depth_now(t->id, 1.0f);
  } else {
    texture_clear_color_now(t, clear);
  }
  return t;
}

VkClearColorValue ones() { return VkClearColorValue{{1.0f, 1.0f, 1.0f, 1.0f}}; }

// Takes the pointer by reference, so the owner's field is null afterwards and the texture can't be
// used or released again through it.
void release(Texture*& t) {
  txtRelease(t);
  t = nullptr;
}

// t = tan(fov / 2) with the field of view in degrees.
double half_fov_tangent(float fov) { return std::tan(static_cast<double>(fov) / 180.0 * 3.14159265358979323846 / 2.0); }

void identity(Matrix& m) { matrix_identity(m); }

}  // namespace

DeferredContext::~DeferredContext() {
  if (owns_targets) deferred_context_targets_release(this);
}

// ----- parameter blocks

DeferredParams deferred_params_fill(const DeferredContext* context, const Camera* camera, uint32_t width,
                                    uint32_t height) {
  DeferredParams p;  // zero-filled
  if (!camera && context) camera = &context->camera;
  const Camera* previous = context ? &context->previous_camera : nullptr;
  for (Matrix* m : {&p.projection, &p.previous_projection, &p.world, &p.previous_world, &p.view_inverse,
                    &p.previous_view}) {
    identity(*m);
  }
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  p.size[0] = w;
  p.size[1] = h;
  // An empty size gives 0 here instead of a division by zero; 1920 x 1080 gives 1/1920 and 1/1080.
  p.size[2] = width ? 1.0f / w : 0.0f;
  p.size[3] = height ? 1.0f / h : 0.0f;
  if (previous) {
    p.previous_projection = previous->projection;
    p.previous_world = previous->world;
    p.previous_view = previous->view;
  }
  if (!camera) {
    return p;
  }
  p.projection = camera->projection;
  // In a row-major matrix m[2] and m[6] are the third column of the first two rows, where the
  // jitter sits. They are saved before being zeroed, so shaders get a steady projection and the
  // offset separately, while previous_projection keeps its own jitter.
  p.jitter[0] = p.projection.m[2];
  p.jitter[1] = p.projection.m[6];
  p.projection.m[2] = 0.0f;
  p.projection.m[6] = 0.0f;
  p.world = camera->world;
  matrix_inverse_affine(camera->view, p.view_inverse);
  p.position[0] = camera->position.x;
  p.position[1] = camera->position.y;
  p.position[2] = camera->position.z;
  const float t = static_cast<float>(half_fov_tangent(camera->fov));
  const float a = height ? w / h : 1.0f;
  // For a 90 degree field of view at 1920 x 1080, t is 1 and a is about 1.778, so this holds
  // 3.556, 2, 1.778 and 1: the full width and height of the frustum at distance 1, then the
  // halves.
  const float frustum[4] = {2.0f * t * a, 2.0f * t, t * a, t};
  std::memcpy(p.frustum, frustum, sizeof(frustum));
  std::memcpy(p.frustum_again, frustum, sizeof(frustum));
  const float n = camera->near_plane;
  const float f = camera->far_plane;
  p.depth_range[0] = n;
  p.depth_range[1] = f;
  p.depth_range[2] = 2.0f * n * f;
  p.depth_range[3] = f - n;
  return p;
}

BasicDeferredParams* basic_deferred_params_build(BasicDeferredParams* out, const Camera* camera) {
  if (!out) {
    return out;
  }
  // The fixed matrix that moves the quad's plane to z = -1.
  identity(out->plane);
  // Index 11 is row 2, column 3, the z translation of a row-major matrix, so a vertex at z = 0
  // lands at -1.
  out->plane.m[2 * 4 + 3] = -1.0f;
  matrix_orthographic(out->projection, -0.5f, 0.5f, 0.5f, -0.5f, 100.0f, -100.0f);
  if (!camera) {
    identity(out->world);
    identity(out->world_again);
    // These are the values the camera branch would give for near 0 and far 1: 2 * 0 * 1 is 0 and 1
    // - 0 is 1. has_camera tells the two cases apart.
    const float depth[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(out->depth_range, depth, sizeof(depth));
    std::memset(out->position, 0, sizeof(out->position));
    out->has_camera = 0.0f;
    return out;
  }
  out->world = camera->world;
  out->world_again = camera->world;
  const RenderSize size = render_size();
  const float t = static_cast<float>(half_fov_tangent(camera->fov));
  const float a = size.height ? static_cast<float>(size.width) / static_cast<float>(size.height) : 1.0f;
  const float frustum[4] = {2.0f * t * a, 2.0f * t, t * a, t};
  std::memcpy(out->frustum, frustum, sizeof(frustum));
  const float n = camera->near_plane;
  const float f = camera->far_plane;
  const float depth[4] = {n, f, 2.0f * n * f, f - n};
  std::memcpy(out->depth_range, depth, sizeof(depth));
  out->position[0] = camera->position.x;
  out->position[1] = camera->position.y;
  out->position[2] = camera->position.z;
  out->has_camera = 1.0f;
  return out;
}

void deferred_params_bind(RenderContext& ctx, const DeferredContext* context, uint32_t width, uint32_t height,
                          uint32_t groups_x, uint32_t groups_y, const Camera* camera, const TextureBindingMap& textures,
                          const BindingMap& buffers, bool barrier) {
  const DeferredParams params = deferred_params_fill(context, camera, width, height);
  BindTextures(&ctx, &textures);
  BindBuffers(&ctx, &buffers);
  BindingMap block;
  block["DeferredParams"] = buffer_binding_inline(&params, sizeof(params));
  // Bound by a second call because the caller's map is const and can't take the extra entry.
  // params is a local that lives past the dispatch, so its bytes are valid for the whole step.
  BindBuffers(&ctx, &block);
  render_context_dispatch(&ctx, groups_x, groups_y, 1);
  if (barrier) {
    render_context_barrier_written(&ctx);
  }
}

// ----- shared state

namespace {

// The passes deferred_setup set up hold render-size targets of their own.
void release_pass_state() {
  volumetric_fog_release();
  gtao_release();
  voxel_lighting_release();
  deferred_composite_release();
  deferred_lighting_release();
}

void release_shared(DeferredShared& s) {
  // The particle framebuffer lives in a slot outside s, so it is claimed here only when this state
  // created it; otherwise it is neither freed nor cleared.
  GFXAPI::Framebuffer* particles = s.created ? deferred_particles_framebuffer() : nullptr;
  for (GFXAPI::Framebuffer* fb : {s.ssr_source, s.ssr_dest, s.wireframe, particles}) {
    if (!fb) continue;
    for (int slot = 0; slot < kFramebufferSlotCount; ++slot) {
      // deferred_render_begin attaches the current context's depth target here each frame, and the
      // context releases it; releasing it through this slot as well would drop it twice.
      if (fb == particles && slot == kFramebufferSlotDepth) continue;  // a context's depth
      txtRelease(fb->slots[slot].texture);
    }
    delete fb;
  }
  if (s.created) {
    deferred_particles_framebuffer() = nullptr;
  }
  // The linear depth framebuffer is left out of the loop above because its colour slot holds
  // linear_depth_texture, attached every frame; going through both the slot and the field would
  // release one texture twice.
  delete s.linear_depth;
  txtRelease(s.linear_depth_texture);
  txtRelease(s.emissive);
  txtRelease(s.temp_rgba16f);
  if (s.projection_plane) geometry_destroy(s.projection_plane);
  s = DeferredShared{};
}

// What the deferred renderer shares on one device. It goes with the device's state,
// with the process state (a fixture's reset) or by deferred_renderer_shutdown, the
// passes' own targets first, so the next device or run builds everything again.
struct DeferredSharedState : DeviceState {
  DeferredShared shared;

  ~DeferredSharedState() override {
    release_pass_state();
    release_shared(shared);
  }
};

// The current device's state, made on first ask; null (logged) without a device.
DeferredShared* shared_for_setup(const char* step) {
  // The particle target's slot is made first, so it is still there when the
  // process state's release takes the shared state (which releases the target).
  deferred_particles_framebuffer();
  DeferredSharedState* state = device_state_tied<DeferredSharedState>();
  if (!state) {
    LOG_ERROR("Deferred renderer: %s needs a GPU device; nothing made", step);
    return nullptr;
  }
  return &state->shared;
}

}  // namespace

const DeferredShared& deferred_shared() {
  if (const DeferredSharedState* state = device_state_find<DeferredSharedState>()) {
    return state->shared;
  }
  // Allocated and never deleted, so the reference stays valid even for code that asks during
  // static destruction at exit.
  static const DeferredShared& none = *new DeferredShared;  // never filled
  return none;
}

void deferred_framebuffers_create() {
  // Made before the targets: it then goes before the modules they come from.
  DeferredShared* shared = shared_for_setup("the shared targets");
  if (!shared || shared->created) {
    return;
  }
  DeferredShared& s = *shared;
  // Raised before the work: a target that fails to be made isn't retried by the next call, and
  // release_shared claims the particle framebuffer even if a later step failed.
  s.created = true;
  const RenderSize size = render_size();
  s.width = static_cast<uint32_t>(size.width);
  s.height = static_cast<uint32_t>(size.height);
  const uint32_t w = s.width;
  const uint32_t h = s.height;

  s.ssr_source = fbCreate("fxr_ssr_source");
  s.ssr_dest = fbCreate("fxr_ssr_dest");
  s.linear_depth = fbCreate("deferred_linear_depth");
  GFXAPI::Framebuffer*& particles = deferred_particles_framebuffer();
  particles = fbCreate("deferred_particles");
  s.wireframe = fbCreate("fbWireframe");

  fbAttach(s.wireframe, kFramebufferSlotColour0, make_target("txtWireframeColor", w, h, IMAGE_TYPE_RGBA8));
  fbAttach(s.wireframe, kFramebufferSlotDepth, make_target("txtWireframeDepth", w, h, IMAGE_TYPE_DEPTH32F_TARGET));
  fbBind(s.wireframe);

  // These three are held by fields of s, and release_shared frees them through those fields.
  // Linear depth and emissive are attached by deferred_render_begin, which is why the linear depth
  // framebuffer isn't bound here.
  s.linear_depth_texture = make_target("txtDeferredLinearDepth", w, h, IMAGE_TYPE_R32F);
  s.emissive = make_target("txtDeferredEmissive", w, h, IMAGE_TYPE_RGBA16F);
  s.temp_rgba16f = make_target("txtTempRGBA16F", w, h, IMAGE_TYPE_RGBA16F);

  fbAttach(s.ssr_source, kFramebufferSlotColour0, make_target("SSRSource", w, h, IMAGE_TYPE_RGBA16F));
  fbAttach(s.ssr_dest, kFramebufferSlotColour0, make_target("SSRDest", w, h, IMAGE_TYPE_RGBA16F));
  fbBind(s.ssr_source);
  fbBind(s.ssr_dest);

  // Particles add their light and keep a transmittance of what lies behind: alpha 1
  // is "no particles", as every frame clears it.
  fbAttach(particles, kFramebufferSlotColour0,
           make_target("BlendedParticles", w, h, IMAGE_TYPE_RGBA16F, VkClearColorValue{{0, 0, 0, 1}}));
  fbBind(particles);

  deferred_setup();
}

void deferred_setup() {
  DeferredShared* shared = shared_for_setup("the set-up");
  if (!shared || shared->setup_done) {
    return;
  }
  DeferredShared& s = *shared;
  s.setup_done = true;
  // The passes make their own programs (the rows of the pass table); the
  // depth downsampling belongs to none of them.
  DeferredPrograms& p = s.programs;
  p.downsample_depth =
      program_build_vs_fs("shaders/basic_composite.vsh", "shaders/deferred/downsample_depth.fsh", empty_define_map);
  if (p.downsample_depth) p.downsample_depth->name = "Deferred: Downsample Depth";

  if (!s.projection_plane) {
    s.projection_plane = geometry_create_quad(1.0f, 1.0f);
    if (s.projection_plane) {
      // A second stream of three floats per vertex. The quad's own positions stay a 1 x 1 square
      // while deferred_projection_plane_update rewrites this one, 48 bytes for four corners.
      VertexAttribute plane;
      plane.id = kProjectionPlaneAttributeId;
      plane.element_type = VertexElementType::Float;
      plane.components = 3;
      plane.name = kProjectionPlaneAttribute;
      geometry_add_attribute(s.projection_plane, plane);
    } else {
      LOG_ERROR("Deferred renderer: the projection-plane quad could not be made");
    }
  }

  light_table().lights.clear();
  deferred_property_bindings() = DeferredPropertyBindings{};
}

DeferredPrograms* deferred_programs_for_setup() {
  DeferredShared* shared = shared_for_setup("a pass's programs");
  return shared ? &shared->programs : nullptr;
}

// ----- contexts

void deferred_context_targets_create(DeferredContext* c) {
  // Looks the state up without making it, so a context that comes too early gets nothing and can
  // be tried again once the shared targets exist.
  const DeferredShared& s = deferred_shared();
  if (!c || !s.created || c->owns_targets) {
    return;
  }
  // The size comes from the shared state, not from render_size(), so the view's targets match the
  // shared images they are attached beside (emissive, blended particles) even if the render size
  // has changed since.
  const uint32_t w = s.width;
  const uint32_t h = s.height;
  const uint32_t hw = w / 2;
  const uint32_t hh = h / 2;
  for (int i = 0; i < 2; ++i) {
    c->depth_targets[i] = make_target(fmt::format("txtDeferredDepth{0}", i), w, h, IMAGE_TYPE_DEPTH32F_STENCIL8);
    c->colour_targets[i] = make_target(fmt::format("txtDeferredColor{0}", i), w, h, IMAGE_TYPE_RGBA16F);
    c->half_depth_targets[i] =
        make_target(fmt::format("txtDeferredDepthHalfRes{0}", i), hw, hh, IMAGE_TYPE_DEPTH32F_STENCIL8);
  }
  VkClearColorValue no_normal{};
  // The target holds unsigned integers, so the clear value goes in through the union's uint32
  // member; 2147483648 is 2 to the power 31, the top bit alone. The other three components stay
  // zero.
  no_normal.uint32[0] = 2147483648u;
  c->normal = make_target("txtDeferredNormalAttribute", w, h, IMAGE_TYPE_R32UI, no_normal);
  // The tag mask takes all 32 bits: every one of the 32 tag indices can be selected.
  c->material_tags = make_target("txtDeferredMetalnessRoughnessMaterialTags", w, h, IMAGE_TYPE_RGBA32UI);
  if (c->material_tags) c->material_tags->sampler_type = 8;
  c->global_shadows = make_target("txtDeferredGlobalShadows", w, h, IMAGE_TYPE_RGBA16F);
  c->hbao = make_target("txtDeferredHBAO", w, h, IMAGE_TYPE_R16F, ones());  // unoccluded until a pass writes it
  for (int i = 0; i < 2; ++i) {
    c->final_composite[i] = make_target(fmt::format("FinalComposite{0}", i), w, h, IMAGE_TYPE_RGBA16F);
    c->debug[i] = make_target(fmt::format("Debug{0}", i), w, h, IMAGE_TYPE_RGBA8);
  }
  // These three start empty. Their textures alternate with the ping-pong index or belong to other
  // fields, so deferred_render_begin attaches them every frame; the pairs below get fixed textures
  // now.
  c->deep = fbCreate("deferred_deep");
  c->deep_shadow = fbCreate("deferred_deep_shadow");
  c->hbao_target = fbCreate("deferred_hbao");
  for (int i = 0; i < 2; ++i) {
    c->voxel_lighting[i] = fbCreate(fmt::format("deferred_voxel_lighting{0}", i));
    fbAttach(c->voxel_lighting[i], kFramebufferSlotColour0,
             make_target(fmt::format("VXLighting{0}", i), w, h, IMAGE_TYPE_RGBA16F));
    fbAttach(c->voxel_lighting[i], kFramebufferSlotColour0 + 1,
             make_target(fmt::format("VXOcclusion{0}", i), w, h, IMAGE_TYPE_RGBA16F, ones()));
    fbBind(c->voxel_lighting[i]);
  }
  for (int i = 0; i < 2; ++i) {
    c->volumetric_fog[i] = fbCreate(fmt::format("deferred_volumetric_fog_{0}", i));
    fbAttach(c->volumetric_fog[i], kFramebufferSlotColour0,
             make_target(fmt::format("VolumetricFog{0}", i), w, h, IMAGE_TYPE_RGBA16F, ones()));  // white: no fog
    fbBind(c->volumetric_fog[i]);
  }
  for (int i = 0; i < 2; ++i) {
    c->raytrace[i] = fbCreate(fmt::format("deferred_raytrace{0}", i));
    fbAttach(c->raytrace[i], kFramebufferSlotColour0,
             make_target(fmt::format("Raytrace{0}", i), w, h, IMAGE_TYPE_RGBA16F, VkClearColorValue{{0, 0, 0, 1}}));
    fbAttach(c->raytrace[i], kFramebufferSlotColour0 + 1,
             make_target(fmt::format("RaytraceHitInfo{0}", i), w, h, IMAGE_TYPE_RGBA8UI));
    fbBind(c->raytrace[i]);
  }
  // The first deferred_render_begin turns 0 into 1, so that frame's current member is 1 and its
  // history is member 0, which starts out holding its clear value.
  c->depth_index = 0;
  c->owns_targets = true;
}

void deferred_context_targets_release(DeferredContext* c) {
  if (!c || !c->owns_targets) {
    return;
  }
  for (int i = 0; i < 2; ++i) {
    release(c->depth_targets[i]);
    release(c->colour_targets[i]);
    release(c->half_depth_targets[i]);
    release(c->final_composite[i]);
    release(c->debug[i]);
  }
  release(c->normal);
  release(c->material_tags);
  release(c->global_shadows);
  release(c->hbao);
  GFXAPI::Framebuffer* owned[] = {c->deep,           c->deep_shadow,       c->hbao_target,
                                  c->voxel_lighting[0], c->voxel_lighting[1], c->volumetric_fog[0],
                                  c->volumetric_fog[1], c->raytrace[0],       c->raytrace[1]};
  for (GFXAPI::Framebuffer* fb : owned) {
    if (!fb) continue;
    // The three excluded framebuffers only borrow: their slots hold textures released above
    // through the context's fields, or the shared emissive target. The pairs' textures have no
    // field of their own, so the slots are the way to reach them.
    const bool pair = fb != c->deep && fb != c->deep_shadow && fb != c->hbao_target;
    if (pair) {
      for (int slot = kFramebufferSlotColour0; slot < kFramebufferSlotCount; ++slot) {
        txtRelease(fb->slots[slot].texture);  // the pair framebuffers own their textures
      }
    }
    if (fbGetCurrent() == fb) {
      LOG_WARN("Deferred context released while <%s> is the current framebuffer; it is kept", fb->name.c_str());
      continue;
    }
    delete fb;
  }
  c->deep = c->deep_shadow = c->hbao_target = nullptr;
  c->voxel_lighting[0] = c->voxel_lighting[1] = nullptr;
  c->volumetric_fog[0] = c->volumetric_fog[1] = nullptr;
  c->raytrace[0] = c->raytrace[1] = nullptr;
  // Lowering the flag makes a second release, or the destructor after an explicit one, do nothing,
  // and lets deferred_context_targets_create build the set again.
  c->owns_targets = false;
}

namespace {

// Masking keeps the result 0 or 1 whatever depth_index holds, so it can index the two-element
// arrays unchecked.
int32_t current_index(const DeferredContext* c) { return c->depth_index & 1; }

// A missing texture leaves the slot as it was; it does not empty it.
void attach_if(GFXAPI::Framebuffer* fb, int32_t slot, Texture* texture) {
  if (fb && texture) fbAttach(fb, slot, texture);
}

}  // namespace

Texture* deferred_depth(const DeferredContext* c, bool previous) {
  // XOR with 1 picks the other member: with index 1 the current is 1 and the previous is 1 ^ 1 =
  // 0. The three accessors below use the same rule, so these pairs switch together.
  return c ? c->depth_targets[current_index(c) ^ (previous ? 1 : 0)] : nullptr;
}
Texture* deferred_colour(const DeferredContext* c, bool previous) {
  return c ? c->colour_targets[current_index(c) ^ (previous ? 1 : 0)] : nullptr;
}
Texture* deferred_final_composite(const DeferredContext* c, bool previous) {
  return c ? c->final_composite[current_index(c) ^ (previous ? 1 : 0)] : nullptr;
}
Texture* deferred_debug(const DeferredContext* c, bool previous) {
  return c ? c->debug[current_index(c) ^ (previous ? 1 : 0)] : nullptr;
}
Texture* deferred_pair_slot(GFXAPI::Framebuffer* const pair[2], const DeferredContext* c, int32_t slot) {
  if (!c || slot < 0 || slot >= kFramebufferSlotCount) return nullptr;
  GFXAPI::Framebuffer* fb = pair[current_index(c)];
  return fb ? fb->slots[slot].texture : nullptr;
}

bool deferred_render_begin(DeferredContext* c, GFXAPI::Framebuffer* destination) {
  if (!c) {
    return false;
  }
  // Flipped before the lookups below, so deferred_depth and deferred_colour already name this
  // frame's targets and last frame's become the previous ones.
  c->depth_index = 1 - current_index(c);
  // Has to happen before deferred_camera_set overwrites c->camera. This copy and the flip both
  // stand even when the function returns false further down.
  c->previous_camera = c->camera;

  Texture* depth = deferred_depth(c);
  // One depth image serves the particles, the G-buffer and the shadow framebuffer, so all three
  // work on the same depth. It alternates by frame and is therefore attached anew each time.
  attach_if(deferred_particles_framebuffer(), kFramebufferSlotDepth, depth);
  attach_if(c->deep, kFramebufferSlotDepth, depth);
  attach_if(c->deep, kFramebufferSlotColour0, deferred_colour(c));
  attach_if(c->deep, kFramebufferSlotColour0 + 1, c->normal);
  attach_if(c->deep, kFramebufferSlotColour0 + 2, c->material_tags);
  if (c->owns_targets) attach_if(c->deep, kFramebufferSlotColour0 + 3, deferred_shared().emissive);
  attach_if(c->deep_shadow, kFramebufferSlotDepth, depth);
  attach_if(c->deep_shadow, kFramebufferSlotColour0, c->global_shadows);
  attach_if(c->hbao_target, kFramebufferSlotColour0, c->hbao);
  attach_if(deferred_shared().linear_depth, kFramebufferSlotColour0, deferred_shared().linear_depth_texture);
  // Count the new attachments now, so every pass of the frame sees the sizes.
  for (GFXAPI::Framebuffer* fb : {deferred_particles_framebuffer(), c->deep, c->deep_shadow, c->hbao_target,
                                  deferred_shared().linear_depth}) {
    if (fb && fb->dirty) fbBind(fb);
  }

  // The push is judged by comparing depths: 3 before and 4 after means it worked, 3 and 3 that it
  // did not.
  const int32_t stack = fbStackDepth();
  fbPush();
  if (fbStackDepth() == stack) {
    return false;  // the stack is full (logged by fbPush): nothing to pop later
  }
  if (destination) {
    fbMakeCurrent(destination);
  }
  if (!destination || fbGetWidth(destination) <= 0 || fbGetHeight(destination) <= 0) {
    LOG_INFO("Destination framebuffer %s not valid", destination ? destination->name.c_str() : "(null)");
    fbPop();
    return false;
  }
  c->width = static_cast<uint32_t>(fbGetWidth(destination));
  c->height = static_cast<uint32_t>(fbGetHeight(destination));
  return true;
}

void deferred_camera_set(DeferredContext* c, const Camera* camera) {
  if (!c || !camera) {
    return;
  }
  c->camera = *camera;
  // Uses the width and height that deferred_render_begin stored; called ahead of it, the plane
  // would get the aspect ratio of the previous destination.
  deferred_projection_plane_update(camera, static_cast<int32_t>(c->width), static_cast<int32_t>(c->height));
}

void deferred_projection_plane_update(const Camera* camera, int32_t width, int32_t height) {
  GeometryInformation* quad = deferred_shared().projection_plane;
  if (!camera || !quad || height <= 0) {
    return;
  }
  GpuBuffer* buffer = geometry_find_attribute(quad, kProjectionPlaneAttribute);
  if (!buffer) {
    return;
  }
  const double a = static_cast<double>(width) / static_cast<double>(height);
  const double t = half_fov_tangent(camera->fov);
  const float w = static_cast<float>(2.0 * t * a);
  const float h = static_cast<float>(2.0 * t);
  // At 90 degrees and 1920 x 1080, w is about 3.556 and h is 2, so x is plus or minus 1.778 and y
  // plus or minus 1. Each triple goes to the vertex of the same number, so this order must match
  // that of the quad's vertices.
  const float corners[12] = {-w / 2, -h / 2, -1, w / 2, -h / 2, -1, w / 2, h / 2, -1, -w / 2, h / 2, -1};
  // Keeps the buffer's shadow copy equal to what is uploaded below; the size test covers the 48
  // bytes this memcpy writes.
  if (buffer->shadow && buffer->size >= sizeof(corners)) {
    std::memcpy(buffer->shadow, corners, sizeof(corners));
  }
  gpu_buffer_write(buffer, 0, sizeof(corners), corners);
}

void deferred_renderer_shutdown() {
  // Looks up and does not create, so a shutdown with nothing built makes no state. When the state
  // exists, its destructor releases the passes and the shared objects, so calling
  // release_pass_state here too would repeat the work.
  if (device_state_find<DeferredSharedState>()) {
    device_state_drop<DeferredSharedState>();  // the passes' targets go with it
  } else {
    release_pass_state();
  }
}
