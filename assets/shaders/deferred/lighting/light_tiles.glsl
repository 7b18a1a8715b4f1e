// The screen tiles of the tiled lighting passes: 16 x 16 pixels, one workgroup
// each, and the list the sorting pass writes for the passes after it.
//
// "LightTileListBuffer": the first three words are the group counts of an
// indirect dispatch over the listed tiles (x counts them; y and z are 1), the
// fourth is padding; then one entry per listed tile: its column in the low and
// its row in the high 16 bits, and the mask of the lights that reach it (bit i:
// light i of the light list). Tiles where nothing was drawn are not listed: the
// sorting pass writes their lit pixels itself.
#ifndef LIGHT_TILES_GLSL
#define LIGHT_TILES_GLSL

#define LIGHT_TILE_SIZE 16

#ifdef LIGHT_TILE_LIST_WRITE
layout(std430) buffer LightTileListBuffer {
#else
layout(std430) readonly buffer LightTileListBuffer {
#endif
  uint groups[3];
  uint reserved;
  uvec2 tiles[];
} tile_list;

// The tile of this workgroup in a dispatch over the list.
uvec2 listed_tile() { return tile_list.tiles[gl_WorkGroupID.x]; }

ivec2 listed_tile_origin(uvec2 entry) {
  return ivec2(int(entry.x & 0xFFFFu), int(entry.x >> 16)) * LIGHT_TILE_SIZE;
}

#endif
