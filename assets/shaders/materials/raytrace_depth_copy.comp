// The G-buffer depth copied into an r32f image: the raytracer's raster passes
// read it while the depth-stencil target is their stencil attachment.
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

uniform sampler2D sTextureDepth;
layout(r32f) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(imTarget);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  imageStore(imTarget, p, vec4(texelFetch(sTextureDepth, p, 0).r));
}
