/*
 * Does vector, matrix and quaternion arithmetic for 3D transforms. Matrices are stored row by row
 * and multiply column vectors, so translation sits in column 3 and an affine matrix ends in the
 * row 0 0 0 1. Euler angles become a matrix first and a quaternion from that matrix, which keeps
 * one rotation order for both. Functions that take one matrix and write another work from a copy
 * of the input, so both may be the same object.
 */
#include "system/mathlib.h"

#include <cmath>

namespace {

inline float& at(Matrix& M, int r, int c) { return M.m[4 * r + c]; }
inline float at(const Matrix& M, int r, int c) { return M.m[4 * r + c]; }

void set_last_row_affine(Matrix& M) {
  at(M, 3, 0) = 0.0f;
  at(M, 3, 1) = 0.0f;
  at(M, 3, 2) = 0.0f;
  at(M, 3, 3) = 1.0f;
}

}  // namespace

// ---- vectors ------------------------------------------------------------------

vec2 vec2_make(float x, float y) { return {x, y}; }

float vec3_length(const vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// A zero-length vector comes back unchanged instead of being divided by zero, so callers can't
// assume a unit result.
vec3 vec3_normalize(const vec3& v) {
  const float len = vec3_length(v);
  if (len == 0.0f) {
    return v;
  }
  return v * (1.0f / len);
}

// Builds the rotation matrix for an axis and angle and applies it to v in place. The axis must
// have unit length, or the vector is distorted as well as turned. Turning (1, 0, 0) by 90 degrees
// about (0, 0, 1) gives (0, 1, 0).
void rotate_axis_angle(vec3& v, const vec3& axis, float angle_degrees) {
  const double angle = static_cast<double>(angle_degrees) / 180.0 * 3.14159265358979323846;
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  const double k = 1.0 - c;
  const double ax = axis.x, ay = axis.y, az = axis.z;
  // The old components are kept because v.x is overwritten before v.y and v.z are computed from
  // it.
  const double x = v.x, y = v.y, z = v.z;

  const double r00 = c + ax * ax * k, r01 = ax * ay * k - az * s, r02 = ax * az * k + ay * s;
  const double r10 = ay * ax * k + az * s, r11 = c + ay * ay * k, r12 = ay * az * k - ax * s;
  const double r20 = az * ax * k - ay * s, r21 = az * ay * k + ax * s, r22 = c + az * az * k;

  v.x = static_cast<float>(r00 * x + r01 * y + r02 * z);
  v.y = static_cast<float>(r10 * x + r11 * y + r12 * z);
  v.z = static_cast<float>(r20 * x + r21 * y + r22 * z);
}

// Column 3 is left out, so directions are turned and scaled but not moved.
vec3 matrix_rotate_vec3(const vec3& v, const Matrix& M) {
  return {at(M, 0, 0) * v.x + at(M, 0, 1) * v.y + at(M, 0, 2) * v.z,
          at(M, 1, 0) * v.x + at(M, 1, 1) * v.y + at(M, 1, 2) * v.z,
          at(M, 2, 0) * v.x + at(M, 2, 1) * v.y + at(M, 2, 2) * v.z};
}

vec4 matrix_transform_vec4(const vec4& v, const Matrix& M) {
  auto row = [&](int r) {
    return at(M, r, 0) * v.x + at(M, r, 1) * v.y + at(M, r, 2) * v.z + at(M, r, 3) * v.w;
  };
  return {row(0), row(1), row(2), row(3)};
}

// ---- matrices -------------------------------------------------------------------

void matrix_identity(Matrix& M) {
  // Indices 0, 5, 10 and 15 are the diagonal.
  for (int i = 0; i < 16; ++i) {
    M.m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  }
}

void matrix_transpose(const Matrix& in, Matrix& out) {
  // Copy first so that transposing in place is safe too.
  const Matrix src = in;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      at(out, r, c) = at(src, c, r);
    }
  }
}

void matrix34_transpose3x3(const Matrix& in, Matrix& out) {
  const Matrix src = in;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      at(out, r, c) = at(src, c, r);
    }
    // The translation column is carried over untransposed. Row 3 of out is not written, so a
    // separate out keeps whatever it held there.
    at(out, r, 3) = at(src, r, 3);
  }
}

// Computes b * a, so the result applies a first and then b. With a moving by 1 along x and b
// scaling by 2, the product moves by 2.
void matrix_multiply(const Matrix& a, Matrix& out, const Matrix& b) {
  // The product is built in a local so that out may alias either input.
  Matrix result;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      result.m[4 * r + c] = at(b, r, 0) * at(a, 0, c) + at(b, r, 1) * at(a, 1, c) +
                            at(b, r, 2) * at(a, 2, c) + at(b, r, 3) * at(a, 3, c);
    }
  }
  out = result;
}

void matrix_multiply_into(const Matrix& a, const Matrix& b, Matrix& out) { matrix_multiply(a, out, b); }

// Expects a unit quaternion; another length gives a matrix that is not a pure rotation.
Matrix matrix_from_quaternion(const quat& q) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  Matrix M;
  at(M, 0, 0) = 1.0f - 2.0f * (y * y + z * z);
  at(M, 0, 1) = 2.0f * (x * y - z * w);
  at(M, 0, 2) = 2.0f * (x * z + y * w);
  at(M, 0, 3) = 0.0f;
  at(M, 1, 0) = 2.0f * (x * y + z * w);
  at(M, 1, 1) = 1.0f - 2.0f * (x * x + z * z);
  at(M, 1, 2) = 2.0f * (y * z - x * w);
  at(M, 1, 3) = 0.0f;
  at(M, 2, 0) = 2.0f * (x * z - y * w);
  at(M, 2, 1) = 2.0f * (y * z + x * w);
  at(M, 2, 2) = 1.0f - 2.0f * (x * x + y * y);
  at(M, 2, 3) = 0.0f;
  set_last_row_affine(M);
  return M;
}

// Angles are in degrees. The matrix is Ry * Rx * Rz: a vector turns about z first, then x, then y.
// Changing that order changes the orientation for the same three angles.
Matrix matrix_from_euler(float x, float y, float z) {
  Matrix M;
  if (x == 0.0f && y == 0.0f && z == 0.0f) {
    matrix_identity(M);
    return M;
  }
  const float rx = x * kDegToRad, ry = y * kDegToRad, rz = z * kDegToRad;
  const float cx = std::cos(rx), sx = std::sin(rx);
  const float cy = std::cos(ry), sy = std::sin(ry);
  const float cz = std::cos(rz), sz = std::sin(rz);

  at(M, 0, 0) = sy * sx * sz + cy * cz;
  at(M, 0, 1) = sy * sx * cz - cy * sz;
  at(M, 0, 2) = sy * cx;
  at(M, 0, 3) = 0.0f;
  at(M, 1, 0) = cx * sz;
  at(M, 1, 1) = cx * cz;
  at(M, 1, 2) = -sx;
  at(M, 1, 3) = 0.0f;
  at(M, 2, 0) = cy * sx * sz - sy * cz;
  at(M, 2, 1) = cy * sx * cz + sy * sz;
  at(M, 2, 2) = cy * cx;
  at(M, 2, 3) = 0.0f;
  set_last_row_affine(M);
  return M;
}

// Recovers the quaternion from the matrix by computing one component from the diagonal and the
// others from sums or differences of mirrored entries. Each branch picks a component whose square
// is at least a quarter, so e stays near 1 or above and the division by its root is stable.
quat quat_from_euler(float x, float y, float z) {
  const Matrix M = matrix_from_euler(x, y, z);
  const float m00 = at(M, 0, 0), m01 = at(M, 0, 1), m02 = at(M, 0, 2);
  const float m10 = at(M, 1, 0), m11 = at(M, 1, 1), m12 = at(M, 1, 2);
  const float m20 = at(M, 2, 0), m21 = at(M, 2, 1), m22 = at(M, 2, 2);

  const float trace = m00 + m11 + m22;
  quat q;
  if (trace >= 0.0f) {
    // Here e is 4w², so s is 1 / (4w) and e * s is w itself.
    const float e = 1.0f + m00 + m11 + m22;
    const float s = 0.5f / std::sqrt(e);
    q = {(m21 - m12) * s, (m02 - m20) * s, (m10 - m01) * s, e * s};
  } else if (!(m11 > m00) && !(m22 > m00)) {
    // x is the largest component. A turn of 180 degrees about x has the diagonal 1, -1, -1, so e
    // is 4, s is 0.25 and the result is about (1, 0, 0, 0).
    const float e = 1.0f + m00 - m11 - m22;
    const float s = 0.5f / std::sqrt(e);
    q = {e * s, (m01 + m10) * s, (m02 + m20) * s, (m21 - m12) * s};
  } else if (m11 > m00 && !(m22 > m11)) {
    const float e = 1.0f - m00 + m11 - m22;
    const float s = 0.5f / std::sqrt(e);
    q = {(m01 + m10) * s, e * s, (m12 + m21) * s, (m02 - m20) * s};
  } else {
    const float e = 1.0f - m00 - m11 + m22;
    const float s = 0.5f / std::sqrt(e);
    q = {(m02 + m20) * s, (m12 + m21) * s, e * s, (m10 - m01) * s};
  }
  return q;
}

void quat_slerp(quat& out, float t, const quat& a_in, const quat& b_in) {
  // Local copies: a may be negated, and out may alias either input.
  quat a = a_in;
  const quat b = b_in;
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // A quaternion and its negation are the same rotation; flipping a makes the blend take the
  // shorter way round.
  if (d < 0.0f) {
    d = -d;
    a = {-a.x, -a.y, -a.z, -a.w};
  }
  float ka, kb;
  // Close to 1 the sine of the angle nears zero and rounding can push d past the range of acos, so
  // nearly equal inputs are blended linearly. That result is not renormalised and may be very
  // slightly short.
  if (d < 0.999f) {
    const float theta = std::acos(d);
    const float sin_theta = std::sin(theta);
    // For d = 0 and t = 0.5 both weights are about 0.707, which keeps the result at unit length.
    ka = std::sin((1.0f - t) * theta) / sin_theta;
    kb = std::sin(t * theta) / sin_theta;
  } else {
    ka = 1.0f - t;
    kb = t;
  }
  out = {ka * a.x + kb * b.x, ka * a.y + kb * b.y, ka * a.z + kb * b.z, ka * a.w + kb * b.w};
}

// Holds only for rotation plus translation: the inverse rotation is the transpose, and the new
// translation is the old one turned by it and negated. Any scale would make the result wrong.
void matrix_inverse_rigid(const Matrix& in, Matrix& out) {
  const Matrix src = in;
  for (int r = 0; r < 3; ++r) {
    double t = 0.0;
    for (int k = 0; k < 3; ++k) {
      at(out, r, k) = at(src, k, r);
      t += static_cast<double>(at(src, k, r)) * static_cast<double>(at(src, k, 3));
    }
    at(out, r, 3) = static_cast<float>(-t);
  }
  set_last_row_affine(out);
}

// Inverts rotation, scale per column and translation. The three columns must be perpendicular and
// non-zero; shear is not undone.
void matrix_inverse_affine(const Matrix& in, Matrix& out) {
  const Matrix src = in;
  float inv_len2[3];
  for (int c = 0; c < 3; ++c) {
    const float x = at(src, 0, c), y = at(src, 1, c), z = at(src, 2, c);
    // The squared length is used because one division makes the column a unit vector and the
    // second undoes its scale: column (2, 0, 0) becomes row (0.5, 0, 0).
    inv_len2[c] = 1.0f / (x * x + y * y + z * z);
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      at(out, r, c) = inv_len2[r] * at(src, c, r);
    }
  }
  for (int r = 0; r < 3; ++r) {
    // Uses the inverted 3x3 part, so it must follow the loop above. With scale 2 and translation 6
    // along x, the result is -3.
    at(out, r, 3) = -(at(out, r, 0) * at(src, 0, 3) + at(out, r, 1) * at(src, 1, 3) +
                      at(out, r, 2) * at(src, 2, 3));
  }
  set_last_row_affine(out);
}

// Maps x and y to -1..1 and depth to 0..1, with znear at 0. For znear 1 and zfar 11, z = 6 gives
// 0.6 - 0.1 = 0.5. Each pair of bounds must differ.
void matrix_orthographic(Matrix& out, float left, float right, float bottom, float top,
                         float znear, float zfar) {
  for (float& v : out.m) {
    v = 0.0f;
  }
  at(out, 0, 0) = 2.0f / (right - left);
  at(out, 0, 3) = -(right + left) / (right - left);
  at(out, 1, 1) = 2.0f / (top - bottom);
  at(out, 1, 3) = -(top + bottom) / (top - bottom);
  at(out, 2, 2) = 1.0f / (zfar - znear);
  at(out, 2, 3) = -znear / (zfar - znear);
  at(out, 3, 3) = 1.0f;
}

// Gives only the rotation into view axes: eye serves to find the direction, and column 3 stays
// zero, so moving by the eye position is left to the caller.
void matrix_look_at_roll(Matrix& out, const vec3& eye, const vec3& target, float roll_degrees) {
  const vec3 d = vec3_normalize(target - eye);
  const float roll = roll_degrees * kDegToRad;
  const vec3 u0 = {std::sin(roll), std::cos(roll), 0.0f};
  // Removes the part of u0 along d, leaving an up vector perpendicular to the view. The view
  // direction must not be parallel to u0, or nothing remains to normalise and rows r and u become
  // zero.
  const vec3 u = vec3_normalize(u0 - d * dot(u0, d));
  const vec3 r = cross(u, d);

  const vec3 rows[3] = {r, u, d};
  for (int i = 0; i < 3; ++i) {
    at(out, i, 0) = rows[i].x;
    at(out, i, 1) = rows[i].y;
    at(out, i, 2) = rows[i].z;
    at(out, i, 3) = 0.0f;
  }
  set_last_row_affine(out);
}
