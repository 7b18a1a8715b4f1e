/*
 * Prepares the per-frame tables that lighting shaders read and records the lighting of one view.
 * Before lighting, deferred_light_list_build turns scene lights into fixed-size records, while
 * draws take indices and fill material records that deferred_material_table_build packs for the
 * GPU; both tables are written to the constant ring and published in the deferred property
 * bindings. deferredRenderLights then shades the G-buffer into the framebuffer that is current on
 * entry, through the tiled compute passes or else through full-screen ones, and merges raytraced
 * images if a raytracer supplied them. The light count and flags of the last builds live in one
 * process-wide state, so the builds have to run before the code that reads them.
 */
#include "engine/renderer/deferred_lighting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/api/binding.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_light_tiles.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "engine/scene/light.h"
#include "system/frame_index.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct LightingState {
  // Lights that got a record in the last build, at most kDeferredLightRecords. The lighting pass
  // takes its loop count from here.
  int32_t kept_count = 0;
  std::vector<MaterialPropertiesEntry> entries = std::vector<MaterialPropertiesEntry>(kDrawMaterialRecords);
  // Kept to recognise this table later: deferred_material_flags_bound compares it with whatever is
  // bound at that time.
  BufferBinding built_table;  // where the last build wrote the entries
  uint32_t built_flags = 0;   // the union of their flags
  // Filled from outside through deferred_raytracer_images; the merge pass runs only when all four
  // images it reads are set.
  RaytracerImages raytracer;
  Texture* envmap_fallback = nullptr;
  GFXAPI::Framebuffer* ibl_target = nullptr;  // "Lighting: IBL"
  // The frame (global frame counter) of the last warning per table.
  uint64_t lights_warned = UINT64_MAX;
  // UINT64_MAX stands for "not warned yet", a value the frame counter does not reach in practice.
  uint64_t draws_warned = UINT64_MAX;

  LightingState() = default;
  // Copying is ruled out because the destructor frees the texture and the framebuffer; a copy
  // would free both a second time.
  LightingState(const LightingState&) = delete;
  LightingState& operator=(const LightingState&) = delete;
  ~LightingState() {
    txtRelease(envmap_fallback);
    delete ibl_target;
  }
};

LightingState& state() { return process_state<LightingState>(); }

// The frame's per-draw tables, filled from draw index 1 on.
struct DrawTables {
  // Slot 0 belongs to no draw, because deferred_draw_index_take starts at 1.
  std::array<DrawMaterialRecord, kDrawMaterialRecords> records{};
  std::array<Matrix, kDrawMaterialRecords> matrices{};
};

// True once per frame for a table's warning.
bool first_this_frame(uint64_t& last) {
  // If a table overflows twice in frame 120, the first call returns true and the second false; the
  // next overflow in frame 121 returns true again.
  const uint64_t frame = global_frame_index();
  if (last == frame) return false;
  last = frame;
  return true;
}

void copy4(float out[4], float x, float y, float z, float w) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

void axis(float out[4], float x, float y, float z) {
  // Scales to unit length, so (0, 3, 4) becomes (0, 0.6, 0.8). A zero vector stays zero instead of
  // dividing by zero, which would put NaN into the record.
  const float length = std::sqrt(x * x + y * y + z * z);
  const float k = length > 0.0f ? 1.0f / length : 0.0f;
  copy4(out, x * k, y * k, z * k, 0.0f);
}

Matrix projection_times_view(const Matrix& projection, const Matrix& view) {
  Matrix out;
  matrix_multiply_into(view, projection, out);  // projection x view: view first
  return out;
}

RenderState lighting_state() {
  RenderState state = render_state_default_record();
  // The passes draw a quad over the whole target, so its facing must not matter, and depth must
  // neither reject its pixels nor be changed by them.
  state.cull_mode = kCullNone;
  state.depth_test = 0;
  state.depth_write = 0;
  return state;
}

void bind_sampled(TextureBindingMap& map, const char* name, const Texture* texture, int32_t sampler) {
  // The test comes before map[name], because operator[] would otherwise add an empty entry for a
  // texture that does not exist.
  if (texture) binding_descriptor_init_mip0(&map[name], texture, 0, sampler);
}

}  // namespace

// ----- the light list

DeferredLight deferred_light_record(const Light& light, int32_t* shadow_counter) {
  DeferredLight r;  // zero-filled
  // The next free shadow-map element, carried from light to light by the caller. With the counter
  // at 3, a shadowed light with four cascades takes 3 to 6 and leaves 7. Without a counter,
  // numbering starts at 0 and nothing is handed back.
  int32_t s = shadow_counter ? *shadow_counter : 0;
  switch (light.type) {
    case LightType::Directional:
      r.flags = kDeferredLightDirectional;
      break;
    case LightType::Spot:
      // Only spot lights carry the volumetric flag; the setting is ignored for the other two
      // types.
      r.flags = kDeferredLightSpot | (light.volumetric ? kDeferredLightVolumetric : 0u);
      break;
    case LightType::Point:
      r.flags = kDeferredLightPoint;
      break;
  }
  if (light.casts_shadows) r.flags |= kDeferredLightShadows;
  if (light.face_of) r.flags |= kDeferredLightCubeFace;
  if (light.projected_image) {
    r.flags |= kDeferredLightProjector;
    // Read before the shadow block below advances s, so for a light that casts shadows it equals
    // the light's first shadow index.
    r.projector_index = s;
  }
  if (light.area) {
    r.flags |= kDeferredLightArea;
    r.area = 1;
  }
  r.view = light.view;
  const uint32_t cascades = std::min<uint32_t>(light.cascade_count, kLightMaxCascades);
  // A light with two or three cascades still fills all four matrix slots; with a count of 0 or 1
  // only slot 0 is written and the rest keep their initial values.
  const uint32_t matrices = cascades > 1 ? kLightMaxCascades : 1;
  for (uint32_t c = 0; c < matrices; ++c) {
    r.cascade_projection[c] = light.cascade_matrices[c];
    r.cascade_view_projection[c] = projection_times_view(light.cascade_matrices[c], light.view);
  }
  const Matrix& w = light.world;
  // The light shines along its local +Z axis turned into world space. Translation sits in m[3],
  // m[7] and m[11], so the columns before it supply the right and up axes below.
  const vec3 direction = matrix_rotate_vec3(vec3{0.0f, 0.0f, 1.0f}, w);
  axis(r.direction, direction.x, direction.y, direction.z);
  copy4(r.position, w.m[3], w.m[7], w.m[11], 1.0f);
  axis(r.up, w.m[1], w.m[5], w.m[9]);
  axis(r.right, w.m[0], w.m[4], w.m[8]);
  r.dimensions[0] = light.area_size.x;
  r.dimensions[1] = light.area_size.y;
  r.intensity = light.intensity;
  r.range = light.far_plane;
  // A point light ignores its own fov and uses 90 degrees, the opening of one cube face.
  const double fov = light.type == LightType::Point ? 90.0 : static_cast<double>(light.fov);
  // The cosine of half the opening angle: a fov of 60 gives cos 30° = 0.866, and a point light
  // gets cos 45° = 0.707.
  r.cone_cosine = static_cast<float>(std::cos(fov / 180.0 * 3.14159265358979323846 * 0.5));
  r.roughness_modifier = light.roughness_modifier;
  r.projected_image_intensity = light.projected_image_intensity;
  copy4(r.colour, light.colour.x, light.colour.y, light.colour.z, light.colour.w);
  if (light.casts_shadows) {
    // One array element per cascade actually in use, unlike the matrices above. A light without
    // shadows takes none, so the numbers of the lights after it stay dense.
    for (uint32_t c = 0; c < cascades; ++c) {
      r.shadow_index[c] = s++;
    }
    if (light.type == LightType::Directional) {
      // All four split distances are copied whatever the cascade count, and only for directional
      // lights.
      for (uint32_t c = 0; c < kLightMaxCascades; ++c) r.cascade_split[c] = light.cascade_far[c];
    }
  }
  if (shadow_counter) *shadow_counter = s;
  return r;
}

void deferred_light_list_build(const std::vector<Light*>& lights) {
  LightTable& table = light_table();
  table.lights.clear();
  for (Light* light : lights) {
    // The order of the input is kept, and it decides both which lights survive the limit and which
    // shadow elements they get.
    if (light && deferred_light_listed(*light)) table.lights.push_back(light);
  }
  // Rewrites every record, so lights from the last frame cannot linger and the block uploaded
  // below has the same size in each frame.
  table.records.assign(kDeferredLightRecords, DeferredLight{});
  int32_t shadows = 0;
  for (std::size_t i = 0; i < table.lights.size(); ++i) {
    if (i >= kDeferredLightRecords) {
      if (first_this_frame(state().lights_warned)) {
        LOG_WARN("Light list: %zu lights, the first %u are lit; the rest are dropped", table.lights.size(),
                 kDeferredLightRecords);
      }
      // Leaves before deferred_light_record runs, so dropped lights do not advance the shadow
      // counter.
      break;
    }
    table.records[i] = deferred_light_record(*table.lights[i], &shadows);
  }
  // Lights past the records take no array elements either.
  if (table.lights.size() > kDeferredLightRecords) table.lights.resize(kDeferredLightRecords);
  // Taken after the list was cut, so the count, the light pointers and the filled records agree.
  state().kept_count = static_cast<int32_t>(table.lights.size());
  deferred_property_bindings().light_properties =
      const_ring_write(table.records.data(), static_cast<uint32_t>(table.records.size() * sizeof(DeferredLight)));
}

bool deferred_light_listed(const Light& light) {
  // A shadow-casting light counts even when it is not marked as listed. Zero or negative intensity
  // keeps a light out, which also saves its record and shadow elements.
  return !light.disabled && light.intensity > 0.0f && (light.casts_shadows || light.listed);
}

int32_t deferred_light_count() { return state().kept_count; }

// ----- the per-draw material table

std::array<DrawMaterialRecord, kDrawMaterialRecords>& draw_material_records() {
  return process_state<DrawTables>().records;
}

std::array<Matrix, kDrawMaterialRecords>& draw_matrices() { return process_state<DrawTables>().matrices; }

int32_t deferred_draw_index_take() {
  int32_t& count = frame_draw_count();
  // Index 0 is never handed out: a counter still at 0 is raised to 1, so the first call returns 1
  // and leaves 2.
  if (count < 1) count = 1;
  // The last index given is kDrawMaterialRecords - 1. After that the counter stays put, so every
  // further call returns -1 and callers must not index the tables with the result.
  if (count >= kDrawMaterialRecords) {
    if (first_this_frame(state().draws_warned)) {
      LOG_WARN("Draw table full: %d draws this frame; further draws get no material record", kDrawMaterialRecords - 1);
    }
    return -1;
  }
  return count++;
}

uint32_t material_entry_flags(const DrawMaterialRecord& r) {
  // The bit positions are a contract with whoever reads the flags, so they must not be renumbered.
  // A record that is reflective, casts and receives shadows gives 0x1 | 0x100 | 0x200 = 0x301.
  uint32_t f = 0;
  if (r.reflective) f |= 0x1;
  if (r.reflect) f |= 0x4;
  if (r.ssr) f |= 0x8;
  if (r.voxelize) f |= 0x10;
  // Derived from the amount, and separate from the transparent switch at 0x2000: either bit can be
  // set without the other.
  if (r.transparency > 0.0f) f |= 0x20;
  if (r.doublesided) f |= 0x40;
  if (r.flat) f |= 0x80;
  if (r.shadow_cast) f |= 0x100;
  if (r.shadow_receive) f |= 0x200;
  // Only mode 1 sets the bit; other mapping modes cannot be told apart in the flags.
  if (r.texture_mapping_mode == 1) f |= 0x400;
  if (r.terminate_raytracing) f |= 0x800;
  if (r.reserved_flag) f |= 0x1000;
  if (r.transparent) f |= 0x2000;
  if (r.specular_vx_lighting) f |= 0x4000;
  if (r.diffuse_vx_lighting) f |= 0x8000;
  if (r.reproject_lighting) f |= 0x10000;
  return f;
}

void deferred_material_table_build() {
  MaterialTextureTable& textures = material_texture_table();
  // Cleared before any entry is built, because the texture indices stored below refer to this
  // frame's table. Draws recorded after this function has run are missing from both tables.
  material_texture_table_clear(textures);
  // The counter holds the next free index, so the loop below ends at the last index taken.
  // Clamping keeps it inside the fixed arrays.
  const int32_t count = std::clamp(frame_draw_count(), 0, kDrawMaterialRecords);
  const auto& records = draw_material_records();
  auto index_of = [&](Texture* texture, bool alternate) -> int32_t {
    // A missing texture becomes -1, since 0 can be a real table index.
    return texture ? static_cast<int32_t>(material_texture_table_add(textures, texture, alternate)) : -1;
  };
  std::vector<MaterialPropertiesEntry>& entries = state().entries;
  MaterialPropertiesEntry zero;  // entries past the count carry no data: every byte 0
  std::fill(std::begin(zero.texture_index), std::end(zero.texture_index), 0);
  // The table is always uploaded in full, so stale entries from a longer previous frame have to be
  // overwritten here.
  entries.assign(kDrawMaterialRecords, zero);
  for (int32_t i = 0; i < count; ++i) {
    const DrawMaterialRecord& r = records[i];
    MaterialPropertiesEntry& e = entries[i];
    std::memcpy(e.diffuse, r.diffuse, sizeof(e.diffuse));
    e.transparency = r.transparency;
    std::memcpy(e.emissive, r.emissive, sizeof(e.emissive));
    e.roughness = r.roughness;
    std::memcpy(e.triplanar_scale, r.triplanar_scale, sizeof(e.triplanar_scale));
    e.reserved = r.reserved;
    e.normal_factor = r.normal_factor;
    e.emissive_factor = r.emissive_factor;
    e.temporal_accumulation = r.temporal_accumulation;
    e.shadowmap_bias = r.shadowmap_bias;
    e.metalness = r.metalness;
    // Only the albedo texture can ask for its alternate view; the other three always use the
    // normal one.
    e.texture_index[0] = index_of(r.albedo_texture, r.albedo_alternate_view != 0);
    e.texture_index[1] = index_of(r.emissive_texture, false);
    e.texture_index[2] = index_of(r.normal_texture, false);
    e.texture_index[3] = index_of(r.metallic_roughness_texture, false);
    e.flags = material_entry_flags(r);
  }
  uint32_t flags = 0;
  // Entries past the count are zero and add nothing. Two draws with 0x20 and 0x300 give a union of
  // 0x320.
  for (const MaterialPropertiesEntry& e : entries) flags |= e.flags;
  LightingState& s = state();
  s.built_flags = flags;
  s.built_table =
      const_ring_write(entries.data(), static_cast<uint32_t>(entries.size() * sizeof(MaterialPropertiesEntry)));
  deferred_property_bindings().material_properties = s.built_table;
}

const std::vector<MaterialPropertiesEntry>& deferred_material_entries() { return state().entries; }

uint32_t deferred_material_flags_bound() {
  const LightingState& s = state();
  const BufferBinding& bound = deferred_property_bindings().material_properties;
  const BufferBinding& built = s.built_table;
  // The null test matters before the first build, when two empty bindings could otherwise compare
  // as equal and pass for a built table.
  const bool same = bound.buffer != nullptr && bound.kind == built.kind && bound.buffer == built.buffer &&
                    bound.offset == built.offset && bound.size == built.size;
  // If another table is bound, its flags are not known here, so all bits are returned and no
  // feature is reported as absent.
  return same ? s.built_flags : ~0u;
}

// ----- the lighting pass

RaytracerImages& deferred_raytracer_images() { return state().raytracer; }

Texture* deferred_envmap_fallback() {
  LightingState& s = state();
  // Made on first use and then kept. A texture object with id 0 is kept too, so its creation is
  // not retried.
  if (!s.envmap_fallback) {
    s.envmap_fallback = txtCreate("EnvMapFallback", kTextureKindCube, 1, 1, IMAGE_TYPE_RGBA8);
    if (s.envmap_fallback && s.envmap_fallback->id != 0) {
      GpuRecording rec = grdRecordingBegin();
      // Cleared to zero so that a frame without an environment map samples black, not undefined
      // memory.
      texture_clear_color_range(rec, s.envmap_fallback->id, 0, -1, 0, -1, VkClearColorValue{{0, 0, 0, 0}});
      grdRecordingEnd(rec);
    }
  }
  return s.envmap_fallback;
}

void deferredRenderLights(const DeferredFrame& frame, const std::string& envmap, GFXAPI::Framebuffer* deep) {
  DeferredContext* c = frame.context;
  const DeferredCompositeSetup& setup = frame.setup;
  // Read before the ambient framebuffer is bound further down, so this is the one the caller wants
  // lit.
  GFXAPI::Framebuffer* target = fbGetCurrent();
  if (!c || !target || !c->owns_targets) {
    return;  // no targets to light
  }
  LightingState& s = state();
  // Fetched before the marker context opens, because the first call makes a recording of its own
  // for the clear.
  Texture* fallback = deferred_envmap_fallback();

  RenderContext marker;
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, "deferredRenderLights");
  {
    ProfileScope scope("Deferrer:RenderLightBuffer");

    DeferredLightsParams params;  // zero-filled
    // These two elements multiply view-space z in clip x and y, which is where a sub-pixel offset
    // of a perspective projection sits.
    params.jitter[0] = c->camera.projection.m[2];
    params.jitter[1] = c->camera.projection.m[6];
    const int32_t deep_width = fbGetWidth(deep);
    params.width = static_cast<float>(deep_width);
    params.height = static_cast<float>(fbGetHeight(deep));
    params.light_count = std::min<int32_t>(s.kept_count, kDeferredLightRecords);
    params.envmap_intensity = setup.envmap_intensity();
    // The low bit of depth_index picks one buffer of the history pair.
    GFXAPI::Framebuffer* raytrace = c->raytrace[c->depth_index & 1];
    // The ratio of raytrace to G-buffer width: 960 over 1920 gives 0.5. A zero width gives 0
    // instead of a division by zero.
    params.raytrace_scale = deep_width > 0 ? static_cast<float>(fbGetWidth(raytrace)) / static_cast<float>(deep_width) : 0.0f;
    params.rt_strength = setup.rt_strength();
    BasicDeferredParams basic;  // zero-filled
    basic_deferred_params_build(&basic, &c->camera);

    const int32_t width = fbGetWidth(target);
    const int32_t height = fbGetHeight(target);
    // Has the size of the lit target and the RGBA16F format, which the tiled passes need to write
    // it as an image.
    Texture* ibl = cached_texture_acquire(width, height, IMAGE_TYPE_RGBA16F);
    if (!s.ibl_target) s.ibl_target = fbCreate("Lighting: IBL");
    if (!ibl) {
      // The pool could not give the ambient target (logged there): without it the
      // lights pass would read no defined ambient term, so the frame keeps its clear.
      debug_marker_end(&marker);
      render_context_end(&marker);
      return;
    }
    // The framebuffer object is kept between frames but the pool may return a different texture,
    // so it is attached again each time.
    fbAttach(s.ibl_target, kFramebufferSlotColour0, ibl);
    fbBind(s.ibl_target);

    Texture* environment = fallback;
    if (!envmap.empty()) {
      auto* record = dynamic_cast<EnvmapResource*>(get_by_name_type(envmap, ResourceType::EnvironmentMap));
      // A name that is unknown, of another type or not yet uploaded keeps the black fallback, so a
      // cube map is bound in every case where the fallback exists.
      if (record && record->cubemap && record->cubemap->id != 0) environment = record->cubemap;
    }

    GeometryInformation* quad = deferred_shared().projection_plane;
    // A copy that later lines add to. Equal names are overwritten, so the quad's bindings win over
    // the global ones and the blocks of this pass win over both.
    BindingMap buffers = global_property_bindings();
    for (const auto& [name, b] : geometry_bindings(quad)) buffers[name] = b;
    global_variables_bindings(&buffers, Timestep{});
    buffers["DeferredRenderLightsParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
    buffers["BasicDeferredParamsBuffer"] = buffer_binding_inline(&basic, sizeof(basic));
    buffers["DeferredCompositeSetupBuffer"] = buffer_binding_inline(&setup, sizeof(setup));

    TextureBindingMap common;
    // Inputs that every lighting pass shares; each pass copies this map and adds its own. Depth,
    // normals and tags use nearest sampling, as a blend of neighbouring texels would be a value no
    // surface has.
    bind_sampled(common, "sDepth", deferred_depth(c), kSamplerNearestClamp);
    bind_sampled(common, "sNormalMaterial", c->normal, kSamplerNearestClamp);
    bind_sampled(common, "sAlbedo", deferred_colour(c), kSamplerLinearClamp);
    bind_sampled(common, "sMetalnessRoughnessMaterialTags", c->material_tags, kSamplerNearestClamp);
    bind_sampled(common, "sRaytrace", deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0), kSamplerLinearClamp);
    bind_sampled(common, "sRaytraceHitInfo", deferred_pair_slot(c->raytrace, c, kFramebufferSlotColour0 + 1),
                 kSamplerNearestClamp);
    bind_sampled(common, "sScreenSpaceOcclusion", c->hbao, kSamplerNearestClamp);
    bind_sampled(common, "sVoxelOcclusion", deferred_pair_slot(c->voxel_lighting, c, kFramebufferSlotColour0 + 1),
                 kSamplerNearestClamp);
    const RenderState state = lighting_state();
    const DeferredPrograms& programs = deferred_shared().programs;
    // A missing quad or one without surfaces leaves this null, and draw_quad then draws nothing.
    const Surface* surface = quad && !quad->surfaces.empty() ? quad->surfaces[0] : nullptr;
    auto draw_quad = [&](RenderContext& ctx) {
      if (surface) {
        // Three indices per triangle, so a quad of two triangles draws 6.
        render_context_draw_indexed(&ctx, kTopologyTriangles, 0, surface->index_buffer, 3 * surface->triangle_count, 1);
      }
    };

    // The tiled compute passes where they can write the lit image; the full-screen
    // passes otherwise (and when the tiled ones cannot run this frame).
    Texture* lit = target->slots[kFramebufferSlotColour0].texture;
    bool tiled = false;
    // The sizes must match because the tiled passes take their tile grid from the lit image while
    // the ambient target was made with width and height.
    if (light_tiles_enabled() && light_tiles_usable(lit) && lit->width == width && lit->height == height) {
      LightTilePass pass;
      pass.target = lit;
      pass.ambient = ibl;
      pass.environment = environment;
      pass.gbuffer = &common;
      pass.buffers = &buffers;
      // Uses the same count as the shader block, so the chosen program variant holds the look-ups
      // of exactly the lights that are evaluated.
      pass.lookups = light_tile_lookups(light_table().records, params.light_count);
      tiled = light_tiles_render(&marker, pass);
    }

    if (!tiled) {
      // Image-based lighting into the transient target.
      debug_marker_begin(&marker, "Evaluate IBL");
      {
        RenderContext ctx;
        // Has to come before the lights pass, which samples this result as sIBL.
        if (BeginRenderGfx(&ctx, programs.ibl, s.ibl_target, &state)) {
          TextureBindingMap textures = common;
          binding_descriptor_init(&textures["sEnviromentMap"], environment, kSamplerLinearMipsClampAniso);
          BindTextures(&ctx, &textures);
          BindBuffers(&ctx, &buffers);
          bind_light_samplers(&ctx, light_table());
          draw_quad(ctx);
          render_context_end(&ctx);
        }
      }
      debug_marker_end(&marker);

      // Every light, plus the ambient term, into the current framebuffer.
      debug_marker_begin(&marker, "Lighting : Base");
      {
        RenderContext ctx;
        if (BeginRenderGfx(&ctx, programs.lights, target, &state)) {
          TextureBindingMap textures = common;
          // The emissive input is the fourth colour slot of deep; without deep the name stays
          // unbound.
          bind_sampled(textures, "sEmissive", deep ? deep->slots[kFramebufferSlotColour0 + 3].texture : nullptr,
                       kSamplerLinearClamp);
          bind_sampled(textures, "sIBL", ibl, kSamplerNearestClamp);
          BindTextures(&ctx, &textures);
          BindBuffers(&ctx, &buffers);
          bind_light_samplers(&ctx, light_table());
          draw_quad(ctx);
          render_context_end(&ctx);
        }
      }
      debug_marker_end(&marker);
    }

    // The raytraced reflections and transparency, when a raytracer made them.
    const RaytracerImages& rt = s.raytracer;
    // Runs after either lighting path, since it works on the lit image they have written. A single
    // missing raytracer image skips the whole merge.
    if (rt.reflection_hits && rt.transparency_hits && rt.shaded_reflection && rt.shaded_transparency && lit) {
      debug_marker_begin(&marker, "Lighting : Merge RT");
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, programs.merge_rt)) {
        TextureBindingMap textures = common;
        binding_descriptor_init_level(&textures["imTarget"], lit, 0);
        binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], c->material_tags, 0);
        bind_sampled(textures, "sEmissive", deep ? deep->slots[kFramebufferSlotColour0 + 3].texture : nullptr,
                     kSamplerLinearClamp);
        bind_sampled(textures, "sIBL", ibl, kSamplerNearestClamp);
        bind_sampled(textures, "sRaytraceReflection", rt.shaded_reflection, kSamplerLinearClamp);
        bind_sampled(textures, "sRaytraceTransparency", rt.shaded_transparency, kSamplerLinearClamp);
        bind_sampled(textures, "imHitDirectionPrimitiveIDReflection", rt.reflection_hits, kSamplerNearestClamp);
        bind_sampled(textures, "imHitDirectionPrimitiveIDTransparency", rt.transparency_hits, kSamplerNearestClamp);
        BindTextures(&ctx, &textures);
        BindBuffers(&ctx, &buffers);
        bind_light_samplers(&ctx, light_table());
        // Rounded up: the last partial tiles are merged too.
        render_context_dispatch(&ctx, deferred_group_count(static_cast<uint32_t>(width), 16),
                                deferred_group_count(static_cast<uint32_t>(height), 16), 1);
        // Makes the merged pixels visible to later passes that read the lit image.
        render_context_barrier_written(&ctx);
        render_context_end(&ctx);
      }
      debug_marker_end(&marker);
    }
    // The transient target goes back to the pool with the others at the next frame.
  }
  debug_marker_end(&marker);
  render_context_end(&marker);
}

void deferred_lighting_setup() {
  DeferredPrograms* p = deferred_programs_for_setup();
  // Without a program set to fill there is nothing to do. The tiled programs are not built here;
  // they follow on first use.
  if (!p) return;
  p->ibl = program_build_vs_fs("shaders/basic_defered.vsh", "shaders/deferred/lighting/evaluate_ibl.fsh",
                               empty_define_map);
  p->merge_rt = program_build_compute("shaders/deferred/lighting/merge_rt.comp", empty_define_map);
  p->lights = program_build_vs_fs("shaders/basic_defered.vsh", "shaders/deferred/lighting/basic_multilight_defered.fsh",
                                  empty_define_map);
  // Each result is tested on its own, so one failed build does not keep the others from getting
  // their names.
  if (p->ibl) p->ibl->name = "Deferred: IBL";
  if (p->merge_rt) p->merge_rt->name = "Deferred: Merge RT";
  if (p->lights) p->lights->name = "Deferred: Lights";
}

void deferred_lighting_release() {
  // The tile programs and switches are kept in a separate state, so dropping LightingState alone
  // would leave them behind.
  light_tiles_release();
  process_state_drop<LightingState>();
  // The table holds raw pointers to scene lights, which must not outlast the shutdown of the
  // renderer.
  light_table_clear();
}
