// The screen tiles of the tiled lighting passes: 16 x 16 pixels, one workgroup
// each, and the list the sorting pass writes for the passes after it.
//
// "LightTileListBuffer": two indirect dispatches, then one entry per listed tile:
// its column in the low and its row in the high 16 bits, and the mask of the
// lights that reach it (bit i: light i of the light list). Words 0 to 2 are the
// group counts of the lights pass over the lit tiles (x counts them; y and z are
// 1), word 3 the number of unlit tiles (drawn, but no light reaches them), words
// 4 to 6 the group counts of the ambient pass over both, word 7 padding. Lit tiles
// are listed from the front of the entries, unlit ones from the back (the entry
// count is the picture's tile count). Tiles where nothing was drawn are not
// listed: the sorting pass writes their lit pixels itself.
#ifndef LIGHT_TILES_GLSL
#define LIGHT_TILES_GLSL

#define LIGHT_TILE_SIZE 16

#ifdef LIGHT_TILE_LIST_WRITE
layout(std430) buffer LightTileListBuffer {
#else
layout(std430) readonly buffer LightTileListBuffer {
#endif
  uint groups[3];
  uint unlit;
  uint drawn_groups[3];
  uint reserved;
  uvec2 tiles[];
} tile_list;

// The tile of this workgroup in the lights pass's dispatch over the lit tiles.
uvec2 listed_tile() { return tile_list.tiles[gl_WorkGroupID.x]; }

// The tile of this workgroup in the ambient pass's dispatch over the lit tiles,
// then the unlit ones, in a picture of `tile_count` tiles.
uvec2 drawn_tile(uint tile_count) {
  uint group = gl_WorkGroupID.x;
  uint lit = tile_list.groups[0];
  return tile_list.tiles[group < lit ? group : tile_count - 1u - (group - lit)];
}

// Tiles of a picture of `size` pixels.
uint tile_count_of(ivec2 size) {
  uvec2 tiles = (uvec2(max(size, ivec2(0))) + uvec2(LIGHT_TILE_SIZE - 1)) / uvec2(LIGHT_TILE_SIZE);
  return tiles.x * tiles.y;
}

ivec2 listed_tile_origin(uvec2 entry) {
  return ivec2(int(entry.x & 0xFFFFu), int(entry.x >> 16)) * LIGHT_TILE_SIZE;
}

#endif
