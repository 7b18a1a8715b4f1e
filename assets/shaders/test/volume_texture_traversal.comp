// Traversal of a 3D texture cell by cell (a 3D digital differential analyser): one
// ray per pixel of imTarget, from the camera through the pixel, walks the cells of
// the volume's mip VolumeTraversalParams.mip inside the unit box [0, 1]^3 of
// texture space and stops at the first cell whose value reaches the threshold. The
// pixel gets the cell's value and, in alpha, the distance walked (0 when nothing
// was hit). A check of the volume textures, not a pass of the renderer.
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

#define TRAVERSAL_MAX_CELLS 1024

layout(std140, row_major) uniform VolumeTraversalParams {
  mat4 camera_to_volume;  // camera space (x right, y up, z forward) into texture space
  vec4 frustum;           // tan(fov / 2) x aspect, tan(fov / 2), unused, unused
  int mip;
  float threshold;
  int width;
  int height;
} traversal;

uniform sampler3D sVolume;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= traversal.width || p.y >= traversal.height) {
    return;
  }
  vec2 ndc = vec2((float(p.x) + 0.5) / float(traversal.width) * 2.0 - 1.0,
                  1.0 - (float(p.y) + 0.5) / float(traversal.height) * 2.0);
  vec3 origin = (traversal.camera_to_volume * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
  vec3 direction =
      normalize((traversal.camera_to_volume * vec4(ndc.x * traversal.frustum.x, ndc.y * traversal.frustum.y, 1.0, 0.0)).xyz);
  ivec3 cells = max(textureSize(sVolume, traversal.mip), ivec3(1));
  vec3 grid_origin = origin * vec3(cells);
  vec3 safe = vec3(abs(direction.x) > 1e-8 ? direction.x : 1e-8, abs(direction.y) > 1e-8 ? direction.y : 1e-8,
                   abs(direction.z) > 1e-8 ? direction.z : 1e-8);

  // Enter the grid.
  vec3 t0 = (vec3(0.0) - grid_origin) / safe;
  vec3 t1 = (vec3(cells) - grid_origin) / safe;
  float enter = max(max(max(min(t0.x, t1.x), min(t0.y, t1.y)), min(t0.z, t1.z)), 0.0);
  float leave = min(min(max(t0.x, t1.x), max(t0.y, t1.y)), max(t0.z, t1.z));
  vec4 result = vec4(0.0);
  if (leave > enter) {
    vec3 start = grid_origin + safe * (enter + 1e-4);
    ivec3 cell = clamp(ivec3(floor(start)), ivec3(0), cells - 1);
    ivec3 stride = ivec3(sign(safe));
    vec3 delta = abs(1.0 / safe);
    vec3 next_boundary = vec3(cell) + max(vec3(stride), vec3(0.0));
    vec3 t_max = enter + (next_boundary - start) / safe;
    float t = enter;
    for (int i = 0; i < TRAVERSAL_MAX_CELLS; ++i) {
      if (any(lessThan(cell, ivec3(0))) || any(greaterThanEqual(cell, cells))) {
        break;
      }
      vec4 value = texelFetch(sVolume, cell, traversal.mip);
      if (value.r >= traversal.threshold) {
        result = vec4(value.rgb, t / float(cells.x));
        break;
      }
      if (t_max.x < t_max.y && t_max.x < t_max.z) {
        t = t_max.x;
        t_max.x += delta.x;
        cell.x += stride.x;
      } else if (t_max.y < t_max.z) {
        t = t_max.y;
        t_max.y += delta.y;
        cell.y += stride.y;
      } else {
        t = t_max.z;
        t_max.z += delta.z;
        cell.z += stride.z;
      }
    }
  }
  imageStore(imTarget, p, result);
}
