// Metaballs: a core sphere and four smaller ones circling it on tilted orbits,
// melted together by a smooth minimum, all inside the unit box. "Param1" is the
// orbit phase in radians (key it to set them moving), "Param2" the width of the
// melt (0.12 while that is 0 or less).
#note rename Param1 Phase
#note rename Param2 Melt
#include <shaders/raymarch/raymarch_common.glsl>

float smooth_min(float a, float b, float k) {
  float h = clamp(0.5 + 0.5 * (b - a) / k, 0.0, 1.0);
  return mix(b, a, h) - k * h * (1.0 - h);
}

float raymarch_map(vec3 p) {
  float phase = raymarch.params.x;
  float k = raymarch.params.y > 0.0 ? raymarch.params.y : 0.12;
  float d = length(p) - 0.19;
  for (int i = 0; i < 4; ++i) {
    float fi = float(i);
    float a = phase * (1.0 + 0.3 * fi) + 1.5708 * fi;
    float tilt = 0.55 * fi - 0.8;
    vec3 centre = 0.23 * vec3(cos(a), sin(a) * sin(tilt), sin(a) * cos(tilt));
    d = smooth_min(d, length(p - centre) - 0.12, k);
  }
  return d;
}
