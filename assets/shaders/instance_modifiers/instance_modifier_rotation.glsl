// Rotations the instance modifiers apply to an instance's linear part.
#ifndef INSTANCE_MODIFIER_ROTATION_GLSL
#define INSTANCE_MODIFIER_ROTATION_GLSL

// The rotation of Euler angles in radians: Ry(y) * Rx(x) * Rz(z), as the node
// transforms build theirs.
mat3 instance_modifier_euler(vec3 a) {
  float cx = cos(a.x), sx = sin(a.x);
  float cy = cos(a.y), sy = sin(a.y);
  float cz = cos(a.z), sz = sin(a.z);
  mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, cx, sx, 0.0, -sx, cx);
  mat3 ry = mat3(cy, 0.0, -sy, 0.0, 1.0, 0.0, sy, 0.0, cy);
  mat3 rz = mat3(cz, sz, 0.0, -sz, cz, 0.0, 0.0, 0.0, 1.0);
  return ry * rx * rz;
}

// The shortest rotation that takes unit vector u onto unit vector v; half a turn
// about an axis perpendicular to u when they point apart.
mat3 instance_modifier_rotation_between(vec3 u, vec3 v) {
  float c = dot(u, v);
  vec3 k = cross(u, v);
  mat3 kx = mat3(0.0, k.z, -k.y, -k.z, 0.0, k.x, k.y, -k.x, 0.0);
  mat3 turn = mat3(1.0) + kx + kx * kx * (1.0 / max(1.0 + c, 1e-8));
  vec3 side = abs(u.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
  vec3 n = normalize(cross(u, side));
  mat3 half_turn = 2.0 * outerProduct(n, n) - mat3(1.0);
  return c < -0.9999 ? half_turn : turn;
}

#endif
