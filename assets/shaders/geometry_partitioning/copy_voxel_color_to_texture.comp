// The voxelizer's CopyToTexture pass: reads what the geometry pass left in the two
// buffers (partition_voxelize.fsh: one occupancy bit and one colour word per cell),
// clears what it found set for the next frame, and writes
//   mip 0  "VoxelColors" rgb = the cell's colour, a = 1 when occupied (all 0 when
//          empty); "VoxelOccupancy" 1 when occupied, else 0;
//   mip 1  over each 2 x 2 x 2 block of mip 0: occupancy and colour alpha the mean
//          (the coverage), colour rgb the mean colour of the occupied cells;
//   mip 2  the same over each 4 x 4 x 4 block.
// Each invocation owns one 4 x 4 x 4 block of the 256^3 grid (one texel of mip 2),
// so the reductions need no shared memory and no barrier.
//
// Most of the grid is empty, and both clearing the three levels every frame (about
// 90 MB) and running the copy over all 64^3 blocks cost far more than the blocks
// that hold something. So nothing clears the levels, and the pass runs in two
// dispatches of this file:
//   VOXEL_COPY_LIST (one group of 4 x 4 x 4 blocks, a "region" of 16^3 cells, per
//     group; 16^3 groups): each block looks whether it holds something now or held
//     something at the last copy, and each region with such a block is appended to
//     VoxelCopyRegionList, whose first word is the x group count of the second
//     dispatch;
//   otherwise (dispatched indirectly, one group per listed region): each block of
//     the region that holds something now or did write all its texels of the three
//     levels, zeros for the empty cells.
// A block's mip-2 occupancy says whether it was occupied (non-zero whenever one of
// its 64 cells was: 1/64 is above the 8-bit step), and only this pass writes these
// levels, so a texel is non-zero only inside a block whose mip-2 texel is; blocks
// empty in both frames already hold zeros.
#version 450

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(std430) buffer OcclusionInputData { uint words[]; } occlusion_input;

// Dispatch arguments (x, 1, 1), a spare word, then the listed regions.
layout(std430) buffer VoxelCopyRegionList {
  uint groups_x;
  uint groups_y;
  uint groups_z;
  uint spare;
  uint regions[];
} region_list;

layout(r8) uniform image3D imTarget2Occupancy;  // read: was the block occupied

const uint kGrid = 256u;
const uint kRegions = 16u;  // regions along each axis

// The block's 16 rows of four cells: four bits of one occupancy word each (x is a
// multiple of 4); any_set their union.
void block_rows(ivec3 origin, out uint nibbles[16], out uint any_set) {
  const uint occupancy_words = uint(occlusion_input.words.length());
  any_set = 0u;
  for (int r = 0; r < 16; ++r) {
    const uint row = (uint(origin.z + (r >> 2)) * kGrid + uint(origin.y + (r & 3))) * kGrid + uint(origin.x);
    const uint word = row >> 5u;
    nibbles[r] = word < occupancy_words ? (occlusion_input.words[word] >> (row & 31u)) & 0xFu : 0u;
    any_set |= nibbles[r];
  }
}

#ifdef VOXEL_COPY_LIST

shared uint s_listed;

void main() {
  if (gl_LocalInvocationIndex == 0u) s_listed = 0u;
  barrier();
  const ivec3 block = ivec3(gl_GlobalInvocationID);  // the mip-2 texel
  uint nibbles[16];
  uint any_set;
  block_rows(block * 4, nibbles, any_set);
  if (any_set != 0u || imageLoad(imTarget2Occupancy, block).r > 0.0) atomicOr(s_listed, 1u);
  barrier();
  if (gl_LocalInvocationIndex == 0u && s_listed != 0u) {
    const uvec3 region = gl_WorkGroupID;
    const uint at = atomicAdd(region_list.groups_x, 1u);
    if (at < kRegions * kRegions * kRegions) region_list.regions[at] = (region.z * kRegions + region.y) * kRegions + region.x;
  }
}

#else

layout(std430) buffer ColorInputData { uint words[]; } color_input;

layout(rgba8) uniform writeonly image3D imTarget0Color;
layout(rgba8) uniform writeonly image3D imTarget1Color;
layout(rgba8) uniform writeonly image3D imTarget2Color;
layout(r8) uniform writeonly image3D imTarget0Occupancy;
layout(r8) uniform writeonly image3D imTarget1Occupancy;

// A premultiplied mean as stored: the colour of what covers the texel, and the coverage.
vec4 unpremultiply(vec4 c) { return c.a > 0.0 ? vec4(c.rgb / c.a, c.a) : vec4(0.0); }

void main() {
  const uint listed = region_list.regions[gl_WorkGroupID.x];
  const uvec3 region = uvec3(listed % kRegions, (listed / kRegions) % kRegions, listed / (kRegions * kRegions));
  const ivec3 block = ivec3(region * 4u + gl_LocalInvocationID);  // the mip-2 texel
  const ivec3 origin = block * 4;
  uint nibbles[16];
  uint any_set;
  block_rows(origin, nibbles, any_set);
  if (any_set == 0u && !(imageLoad(imTarget2Occupancy, block).r > 0.0)) return;

  const uint colour_words = uint(color_input.words.length());
  vec4 sums[8];  // premultiplied colour (rgb) and coverage (a) per mip-1 texel
  for (int i = 0; i < 8; ++i) sums[i] = vec4(0.0);
  for (int r = 0; r < 16; ++r) {
    const int y = r & 3;
    const int z = r >> 2;
    const uint row = (uint(origin.z + z) * kGrid + uint(origin.y + y)) * kGrid + uint(origin.x);
    const uint nibble = nibbles[r];
    // Eight blocks share the word: each clears its own bits.
    if (nibble != 0u) atomicAnd(occlusion_input.words[row >> 5u], ~(0xFu << (row & 31u)));
    for (int x = 0; x < 4; ++x) {
      const ivec3 cell = origin + ivec3(x, y, z);
      if ((nibble & (1u << uint(x))) == 0u) {
        imageStore(imTarget0Color, cell, vec4(0.0));
        imageStore(imTarget0Occupancy, cell, vec4(0.0));
        continue;
      }
      const uint index = row + uint(x);
      uint packed = 0u;
      if (index < colour_words) {
        packed = color_input.words[index];
        color_input.words[index] = 0u;
      }
      const vec4 colour = vec4(unpackUnorm4x8(packed).rgb, 1.0);
      imageStore(imTarget0Color, cell, colour);
      imageStore(imTarget0Occupancy, cell, vec4(1.0));
      sums[(x >> 1) + 2 * (y >> 1) + 4 * (z >> 1)] += colour;
    }
  }
  vec4 total = vec4(0.0);
  for (int i = 0; i < 8; ++i) {
    const vec4 mean = sums[i] * 0.125;
    const ivec3 texel = block * 2 + ivec3(i & 1, (i >> 1) & 1, i >> 2);
    imageStore(imTarget1Color, texel, unpremultiply(mean));
    imageStore(imTarget1Occupancy, texel, vec4(mean.a));
    total += mean;
  }
  total *= 0.125;
  imageStore(imTarget2Color, block, unpremultiply(total));
  imageStore(imTarget2Occupancy, block, vec4(total.a));
}

#endif
