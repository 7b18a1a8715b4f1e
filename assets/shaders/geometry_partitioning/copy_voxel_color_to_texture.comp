// The voxelizer's CopyToTexture pass: reads what the geometry pass left in the two
// buffers (partition_voxelize.fsh: one occupancy bit and one colour word per cell),
// clears what it found set for the next frame, and writes
//   mip 0  "VoxelColors" rgb = the cell's colour, a = 1 when occupied (all 0 when
//          empty); "VoxelOccupancy" 1 when occupied, else 0;
//   mip 1  over each 2 x 2 x 2 block of mip 0: occupancy and colour alpha the mean
//          (the coverage), colour rgb the mean colour of the occupied cells;
//   mip 2  the same over each 4 x 4 x 4 block.
// Each invocation owns one 4 x 4 x 4 block of the 256^3 grid (one texel of mip 2),
// so the reductions need no shared memory and no barrier: 8 x 8 x 8 groups of
// 8 x 8 x 8 invocations cover the grid. The pass clears mips 0 to 2 of both
// textures before it dispatches, so only texels something covers are stored (most
// of the grid is empty).
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 8) in;

layout(std430) buffer ColorInputData { uint words[]; } color_input;
layout(std430) buffer OcclusionInputData { uint words[]; } occlusion_input;

layout(rgba8) uniform writeonly image3D imTarget0Color;
layout(rgba8) uniform writeonly image3D imTarget1Color;
layout(rgba8) uniform writeonly image3D imTarget2Color;
layout(r8) uniform writeonly image3D imTarget0Occupancy;
layout(r8) uniform writeonly image3D imTarget1Occupancy;
layout(r8) uniform writeonly image3D imTarget2Occupancy;

const uint kGrid = 256u;

// A premultiplied mean as stored: the colour of what covers the texel, and the coverage.
vec4 unpremultiply(vec4 c) { return c.a > 0.0 ? vec4(c.rgb / c.a, c.a) : vec4(0.0); }

void main() {
  const ivec3 block = ivec3(gl_GlobalInvocationID);  // the mip-2 texel
  const ivec3 origin = block * 4;
  const uint occupancy_words = uint(occlusion_input.words.length());
  const uint colour_words = uint(color_input.words.length());
  vec4 sums[8];  // premultiplied colour (rgb) and coverage (a) per mip-1 texel
  for (int i = 0; i < 8; ++i) sums[i] = vec4(0.0);
  for (int z = 0; z < 4; ++z) {
    for (int y = 0; y < 4; ++y) {
      // The row's four cells are four bits of one occupancy word (x is a multiple of 4).
      const uint row = (uint(origin.z + z) * kGrid + uint(origin.y + y)) * kGrid + uint(origin.x);
      const uint word = row >> 5u;
      if (word >= occupancy_words) continue;
      const uint shift = row & 31u;
      const uint nibble = (occlusion_input.words[word] >> shift) & 0xFu;
      if (nibble == 0u) continue;
      // Eight blocks share the word: each clears its own bits.
      atomicAnd(occlusion_input.words[word], ~(0xFu << shift));
      for (int x = 0; x < 4; ++x) {
        if ((nibble & (1u << uint(x))) == 0u) continue;
        const uint index = row + uint(x);
        uint packed = 0u;
        if (index < colour_words) {
          packed = color_input.words[index];
          color_input.words[index] = 0u;
        }
        const ivec3 cell = origin + ivec3(x, y, z);
        const vec4 colour = vec4(unpackUnorm4x8(packed).rgb, 1.0);
        imageStore(imTarget0Color, cell, colour);
        imageStore(imTarget0Occupancy, cell, vec4(1.0));
        sums[(x >> 1) + 2 * (y >> 1) + 4 * (z >> 1)] += colour;
      }
    }
  }
  vec4 total = vec4(0.0);
  for (int i = 0; i < 8; ++i) {
    if (sums[i].a == 0.0) continue;
    const vec4 mean = sums[i] * 0.125;
    const ivec3 texel = block * 2 + ivec3(i & 1, (i >> 1) & 1, i >> 2);
    imageStore(imTarget1Color, texel, unpremultiply(mean));
    imageStore(imTarget1Occupancy, texel, vec4(mean.a));
    total += mean;
  }
  if (total.a == 0.0) return;
  total *= 0.125;
  imageStore(imTarget2Color, block, unpremultiply(total));
  imageStore(imTarget2Occupancy, block, vec4(total.a));
}
