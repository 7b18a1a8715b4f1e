// The small vector and matrix library every transform of the program goes through.
//
// Conventions used everywhere in the program:
// - `Matrix` holds 16 floats in row-major order: element mRC (row R, column C) is
//   m[4 * R + C]. Vectors are columns and are transformed as M * v, so the
//   translation sits in the fourth column (m03, m13, m23) and the last row of an
//   affine matrix is (0, 0, 0, 1).
// - Angles are degrees wherever a function takes one.
// - Euler angles (x, y, z) mean Ry(y) * Rx(x) * Rz(z): applied to a column vector,
//   the z rotation acts first, then x, then y.
// - Quaternions are (x, y, z, w) with w the scalar part.
// - The orthographic projection maps depth from 0 (near) to 1 (far).
#pragma once

struct vec2 {
  float x, y;
};

struct vec3 {
  float x, y, z;
};

struct vec4 {
  float x, y, z, w;
};

struct quat {
  float x, y, z, w;
};

struct Matrix {
  float m[16];
};

// Degrees to radians in single precision.
inline constexpr float kDegToRad = 0.017453292f;

// ---- vector operators -------------------------------------------------------

inline vec2 operator+(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline vec2 operator-(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline vec2 operator-(vec2 a) { return {-a.x, -a.y}; }
inline vec2 operator*(vec2 a, float s) { return {a.x * s, a.y * s}; }
inline vec2 operator*(float s, vec2 a) { return a * s; }
inline float dot(vec2 a, vec2 b) { return a.x * b.x + a.y * b.y; }

inline vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3 operator-(vec3 a) { return {-a.x, -a.y, -a.z}; }
inline vec3 operator*(vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline vec3 operator*(float s, vec3 a) { return a * s; }
inline float dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline vec3 cross(vec3 a, vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline vec4 operator+(vec4 a, vec4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
inline vec4 operator-(vec4 a, vec4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
inline vec4 operator-(vec4 a) { return {-a.x, -a.y, -a.z, -a.w}; }
inline vec4 operator*(vec4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline vec4 operator*(float s, vec4 a) { return a * s; }
inline float dot(vec4 a, vec4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// ---- vectors ------------------------------------------------------------------

vec2 vec2_make(float x, float y);

// sqrt(x^2 + y^2 + z^2).
float vec3_length(const vec3& v);

// v / |v|; a vector of length exactly 0 comes back unchanged.
vec3 vec3_normalize(const vec3& v);

// Rotates v in place, right-handed, about the unit axis by the angle in degrees
// (converted in double precision).
void rotate_axis_angle(vec3& v, const vec3& axis, float angle_degrees);

// Upper 3x3 of M times v; the translation is ignored.
vec3 matrix_rotate_vec3(const vec3& v, const Matrix& M);

// M * v.
vec4 matrix_transform_vec4(const vec4& v, const Matrix& M);

// ---- matrices -------------------------------------------------------------------

void matrix_identity(Matrix& M);

// out = in transposed. out may be in (the input is copied first).
void matrix_transpose(const Matrix& in, Matrix& out);

// Rows 0..2 of out get the transposed upper 3x3 of in, each keeping in's
// translation element of that row in column 3; row 3 of out is left untouched.
// out may be in.
void matrix34_transpose3x3(const Matrix& in, Matrix& out);

// out = b * a: the transform that applies a first, then b. out may be a or b.
void matrix_multiply(const Matrix& a, Matrix& out, const Matrix& b);

// The same product b * a with the output last. out may be a or b.
void matrix_multiply_into(const Matrix& a, const Matrix& b, Matrix& out);

// Rotation matrix of the unit quaternion q; no translation, last row (0, 0, 0, 1).
Matrix matrix_from_quaternion(const quat& q);

// Ry(y) * Rx(x) * Rz(z) from degrees; all three exactly 0 gives the identity.
Matrix matrix_from_euler(float x, float y, float z);

// The unit quaternion whose rotation equals matrix_from_euler(x, y, z).
quat quat_from_euler(float x, float y, float z);

// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc; nearly
// equal inputs are blended linearly (not renormalised). out may be a or b.
void quat_slerp(quat& out, float t, const quat& a, const quat& b);

// Inverse of a rotation plus translation (rows 0..2 of in are read). out may be in.
void matrix_inverse_rigid(const Matrix& in, Matrix& out);

// Inverse of rotation * scale plus translation: the upper 3x3 columns must be
// mutually orthogonal and non-zero. out may be in.
void matrix_inverse_affine(const Matrix& in, Matrix& out);

// Orthographic projection: x and y map [left, right] and [bottom, top] to [-1, 1],
// depth maps near to 0 and far to 1. No axis is flipped (pass bottom > top for y down).
void matrix_orthographic(Matrix& out, float left, float right, float bottom, float top,
                         float znear, float zfar);

// Rotation to the view axes looking from eye at target (view space looks along +z),
// rolled by the angle in degrees about the view direction; no translation.
void matrix_look_at_roll(Matrix& out, const vec3& eye, const vec3& target, float roll_degrees);
