// Texture generator "Mask From Tags": 1 where the G-buffer's tag mask (the third
// word of the metalness, roughness, tags and draw-index target) shares a bit with
// the node's tag mask, else 0.
#version 450

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform MaskFromTagsParamsBuffer {
  vec2 size;
  vec2 size_inv;
  uint tag_mask;
  float reserved0;
  float reserved1;
  float reserved2;
} params;

layout(rgba32ui) uniform readonly uimage2D imMetalnessRoughnessMaterialTags;
layout(r8) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) {
    return;
  }
  ivec2 source_size = imageSize(imMetalnessRoughnessMaterialTags);
  ivec2 q = clamp(ivec2((vec2(p) + 0.5) * params.size_inv * vec2(source_size)), ivec2(0), source_size - 1);
  uint tags = imageLoad(imMetalnessRoughnessMaterialTags, q).z;
  imageStore(imTarget, p, vec4((tags & params.tag_mask) != 0u ? 1.0 : 0.0));
}
