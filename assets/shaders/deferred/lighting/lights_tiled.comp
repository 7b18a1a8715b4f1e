// The lights pass over the listed tiles: the ambient term plus the lights that
// reach the tile (its mask in the tile list) for every pixel of the tile, into
// the lit image; 0 where nothing was drawn. Each tile loops over its own lights
// only, and the program holds only the shadow-map and projected-image look-ups
// of the frame's lights (light_shading.glsl).
#version 450

#include "lighting_common.glsl"
#include "light_shading.glsl"
#include "light_tiles.glsl"

layout(local_size_x = LIGHT_TILE_SIZE, local_size_y = LIGHT_TILE_SIZE) in;

uniform sampler2D sIBL;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  uvec2 entry = listed_tile();
  ivec2 pixel = listed_tile_origin(entry) + ivec2(gl_LocalInvocationID.xy);
  if (any(greaterThanEqual(pixel, imageSize(imTarget)))) {
    return;
  }
  Surface s;
  vec4 value = vec4(0.0);
  if (read_surface(pixel, s)) {
    value = vec4(texelFetch(sIBL, pixel, 0).rgb + shade_lights(s, entry.y), 1.0);
  }
  imageStore(imTarget, pixel, value);
}
