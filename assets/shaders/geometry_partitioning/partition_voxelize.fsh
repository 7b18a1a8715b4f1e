// Voxelisation (the voxelizer's geometry pass): every fragment of a surface slot
// inside the scene box lands in one cell of the 256^3 voxel grid over it
// (partition_cell; fragments outside are left out) and leaves there
//   VoxelOcclusionBuffer  one bit per cell (bit cell % 32 of word cell / 32): set
//                         when a fragment landed in it
//   VoxelLightBuffer      one uint per cell: the surface's lit colour as
//                         (luminance << 24) | rgb8, kept by atomicMax so the
//                         brightest surface of the cell wins whatever the order
// The copy pass (copy_voxel_color_to_texture.comp) moves both into the 3D textures
// and clears them for the next frame.
//
// The colour is what a voxel gives off for the voxel lighting and the fog: the
// material's diffuse colour times the vertex colour, lit by the frame's lights as
// the lighting pass lights a surface's diffuse term (Lambert; spot and point lights
// fall off with the inverse square windowed by their range, a spot within its
// cone, a point light's cube face within its frustum; no shadows), plus its
// emission.
#include "../materials/material_common.glsl"
#include "partition_grid.glsl"
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(location = 0) in vec3 v_world_position;
layout(location = 1) in vec3 v_world_normal;
layout(location = 6) in vec4 v_color;

layout(std140) uniform PartitionGeometryDrawParamsBuffer {
  uint slot;
  uint reserved0;
  uint reserved1;
  uint reserved2;
} draw_params;

layout(std140) uniform VoxelizationDispatchParamsBuffer {
  uint light_count;
} dispatch_params;

layout(std140) uniform MaterialPropertiesDataBuffer { MaterialPropertiesGPU records[512]; } material_table;

// The parts of a light record (736 bytes) the colour needs.
struct VoxelLightRecord {
  vec4 color;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec4 dimensions;
  vec4 intensity_range_cone_roughness;
  vec4 rest[39];
};
layout(std140) uniform LightPropertiesBuffer { VoxelLightRecord lights[16]; } light_properties;

#define VOXEL_LIGHT_RECORDS 16
#define VOXEL_LIGHT_SPOT 0x2u
#define VOXEL_LIGHT_LOCAL 0x80u
#define VOXEL_LIGHT_CUBE_FACE 0x100u
#define VOXEL_PI 3.14159265

// Light i's diffuse radiance at a surface point (its Lambert term without the
// albedo), read from the record in place rather than copied whole per fragment.
// The flags word sits at byte 116 of the record (rest[0].y); a point light's cube
// face keeps to its face's frustum (the first cascade's view-projection, rows at
// byte 480), so that its six records light a point once.
#define LIGHT light_properties.lights[i]
vec3 voxel_light_radiance(uint i, vec3 position, vec3 n) {
  const uint flags = floatBitsToUint(LIGHT.rest[0].y);
  vec3 to_light = -LIGHT.direction.xyz;
  float strength = LIGHT.intensity_range_cone_roughness.x;
  if ((flags & VOXEL_LIGHT_LOCAL) != 0u) {
    const vec3 offset = LIGHT.position.xyz - position;
    const float d = length(offset);
    to_light = offset / max(d, 1e-6);
    const float ratio = d / max(LIGHT.intensity_range_cone_roughness.y, 1e-6);
    const float window = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
    strength *= window * window / max(d * d, 1e-4);
    if ((flags & VOXEL_LIGHT_CUBE_FACE) != 0u) {
      const vec4 p = vec4(position, 1.0);
      const vec4 clip =
          vec4(dot(LIGHT.rest[23], p), dot(LIGHT.rest[24], p), dot(LIGHT.rest[25], p), dot(LIGHT.rest[26], p));
      strength *= clip.w > 0.0 && all(lessThanEqual(abs(clip.xy / clip.w), vec2(1.0))) ? 1.0 : 0.0;
    } else if ((flags & VOXEL_LIGHT_SPOT) != 0u) {
      const float outer = LIGHT.intensity_range_cone_roughness.z;
      const float inner = min(outer + 0.05 * (1.0 - outer) + 1e-4, 1.0);
      strength *= smoothstep(outer, inner, dot(-to_light, LIGHT.direction.xyz));
    }
  }
  return LIGHT.color.rgb * strength * max(dot(n, to_light), 0.0) / VOXEL_PI;
}
#undef LIGHT

layout(std430) buffer VoxelOcclusionBuffer { uint bits[]; } voxel_occlusion;
layout(std430) buffer VoxelLightBuffer { uint colours[]; } voxel_light;

void main() {
  uint cell;
  if (!partition_cell(v_world_position, cell)) return;
  const uint s = draw_params.slot;
  int record = 0;
  if (s < uint(transformed_locations.length())) {
    record = clamp(transformed_locations[s].draw_record, 0, 511);
  }
  const MaterialPropertiesGPU material = material_table.records[record];
  const vec3 n = length(v_world_normal) > 0.0 ? normalize(v_world_normal) : vec3(0.0, 1.0, 0.0);
  vec3 light = vec3(0.0);
  // A constant trip count with the frame's light count as a guard, not a loop
  // bounded by the uniform count: the software driver's compiled form of the
  // uniform-bounded loop made its heap grow by megabytes every frame (at counts 0
  // and 3, not at 1 or 16), while this form stays flat.
  const uint count = min(dispatch_params.light_count, uint(VOXEL_LIGHT_RECORDS));
  for (uint i = 0u; i < uint(VOXEL_LIGHT_RECORDS); ++i) {
    if (i < count) light += voxel_light_radiance(i, v_world_position, n);
  }
  const vec3 albedo = material.diffuse * v_color.rgb;
  const vec3 colour = clamp(albedo * light + material.emissive * material.emissive_factor, 0.0, 1.0);
  const float luminance = dot(colour, vec3(0.2126, 0.7152, 0.0722));
  const uint packed = (uint(clamp(luminance, 0.0, 1.0) * 255.0 + 0.5) << 24) | (packUnorm4x8(vec4(colour, 0.0)) & 0xFFFFFFu);

  if ((cell >> 5u) < uint(voxel_occlusion.bits.length())) atomicOr(voxel_occlusion.bits[cell >> 5u], 1u << (cell & 31u));
  if (cell < uint(voxel_light.colours.length())) atomicMax(voxel_light.colours[cell], packed);
}
