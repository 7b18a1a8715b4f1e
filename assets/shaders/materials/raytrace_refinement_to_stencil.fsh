// After a subsampled primitive-id pass: keeps (the pass sets their stencil to 1)
// the marked pixels whose hit differs from a neighbour's, where the coarse rate
// may have missed an edge; the others are discarded.
#version 450

#include "raytrace_material_table.glsl"

layout(rgba32ui) uniform readonly uimage2D imMetalnessRoughnessMaterialTags;
layout(rgba32f) uniform readonly image2D imHitDirectionPrimitiveIDReflection;
layout(rgba32f) uniform readonly image2D imHitDirectionPrimitiveIDTransparency;

float hit_key(float a) { return (isnan(a) || a < 0.0) ? -1.0 : a; }

bool differs(ivec2 p, ivec2 q, ivec2 size) {
  q = clamp(q, ivec2(0), size - 1);
  return hit_key(imageLoad(imHitDirectionPrimitiveIDReflection, p).a) !=
             hit_key(imageLoad(imHitDirectionPrimitiveIDReflection, q).a) ||
         hit_key(imageLoad(imHitDirectionPrimitiveIDTransparency, p).a) !=
             hit_key(imageLoad(imHitDirectionPrimitiveIDTransparency, q).a);
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = imageSize(imMetalnessRoughnessMaterialTags);
  uint draw_index = imageLoad(imMetalnessRoughnessMaterialTags, min(p, size - 1)).w;
  if (draw_index == 0u || (rt_material(draw_index).flags & (RT_MATERIAL_REFLECTIVE | RT_MATERIAL_TRANSPARENT)) == 0u) {
    discard;
  }
  if (!(differs(p, p + ivec2(1, 0), size) || differs(p, p - ivec2(1, 0), size) || differs(p, p + ivec2(0, 1), size) ||
        differs(p, p - ivec2(0, 1), size))) {
    discard;
  }
}
