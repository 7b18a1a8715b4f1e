// Half-size depth: the farthest of each 2 x 2 block of the full-size depth.
#version 450

uniform sampler2D sTextureDepth;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) * 2;
  ivec2 last = textureSize(sTextureDepth, 0) - 1;
  float d = texelFetch(sTextureDepth, min(p, last), 0).r;
  d = max(d, texelFetch(sTextureDepth, min(p + ivec2(1, 0), last), 0).r);
  d = max(d, texelFetch(sTextureDepth, min(p + ivec2(0, 1), last), 0).r);
  d = max(d, texelFetch(sTextureDepth, min(p + ivec2(1, 1), last), 0).r);
  gl_FragDepth = d;
}
