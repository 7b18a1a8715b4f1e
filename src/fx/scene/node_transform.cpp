/*
 * Composes the model matrix in row-major storage, with the Cvar overload only unpacking its values
 * for the plain one.
 */
#include "fx/scene/node_transform.h"

Matrix transform_matrix(vec3 position, vec3 rotation_degrees, vec3 scale) {
  Matrix m = matrix_from_euler(rotation_degrees.x, rotation_degrees.y, rotation_degrees.z);
  const float s[3] = {scale.x, scale.y, scale.z};
  for (int row = 0; row < 3; ++row) {
    // Scaling by column applies the scale before the rotation: scale (2, 1, 1) doubles elements 0,
    // 4 and 8, the rotated x axis.
    for (int col = 0; col < 3; ++col) m.m[4 * row + col] *= s[col];
  }
  m.m[3] = position.x;
  m.m[7] = position.y;
  m.m[11] = position.z;
  m.m[12] = 0.0f;
  m.m[13] = 0.0f;
  m.m[14] = 0.0f;
  m.m[15] = 1.0f;
  return m;
}

Matrix node_transform_matrix(const Cvar& position, const Cvar& rotation, const Cvar* scale) {
  const vec3 s = scale ? vec3{scale->value[0], scale->value[1], scale->value[2]} : vec3{1.0f, 1.0f, 1.0f};
  return transform_matrix({position.value[0], position.value[1], position.value[2]},
                          {rotation.value[0], rotation.value[1], rotation.value[2]}, s);
}
