// Marks in the stencil (the pass replaces it with 1) the pixels whose material
// flags (the frame's material table at the pixel's draw index) hold any bit of the
// caller's value: 1 reflective, 32 transparent, 33 either; the others are
// discarded. Mode 1 reads the image at full size, mode 2 reads every second texel.
#version 450

// The frame's per-draw material table; only the flags are read here.
struct MaterialRecord {
  vec4 words[4];
  float metalness;
  int albedo_texture;
  int emissive_texture;
  int normal_texture;
  int metalic_roughness_texture;
  uint flags;
  uint unused0;
  uint unused1;
};
layout(std140) uniform MaterialPropertiesDataBuffer { MaterialRecord records[512]; } material_table;

layout(std140) uniform CopyRTMaterialPropertyToStencilParamsBuffer {
  int mode;
  int value;
} copy_params;

uniform usampler2D imMetalnessRoughnessMaterialTags;

layout(location = 0) out vec4 out_color;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) * (copy_params.mode == 2 ? 2 : 1);
  p = min(p, textureSize(imMetalnessRoughnessMaterialTags, 0) - 1);
  uint draw_index = texelFetch(imMetalnessRoughnessMaterialTags, p, 0).w;
  // Draw index 0 is never handed out: nothing was drawn there.
  if (draw_index == 0u || (material_table.records[min(draw_index, 511u)].flags & uint(copy_params.value)) == 0u) {
    discard;
  }
  out_color = vec4(0.0);
}
