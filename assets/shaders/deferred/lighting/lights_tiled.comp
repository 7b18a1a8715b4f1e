// The lights pass over the listed tiles: the ambient term plus the lights that
// reach the tile (its mask in the tile list) for every pixel of the tile, into
// the lit image; 0 where nothing was drawn. Each tile loops over its own lights
// only, and the program holds only the shadow-map and projected-image look-ups
// of the frame's lights (light_shading.glsl).
//
// Each invocation shades a 2 x 2 group of pixels, so that the tile's entry and
// every light record it walks are read once per four pixels: on the software
// rasteriser those reads are one load per lane, and they cost more than the
// shading itself. Pixels past the picture's edge are shaded as their nearest
// pixel inside and not written.
#version 450

// The group: LIGHT_GROUP_W x LIGHT_GROUP_H pixels, pixel p at (p % W, p / W).
#define LIGHT_GROUP_W 2
#define LIGHT_GROUP_H 2
#define LIGHT_PIXELS 4
#define FOR_LIGHT_PIXELS(X) X(0) X(1) X(2) X(3)

#include "lighting_common.glsl"
#include "light_shading.glsl"
#include "light_tiles.glsl"

layout(local_size_x = LIGHT_TILE_SIZE / LIGHT_GROUP_W, local_size_y = LIGHT_TILE_SIZE / LIGHT_GROUP_H) in;

uniform sampler2D sIBL;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  uvec2 entry = listed_tile();
  ivec2 size = imageSize(imTarget);
  ivec2 corner = listed_tile_origin(entry) + ivec2(gl_LocalInvocationID.xy) * ivec2(LIGHT_GROUP_W, LIGHT_GROUP_H);
  ivec2 pixels[LIGHT_PIXELS];
  bool drawn[LIGHT_PIXELS];
#define BEGIN(p)                                                   \
  {                                                                \
    pixels[p] = corner + ivec2(p % LIGHT_GROUP_W, p / LIGHT_GROUP_W);\
    Surface s;                                                     \
    drawn[p] = read_surface(min(pixels[p], size - 1), s);          \
    pixel_lights_begin(light_pixels[p], s);                        \
  }
  FOR_LIGHT_PIXELS(BEGIN)
#undef BEGIN
  shade_light_pixels(entry.y);
#define STORE(p)                                                                                         \
  if (all(lessThan(pixels[p], size))) {                                                                  \
    imageStore(imTarget, pixels[p],                                                                      \
               drawn[p] ? vec4(texelFetch(sIBL, pixels[p], 0).rgb + light_pixels[p].result, 1.0) : vec4(0.0)); \
  }
  FOR_LIGHT_PIXELS(STORE)
#undef STORE
}
