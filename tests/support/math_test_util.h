// Matrices and vectors for the tests of the math library and of what is built on
// it: matrices written as on paper, simple transforms and near-comparisons that
// name the element that differs.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "system/mathlib.h"

namespace mathtest {

// Row by row, as written on paper.
inline Matrix rows(std::initializer_list<float> values) {
  Matrix M{};
  int i = 0;
  for (float v : values) {
    M.m[i++] = v;
  }
  return M;
}

inline Matrix translation(float x, float y, float z) {
  Matrix M;
  matrix_identity(M);
  M.m[3] = x;
  M.m[7] = y;
  M.m[11] = z;
  return M;
}

inline Matrix scaling(float x, float y, float z) {
  Matrix M;
  matrix_identity(M);
  M.m[0] = x;
  M.m[5] = y;
  M.m[10] = z;
  return M;
}

inline void expect_matrix_near(const Matrix& actual, const Matrix& expected, float tol, const std::string& what) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(actual.m[i], expected.m[i], tol) << what << ": element m" << i / 4 << i % 4;
  }
}

inline void expect_vec3_near(const vec3& a, const vec3& b, float tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what << " (x)";
  EXPECT_NEAR(a.y, b.y, tol) << what << " (y)";
  EXPECT_NEAR(a.z, b.z, tol) << what << " (z)";
}

}  // namespace mathtest
