// The ambient pass over the listed tiles: image-based lighting into the ambient
// target for every drawn pixel of a tile. Tiles without drawn pixels are never
// dispatched, and nothing reads the ambient target where nothing was drawn. In the
// tiles no light reaches, the ambient light is the lit value, so it goes into the
// lit image too (0 where nothing was drawn), and the lights pass skips them.
#version 450

#include "lighting_common.glsl"
#include "ambient_light.glsl"
#include "light_tiles.glsl"

layout(local_size_x = LIGHT_TILE_SIZE, local_size_y = LIGHT_TILE_SIZE) in;

layout(rgba16f) uniform writeonly image2D imAmbient;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  uvec2 entry = drawn_tile(tile_count_of(imageSize(imAmbient)));
  ivec2 pixel = listed_tile_origin(entry) + ivec2(gl_LocalInvocationID.xy);
  if (any(greaterThanEqual(pixel, imageSize(imAmbient)))) {
    return;
  }
  Surface s;
  vec4 value = vec4(0.0);
  if (read_surface(pixel, s)) {
    value = vec4(ambient_light(pixel, s), 1.0);
  }
  imageStore(imAmbient, pixel, value);
  if (entry.y == 0u) {
    imageStore(imTarget, pixel, value);
  }
}
