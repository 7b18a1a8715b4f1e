// Blocks and records shared by every material stage.
//
// Matrices arrive as the engine stores them: row-major, column vectors (M * v),
// translation in the fourth column.
#ifndef MATERIAL_COMMON_GLSL
#define MATERIAL_COMMON_GLSL

// Per draw (528 bytes, inline data).
layout(std140, row_major) uniform TransformParamsBuffer {
  mat4 model;
  mat4 view;
  mat4 normal_matrix;
  mat4 model_view;
  mat4 model_view_inverse_transpose;
  mat4 projection;
  mat4 reserved;
  mat4 camera_world;
  vec3 camera_position;
  float padding;
} transform_params;

// The name the snippet templates use for the camera's position.
#define vCameraPosition camera_position

// The geometry's record (its first words): what the vertex stage reads the
// attributes by, and what snippets of either stage test attributes with.
layout(std430) readonly buffer GeometryInformationBuffer {
  uint vertex_count;
  uint surface_count;
  uint attribute_mask;  // bit (slot id) per attribute present
  uint card_count;
  uint placement[8];
  // Per built-in slot: offset in 32-bit words (0 for geometry with buffers of its
  // own; where the slot starts in the shared data buffer for GPU-allocated
  // geometry), stride in words, two unused words.
  uvec4 slots[8];
} geometry_info;

// What a snippet chain carries from link to link: the position the links read
// and the running factor.
struct ModifierFactor {
  vec3 position;
  float factor;
};

// One record of the frame's per-draw material table (96 bytes).
struct MaterialPropertiesGPU {
  vec3 diffuse;
  float transparency;
  vec3 emissive;
  float roughness;
  vec3 triplanar_scale;
  float reserved;
  float normal_factor;
  float emissive_factor;
  float temporal_accumulation;
  float shadowmap_bias;
  float metalness;
  int albedo_texture;
  int emissive_texture;
  int normal_texture;
  int metalic_roughness_texture;
  uint flags;
  uint unused0;
  uint unused1;
};

#define MATERIAL_FLAG_FLAT 0x80u
#define MATERIAL_FLAG_TRIPLANAR 0x400u

// Interface between the stages of every material program (vertex, optional
// geometry, fragment). v_instance_row0..2 are the rows of the instance's
// affine transform (the fragment stage's snippet chain reads them); geometry
// stages need not pass them on.
#define MATERIAL_VARYINGS(dir, arr)                         \
  layout(location = 0) dir vec3 v_world_position arr;       \
  layout(location = 1) dir vec3 v_world_normal arr;         \
  layout(location = 2) dir vec2 v_uv0 arr;                  \
  layout(location = 3) dir vec3 v_local_position arr;       \
  layout(location = 4) dir vec3 v_local_normal arr;         \
  layout(location = 5) flat dir int v_instance arr;         \
  layout(location = 6) dir vec4 v_color arr;                \
  layout(location = 7) flat dir vec4 v_instance_row0 arr;   \
  layout(location = 8) flat dir vec4 v_instance_row1 arr;   \
  layout(location = 9) flat dir vec4 v_instance_row2 arr;

#endif
