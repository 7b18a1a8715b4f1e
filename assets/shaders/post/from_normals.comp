// Texture generator "From Normal": packed normals (octahedral, two snorm16
// halves in one r32ui word, as the G-buffer stores them) to colours n * 0.5 + 0.5
// with alpha 1. The stored normals are in world space; unless
// worldspace_normal is set they are turned into the view space of the frame's
// camera (x right, y up, z along the view axis). Pixels without a surface (the
// G-buffer's clear word 0x80000000) give 0.
#version 450

#include <shaders/deferred/deferred_params.glsl>

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform FromNormalParamsBuffer {
  vec2 size;
  vec2 size_inv;
  int worldspace_normal;
  float reserved0;
  float reserved1;
  float reserved2;
} params;

uniform usampler2D imNormalMaterial;
layout(rgba8) uniform writeonly image2D imTarget;

vec3 unpack_gbuffer_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) {
    return;
  }
  ivec2 source_size = textureSize(imNormalMaterial, 0);
  ivec2 q = clamp(ivec2((vec2(p) + 0.5) * params.size_inv * vec2(source_size)), ivec2(0), source_size - 1);
  uint word = texelFetch(imNormalMaterial, q, 0).r;
  if (word == 0x80000000u) {
    imageStore(imTarget, p, vec4(0.0));
    return;
  }
  vec3 n = unpack_gbuffer_normal(word);
  if (params.worldspace_normal == 0) {
    // The camera's world matrix is rigid: its transposed rotation is the view's.
    n = normalize(transpose(mat3(deferred_params.world)) * n);
  }
  imageStore(imTarget, p, vec4(n * 0.5 + 0.5, 1.0));
}
