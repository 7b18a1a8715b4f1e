// Screenshot accumulation: every texel of the supersampled target samples the
// frame's picture at its own position and folds it into a running average, so
// frames rendered with different sub-pixel offsets add up to a smoother still.
// The frame was rendered with its projection shifted by the jitter (the
// projection's off-centre terms, in normalised device units): the scene point
// that belongs at a target position shows up half the jitter away in the
// picture, which is where it is read. Alpha counts the frames averaged; a reset
// starts the average over with this frame.
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

#include "../deferred/deferred_params.glsl"

layout(std140) uniform PostScreenshotAccumulateParamsBuffer {
  int reset;
} params;

uniform sampler2D sAlbedo;
layout(rgba32f) uniform image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(imTarget);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec2 uv = (vec2(p) + 0.5) / vec2(size);
  // Row 0 is the top of the picture, normalised device y points up.
  vec2 shifted = uv + vec2(deferred_params.jitter.x, -deferred_params.jitter.y) * 0.5;
  vec3 colour = textureLod(sAlbedo, shifted, 0.0).rgb;
  vec4 sum = imageLoad(imTarget, p);
  float frames = params.reset != 0 ? 0.0 : sum.a;
  vec3 average = frames > 0.0 ? sum.rgb + (colour - sum.rgb) / (frames + 1.0) : colour;
  imageStore(imTarget, p, vec4(average, frames + 1.0));
}
