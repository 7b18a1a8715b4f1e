// A colour image and an alpha image over the source, each placed by its own 2D
// transform: the picture point relative to the centre, less the translation, is
// turned back by the rotation (in square units, so the image is not sheared) and
// divided by the scale; the image spans the whole picture at scale (1, 1).
// Outside the image nothing is drawn unless the image repeats. The images are
// drawn with their row 0 at the top, flipped when their orientation flag is set.
//
// Colour: the image times "Color Scale" plus "Color Base", then saturation.
// Coverage: inside the colour image (or the alpha image when there is no colour
// image). Alpha: the colour image's alpha with "Color As Alpha", else 1, times the
// alpha image's red channel scaled and based.
// Operations: 0 Replace (the image over the source where it covers it, alpha
// ignored), 1 Add, 2 Multiply, 3 Blend (by alpha), 4 Negative (the source
// inverted by alpha).
#version 450

#include "post_common.glsl"

layout(std140, row_major) uniform PostprocessParamsBuffer {
  int operation;
  int color_as_alpha;
  float color_scale;
  float color_base;
  float alpha_scale;
  float alpha_base;
  int color_repeat;
  int alpha_repeat;
  float color_rotation;
  float alpha_rotation;
  int has_color;
  int has_alpha;
  float color_aspect;
  float alpha_aspect;
  int color_flip;
  int alpha_flip;
  vec2 color_translation;
  vec2 color_scale2;
  vec2 alpha_translation;
  vec2 alpha_scale2;
  mat4 color_rotation_matrix;
  mat4 alpha_rotation_matrix;
  vec2 size;
  vec2 inv_size;
  float saturation;
} params;

uniform sampler2D sImageColor;
uniform sampler2D sImageAlpha;
uniform sampler2D sImageSource;

layout(location = 0) out vec4 out_color;

// Image coordinates of the picture point; `inside` is false outside 0..1 unless repeating.
vec2 image_coordinates(vec2 uv, vec2 translation, vec2 scale, mat4 rotation, int flip, int repeat_image,
                       out bool inside) {
  float aspect = params.size.x / params.size.y;
  vec2 c = uv - 0.5 - translation;
  c.x *= aspect;
  // The inverse of a rotation is its transpose.
  c = transpose(mat2(rotation)) * c;
  c.x /= aspect;
  vec2 t = c / max(abs(scale), vec2(1e-6)) * sign(scale + 1e-12) + 0.5;
  inside = repeat_image != 0 || (all(greaterThanEqual(t, vec2(0.0))) && all(lessThanEqual(t, vec2(1.0))));
  if (repeat_image != 0) t = fract(t);
  if (flip != 0) t.y = 1.0 - t.y;
  return t;
}

void main() {
  vec2 uv = post_uv(params.inv_size);
  vec4 source = texture(sImageSource, uv);
  if (params.has_color == 0 && params.has_alpha == 0) {
    out_color = source;
    return;
  }
  bool inside_color;
  vec2 tc = image_coordinates(uv, params.color_translation, params.color_scale2, params.color_rotation_matrix,
                              params.color_flip, params.color_repeat, inside_color);
  bool inside_alpha;
  vec2 ta = image_coordinates(uv, params.alpha_translation, params.alpha_scale2, params.alpha_rotation_matrix,
                              params.alpha_flip, params.alpha_repeat, inside_alpha);
  vec4 image = texture(sImageColor, tc);
  vec3 colour = image.rgb * params.color_scale + params.color_base;
  float luma = dot(colour, vec3(0.2126, 0.7152, 0.0722));
  colour = mix(vec3(luma), colour, params.saturation);
  float alpha = params.color_as_alpha != 0 ? image.a : 1.0;
  if (params.has_alpha != 0) {
    alpha *= texture(sImageAlpha, ta).r * params.alpha_scale + params.alpha_base;
    alpha *= inside_alpha ? 1.0 : 0.0;
  }
  float coverage = params.has_color != 0 ? (inside_color ? 1.0 : 0.0) : (inside_alpha ? 1.0 : 0.0);
  alpha = clamp(alpha, 0.0, 1.0) * coverage;
  vec3 result;
  if (params.operation == 1) {
    result = source.rgb + colour * alpha;
  } else if (params.operation == 2) {
    result = mix(source.rgb, source.rgb * colour, alpha);
  } else if (params.operation == 3) {
    result = mix(source.rgb, colour, alpha);
  } else if (params.operation == 4) {
    result = mix(source.rgb, vec3(1.0) - source.rgb, alpha);
  } else {
    result = mix(source.rgb, colour, coverage);
  }
  out_color = vec4(result, source.a);
}
