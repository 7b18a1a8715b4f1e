#version 460
// Evaluates a modifier-factor chain at every vertex of a geometry and stores the
// resulting factor in the geometry's own "VTXCustom0" attribute, as the bits of a
// 32-bit float (floatBitsToUint), so later passes and draws can read it back with
// uintBitsToFloat.
//
// The geometry is bound under the prefix "In" and read and written in place. The
// record gives the vertex count (word 0), the attribute mask (word 2) and, per
// built-in slot, the offset in 32-bit words (word 12 + 4 x slot; 0 for geometry with
// buffers of its own) and the stride in words (word 13 + 4 x slot). A geometry
// without "VTXCustom0" (mask bit 6) is left alone.
//
// EvaluateAndStoreModifierParamsBuffer: word 0 the target attribute (0: VTXCustom0,
// the only one); the other 12 bytes are unused.
//
// The chain's snippets see the vertex as the material vertex stage gives it
// (position, normal, UV0, white, `modifier_vertex_index`), the identity as every
// coordinate system, and the geometry's record and attributes under their plain
// names (geometry/geometry_chain_context.glsl): the pass binds the geometry
// without a prefix too.
//
// GPU_THREADS_COUNT invocations walk the vertices with that stride.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std140) uniform EvaluateAndStoreModifierParamsBuffer {
  uint target;
  uint unused_1;
  uint unused_2;
  uint unused_3;
} store_params;

layout(std430) readonly buffer InGeometryInformationBuffer { uint words[]; } in_record;
layout(std430) readonly buffer InVTXCoords { float coords[]; } in_coords;
layout(std430) readonly buffer InVTXNormals { float normals[]; } in_normals;
layout(std430) readonly buffer InVTXUV0 { float uv0[]; } in_uv0;
layout(std430) buffer InVTXCustom0 { uint custom0[]; } in_custom0;

#include <shaders/geometry/geometry_chain_context.glsl>

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

const uint kSlotNormals = 1u;
const uint kSlotUV0 = 3u;
const uint kSlotCustom0 = 6u;

uint slot_offset(uint slot) { return in_record.words[12u + 4u * slot]; }
uint slot_stride(uint slot, uint least) { return max(in_record.words[13u + 4u * slot], least); }

void main() {
  const uint vertex_count = in_record.words[0];
  const uint mask = in_record.words[2];
  if (store_params.target != 0u || (mask & (1u << kSlotCustom0)) == 0u) {
    return;
  }
  const bool has_normals = (mask & (1u << kSlotNormals)) != 0u;
  const bool has_uv0 = (mask & (1u << kSlotUV0)) != 0u;
  for (uint v = gl_GlobalInvocationID.x; v < vertex_count; v += GPU_THREADS_COUNT) {
    VertexInput vtx_input;
    const uint p = slot_offset(0u) + v * slot_stride(0u, 3u);
    vtx_input.pos = vec4(in_coords.coords[p], in_coords.coords[p + 1u], in_coords.coords[p + 2u], 1.0);
    vtx_input.normal = vec3(0.0, 1.0, 0.0);
    if (has_normals) {
      const uint n = slot_offset(kSlotNormals) + v * slot_stride(kSlotNormals, 3u);
      vtx_input.normal = vec3(in_normals.normals[n], in_normals.normals[n + 1u], in_normals.normals[n + 2u]);
    }
    vtx_input.uv0 = vec2(0.0);
    if (has_uv0) {
      const uint t = slot_offset(kSlotUV0) + v * slot_stride(kSlotUV0, 2u);
      vtx_input.uv0 = vec2(in_uv0.uv0[t], in_uv0.uv0[t + 1u]);
    }
    vtx_input.color = vec4(1.0);
    modifier_vertex_index = v;
    ModifierFactor modifier_factor = chain_factor_start(vtx_input);
    CoordinateSystemTrasforms cs_transforms = chain_identity_transforms();
#inline <INLINE_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
    in_custom0.custom0[slot_offset(kSlotCustom0) + v * slot_stride(kSlotCustom0, 1u)] =
        floatBitsToUint(modifier_factor.factor);
  }
}
