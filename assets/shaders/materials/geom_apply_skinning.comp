#version 460
// Poses a skinned mesh: every vertex of the rest pose (the "Copy" attributes beside
// the positions and normals) is moved by the skinning matrices of its joints, and the
// result is written into "VTXCoords" and "VTXNormals" of the target copy.
//
// Per vertex, "VTXBonesWeights" holds four (joint, weight) pairs of 16-bit values, a
// pair in one 32-bit word: the joint index in the low half, the weight times 65535 in
// the high half. A pair whose joint is not below the joint count or whose weight is 0
// is ignored (a model file may hold any 16-bit joint index). The position is the
// weighted mean of the moved positions (the weights need not add up to one); the
// normal is the normalised weighted sum of the turned normals. A vertex without a
// usable pair keeps its rest position and normal.
//
// The target copy of a geometry that holds several copies of its vertices starts at
// vertex (target copy x vertex count) of the attribute buffers; the rest pose is
// read from the first copy.
//
// Dispatched with one invocation per vertex in groups of 32; a large dispatch is
// split over y, so the group index is y * groups in x + x.

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(std430) readonly buffer ApplySkinningParamsBuffer {
  uint vertexCount;
  uint targetCopy;
  uint jointCount;
  uint padding;
  vec4 jointRows[];  // four rows per joint: row-major skinning matrices
};

layout(std430) readonly buffer VTXBonesWeights { uint bonesWeights[]; };
layout(std430) readonly buffer VTXCoordsCopy { float restPositions[]; };
layout(std430) readonly buffer VTXNormalsCopy { float restNormals[]; };
layout(std430) writeonly buffer VTXCoords { float positions[]; };
layout(std430) writeonly buffer VTXNormals { float normals[]; };

void main() {
  const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint v = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (v >= vertexCount) {
    return;
  }
  const vec4 rest = vec4(restPositions[3 * v], restPositions[3 * v + 1], restPositions[3 * v + 2], 1.0);
  const vec3 restNormal = vec3(restNormals[3 * v], restNormals[3 * v + 1], restNormals[3 * v + 2]);

  vec3 position = vec3(0.0);
  vec3 normal = vec3(0.0);
  float total = 0.0;
  for (uint k = 0; k < 4; ++k) {
    const uint pair = bonesWeights[4 * v + k];
    const uint joint = pair & 0xFFFFu;
    const float weight = float(pair >> 16) / 65535.0;
    if (joint >= jointCount || weight <= 0.0) {
      continue;
    }
    const vec4 r0 = jointRows[4 * joint];
    const vec4 r1 = jointRows[4 * joint + 1];
    const vec4 r2 = jointRows[4 * joint + 2];
    position += weight * vec3(dot(r0, rest), dot(r1, rest), dot(r2, rest));
    normal += weight * vec3(dot(r0.xyz, restNormal), dot(r1.xyz, restNormal), dot(r2.xyz, restNormal));
    total += weight;
  }
  if (total > 0.0) {
    position /= total;
    const float len = length(normal);
    normal = len > 0.0 ? normal / len : normal;
  } else {
    position = rest.xyz;
    normal = restNormal;
  }

  const uint out_index = targetCopy * vertexCount + v;
  positions[3 * out_index] = position.x;
  positions[3 * out_index + 1] = position.y;
  positions[3 * out_index + 2] = position.z;
  normals[3 * out_index] = normal.x;
  normals[3 * out_index + 1] = normal.y;
  normals[3 * out_index + 2] = normal.z;
}
