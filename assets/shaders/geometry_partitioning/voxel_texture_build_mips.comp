// The voxelizer's Downsample pass: mips 3 (32^3) and 4 (16^3) of "VoxelColors"
// and "VoxelOccupancy" from their mip 2 (64^3) over each 2 x 2 x 2 block below: the
// occupancy and the colour's alpha (coverage) the mean, the colour's rgb the mean
// colour of what covers the block (weighted by coverage). Dispatched as 4 x 4 x 8 groups of 8 x 8 x 4 invocations, one per
// mip-3 texel; each group reduces its block of mip 3 to mip 4 in shared memory.
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 4) in;

layout(rgba8) uniform readonly image3D imSourceColor;
layout(rgba8) uniform writeonly image3D imTarget0Color;
layout(rgba8) uniform writeonly image3D imTarget1Color;
layout(r8) uniform readonly image3D imSourceOccupancy;
layout(r8) uniform writeonly image3D imTarget0Occupancy;
layout(r8) uniform writeonly image3D imTarget1Occupancy;

shared vec4 s_colour[256];  // premultiplied
shared float s_occupancy[256];

uint local_index(ivec3 c) { return uint(c.x + 8 * (c.y + 8 * c.z)); }

vec4 unpremultiply(vec4 c) { return c.a > 0.0 ? vec4(c.rgb / c.a, c.a) : vec4(0.0); }

void main() {
  const ivec3 texel = ivec3(gl_GlobalInvocationID);
  const ivec3 lc = ivec3(gl_LocalInvocationID);
  vec4 colour = vec4(0.0);
  float occupancy = 0.0;
  for (int k = 0; k < 8; ++k) {
    const ivec3 source = 2 * texel + ivec3(k & 1, (k >> 1) & 1, k >> 2);
    const vec4 c = imageLoad(imSourceColor, source);
    colour += vec4(c.rgb * c.a, c.a);
    occupancy += imageLoad(imSourceOccupancy, source).r;
  }
  colour *= 0.125;
  occupancy *= 0.125;
  imageStore(imTarget0Color, texel, unpremultiply(colour));
  imageStore(imTarget0Occupancy, texel, vec4(occupancy));
  s_colour[local_index(lc)] = colour;
  s_occupancy[local_index(lc)] = occupancy;
  barrier();

  // The group's 8 x 8 x 4 block of mip 3 is a 4 x 4 x 2 block of mip 4.
  if (all(lessThan(lc, ivec3(4, 4, 2)))) {
    vec4 c = vec4(0.0);
    float o = 0.0;
    for (int k = 0; k < 8; ++k) {
      const uint at = local_index(2 * lc + ivec3(k & 1, (k >> 1) & 1, k >> 2));
      c += s_colour[at];
      o += s_occupancy[at];
    }
    const ivec3 target = ivec3(gl_WorkGroupID) * ivec3(4, 4, 2) + lc;
    imageStore(imTarget1Color, target, unpremultiply(c * 0.125));
    imageStore(imTarget1Occupancy, target, vec4(o * 0.125));
  }
}
