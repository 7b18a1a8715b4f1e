// Autofocus: measures the view distance over a grid of points around the centre of
// the picture (the nearest and the mean, mixed by the bias) and moves the focus
// distance of the dynamic state towards it (at once, or over time when adapting).
// Without tracking the focus is the fixed focus distance.
#version 450

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#define DOF_STATE_WRITE 1
#include "depth_of_field_common.glsl"

void main() {
  float target = dof.focus_distance;
  if (dof.tracking != 0) {
    int n = clamp(dof.af_points, 1, 16);
    float nearest = 1e30;
    float sum = 0.0;
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        vec2 t = n > 1 ? vec2(i, j) / float(n - 1) - 0.5 : vec2(0.0);
        vec2 uv = clamp(0.5 + t * dof.af_area, vec2(0.0), vec2(1.0));
        float z = dof_view_depth(textureLod(sDepth, uv, 0.0).r);
        nearest = min(nearest, z);
        sum += z;
      }
    }
    float mean = sum / float(n * n);
    target = mix(nearest, mean, clamp(dof.af_bias, 0.0, 1.0));
    dof_state.words[2] = target;
  }
  float focus = target;
  if (dof.adapt > 0.5 && dof_state.words[1] > 0.5) {
    float k = 1.0 - exp(-4.0 * max(dof.delta_time, 0.0));
    focus = mix(dof_state.words[0], target, k);
  }
  if (isnan(focus) || isinf(focus)) focus = dof.focus_distance;
  dof_state.words[0] = focus;
  dof_state.words[1] = 1.0;
}
