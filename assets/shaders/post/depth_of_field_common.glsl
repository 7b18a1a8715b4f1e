// Blocks and helpers shared by the three depth-of-field stages.

layout(std140) uniform PostDepthOfFieldParamsBuffer {
  vec2 size;
  vec2 inv_size;
  vec2 frustum;         // width and height of the frustum at unit distance
  vec2 frustum_centre;  // half the frustum plus the projection's off-centre terms
  float near_plane;
  float far_plane;
  float two_near_far;
  float far_minus_near;
  float far_again;
  float debug_blur_size;
  float focus_distance;  // far * "Focus Point"
  float focus_range;     // far * "Focus Scale": the distance at which the blur is full
  float adapt;           // 1: autofocus moves towards its target over time, 0: at once
  int tracking;          // 1: autofocus sets the focus, 0: the focus distance above
  float af_area;         // the autofocus area, a fraction of the picture around its centre
  int af_points;         // 1..16 samples per side of the autofocus grid
  float af_bias;         // 0: the nearest sample, 1: the mean of the samples
  float delta_time;
} dof;

// Words: 0 the focus distance in use, 1 1.0 once it was set, 2 the last
// measured distance, 3 unused. Only the autofocus stage writes it.
#ifdef DOF_STATE_WRITE
layout(std430) buffer PostDepthOfFieldDynamicParamsBuffer { float words[4]; } dof_state;
#else
layout(std430) readonly buffer PostDepthOfFieldDynamicParamsBuffer { float words[4]; } dof_state;
#endif

uniform sampler2D sDepth;
uniform sampler2D sColor;

// View-space distance of a stored depth (as the deferred renderer stores it).
float dof_view_depth(float d) {
  return dof.two_near_far / max((dof.far_plane + dof.near_plane) - d * dof.far_minus_near, 1e-20);
}

// The focus distance the drawing passes use.
float dof_focus() { return dof.tracking != 0 && dof_state.words[1] > 0.5 ? dof_state.words[0] : dof.focus_distance; }

// Signed circle of confusion in -1..1 for a view distance (negative: in front of the focus).
float dof_coc(float z) { return clamp((z - dof_focus()) / max(dof.focus_range, 1e-6), -1.0, 1.0); }

// The blur radius in target pixels of a full circle of confusion.
float dof_max_radius() { return max(2.0, dof.size.y / 90.0); }
