// Runs the stitched modifier chain over the instances that a generator placed on the
// CPU: every instance is read, handed to the pre-spawn and post-spawn blocks as
// `instance`, and written back. Instances at or past the count are left alone.
#version 460

#include <shaders/instance_modifiers/instance_modifier_common.glsl>

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std140) uniform ProcessInstanceModifiersParamsBuffer { uint instance_count; } process_params;

layout(std430) buffer InstanceTransformBuffer { vec4 rows[]; } instance_transforms;
layout(std430) buffer InstanceColorBuffer { uint words[]; } instance_colors;  // two halves per word
layout(std430) buffer InstanceHashBuffer { uint hashes[]; } instance_hashes;
layout(std430) buffer InstanceFlipbookCardBuffer { uint cards[]; } instance_cards;

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

void main() {
  // Large dispatches are split over y by the GPU layer.
  const uint i = gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
  if (i >= process_params.instance_count || 3u * i + 2u >= uint(instance_transforms.rows.length())) return;
  // The instance's index, as the snippets that seed or address per instance read it.
  const uint id = i;

  InstanceData instance;
  instance.m0 = instance_transforms.rows[3u * i];
  instance.m1 = instance_transforms.rows[3u * i + 1u];
  instance.m2 = instance_transforms.rows[3u * i + 2u];
  instance.color = vec4(unpackHalf2x16(instance_colors.words[2u * i]), unpackHalf2x16(instance_colors.words[2u * i + 1u]));
  instance.hash = instance_hashes.hashes[i];
  instance.flipbook_card = instance_cards.cards[i];

  ModifierFactor modifier_factor;
  modifier_factor.position = instance_position(instance);
  modifier_factor.factor = 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(modifier_factor.position, 1.0);
  vtx_input.normal = vec3(0.0, 1.0, 0.0);
  vtx_input.uv0 = vec2(0.0);
  modifier_instance_index = int(i);
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = instance_matrix(instance);
  cs_transforms.mat_local_to_model_inv = mat_identity();

#inline <INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK>

#inline <INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK>

  instance_transforms.rows[3u * i] = instance.m0;
  instance_transforms.rows[3u * i + 1u] = instance.m1;
  instance_transforms.rows[3u * i + 2u] = instance.m2;
  instance_colors.words[2u * i] = packHalf2x16(instance.color.xy);
  instance_colors.words[2u * i + 1u] = packHalf2x16(instance.color.zw);
  instance_hashes.hashes[i] = instance.hash;
  instance_cards.cards[i] = instance.flipbook_card;
}
