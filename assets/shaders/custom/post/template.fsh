// A starting point for custom post effects from a file: copy it, point the
// node's "path" at the copy and edit main(). As written it passes the source
// through, scaled by "Param 1" and tinted by "Color 1".
//
// What the node binds:
//   s_texture0                        the picture the effect reads (the source)
//   sImage1, sImage2, sImage3         "Texture 1".."Texture 3" (white when unset)
//   sAlbedo                           the G-buffer's albedo
//   sTextureDepth                     the G-buffer's depth (0 near .. 1 far)
//   sNormalMaterial                   packed normals (two snorm16 halves, octahedral)
//   sMetalnessRoughnessMaterialTags   metalness, roughness (x 65535), tag mask (32 bits), draw index
//   sShadow                           the lit image
//   CustomPostprocessParamsBuffer     the parameters below
#version 450

in vec2 vTexcoord0;  // (0, 0) at the top left of the picture
layout(location = 0) out vec4 outColor;

uniform sampler2D s_texture0;
uniform sampler2D sImage1;
uniform sampler2D sImage2;
uniform sampler2D sImage3;
uniform sampler2D sAlbedo;
uniform sampler2D sTextureDepth;
uniform usampler2D sNormalMaterial;
uniform usampler2D sMetalnessRoughnessMaterialTags;
uniform sampler2D sShadow;

layout(std140) uniform CustomPostprocessParamsBuffer {
  float param1;
  float param2;
  float param3;
  float param4;
  vec4 color1;
  vec4 color2;
  int txt1_flip_y;  // 1: the image's rows are stored top first
  int txt2_flip_y;
  int txt3_flip_y;
  int _pad0;
} params;

// An image's coordinates for the picture's, following its orientation flag.
vec2 image_uv(vec2 uv, int flip_y) { return flip_y != 0 ? vec2(uv.x, 1.0 - uv.y) : uv; }

void main() {
  vec4 source = texture(s_texture0, vTexcoord0);
  outColor = vec4(source.rgb * params.param1 * params.color1.rgb, source.a);
}
