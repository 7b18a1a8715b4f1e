// The ambient pass over the listed tiles: image-based lighting into the ambient
// target for every drawn pixel of a tile. Tiles without drawn pixels are never
// dispatched, and nothing reads the ambient target where nothing was drawn. In the
// tiles no light reaches, the ambient light is the lit value, so it goes into the
// lit image too (0 where nothing was drawn), and the lights pass skips them.
//
// Each invocation shades a 2 x 2 group of pixels, so the tile's entry is read
// once per four pixels (one load per lane on the software rasteriser). Pixels
// past the picture's edge are shaded as their nearest pixel inside and not written.
#version 450

#include "lighting_common.glsl"
#include "ambient_light.glsl"
#include "light_tiles.glsl"

layout(local_size_x = LIGHT_TILE_SIZE / 2, local_size_y = LIGHT_TILE_SIZE / 2) in;

layout(rgba16f) uniform writeonly image2D imAmbient;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  ivec2 size = imageSize(imAmbient);
  uvec2 entry = drawn_tile(tile_count_of(size));
  ivec2 corner = listed_tile_origin(entry) + 2 * ivec2(gl_LocalInvocationID.xy);
  bool unlit = entry.y == 0u;
  // Pixel p of the group: (p & 1, p >> 1) from its top-left.
#define SHADE(p)                                                   \
  {                                                                \
    ivec2 pixel = corner + ivec2(p & 1, p >> 1);                   \
    ivec2 read_at = min(pixel, size - 1);                          \
    Surface s;                                                     \
    vec4 value = vec4(0.0);                                        \
    if (read_surface(read_at, s)) {                                 \
      value = vec4(ambient_light(read_at, s), 1.0);                 \
    }                                                              \
    if (all(lessThan(pixel, size))) {                              \
      imageStore(imAmbient, pixel, value);                         \
      if (unlit) {                                                 \
        imageStore(imTarget, pixel, value);                        \
      }                                                            \
    }                                                              \
  }
  SHADE(0) SHADE(1) SHADE(2) SHADE(3)
#undef SHADE
}
