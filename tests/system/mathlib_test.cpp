/*
 * Checks vector, matrix, quaternion, inverse, projection and view functions against hand-worked
 * values, algebraic properties and each other. Matrices hold sixteen floats row by row and
 * multiply column vectors, so element (r, c) is m[4 * r + c] and a translation sits in m[3], m[7]
 * and m[11]. Later groups build on earlier ones: products of simple matrices supply the expected
 * values for Euler angles and the input for inverses. Several outputs are filled with a junk
 * number beforehand, so that an element left unwritten shows up.
 */
#include "system/mathlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/math_test_util.h"

namespace {

using mathtest::expect_matrix_near;
using mathtest::expect_vec3_near;
using mathtest::scaling;
using mathtest::translation;

// Room for float rounding in values of about 1. Checks that pass 0 instead ask for exact results.
constexpr float kTol = 1e-5f;

// Distinct, non-symmetric values so that a wrong index shows.
Matrix numbered() {
  Matrix M;
  for (int i = 0; i < 16; ++i) {
    // Signs alternate as well as sizes: row 0 is 1, -2, 3, -4 and row 1 is 5, -6, 7, -8.
    M.m[i] = static_cast<float>(i + 1) * (i % 2 ? -1.0f : 1.0f);
  }
  return M;
}

void expect_identity(const Matrix& M, float tol, const std::string& what) {
  Matrix I;
  matrix_identity(I);
  expect_matrix_near(M, I, tol, what);
}

// Compares component by component, so q and -q count as different here although they stand for the
// same rotation.
void expect_quat_near(const quat& a, const quat& b, float tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
  EXPECT_NEAR(a.w, b.w, tol) << what;
}

std::string angles_text(float x, float y, float z) {
  return "euler(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
}

// ---- vectors ------------------------------------------------------------------

TEST(MathVectors, OperatorsDotAndCross) {
  const vec3 a{1, 2, 3}, b{4, -5, 6};
  expect_vec3_near(a + b, {5, -3, 9}, 0, "a + b");
  expect_vec3_near(a - b, {-3, 7, -3}, 0, "a - b");
  expect_vec3_near(a * 2.0f, {2, 4, 6}, 0, "a * 2");
  expect_vec3_near(2.0f * a, {2, 4, 6}, 0, "2 * a");
  expect_vec3_near(-a, {-1, -2, -3}, 0, "-a");
  EXPECT_FLOAT_EQ(dot(a, b), 4 - 10 + 18);
  // Right-handed: x cross y = z, and the cross product is orthogonal to both.
  expect_vec3_near(cross({1, 0, 0}, {0, 1, 0}), {0, 0, 1}, 0, "x cross y");
  // Works out to (27, 6, -13): dotted with a it gives 27 + 12 - 39 = 0, with b 108 - 30 - 78 = 0.
  const vec3 c = cross(a, b);
  EXPECT_NEAR(dot(c, a), 0.0f, 1e-4f);
  EXPECT_NEAR(dot(c, b), 0.0f, 1e-4f);

  const vec2 p = vec2_make(1.5f, -2.0f);
  EXPECT_EQ(p.x, 1.5f);
  EXPECT_EQ(p.y, -2.0f);
  EXPECT_FLOAT_EQ(dot(p + vec2{0.5f, 1.0f}, vec2{1, 1}), 1.0f);
  // The product (0.5, 1, 1.5, 2) less 0.5 each is (0, 0.5, 1, 1.5), and the dot with ones sums
  // that to 3.
  const vec4 q = vec4{1, 2, 3, 4} * 0.5f - vec4{0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_FLOAT_EQ(dot(q, vec4{1, 1, 1, 1}), 3.0f);
}

TEST(MathVectors, LengthAndNormalize) {
  EXPECT_FLOAT_EQ(vec3_length({1, 2, 2}), 3.0f);
  EXPECT_FLOAT_EQ(vec3_length({0, -4, 3}), 5.0f);

  struct Case {
    vec3 in;
    vec3 expected;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},  // zero length comes back unchanged, not NaN
      {{3, 4, 0}, {0.6f, 0.8f, 0}},
      {{0, 0, -7}, {0, 0, -1}},
      {{1, 1, 1}, {0.57735027f, 0.57735027f, 0.57735027f}},
  };
  for (const Case& c : cases) {
    const vec3 n = vec3_normalize(c.in);
    EXPECT_FALSE(std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z));
    expect_vec3_near(n, c.expected, kTol, "normalize");
  }
}

TEST(MathVectors, RotateAxisAngleIsRightHanded) {
  const float k = 0.57735027f;  // 1 / sqrt(3)
  struct Case {
    vec3 v, axis;
    float degrees;
    vec3 expected;
  };
  const Case cases[] = {
      {{1, 0, 0}, {0, 0, 1}, 90, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, 90, {0, 0, 1}},
      {{0, 0, 1}, {0, 1, 0}, 90, {1, 0, 0}},
      {{1, 0, 0}, {0, 0, 1}, -90, {0, -1, 0}},
      {{1, 2, 3}, {0, 1, 0}, 180, {-1, 2, -3}},
      {{1, 0, 0}, {k, k, k}, 120, {0, 1, 0}},  // cycles x -> y -> z
      {{0, 1, 0}, {k, k, k}, 120, {0, 0, 1}},
      {{2, 5, -1}, {0, 0, 1}, 0, {2, 5, -1}},
  };
  for (const Case& c : cases) {
    // The rotation overwrites its argument, so it works on a copy of the constant table entry.
    vec3 v = c.v;
    rotate_axis_angle(v, c.axis, c.degrees);
    expect_vec3_near(v, c.expected, 1e-5f, "rotate by " + std::to_string(c.degrees));
  }
}

TEST(MathVectors, RotateAndTransformByMatrix) {
  Matrix M = numbered();
  const vec3 r = matrix_rotate_vec3({1, 2, 3}, M);
  // Rows of the upper 3x3 dotted with the vector; column 3 (translation) ignored.
  expect_vec3_near(r, {1 * 1 - 2 * 2 + 3 * 3, 5 * 1 - 6 * 2 + 7 * 3, 9 * 1 - 10 * 2 + 11 * 3}, 0,
                   "rotate_vec3");

  // The fourth component brings column 3 in: x is 1 - 4 + 9 = 6 as in the rotation above, then -4
  // * 4 makes it -10.
  const vec4 t = matrix_transform_vec4({1, 2, 3, 4}, M);
  EXPECT_FLOAT_EQ(t.x, 1 * 1 - 2 * 2 + 3 * 3 - 4 * 4);
  EXPECT_FLOAT_EQ(t.y, 5 * 1 - 6 * 2 + 7 * 3 - 8 * 4);
  EXPECT_FLOAT_EQ(t.z, 9 * 1 - 10 * 2 + 11 * 3 - 12 * 4);
  EXPECT_FLOAT_EQ(t.w, 13 * 1 - 14 * 2 + 15 * 3 - 16 * 4);

  // Points (w = 1) are translated, directions (w = 0) are not.
  const Matrix T = translation(5, 6, 7);
  const vec4 p = matrix_transform_vec4({1, 1, 1, 1}, T);
  const vec4 d = matrix_transform_vec4({1, 1, 1, 0}, T);
  EXPECT_FLOAT_EQ(p.x, 6);
  EXPECT_FLOAT_EQ(p.y, 7);
  EXPECT_FLOAT_EQ(p.z, 8);
  EXPECT_FLOAT_EQ(p.w, 1);
  EXPECT_FLOAT_EQ(d.x, 1);
  EXPECT_FLOAT_EQ(d.w, 0);
  expect_vec3_near(matrix_rotate_vec3({1, 1, 1}, T), {1, 1, 1}, 0, "rotate ignores translation");
}

// ---- matrix layout, transpose and products ----------------------------------------

TEST(MathMatrix, IdentityAndTranspose) {
  Matrix I;
  for (float& v : I.m) v = 42.0f;
  matrix_identity(I);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(I.m[4 * r + c], r == c ? 1.0f : 0.0f);
    }
  }

  const Matrix M = numbered();
  Matrix T;
  matrix_transpose(M, T);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(T.m[4 * r + c], M.m[4 * c + r]);
    }
  }
  // In place gives the same result as into a separate matrix.
  Matrix inplace = M;
  // Each off-diagonal pair has to be swapped through a temporary: writing m[1] from m[4] first
  // would lose the value that m[4] needs.
  matrix_transpose(inplace, inplace);
  expect_matrix_near(inplace, T, 0, "in-place transpose");
}

TEST(MathMatrix, Transpose3x3KeepsTranslationAndLeavesLastRow) {
  const Matrix M = numbered();
  for (bool in_place : {false, true}) {
    Matrix out;
    // The marker value tells a last row that was left alone from one that was written with zeros
    // or copied from M.
    for (float& v : out.m) v = -99.0f;
    if (in_place) {
      out = M;
      // The in-place run starts with M's own last row, so the marker is put there too and one set
      // of checks serves both runs.
      out.m[12] = out.m[13] = out.m[14] = out.m[15] = -99.0f;
      matrix34_transpose3x3(out, out);
    } else {
      matrix34_transpose3x3(M, out);
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out.m[4 * r + c], M.m[4 * c + r]) << "in_place " << in_place;
      }
      // Column 3 is carried over as it is, neither transposed nor negated, so the result is not by
      // itself an inverse of a matrix that translates.
      EXPECT_EQ(out.m[4 * r + 3], M.m[4 * r + 3]) << "translation row " << r;
    }
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(out.m[12 + c], -99.0f) << "row 3 must not be written";
    }
  }
}

TEST(MathMatrix, MultiplyAppliesFirstArgumentFirst) {
  const Matrix T = translation(1, 0, 0);
  const Matrix R = matrix_from_euler(0, 0, 90);

  // (T, out, R) gives R * T: the point is translated first, then rotated.
  Matrix RT;
  // The output is the middle argument here but the last one in matrix_multiply_into. The origin
  // moves to (1, 0, 0) and then turns 90 degrees about z to (0, 1, 0).
  matrix_multiply(T, RT, R);
  const vec4 p = matrix_transform_vec4({0, 0, 0, 1}, RT);
  EXPECT_NEAR(p.x, 0, kTol);
  EXPECT_NEAR(p.y, 1, kTol);
  EXPECT_NEAR(p.z, 0, kTol);
  EXPECT_NEAR(p.w, 1, kTol);
  // The translation of R * T is the rotated translation.
  EXPECT_NEAR(RT.m[3], 0, kTol);
  EXPECT_NEAR(RT.m[7], 1, kTol);

  Matrix into;
  matrix_multiply_into(T, R, into);
  expect_matrix_near(into, RT, 0, "multiply_into");

  // Element check against the definition out_rc = sum_k b_rk a_kc.
  const Matrix A = numbered();
  Matrix B;
  matrix_transpose(numbered(), B);
  // Without this change B would be the exact transpose of A and the product B * A symmetric, so a
  // result with rows and columns swapped would still pass.
  B.m[5] = 0.25f;
  Matrix P;
  matrix_multiply(A, P, B);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += B.m[4 * r + k] * A.m[4 * k + c];
      EXPECT_FLOAT_EQ(P.m[4 * r + c], sum) << "m" << r << c;
    }
  }
}

TEST(MathMatrix, MultiplyOutputMayAliasEitherInput) {
  const Matrix A = numbered();
  Matrix B;
  matrix_transpose(A, B);
  // Breaks the symmetry of the product here as well, so that swapped rows and columns cannot go
  // unnoticed.
  B.m[0] = 3.0f;
  Matrix expected;
  // The reference result is written to a matrix of its own, free of any aliasing.
  matrix_multiply(A, expected, B);

  struct Case {
    const char* what;
    bool into;
    bool alias_a;
  };
  const Case cases[] = {
      {"multiply out=a", false, true},
      {"multiply out=b", false, false},
      {"multiply_into out=a", true, true},
      {"multiply_into out=b", true, false},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, because the call overwrites whichever input the output refers
    // to.
    Matrix a = A, b = B;
    Matrix& out = c.alias_a ? a : b;
    if (c.into) {
      matrix_multiply_into(a, b, out);
    } else {
      matrix_multiply(a, out, b);
    }
    expect_matrix_near(out, expected, 0, c.what);
  }
}

// ---- rotations ------------------------------------------------------------------

TEST(MathRotation, EulerMapsAxes) {
  struct Case {
    float x, y, z;
    vec3 in, expected;
  };
  const Case cases[] = {
      {90, 0, 0, {0, 1, 0}, {0, 0, 1}},
      {0, 90, 0, {0, 0, 1}, {1, 0, 0}},
      {0, 0, 90, {1, 0, 0}, {0, 1, 0}},
      {-90, 0, 0, {0, 1, 0}, {0, 0, -1}},
      {0, 180, 0, {1, 2, 3}, {-1, 2, -3}},
  };
  for (const Case& c : cases) {
    const Matrix M = matrix_from_euler(c.x, c.y, c.z);
    expect_vec3_near(matrix_rotate_vec3(c.in, M), c.expected, 1e-6f, angles_text(c.x, c.y, c.z));
    // These elements are compared exactly: a pure rotation has no translation to pick up rounding.
    EXPECT_EQ(M.m[3], 0.0f);
    EXPECT_EQ(M.m[7], 0.0f);
    EXPECT_EQ(M.m[11], 0.0f);
    EXPECT_EQ(M.m[15], 1.0f);
  }
}

TEST(MathRotation, EulerOrderIsYThenXThenZ) {
  // Ry(y) * Rx(x) * Rz(z): z acts first. Build it from single-axis rotations.
  const float x = 30, y = -40, z = 75;
  Matrix xz, yxz;
  // The first argument acts first, so z is applied here before x, and y follows in the next
  // product.
  matrix_multiply(matrix_from_euler(0, 0, z), xz, matrix_from_euler(x, 0, 0));
  matrix_multiply(xz, yxz, matrix_from_euler(0, y, 0));
  expect_matrix_near(matrix_from_euler(x, y, z), yxz, 1e-6f, "composed euler");

  // All-zero angles give the exact identity.
  const Matrix zero = matrix_from_euler(0, 0, 0);
  Matrix I;
  matrix_identity(I);
  expect_matrix_near(zero, I, 0, "zero angles");
}

TEST(MathRotation, QuaternionFromEulerKnownValues) {
  struct Case {
    float x, y, z;
    quat expected;
  };
  // Components use half the angle: 90 degrees about x gives sin 45 = cos 45 = 0.7071, and 180
  // degrees gives sin 90 = 1 with w = 0.
  const Case cases[] = {
      {90, 0, 0, {0.7071f, 0, 0, 0.7071f}},
      {180, 0, 0, {1, 0, 0, 0}},
      {10, 20, 30, {0.1277f, 0.1449f, 0.2393f, 0.9515f}},
  };
  for (const Case& c : cases) {
    // Four decimal places.
    expect_quat_near(quat_from_euler(c.x, c.y, c.z), c.expected, 5e-5f, angles_text(c.x, c.y, c.z));
  }
}

TEST(MathRotation, QuaternionFromEulerMatchesMatrixInEveryCase) {
  // Angles chosen to reach each branch of the conversion: trace >= 0, and the
  // x, y and z largest-diagonal cases.
  struct Case {
    float x, y, z;
    int selected;  // component of the branch taken: 0 = x, 1 = y, 2 = z, 3 = w
  };
  // For (0, 180, 0) the diagonal is -1, 1, -1: the trace is -1, so w is not used, and the largest
  // entry is the y one. For (90, 90, 90) the trace is 1, which selects w.
  const Case cases[] = {
      {10, 20, 30, 3},  {0, 0, 0, 3},      {-45, 60, 15, 3},
      {180, 0, 0, 0},   {170, 10, -5, 0},  {0, 180, 0, 1},
      {10, 175, 5, 1},  {0, 0, 180, 2},    {5, -8, 172, 2},
      {-120, 45, 200, 1}, {90, 90, 90, 3}, {135, -135, 45, 2},
  };
  for (const Case& c : cases) {
    const std::string what = angles_text(c.x, c.y, c.z);
    const quat q = quat_from_euler(c.x, c.y, c.z);
    const float norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    EXPECT_NEAR(norm, 1.0f, 1e-5f) << what;
    // Since q and -q give the same matrix, this comparison cannot see the sign; the check on the
    // selected component below does.
    expect_matrix_near(matrix_from_quaternion(q), matrix_from_euler(c.x, c.y, c.z), 2e-5f, what);
    // The order must match the numbering of selected, with w last.
    const float comps[4] = {q.x, q.y, q.z, q.w};
    // The branch's own component comes out positive, and it is at least 0.5 in
    // magnitude (the branch is picked so that it is not small).
    EXPECT_GE(comps[c.selected], 0.5f) << what;
  }
}

TEST(MathRotation, MatrixFromQuaternionLayout) {
  // 90 degrees about z: (1, 0, 0) goes to (0, 1, 0).
  const float h = std::sqrt(0.5f);
  // Half of 90 degrees is 45, whose sine and cosine are both h, which go to z and w.
  const Matrix M = matrix_from_quaternion({0, 0, h, h});
  expect_vec3_near(matrix_rotate_vec3({1, 0, 0}, M), {0, 1, 0}, 1e-6f, "quat z90");
  EXPECT_EQ(M.m[3], 0.0f);
  EXPECT_EQ(M.m[12], 0.0f);
  EXPECT_EQ(M.m[15], 1.0f);
  expect_identity(matrix_from_quaternion({0, 0, 0, 1}), 0, "unit quaternion");
}

TEST(MathRotation, SlerpOfOppositeQuaternionsGivesNegatedFirst) {
  const quat a = quat_from_euler(10, 20, 30);
  // The dot product with a is -1, although both describe the same rotation. The blend has to flip
  // the sign of a and stay at neg_a for each t, even at t = 0, where the result is therefore not a
  // itself.
  const quat neg_a{-a.x, -a.y, -a.z, -a.w};
  for (float t : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f}) {
    quat out;
    quat_slerp(out, t, a, neg_a);
    expect_quat_near(out, neg_a, 1e-6f, "t=" + std::to_string(t));
  }
}

TEST(MathRotation, SlerpFollowsTheArc) {
  const quat id{0, 0, 0, 1};
  // The dot product with id is cos 45 = 0.707, well below the limit for linear blending. At t =
  // 0.25 the arc gives x = sin 11.25 = 0.195, where a linear blend would give 0.177.
  const quat x90 = quat_from_euler(90, 0, 0);
  struct Case {
    float t;
    float expected_angle;  // degrees about x
  };
  const Case cases[] = {{0, 0}, {0.25f, 22.5f}, {0.5f, 45}, {0.75f, 67.5f}, {1, 90}};
  for (const Case& c : cases) {
    quat out;
    quat_slerp(out, c.t, id, x90);
    expect_quat_near(out, quat_from_euler(c.expected_angle, 0, 0), 1e-5f, "t=" + std::to_string(c.t));
  }

  // Nearly equal inputs (dot >= 0.999) are blended linearly, without renormalising.
  const quat near = quat_from_euler(1, 0, 0);
  quat lin;
  // One degree apart means a dot product of cos 0.5, about 0.99996, so this takes the linear path.
  // id adds 0.5 to w and nothing to x.
  quat_slerp(lin, 0.5f, id, near);
  expect_quat_near(lin, {0.5f * near.x, 0, 0, 0.5f + 0.5f * near.w}, 1e-7f, "linear blend");

  // The output may be one of the inputs.
  quat a = id, b = x90, expected;
  quat_slerp(expected, 0.3f, id, x90);
  quat_slerp(a, 0.3f, a, b);
  expect_quat_near(a, expected, 0, "out aliases a");
  // The previous call wrote its result into a, so the input is restored before b becomes the
  // output.
  a = id;
  quat_slerp(b, 0.3f, a, b);
  expect_quat_near(b, expected, 0, "out aliases b");
}

// ---- inverses ---------------------------------------------------------------------

TEST(MathInverse, RigidAndAffineInvert) {
  struct Case {
    float ex, ey, ez;
    vec3 translate;
    vec3 scale;
  };
  const Case cases[] = {
      {0, 0, 0, {0, 0, 0}, {1, 1, 1}},
      {30, -40, 75, {1, 2, 3}, {1, 1, 1}},
      {90, 0, 0, {-5, 0.5f, 10}, {2, 0.5f, 4}},
      {-120, 45, 200, {100, -3, 7}, {0.1f, 3, 1}},
  };
  for (const Case& c : cases) {
    const std::string what = angles_text(c.ex, c.ey, c.ez);
    // world = T * R * S
    Matrix RS, world;
    // The scale is the first argument and so acts first, then the rotation; the next product adds
    // the translation last, which keeps it unscaled.
    matrix_multiply(scaling(c.scale.x, c.scale.y, c.scale.z), RS, matrix_from_euler(c.ex, c.ey, c.ez));
    matrix_multiply(RS, world, translation(c.translate.x, c.translate.y, c.translate.z));

    Matrix inv, product;
    matrix_inverse_affine(world, inv);
    matrix_multiply(world, product, inv);
    // The tolerance is wider than for the rigid inverse because a translation of 100 divided by a
    // scale of 0.1 puts numbers in the hundreds into the inverse, and their rounding errors grow
    // with them.
    expect_identity(product, 2e-4f, "affine " + what);

    Matrix inplace = world;
    matrix_inverse_affine(inplace, inplace);
    expect_matrix_near(inplace, inv, 0, "affine in place " + what);

    // A rigid transform is rotation and translation only, so scaled cases are left out. The exact
    // comparison works because the table holds literal ones.
    if (c.scale.x == 1 && c.scale.y == 1 && c.scale.z == 1) {
      Matrix rinv;
      matrix_inverse_rigid(world, rinv);
      matrix_multiply(world, product, rinv);
      expect_identity(product, 1e-5f, "rigid " + what);
      // The product above was rinv * world; this one is world * rinv, so the inverse is checked
      // from both sides.
      matrix_multiply(rinv, product, world);
      expect_identity(product, 1e-5f, "rigid other side " + what);

      Matrix rinplace = world;
      matrix_inverse_rigid(rinplace, rinplace);
      expect_matrix_near(rinplace, rinv, 0, "rigid in place " + what);
    }
  }
}

TEST(MathInverse, RigidReadsOnlyTheTopRows) {
  Matrix world = translation(1, 2, 3);
  world.m[12] = 7;  // garbage in the last row must not matter
  world.m[15] = 9;
  Matrix inv;
  matrix_inverse_rigid(world, inv);
  // The expected last row is that of a plain translation, so the 7 and 9 must not be carried into
  // the result either.
  Matrix expected = translation(-1, -2, -3);
  expect_matrix_near(inv, expected, 0, "rigid inverse of a translation");
}

// ---- projections and views ----------------------------------------------------------

TEST(MathProjection, OrthographicUnitVolumeIsIdentity) {
  Matrix M;
  for (float& v : M.m) v = 5.0f;
  // The arguments run left, right, bottom, top, near, far. This box is already the target volume,
  // with x and y from -1 to 1 and depth from 0 to 1, so nothing has to change.
  matrix_orthographic(M, -1, 1, -1, 1, 0, 1);
  expect_identity(M, 0, "orthographic");
}

TEST(MathProjection, OrthographicMapsCornersAndDepth) {
  struct Case {
    float l, r, b, t, n, f;
  };
  const Case cases[] = {
      {0, 1920, 0, 1080, 0.1f, 100},
      {-10, 30, 5, -5, -2, 2},  // bottom > top: y points down, nothing flipped here
      {2, 4, 6, 8, 10, 20},
  };
  for (const Case& c : cases) {
    Matrix M;
    matrix_orthographic(M, c.l, c.r, c.b, c.t, c.n, c.f);
    // The near lower-left corner must land on (-1, -1, 0) and the opposite far one on (1, 1, 1).
    // In the last case x from 2 to 4 has scale 1 and offset -3, and depth from 10 to 20 has scale
    // 0.1 and offset -1.
    const vec4 lo = matrix_transform_vec4({c.l, c.b, c.n, 1}, M);
    const vec4 hi = matrix_transform_vec4({c.r, c.t, c.f, 1}, M);
    EXPECT_NEAR(lo.x, -1, 1e-5f);
    EXPECT_NEAR(lo.y, -1, 1e-5f);
    EXPECT_NEAR(lo.z, 0, 1e-5f);
    EXPECT_NEAR(hi.x, 1, 1e-5f);
    EXPECT_NEAR(hi.y, 1, 1e-5f);
    EXPECT_NEAR(hi.z, 1, 1e-5f);
    EXPECT_EQ(hi.w, 1.0f);
    // Zeros in the last row keep w at 1, so no perspective divide is needed.
    EXPECT_EQ(M.m[12], 0.0f);
    EXPECT_EQ(M.m[14], 0.0f);
  }
}

TEST(MathView, LookAtRollBuildsViewAxes) {
  struct Case {
    vec3 eye, target;
    float roll;
  };
  // In none of these cases is the view direction parallel to the rolled up hint; there the right
  // axis, perpendicular to both, would be undefined.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 1}, 0},   {{0, 0, 0}, {0, 0, 1}, 90},  {{1, 2, 3}, {4, -2, 8}, 0},
      {{5, 5, 5}, {0, 0, 0}, 30},  {{0, 1, 0}, {3, 1, 0}, -45}, {{-2, 0, 4}, {-2, 3, 5}, 180},
  };
  for (const Case& c : cases) {
    Matrix M;
    for (float& v : M.m) v = 3.0f;
    matrix_look_at_roll(M, c.eye, c.target, c.roll);
    // The rows of the matrix are the view axes in world coordinates: right, up and view direction.
    const vec3 r{M.m[0], M.m[1], M.m[2]}, u{M.m[4], M.m[5], M.m[6]}, d{M.m[8], M.m[9], M.m[10]};
    const std::string what = "roll " + std::to_string(c.roll);

    // The view direction becomes +z.
    expect_vec3_near(matrix_rotate_vec3(vec3_normalize(c.target - c.eye), M), {0, 0, 1}, 1e-5f, what);
    // Orthonormal, right-handed (r = u x d), no translation, affine last row.
    EXPECT_NEAR(vec3_length(r), 1, 1e-5f) << what;
    EXPECT_NEAR(vec3_length(u), 1, 1e-5f) << what;
    EXPECT_NEAR(dot(r, u), 0, 1e-5f) << what;
    EXPECT_NEAR(dot(u, d), 0, 1e-5f) << what;
    expect_vec3_near(cross(u, d), r, 1e-5f, what);
    // The eye position appears nowhere in the matrix, even for eyes away from the origin: it only
    // helps to set the direction.
    EXPECT_EQ(M.m[3], 0.0f);
    EXPECT_EQ(M.m[7], 0.0f);
    EXPECT_EQ(M.m[11], 0.0f);
    EXPECT_EQ(M.m[12], 0.0f);
    EXPECT_EQ(M.m[15], 1.0f);
    // The up row lies in the plane of d and the rolled up hint, on the hint's side.
    const float roll = c.roll * kDegToRad;
    // Roll 0 gives +y as the hint, and roll 90 gives +x.
    const vec3 hint{std::sin(roll), std::cos(roll), 0};
    EXPECT_GT(dot(u, hint), 0) << what;
    // The right axis is perpendicular to both d and the hint, which is what keeps u in their
    // plane; the sign check before it rules out an upside-down u.
    EXPECT_NEAR(dot(r, hint), 0, 1e-5f) << what;
  }

  // Looking down +z without roll is the identity; roll 90 makes +x the up axis.
  Matrix M;
  matrix_look_at_roll(M, {0, 0, 0}, {0, 0, 5}, 0);
  expect_identity(M, 1e-6f, "look down +z");
  // The hint is now (1, 0, 0) and the direction (0, 0, 1); their cross product, hint x direction,
  // is (0, -1, 0), the right axis expected below.
  matrix_look_at_roll(M, {0, 0, 0}, {0, 0, 5}, 90);
  expect_vec3_near({M.m[4], M.m[5], M.m[6]}, {1, 0, 0}, 1e-6f, "rolled up");
  expect_vec3_near({M.m[0], M.m[1], M.m[2]}, {0, -1, 0}, 1e-6f, "rolled right");
}

}  // namespace
