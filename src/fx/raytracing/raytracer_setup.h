// The raytracer's CPU-side blocks and tables: the 228-byte "RTSetupBuffer" every
// trace pass reads, the 528-byte "TransformParamsBuffer" of the render callback,
// the bounce-count clamp and the shading rate of a subsampling mode.
//
// Every block is zero-filled before its fields are set.
#pragma once

#include <cstdint>

#include "system/mathlib.h"

class Camera;
class raytracerfx;

// "RTSetupBuffer" (std140, row-major matrices).
struct RTSetup {
  Matrix projection{};          // 0: the camera's projection
  Matrix camera_world{};        // 64: the camera entity's world matrix
  float camera_position[3] = {};  // 128
  int32_t one = 1;              // 140
  float plane_width = 0.0f;     // 144: 2 tan(fov / 2) x 16 / 9
  float plane_height = 0.0f;    // 148: 2 tan(fov / 2)
  float half_plane_width = 0.0f;   // 152
  float half_plane_height = 0.0f;  // 156
  float near_plane = 0.0f;      // 160
  float far_plane = 0.0f;       // 164
  float two_near_far = 0.0f;    // 168: computed in double
  float far_minus_near = 0.0f;  // 172
  float offset_x = 0.0f;        // 176: projection row 0, column 2
  float offset_y = 0.0f;        // 180: projection row 1, column 2
  float width = 0.0f;           // 184: render size
  float height = 0.0f;          // 188
  float primary_range = 0.0f;   // 192
  float secondary_range = 0.0f;   // 196
  float roughness_clamp = 0.0f;   // 200
  float envmap_intensity = 0.0f;  // 204: the current scene player's
  uint32_t light_count = 0;       // 208: lights of the frame's light list
  float start_distance = 0.0f;    // 212
  int32_t ray_kind = -1;          // 216: 33 reflection, 32 transparency, -1 base
  int32_t reflection = 0;         // 220: 1 in the reflection block
  int32_t gradient_row = -1;      // 224: row of "Reflection Gradient", -1 without
};
static_assert(sizeof(RTSetup) == 228);

inline constexpr int32_t kRayKindReflection = 33;
inline constexpr int32_t kRayKindTransparency = 32;

// What the block takes from outside the node and the camera.
struct RTSetupInputs {
  float width = 0.0f;
  float height = 0.0f;
  float primary_range = 1000.0f;
  float secondary_range = 1000.0f;
  float roughness_clamp = 0.0f;
  float start_distance = 7.5f;
  float envmap_intensity = 0.0f;
  uint32_t light_count = 0;
  int32_t gradient_row = -1;
};

// The base block of a camera (zero camera terms without one) and the inputs.
RTSetup rt_setup_fill(const Camera* camera, const RTSetupInputs& inputs);

// The node's blocks: parameters, render size, the current scene player's
// "envmap intensity", the frame's light count and the gradient row.
RTSetupInputs rt_setup_inputs(const raytracerfx* node);
RTSetup rt_setup_build(const raytracerfx* node, const Camera* camera);
RTSetup rt_setup_build_reflection(const raytracerfx* node, const Camera* camera);
RTSetup rt_setup_build_transparency(const raytracerfx* node, const Camera* camera);

// "TransformParamsBuffer": identity at 0, view at 64, identity at 128, view at
// 192, identity at 256, projection at 320, zero at 384, the camera's world matrix
// at 448, its position at 512 (fourth float zero).
struct RTTransformParams {
  Matrix model{};
  Matrix view{};
  Matrix model_again{};
  Matrix model_view{};
  Matrix normal{};
  Matrix projection{};
  Matrix zero{};
  Matrix camera_world{};
  float camera_position[4] = {};
};
static_assert(sizeof(RTTransformParams) == 528);
RTTransformParams rt_transform_params_build(const Camera* camera);

// "max bounces" truncated and clamped to 2..6.
int32_t raytracer_bounce_count_of(float max_bounces);
// The fragment shading rate of a subsampling mode: 1 -> 2 x 1, 2 -> 1 x 2,
// 3 -> 2 x 2, anything else 1 x 1.
struct ShadingRate {
  uint32_t width = 1;
  uint32_t height = 1;
};
ShadingRate raytracer_subsampling_rate(int32_t mode);
