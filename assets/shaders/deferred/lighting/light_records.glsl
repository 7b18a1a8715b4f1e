// The frame's light list as the lighting shaders read it: the record layout, its
// flags and the block of 16 records.
#ifndef LIGHT_RECORDS_GLSL
#define LIGHT_RECORDS_GLSL

#define LIGHT_DIRECTIONAL 0x1u
#define LIGHT_LOCAL 0x80u
#define LIGHT_SPOT 0x2u
#define LIGHT_SHADOWS 0x8u
#define LIGHT_PROJECTOR 0x10u
#define LIGHT_CUBE_FACE 0x100u

struct DeferredLight {
  vec4 colour;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec2 dimensions;
  vec2 zero;
  float intensity;
  float range;
  float cone_cosine;
  float roughness_modifier;
  int area;
  uint flags;
  int projector_index;
  float projected_image_intensity;
  ivec4 shadow_index;
  vec4 cascade_split;
  mat4 view;
  mat4 cascade_projection[4];
  mat4 cascade_view_projection[4];
};

layout(std140, row_major) uniform LightPropertiesBuffer { DeferredLight lights[16]; } light_list;

// The record of light i, read in place rather than copied whole per pixel.
#define LIGHT light_list.lights[i]

#endif
