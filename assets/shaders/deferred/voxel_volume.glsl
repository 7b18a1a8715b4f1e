// The voxelized scene as the voxel passes read it: the scene box of the
// partition's "BBoxBuffer" (its minimum at byte 128, its maximum at byte 144; the
// rest is the partition shaders' working space) spans the filtered voxel textures,
// so a world position maps to the texture coordinate (p - min) / (max - min).
#ifndef VOXEL_VOLUME_GLSL
#define VOXEL_VOLUME_GLSL

layout(std430) readonly buffer BBoxBuffer {
  vec4 working0[8];
  vec4 scene_min;
  vec4 scene_max;
  vec4 working1[4];
} voxel_box;

vec3 voxel_box_min() { return voxel_box.scene_min.xyz; }
vec3 voxel_box_extent() { return max(voxel_box.scene_max.xyz - voxel_box.scene_min.xyz, vec3(1e-6)); }
bool voxel_box_valid() { return all(greaterThan(voxel_box.scene_max.xyz - voxel_box.scene_min.xyz, vec3(1e-6))); }

// The voxelizer fills levels 0 .. VOXEL_TOP_LEVEL of both textures; the levels
// above exist in the textures (their full chains) but nothing writes them, so a
// read past the top level sees an empty volume. The programs get the level from
// the C++ side; the default keeps a standalone compile meaningful.
#ifndef VOXEL_TOP_LEVEL
#define VOXEL_TOP_LEVEL 4
#endif

// The highest level of `volume` that holds voxels.
float voxel_top_level(sampler3D volume) {
  return float(max(min(textureQueryLevels(volume) - 1, VOXEL_TOP_LEVEL), 0));
}

vec3 voxel_uvw(vec3 world) { return (world - voxel_box_min()) / voxel_box_extent(); }
bool voxel_inside(vec3 uvw) { return all(greaterThanEqual(uvw, vec3(0.0))) && all(lessThanEqual(uvw, vec3(1.0))); }

// The part [enter, leave] of the ray origin + t * direction (0 <= t <= distance)
// inside the box; false when the ray misses it.
bool voxel_box_clip(vec3 origin, vec3 direction, float distance, out float enter, out float leave) {
  vec3 lo = voxel_box_min();
  vec3 hi = lo + voxel_box_extent();
  vec3 safe = vec3(abs(direction.x) > 1e-8 ? direction.x : 1e-8, abs(direction.y) > 1e-8 ? direction.y : 1e-8,
                   abs(direction.z) > 1e-8 ? direction.z : 1e-8);
  vec3 t0 = (lo - origin) / safe;
  vec3 t1 = (hi - origin) / safe;
  vec3 near_t = min(t0, t1);
  vec3 far_t = max(t0, t1);
  enter = max(max(max(near_t.x, near_t.y), near_t.z), 0.0);
  leave = min(min(min(far_t.x, far_t.y), far_t.z), distance);
  return leave > enter;
}

// 3D value noise in 0..1 (a hashed lattice, smoothly interpolated).
float voxel_hash(vec3 cell) {
  uvec3 u = uvec3(ivec3(cell) + ivec3(1 << 20));
  uint h = u.x * 73856093u ^ u.y * 19349663u ^ u.z * 83492791u;
  h ^= h >> 13;
  h *= 1274126177u;
  h ^= h >> 16;
  return float(h & 0xffffu) / 65535.0;
}

float voxel_value_noise(vec3 p) {
  vec3 cell = floor(p);
  vec3 f = p - cell;
  f = f * f * (3.0 - 2.0 * f);
  float n000 = voxel_hash(cell);
  float n100 = voxel_hash(cell + vec3(1, 0, 0));
  float n010 = voxel_hash(cell + vec3(0, 1, 0));
  float n110 = voxel_hash(cell + vec3(1, 1, 0));
  float n001 = voxel_hash(cell + vec3(0, 0, 1));
  float n101 = voxel_hash(cell + vec3(1, 0, 1));
  float n011 = voxel_hash(cell + vec3(0, 1, 1));
  float n111 = voxel_hash(cell + vec3(1, 1, 1));
  return mix(mix(mix(n000, n100, f.x), mix(n010, n110, f.x), f.y), mix(mix(n001, n101, f.x), mix(n011, n111, f.x), f.y),
             f.z);
}

#endif
