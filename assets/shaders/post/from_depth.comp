// Texture generator "From Depth": the depth of a layer remapped into 0..1.
// Each pixel samples the layer's depth at its own texture coordinate (the layer
// may be of another size than the output) and writes
//   clamp((depth - depth_min) / (depth_max - depth_min), 0, 1)
// with equal bounds giving a step at depth_min. The depth is the stored z_ndc
// (0 near .. 1 far, 1 where nothing was drawn).
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform FromDepthParamsBuffer {
  vec2 size;      // output width, height
  vec2 size_inv;  // 1 / width, 1 / height
  float depth_min;
  float depth_max;
  float reserved;
} params;

uniform sampler2D sTextureDepth;
layout(r16f) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) {
    return;
  }
  vec2 uv = (vec2(p) + 0.5) * params.size_inv;
  float depth = textureLod(sTextureDepth, uv, 0.0).r;
  float range = params.depth_max - params.depth_min;
  float value = range != 0.0 ? (depth - params.depth_min) / range : (depth >= params.depth_min ? 1.0 : 0.0);
  imageStore(imTarget, p, vec4(clamp(value, 0.0, 1.0)));
}
