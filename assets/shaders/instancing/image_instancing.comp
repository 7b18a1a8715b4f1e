// Image instancing: one thread per cell of a replicas_x by replicas_y grid over a
// plane of `dimensions`, centred on the origin. The plane's axes (a, b) and normal n:
// YZ (y, z, x), XZ (x, -z, y), XY (x, y, z); cell (ix, iy) sits at
// ((ix + 0.5) / Rx - 0.5) * width along a and ((iy + 0.5) / Ry - 0.5) * height along b
// (odd rows of the even-odd pattern shifted by half a cell along a), and samples the
// images at u = (ix + 0.5) / Rx, v = (iy + 0.5) / Ry; an image stored top row first
// is read at 1 - v, so its top lies towards +b.
//
// A sample is the luminance (Rec. 709) in all three channels, or the colour,
// remapped from [0, 1] to [remap_from, remap_to] and clamped to [0, 1] when clip_01
// is set. The mask (its red channel) keeps the cell at 0.5 and above. Scale =
// base_scale + scale_factor * scale sample; rotation (in half turns) = base_rotation
// + rotation_factor * rotation sample, Euler y-x-z, in the plane's frame when the
// rotation is aligned to the image, else in the world frame; the cell moves by
// displacement_factor * the displacement luminance in the plane's frame (a, b, n);
// colour = mix(white, colour sample, color_factor), opaque. The spawn factors then
// scale the instance by modifier_factor.factor (a factor at or below zero emits
// nothing), and the instance modifiers run over it before it is emitted.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>

struct ImageSampling {
  uint orientation;
  uint clip_01;
  float remap_from;
  float remap_to;
};

layout(std140) uniform InstancingGeneratorParamsBuffer {
  int reserved0;
  int scale_sampling;
  int rotation_sampling;
  int color_sampling;
  int reserved1;
  int plane;
  int grid_pattern;
  int align_rotation_to_image;
  vec2 dimensions;
  int replicas_x;
  int replicas_y;
  vec4 base_scale;           // xyz
  vec4 scale_factor;         // xyz
  vec4 displacement_factor;  // xyz
  vec4 base_rotation;        // xyz, half turns
  vec4 rotation_factor;      // xyz, half turns
  vec4 color_factor;         // x
  ImageSampling color_image;
  ImageSampling scale_image;
  ImageSampling displacement_image;
  ImageSampling rotation_image;
  ImageSampling mask_image;
} generator;

uniform sampler2D sColorImage;
uniform sampler2D sScaleImage;
uniform sampler2D sRotationImage;
uniform sampler2D sDisplacementImage;
uniform sampler2D sMaskImage;

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

vec3 settle(vec3 v, ImageSampling s) {
  v = s.remap_from + (s.remap_to - s.remap_from) * v;
  return s.clip_01 != 0u ? clamp(v, 0.0, 1.0) : v;
}

vec2 image_uv(vec2 uv, ImageSampling s) { return vec2(uv.x, s.orientation != 0u ? 1.0 - uv.y : uv.y); }

// Luminance (0) or colour (1) of the texel.
vec3 sampled(vec4 texel, int mode) {
  const float l = dot(texel.rgb, vec3(0.2126, 0.7152, 0.0722));
  return mode == 1 ? texel.rgb : vec3(l);
}

void main() {
  const uint rx = uint(max(generator.replicas_x, 1));
  const uint ry = uint(max(generator.replicas_y, 1));
  const uint i = generator_thread_index();
  // The source index the stitched instance modifiers see as `id` (the randomizers
  // seed from it), stable from frame to frame whichever slot the instance takes.
  const uint id = i;
  if (i >= rx * ry) return;
  const uint ix = i % rx;
  const uint iy = i / rx;

  const float shift = (generator.grid_pattern == 1 && (iy & 1u) == 1u) ? 0.5 : 0.0;
  const vec2 uv = vec2((float(ix) + 0.5 + shift) / float(rx), (float(iy) + 0.5) / float(ry));

  const vec4 mask_texel = textureLod(sMaskImage, image_uv(uv, generator.mask_image), 0.0);
  const float mask = settle(vec3(mask_texel.r), generator.mask_image).x;
  if (mask < 0.5) return;

  const vec3 scale_sample =
      settle(sampled(textureLod(sScaleImage, image_uv(uv, generator.scale_image), 0.0), generator.scale_sampling),
             generator.scale_image);
  const vec3 rotation_sample = settle(
      sampled(textureLod(sRotationImage, image_uv(uv, generator.rotation_image), 0.0), generator.rotation_sampling),
      generator.rotation_image);
  const vec3 color_sample =
      settle(sampled(textureLod(sColorImage, image_uv(uv, generator.color_image), 0.0), generator.color_sampling),
             generator.color_image);
  const vec3 displacement_sample = settle(
      sampled(textureLod(sDisplacementImage, image_uv(uv, generator.displacement_image), 0.0), 0),
      generator.displacement_image);

  // The plane's frame: columns a, b, n.
  mat3 frame = mat3(1.0);
  frame = generator.plane == 0 ? mat3(vec3(0, 1, 0), vec3(0, 0, 1), vec3(1, 0, 0)) : frame;
  frame = generator.plane == 1 ? mat3(vec3(1, 0, 0), vec3(0, 0, -1), vec3(0, 1, 0)) : frame;

  const vec3 local = vec3((uv - 0.5) * generator.dimensions, 0.0) +
                     generator.displacement_factor.xyz * displacement_sample;
  const vec3 position = frame * local;
  const vec3 scale = generator.base_scale.xyz + generator.scale_factor.xyz * scale_sample;
  const vec3 angles = (generator.base_rotation.xyz + generator.rotation_factor.xyz * rotation_sample) * 3.1415927;
  mat3 rotation = generator_euler(angles);
  rotation = generator.align_rotation_to_image != 0 ? frame * rotation : rotation;
  const vec4 color = vec4(mix(vec3(1.0), color_sample, generator.color_factor.x), 1.0);

  InstanceData instance = generator_instance(rotation * mat3(scale.x, 0, 0, 0, scale.y, 0, 0, 0, scale.z), position,
                                             color, i);

  ModifierFactor modifier_factor;
  modifier_factor.position = position;
  modifier_factor.factor = 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(position, 1.0);
  vtx_input.normal = frame[2];
  vtx_input.uv0 = uv;
  modifier_instance_index = int(i);
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = instance_matrix(instance);
  cs_transforms.mat_local_to_model_inv = mat_identity();

#inline <INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK>

  if (!(modifier_factor.factor > 0.0)) return;
  instance.m0.xyz *= modifier_factor.factor;
  instance.m1.xyz *= modifier_factor.factor;
  instance.m2.xyz *= modifier_factor.factor;

#inline <INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK>

  generator_emit(instance);
}
