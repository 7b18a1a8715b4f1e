#version 460
// Turns a shadow map into a coverage mask: a texel of "imMask" is 1 where the
// light sees geometry (the depth there is nearer than the far plane, depth < 1)
// and 0 where it sees nothing (the cleared depth 1). With "invert" set the two
// values swap. Mask and depth texture are normally the same size; otherwise each
// mask texel reads the depth texel under its place.
//
// Groups of 8 x 8 invocations; the dispatch rounds the group counts up and the
// invocations outside the mask return.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140) uniform DepthToMaskTransferParams {
  uint invert;  // 0: 1 where geometry is seen; otherwise 1 where nothing is seen
};

uniform sampler2D sTextureDepth;
layout(r8) uniform writeonly image2D imMask;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 maskSize = imageSize(imMask);
  if (any(greaterThanEqual(p, maskSize))) {
    return;
  }
  const ivec2 depthSize = textureSize(sTextureDepth, 0);
  const ivec2 q = min((p * depthSize) / maskSize, depthSize - 1);
  const float depth = texelFetch(sTextureDepth, q, 0).r;
  const bool seen = depth < 1.0;
  const bool set = invert != 0u ? !seen : seen;
  imageStore(imMask, p, vec4(set ? 1.0 : 0.0));
}
