// Depth of field, main pass: gathers the source over a disc whose radius is the
// pixel's circle of confusion. Samples of sharper pixels behind it count less, so
// a sharp subject does not bleed into a blurred background. With "Debug Blur Size"
// the circle of confusion is shown instead (red: behind the focus, green: in front).
#version 450

#include "post_common.glsl"
#include "depth_of_field_common.glsl"

uniform sampler2D sCoCDepth;

layout(location = 0) out vec4 out_color;

const int kTaps = 24;
const float kGoldenAngle = 2.39996323;

void main() {
  vec2 uv = post_uv(dof.inv_size);
  vec4 centre = textureLod(sColor, uv, 0.0);
  vec2 cd = textureLod(sCoCDepth, uv, 0.0).rg;
  float coc = abs(cd.r);
  if (dof.debug_blur_size > 0.5) {
    out_color = vec4(max(cd.r, 0.0), max(-cd.r, 0.0), 0.0, 1.0);
    return;
  }
  float radius = coc * dof_max_radius();
  vec3 sum = centre.rgb;
  float weight = 1.0;
  vec2 texel = 1.0 / vec2(textureSize(sColor, 0));
  for (int i = 0; i < kTaps; ++i) {
    float r = radius * sqrt((float(i) + 0.5) / float(kTaps));
    float a = float(i) * kGoldenAngle;
    vec2 suv = uv + vec2(cos(a), sin(a)) * r * texel;
    vec2 scd = textureLod(sCoCDepth, suv, 0.0).rg;
    // A sample spreads over its own circle: farther sharp pixels do not reach here.
    float w = scd.g < cd.g ? 1.0 : clamp(abs(scd.r) * dof_max_radius() - r + 1.0, 0.0, 1.0);
    w = radius < 0.5 ? 0.0 : w;
    sum += textureLod(sColor, suv, 0.0).rgb * w;
    weight += w;
  }
  out_color = vec4(sum / weight, centre.a);
}
