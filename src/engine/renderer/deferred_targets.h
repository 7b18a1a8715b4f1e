// The deferred renderer's GPU state and the common steps of its passes.
//
// Shared state, made once per device by deferred_framebuffers_create: the
// screen-space reflection source and destination, the linear depth, the blended particles, the
// wireframe overlay, the emissive target and the temporary composite target (each
// a render-size texture, most in a framebuffer of their own), the depth
// downsampling program and the projection-plane quad the lighting passes draw. The
// passes make their own programs, through their rows of the pass table.
//
// Per view (DeferredContext, frame_renderer.h): the ping-pong G-buffer and history
// targets, made by deferred_context_create once the shared state exists.
//
// Every target is cleared when it is made, so no pass ever reads undefined texels
// (the temporal resolve reads its history from the first frame on). Every parameter
// block is zero-filled before its fields are written.
//
// Main thread only; the shared state belongs to the current device, every per-view
// step takes its context.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/binding.h"
#include "system/mathlib.h"

struct DeferredContext;
struct GeometryInformation;
struct Program;
struct RenderContext;
struct Texture;
struct BasicDeferredParams;
class Camera;
namespace GFXAPI {
struct Framebuffer;
}

// ----- parameter blocks

// "DeferredParams": the view block of every deferred compute dispatch (472 bytes,
// matrices row-major with the translation in the fourth column).
struct DeferredParams {
  Matrix projection{};           // 0: the camera's projection without its jitter (m02, m12 zero)
  Matrix previous_projection{};  // 64: the previous camera's projection, unchanged
  Matrix world{};                // 128: the camera's world matrix
  Matrix previous_world{};       // 192
  Matrix view_inverse{};         // 256: inverse of the camera's view matrix
  Matrix previous_view{};        // 320
  float position[3] = {};        // 384: the camera entity's position
  float reserved = 0.0f;         // 396
  float frustum[4] = {};         // 400: 2t * a, 2t, t * a, t with t = tan(fov / 2), a = width / height
  float frustum_again[4] = {};   // 416: the same four values
  float depth_range[4] = {};     // 432: near, far, 2 * near * far, far - near
  float size[4] = {};            // 448: width, height, 1 / width, 1 / height
  float jitter[2] = {};          // 464: m02 and m12 of the camera's projection
};
static_assert(sizeof(DeferredParams) == 472);

// Fills the view block for a dispatch of width x height. The camera is the given
// one, else the context's camera; the previous camera is always the context's. A
// null context and camera give identity matrices and zero camera terms.
DeferredParams deferred_params_fill(const DeferredContext* context, const Camera* camera, uint32_t width,
                                    uint32_t height);

// "BasicDeferredParamsBuffer" for a camera or none (see BasicDeferredParams). The
// frustum terms use the render size, not the camera's aspect; without a camera
// bytes 256..271 keep what the caller's block held (blocks start zeroed).
BasicDeferredParams* basic_deferred_params_build(BasicDeferredParams* out, const Camera* camera);

// The common step of the deferred compute passes, on a context begun for compute:
// fills "DeferredParams" for width x height (camera and previous camera as
// deferred_params_fill with `context`), binds the textures, the caller's buffers,
// then "DeferredParams" as inline data, dispatches (groups_x, groups_y, 1) and, with
// `barrier`, records the barriers for everything the recording wrote.
void deferred_params_bind(RenderContext& ctx, const DeferredContext* context, uint32_t width, uint32_t height,
                          uint32_t groups_x, uint32_t groups_y, const Camera* camera, const TextureBindingMap& textures,
                          const BindingMap& buffers, bool barrier);

// Groups of `group` invocations covering `size` pixels: rounded up, so the last
// partial row and column are dispatched too (the shaders test the bounds).
inline uint32_t deferred_group_count(uint32_t size, uint32_t group) { return (size + group - 1) / group; }

// ----- shared state

struct DeferredPrograms {
  Program* ibl = nullptr;               // image-based lighting (graphics)
  Program* merge_rt = nullptr;          // merge of raytraced results (compute)
  Program* lights = nullptr;            // every light (graphics)
  Program* downsample_depth = nullptr;  // depth downsampling (graphics; built and watched, unused)
  Program* composite = nullptr;         // the composite of the editor (compute)
  Program* composite_simple = nullptr;  // the composite of the player, COMPOSITE_SIMPLE (compute)
  Program* taa_luminance = nullptr;     // temporal resolve, TAA_LUMINANCE_WEIGHTING (compute)
  Program* taa = nullptr;               // plain temporal resolve (compute)
  Program* copy_to_stencil = nullptr;   // material property to stencil (graphics)
};

struct DeferredShared {
  GFXAPI::Framebuffer* ssr_source = nullptr;    // "fxr_ssr_source": "SSRSource"
  GFXAPI::Framebuffer* ssr_dest = nullptr;      // "fxr_ssr_dest": "SSRDest"
  GFXAPI::Framebuffer* linear_depth = nullptr;  // "deferred_linear_depth": "txtDeferredLinearDepth"
  GFXAPI::Framebuffer* wireframe = nullptr;     // "fbWireframe": "txtWireframeColor", "txtWireframeDepth"
  // "deferred_particles" ("BlendedParticles" and the current depth) is
  // deferred_particles_framebuffer() (deferred_frame.h).
  Texture* linear_depth_texture = nullptr;
  Texture* emissive = nullptr;       // "txtDeferredEmissive": slot 5 of every "deferred_deep"
  Texture* temp_rgba16f = nullptr;   // "txtTempRGBA16F": the composite before its temporal resolve
  DeferredPrograms programs;
  GeometryInformation* projection_plane = nullptr;  // the 1 x 1 quad with "VTXDeferredProjectionPlane"
  uint32_t width = 0;  // the render size the targets were made at
  uint32_t height = 0;
  bool created = false;  // deferred_framebuffers_create ran
  bool setup_done = false;
};
// The current device's shared state; without a device (or before anything was
// made on it) an empty one with nothing created.
const DeferredShared& deferred_shared();

// Makes the shared framebuffers and textures at the render size, then
// deferred_setup. Once per device; later calls do nothing. Without a device
// nothing is made (logged).
void deferred_framebuffers_create();
// Builds the depth-downsampling program and makes the projection-plane quad. Once
// per device; nothing without one (logged). The passes' own programs are made by
// their set-ups (the rows of the pass table).
void deferred_setup();
// The current device's programs, for the set-ups of the lighting and composite
// passes to fill; null (logged) without a device.
DeferredPrograms* deferred_programs_for_setup();

// Makes the context's targets at the render size, cleared; nothing before the
// shared state exists (the context then has no targets and frames skip the
// G-buffer work) or when they exist already.
void deferred_context_targets_create(DeferredContext* context);
// Releases the context's targets through the frame slot's deletion list.
void deferred_context_targets_release(DeferredContext* context);

// Starts a deferred frame on the context, drawing into `destination`: flips the
// ping-pong index, keeps the camera as the previous camera, attaches the current
// targets to the context's framebuffers and the shared ones, then pushes the
// framebuffer stack and makes the destination current. False when the context is
// null (nothing changes) or the destination is not valid ("Destination framebuffer
// %s not valid"; the stack is as before, the index flipped); true leaves the
// destination pushed and current, and the context's width and height are the
// destination's size.
bool deferred_render_begin(DeferredContext* context, GFXAPI::Framebuffer* destination);

// Copies the camera into the context and updates the projection plane for the
// context's size; nothing when either is null.
void deferred_camera_set(DeferredContext* context, const Camera* camera);
// Writes the view-space corners of the camera's frustum on the plane z = -1 into
// the projection-plane quad ((-w/2, -h/2), (w/2, -h/2), (w/2, h/2), (-w/2, h/2) with
// w = 2t * width / height, h = 2t) and uploads them.
void deferred_projection_plane_update(const Camera* camera, int32_t width, int32_t height);

// The context's textures by role, with the ping-pong pairs resolved to the current
// (previous = false) or previous member; null when the context has none.
Texture* deferred_depth(const DeferredContext* context, bool previous = false);
Texture* deferred_colour(const DeferredContext* context, bool previous = false);
Texture* deferred_final_composite(const DeferredContext* context, bool previous = false);
Texture* deferred_debug(const DeferredContext* context, bool previous = false);
// Slot `slot` of the context's current framebuffer of a pair (raytrace, voxel
// lighting, volumetric fog); null when absent.
Texture* deferred_pair_slot(GFXAPI::Framebuffer* const pair[2], const DeferredContext* context, int32_t slot);

// Releases what the deferred renderer shares across contexts and frames: the
// shared framebuffers and their textures, the passes' own targets (ambient
// occlusion, fog, voxel lighting, composite stencil, lighting's IBL target and
// fallback cube) and the projection plane; forgets the programs (they belong to
// the shader pipeline) and the set-up flags, so the next
// deferred_framebuffers_create builds everything again. The shutdown of the
// device the state was made on does the same: nothing of one device outlives it
// into a second start-up in the same process.
void deferred_renderer_shutdown();
