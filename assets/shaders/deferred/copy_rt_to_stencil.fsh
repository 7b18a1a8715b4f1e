// Marks in the stencil (the pass replaces it with 1) the pixels whose material
// property mask holds any bit of the caller's value; the others are discarded.
// Mode 1 reads the image at full size, mode 2 reads every second texel.
#version 450

layout(std140) uniform CopyRTMaterialPropertyToStencilParamsBuffer {
  int mode;
  int value;
} copy_params;

uniform usampler2D imMetalnessRoughnessMaterialTags;

layout(location = 0) out vec4 out_color;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) * (copy_params.mode == 2 ? 2 : 1);
  p = min(p, textureSize(imMetalnessRoughnessMaterialTags, 0) - 1);
  uint tags = texelFetch(imMetalnessRoughnessMaterialTags, p, 0).z;
  if ((tags & uint(copy_params.value)) == 0u) {
    discard;
  }
  out_color = vec4(0.0);
}
