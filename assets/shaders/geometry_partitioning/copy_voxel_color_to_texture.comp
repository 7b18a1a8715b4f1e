// The voxelizer's CopyToTexture pass: one invocation per cell of the 256^3 grid
// reads what the geometry pass left in the two buffers (partition_voxelize.fsh),
// clears both words for the next frame, and writes
//   mip 0  "VoxelColors" rgb = the cell's colour, a = 1 when occupied (all 0 when
//          empty); "VoxelOccupancy" 1 when occupied, else 0;
//   mip 1  over each 2 x 2 x 2 block of mip 0: occupancy and colour alpha the mean
//          (the coverage), colour rgb the mean colour of the occupied cells;
//   mip 2  the same over each 4 x 4 x 4 block.
// A group covers an 8 x 8 x 8 block, so the two mips are reduced in shared memory,
// which holds colours premultiplied by their coverage.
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

shared vec4 s_colour[512];  // premultiplied
shared float s_occupancy[512];

uint local_index(ivec3 c, int side) { return uint(c.x + side * (c.y + side * c.z)); }

// A premultiplied mean as stored: the colour of what covers the texel, and the coverage.
vec4 unpremultiply(vec4 c) { return c.a > 0.0 ? vec4(c.rgb / c.a, c.a) : vec4(0.0); }

void main() {
  const ivec3 cell = ivec3(gl_GlobalInvocationID);
  const ivec3 lc = ivec3(gl_LocalInvocationID);
  const uint index = (uint(cell.z) * kGrid + uint(cell.y)) * kGrid + uint(cell.x);
  uint count = 0u;
  uint packed = 0u;
  if (index < uint(occlusion_input.words.length())) {
    count = occlusion_input.words[index];
    occlusion_input.words[index] = 0u;
  }
  if (index < uint(color_input.words.length())) {
    packed = color_input.words[index];
    color_input.words[index] = 0u;
  }
  const float occupancy = count > 0u ? 1.0 : 0.0;
  const vec4 colour = count > 0u ? vec4(unpackUnorm4x8(packed).rgb, 1.0) : vec4(0.0);
  imageStore(imTarget0Color, cell, colour);
  imageStore(imTarget0Occupancy, cell, vec4(occupancy));
  s_colour[local_index(lc, 8)] = colour;
  s_occupancy[local_index(lc, 8)] = occupancy;
  barrier();

  // Mip 1: the invocations of the first 4 x 4 x 4 corner each reduce one 2^3 block.
  const bool mip1 = all(lessThan(lc, ivec3(4)));
  vec4 c1 = vec4(0.0);
  float o1 = 0.0;
  if (mip1) {
    for (int k = 0; k < 8; ++k) {
      const uint at = local_index(2 * lc + ivec3(k & 1, (k >> 1) & 1, k >> 2), 8);
      c1 += s_colour[at];
      o1 += s_occupancy[at];
    }
    c1 *= 0.125;
    o1 *= 0.125;
    const ivec3 texel = ivec3(gl_WorkGroupID) * 4 + lc;
    imageStore(imTarget1Color, texel, unpremultiply(c1));
    imageStore(imTarget1Occupancy, texel, vec4(o1));
  }
  barrier();
  if (mip1) {
    s_colour[local_index(lc, 4)] = c1;
    s_occupancy[local_index(lc, 4)] = o1;
  }
  barrier();

  // Mip 2: the first 2 x 2 x 2 invocations reduce the mip-1 values.
  if (all(lessThan(lc, ivec3(2)))) {
    vec4 c2 = vec4(0.0);
    float o2 = 0.0;
    for (int k = 0; k < 8; ++k) {
      const uint at = local_index(2 * lc + ivec3(k & 1, (k >> 1) & 1, k >> 2), 4);
      c2 += s_colour[at];
      o2 += s_occupancy[at];
    }
    const ivec3 texel = ivec3(gl_WorkGroupID) * 2 + lc;
    imageStore(imTarget2Color, texel, unpremultiply(c2 * 0.125));
    imageStore(imTarget2Occupancy, texel, vec4(o2 * 0.125));
  }
}
