// The editor's "Normal" preview: the G-buffer's packed normals (r32ui, octahedral)
// decoded into colours, n * 0.5 + 0.5, over the whole preview target. The target
// is smaller than the G-buffer: each pixel takes the G-buffer texel at the same
// relative position (row 0 at the top in both).
#version 450

#include "deferred/deferred_common.glsl"

layout(std140) uniform DecodeNormalsParamsBuffer {
  vec2 target_size;
  vec2 unused;
} decode_params;

uniform usampler2D s_texture0;

layout(location = 0) out vec4 out_color;

void main() {
  ivec2 source_size = textureSize(s_texture0, 0);
  vec2 uv = gl_FragCoord.xy / max(decode_params.target_size, vec2(1.0));
  ivec2 p = clamp(ivec2(uv * vec2(source_size)), ivec2(0), source_size - 1);
  uint word = texelFetch(s_texture0, p, 0).r;
  vec3 n = unpack_normal(word);
  out_color = vec4(n * 0.5 + 0.5, 1.0);
}
