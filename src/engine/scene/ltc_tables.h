// The two linearly-transformed-cosine tables for GGX area lighting, fitted by
// tools/gen_ltc_tables and compiled into the program. Each is 64 x 64 texels of
// four floats (rgba32f), row-major, row 0 first: columns run over roughness,
// rows over the view angle.
//   kLtc1Table: the inverse transform's terms (m00, m20, m02, m22), normalised
//               by its middle element
//   kLtc2Table: (magnitude, Fresnel, 0, horizon-clipped sphere term)
#pragma once

#include <cstddef>

inline constexpr int kLtcTableWidth = 64;
inline constexpr size_t kLtcTableFloats = 64 * 64 * 4;
inline constexpr size_t kLtcTableBytes = kLtcTableFloats * sizeof(float);  // 65,536

extern const float kLtc1Table[kLtcTableFloats];
extern const float kLtc2Table[kLtcTableFloats];
