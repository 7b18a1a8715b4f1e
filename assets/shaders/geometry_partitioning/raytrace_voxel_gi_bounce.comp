// One bounce of voxel light (built with the voxelizer, dispatched by no pass yet):
// each occupied cell of mip 0 gathers the colours of its six neighbours, weighted
// by their occupancy, and writes their mean scaled by its own colour into
// "VoxelBounceColors" (its alpha the cell's occupancy). Empty cells get nothing.
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 8) in;

uniform sampler3D s_voxel_colors;
uniform sampler3D s_voxel_occupancy;
layout(rgba8) uniform writeonly image3D imTargetBounce;

void main() {
  const ivec3 cell = ivec3(gl_GlobalInvocationID);
  const ivec3 size = textureSize(s_voxel_occupancy, 0);
  if (any(greaterThanEqual(cell, size))) return;
  const float own = texelFetch(s_voxel_occupancy, cell, 0).r;
  if (own <= 0.0) {
    imageStore(imTargetBounce, cell, vec4(0.0));
    return;
  }
  const ivec3 steps[6] = ivec3[6](ivec3(1, 0, 0), ivec3(-1, 0, 0), ivec3(0, 1, 0), ivec3(0, -1, 0), ivec3(0, 0, 1),
                                  ivec3(0, 0, -1));
  vec3 gathered = vec3(0.0);
  float weight = 0.0;
  for (int i = 0; i < 6; ++i) {
    const ivec3 n = clamp(cell + steps[i], ivec3(0), size - 1);
    const float o = texelFetch(s_voxel_occupancy, n, 0).r;
    gathered += o * texelFetch(s_voxel_colors, n, 0).rgb;
    weight += o;
  }
  const vec3 bounce = weight > 0.0 ? gathered / weight : vec3(0.0);
  imageStore(imTargetBounce, cell, vec4(bounce * texelFetch(s_voxel_colors, cell, 0).rgb, own));
}
