// Tiled deferred lighting: the lighting pass as three compute passes over 16 x 16
// screen tiles, for the software rasteriser, which runs every branch of a shader
// for every pixel and so saves nothing by skipping work inside an invocation.
//
// 1. Sorting ("Lighting : Tiles"): per tile, the view-depth bounds of its drawn
//    pixels and the lights whose range and cone meet the tile's box between them.
//    Tiles where nothing was drawn get their lit pixels (0) written there and then;
//    every other tile goes into a list (in the frame's indirect ring) with the mask
//    of its lights, as lit (some light reaches it) or unlit (none does), and the
//    counts become indirect dispatches.
// 2. Ambient ("Evaluate IBL", the full-screen pass's label): the image-based
//    lighting into the ambient target, dispatched over the listed tiles only; in
//    the unlit tiles also into the lit image, which it is there.
// 3. Lights ("Lighting : Base", likewise): ambient plus each tile's own lights into
//    the lit image, dispatched over the lit tiles only, through a program variant
//    that holds only the shadow-map and projected-image look-ups the frame's lights
//    use.
//
// The result is the full-screen passes' result: a light is left out of a tile only
// where its own shading gives exactly 0 there.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/api/binding.h"

struct DeferredLight;
struct Program;
struct RenderContext;
struct Texture;

inline constexpr uint32_t kLightTileSize = 16;
// Bytes before the first entry of the tile list (the lights pass's three group
// counts, the unlit tiles' count, the ambient pass's three group counts and a pad
// word); each entry takes 8 (tile, light mask). The lights pass's dispatch covers
// the lit tiles, listed from the first entry on; the ambient pass's, at
// kLightTileDrawnDispatch, covers those and the unlit ones, listed from the last
// entry (of light_tile_count) back.
inline constexpr uint32_t kLightTileListHeader = 32;
inline constexpr uint32_t kLightTileDrawnDispatch = 16;
inline constexpr uint32_t kLightTileEntryBytes = 8;

// The look-ups a set of light records makes: bit k of `shadow_maps` for shadow map
// k (0..15), of `projectors` for projected image k (0..7). A directional light with
// shadows names all four of its cascade indices (the shader picks one per pixel).
struct LightTileLookups {
  uint32_t shadow_maps = 0;
  uint32_t projectors = 0;
  bool operator==(const LightTileLookups&) const = default;
};
// Of the first `count` records (at most their number and 16).
LightTileLookups light_tile_lookups(const std::vector<DeferredLight>& records, int32_t count);

// Whether the lighting pass takes the tiled passes where it can (on at start and
// after light_tiles_release). Tests and benchmarks turn it off to compare with the
// full-screen passes.
bool light_tiles_enabled();
void light_tiles_set_enabled(bool enabled);
// Whether tiles no light reaches are left to the ambient pass (on at start and
// after light_tiles_release); off, every drawn tile goes through the lights pass,
// for benchmarks to compare.
bool light_tiles_unlit_class();
void light_tiles_set_unlit_class(bool on);

// Tiles of width x height pixels (rounded up per axis).
uint32_t light_tile_count(uint32_t width, uint32_t height);

// True when the tiled passes can write `target` as the lit image: an RGBA16F 2D
// texture whose tiles fit one dispatch (at most 65,535).
bool light_tiles_usable(const Texture* target);

// The lights-pass program for a set of look-ups, built on first use and kept (a
// light set that changes back and forth does not rebuild). Null never; test the
// program's `invalid`.
Program* light_tiles_lights_program(const LightTileLookups& lookups);

struct LightTilePass {
  Texture* target = nullptr;   // the lit image (light_tiles_usable)
  Texture* ambient = nullptr;  // the ambient target, RGBA16F at the target's size
  Texture* environment = nullptr;
  const TextureBindingMap* gbuffer = nullptr;  // the G-buffer samplers of the lighting shaders
  const BindingMap* buffers = nullptr;         // the lighting blocks (params, camera, light list)
  LightTileLookups lookups;
};

// Records the three passes into the frame (labels on `marker`). False, with nothing
// recorded and a logged reason, when a program is unusable or the indirect ring has
// no room for the list: the caller then draws the full-screen passes.
bool light_tiles_render(RenderContext* marker, const LightTilePass& pass);

// The ring range of the last recorded tile list (kind 0 before the first); valid
// until the frame slot comes round. Tests read it back after the GPU finished.
BufferBinding light_tiles_last_list();

// The programs and the state forgotten (the deferred renderer's shutdown); the
// shader pipeline owns the programs.
void light_tiles_release();
