/*
 * Lights a G-buffer with three compute dispatches that hand work on through one buffer, the tile
 * list taken from the frame's indirect ring. light_tiles_render checks its inputs and programs and
 * reserves the list; it then records the sorting pass, which fills the list and its group counts,
 * and the ambient and lights passes, which are dispatched from those counts. Its tests for a
 * fallback all come before the first pass is recorded, so a caller that gets false can still draw
 * the whole frame another way. Switches, programs and the last list range share one process-wide
 * state, and programs are built on first use.
 */
#include "engine/renderer/deferred_light_tiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/api/barriers.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The most groups one dispatch dimension takes on the devices we run on.
constexpr uint32_t kMaxTileGroups = 65535;

struct TileState {
  bool enabled = true;
  bool unlit_class = true;
  Program* sort = nullptr;
  // Stays null until a frame runs with unlit_class off, so normal runs never build this variant.
  Program* sort_all_lit = nullptr;  // lists every drawn tile as lit (the comparison)
  Program* ambient = nullptr;
  // Null or unusable results are stored as well, so the map also remembers which builds failed.
  std::map<uint32_t, Program*> lights;  // by shadow maps | projectors << 16
  BufferBinding last_list;
  bool sort_reported = false;
  bool ambient_reported = false;
  bool lights_reported = false;
};

TileState& state() { return process_state<TileState>(); }

// Passes null through, so a build call can be wrapped directly without a test in between.
Program* named(Program* program, const std::string& name) {
  if (program) program->name = name;
  return program;
}

// A program that cannot run is reported once per program; the caller falls back.
bool usable(Program* program, bool* reported) {
  if (program && program->invalid == 0) return true;
  if (!*reported) {
    *reported = true;
    LOG_ERROR("Tiled lighting: program <%s> is unusable; the full-screen lighting passes run instead",
              program ? program->name.c_str() : "?");
  }
  return false;
}

}  // namespace

LightTileLookups light_tile_lookups(const std::vector<DeferredLight>& records, int32_t count) {
  LightTileLookups out;
  // Limits the loop to records that exist and to 16, so a count of 20 with 12 records reads 12,
  // and a negative count or an empty vector reads none.
  const int32_t n = std::clamp<int32_t>(count, 0, std::min<int32_t>(static_cast<int32_t>(records.size()), 16));
  for (int32_t i = 0; i < n; ++i) {
    const DeferredLight& r = records[static_cast<std::size_t>(i)];
    if (r.flags & kDeferredLightShadows) {
      // A directional light with indices 4 to 7 sets bits 0xF0; a spot light with index 2 sets
      // only 0x4.
      const int cascades = (r.flags & kDeferredLightDirectional) ? kLightMaxCascades : 1;
      for (int c = 0; c < cascades; ++c) {
        const int32_t map = r.shadow_index[c];
        // The range test also guards the shift: shifting by a negative index, or by 32 or more, is
        // undefined in C++.
        if (map >= 0 && map < 16) out.shadow_maps |= 1u << map;
      }
    }
    if ((r.flags & kDeferredLightProjector) && r.projector_index >= 0 && r.projector_index < 8) {
      out.projectors |= 1u << r.projector_index;
    }
  }
  return out;
}

bool light_tiles_enabled() { return state().enabled; }

void light_tiles_set_enabled(bool enabled) { state().enabled = enabled; }

bool light_tiles_unlit_class() { return state().unlit_class; }

void light_tiles_set_unlit_class(bool on) { state().unlit_class = on; }

uint32_t light_tile_count(uint32_t width, uint32_t height) {
  return deferred_group_count(width, kLightTileSize) * deferred_group_count(height, kLightTileSize);
}

bool light_tiles_usable(const Texture* target) {
  if (!target || target->id == 0 || target->kind != kTextureKind2D || target->image_type != IMAGE_TYPE_RGBA16F ||
      target->width <= 0 || target->height <= 0) {
    return false;
  }
  // The total is tested, not each axis, because the ambient and lights passes dispatch their tiles
  // as a single row of groups. A 4096 x 4096 target has 256 x 256 = 65536 tiles, one more than
  // fits.
  return light_tile_count(static_cast<uint32_t>(target->width), static_cast<uint32_t>(target->height)) <=
         kMaxTileGroups;
}

Program* light_tiles_lights_program(const LightTileLookups& lookups) {
  TileState& s = state();
  // Both masks packed into one key: shadow maps 0 and 1 with image 0 give 0x00010003. The same
  // masked values go into the defines below, so one key stands for exactly one program text.
  const uint32_t key = (lookups.shadow_maps & 0xFFFFu) | ((lookups.projectors & 0xFFu) << 16);
  auto it = s.lights.find(key);
  if (it != s.lights.end()) return it->second;
  const DefineMap defines{
      {"SHADOW_MAP_MASK", ShaderText::shipped(fmt::format("0x{0:04X}u", lookups.shadow_maps & 0xFFFFu))},
      {"PROJECTOR_MASK", ShaderText::shipped(fmt::format("0x{0:02X}u", lookups.projectors & 0xFFu))}};
  Program* program = named(program_build_compute("shaders/deferred/lighting/lights_tiled.comp", defines),
                           fmt::format("Deferred: Lights Tiled (maps {0:04X}, images {1:02X})",
                                       lookups.shadow_maps & 0xFFFFu, lookups.projectors & 0xFFu));
  // Stored whatever the outcome, so a set of look-ups whose build failed is not compiled again
  // every frame.
  s.lights.emplace(key, program);
  return program;
}

bool light_tiles_render(RenderContext* marker, const LightTilePass& pass) {
  TileState& s = state();
  if (!light_tiles_usable(pass.target) || !pass.ambient || !pass.gbuffer || !pass.buffers) {
    LOG_ERROR("Tiled lighting: called without a usable lit image, ambient target or bindings");
    return false;
  }
  if (!s.sort) {
    s.sort = named(program_build_compute("shaders/deferred/lighting/light_tiles.comp", empty_define_map),
                   "Deferred: Light Tiles");
    s.ambient = named(program_build_compute("shaders/deferred/lighting/ambient_tiled.comp", empty_define_map),
                      "Deferred: Ambient Tiled");
  }
  if (!s.unlit_class && !s.sort_all_lit) {
    const DefineMap all_lit{{"LIGHT_TILES_ALL_LIT", "1"}};
    s.sort_all_lit = named(program_build_compute("shaders/deferred/lighting/light_tiles.comp", all_lit),
                           "Deferred: Light Tiles (all lit)");
  }
  // The all-lit variant changes only the sorting; the ambient and lights passes run the same
  // programs either way.
  Program* sort = s.unlit_class ? s.sort : s.sort_all_lit;
  Program* lights = light_tiles_lights_program(pass.lookups);
  // The test stops at the first unusable program, so a second broken one is reported only once the
  // first works.
  if (!usable(sort, &s.sort_reported) || !usable(s.ambient, &s.ambient_reported) ||
      !usable(lights, &s.lights_reported)) {
    return false;
  }

  const uint32_t width = static_cast<uint32_t>(pass.target->width);
  const uint32_t height = static_cast<uint32_t>(pass.target->height);
  const uint32_t groups_x = deferred_group_count(width, kLightTileSize);
  const uint32_t groups_y = deferred_group_count(height, kLightTileSize);
  // 1920 x 1080 gives 120 x 68 = 8160 groups, since 1080 / 16 = 67.5 rounds up. The list is sized
  // for the case that every tile is drawn: 32 + 8 x 8160 = 65312 bytes.
  const uint32_t tiles = groups_x * groups_y;
  const BufferBinding list = indirect_ring_alloc(kLightTileListHeader + kLightTileEntryBytes * tiles);
  if (list.kind != 1 || !list.buffer) {
    // The ring logged that it is full.
    LOG_WARN("Tiled lighting: no room for the list of %u tiles this frame; the full-screen passes run instead", tiles);
    return false;
  }
  // Set only after the ring had room, so a frame that falls back leaves the previous range in
  // place.
  s.last_list = list;
  // No tiles listed yet; one row of groups in both dispatches. The ring is host memory the GPU is not
  // using in this frame slot, so the CPU writes the header directly.
  const uint32_t header[8] = {0, 1, 1, 0, 0, 1, 1, 0};
  // Must come before the sorting pass runs, because that pass counts tiles up from these zeros. If
  // no tile is listed, both indirect dispatches run zero groups.
  gpu_buffer_write(list.buffer, list.offset, sizeof(header), header);

  // A copy, because the caller's map is const and is used again for its own passes; only the copy
  // gains the tile list.
  BindingMap buffers = *pass.buffers;
  buffers["LightTileListBuffer"] = list;
  // The ambient pass's dispatch: every listed tile, lit and unlit.
  BufferBinding drawn = list;
  // Moves the start to byte 16, where the second group of three counts lies, and shortens the size
  // by as much so that the range still ends with the list.
  drawn.offset += kLightTileDrawnDispatch;
  drawn.size -= kLightTileDrawnDispatch;

  debug_marker_begin(marker, "Lighting : Tiles");
  {
    ProfileScope scope("Deferrer:LightTiles");
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, sort)) {
      TextureBindingMap textures = *pass.gbuffer;
      binding_descriptor_init_level(&textures["imTarget"], pass.target, 0);
      BindTextures(&ctx, &textures);
      BindBuffers(&ctx, &buffers);
      // Rounded up: the last partial tiles are sorted too.
      render_context_dispatch(&ctx, groups_x, groups_y, 1);
      // The next two passes read their group counts and tiles from what this dispatch writes, so
      // its writes have to be finished and visible first.
      render_context_barrier_written(&ctx);
      render_context_end(&ctx);
    }
  }
  debug_marker_end(marker);

  debug_marker_begin(marker, "Evaluate IBL");
  {
    ProfileScope scope("Deferrer:AmbientTiled");
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, s.ambient)) {
      TextureBindingMap textures = *pass.gbuffer;
      binding_descriptor_init(&textures["sEnviromentMap"], pass.environment, kSamplerLinearMipsClampAniso);
      binding_descriptor_init_level(&textures["imAmbient"], pass.ambient, 0);
      // The lit image is bound here too because tiles without lights get their final pixels from
      // this pass and are not visited by the next one.
      binding_descriptor_init_level(&textures["imTarget"], pass.target, 0);
      BindTextures(&ctx, &textures);
      BindBuffers(&ctx, &buffers);
      render_context_dispatch_indirect(&ctx, &drawn);
      // The lights pass samples the ambient target written here, so this barrier must stand
      // between the two.
      render_context_barrier_written(&ctx);
      render_context_end(&ctx);
    }
  }
  debug_marker_end(marker);

  debug_marker_begin(marker, "Lighting : Base");
  {
    ProfileScope scope("Deferrer:LightsTiled");
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, lights)) {
      TextureBindingMap textures = *pass.gbuffer;
      binding_descriptor_init_mip0(&textures["sIBL"], pass.ambient, 0, kSamplerNearestClamp);
      binding_descriptor_init_level(&textures["imTarget"], pass.target, 0);
      BindTextures(&ctx, &textures);
      BindBuffers(&ctx, &buffers);
      bind_light_samplers(&ctx, light_table());
      // Reads the counts at the start of the list, which cover the lit tiles only; the ambient
      // dispatch used the shifted range.
      render_context_dispatch_indirect(&ctx, &list);
      render_context_barrier_written(&ctx);
      render_context_end(&ctx);
    }
  }
  debug_marker_end(marker);
  return true;
}

BufferBinding light_tiles_last_list() { return state().last_list; }

void light_tiles_release() {
  // Forgotten, not destroyed, like the deferred renderer's other programs: the
  // shader pipeline owns them and its own reset may have freed them already.
  process_state_drop<TileState>();
}
