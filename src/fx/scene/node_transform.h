// The model matrix of a node's transform parameters: translation x rotation x
// scale, the rotation from Euler angles in degrees (matrix_from_euler).
#pragma once

#include "engine/graph/cvar.h"
#include "system/mathlib.h"

// Columns of matrix_from_euler(rotation) scaled by the scale's components, the
// position in the fourth column, last row (0, 0, 0, 1). A null scale is (1, 1, 1).
Matrix node_transform_matrix(const Cvar& position, const Cvar& rotation, const Cvar* scale);
// The same from plain values.
Matrix transform_matrix(vec3 position, vec3 rotation_degrees, vec3 scale);
