// Voxel lighting: from every G-buffer pixel, cones are traced through the filtered
// voxel textures (the footprint of a cone picks the mip): five diffuse cones over
// the normal's hemisphere and one specular cone around the mirror direction,
// narrowing with the roughness. Occupancy accumulates front to back as occlusion,
// voxel colour as light; both fade with the distance travelled ("light falloff",
// "occlusion falloff"), and a cone stops at "trace max range" (the box diagonal
// when 0) scaled by "light trace distance scale". A cone that starts outside the
// voxel box travels to the box and gathers from where it enters; the footprint's
// level stops at the highest level the voxelizer fills, so wide cones keep reading
// a built level rather than an empty one.
//
// imTargetLighting: the indirect light (rgb; the composite multiplies it by the
// albedo), the diffuse term when "diffuse" is on plus the specular term when
// "specular" is on. imTargetOcclusion: r the diffuse visibility, g the specular
// visibility (1 = open). Background pixels get no light and full visibility.
#version 450

#include "deferred_params.glsl"
#include "voxel_volume.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#define VX_MAX_CONE_STEPS 48
#define VX_DIFFUSE_APERTURE 0.577  // tan(30 degrees)

layout(std140) uniform VoxelLightingParams {
  vec4 voxel0;  // light smoothing position, normal, colour factors, light falloff
  vec4 voxel1;  // occlusion falloff, light trace distance scale, trace max range, reprojection tolerance
  float zero0;
  int diffuse;
  int specular;
  int zero1;
} vx;

uniform usampler2D imNormalMaterial;
uniform usampler2D imMetalnessRoughnessMaterialTags;
uniform sampler3D s_voxel_colors_filtered;
uniform sampler3D s_voxel_occupancy_filtered;
uniform sampler2D sTextureDepth;
layout(rgba16f) uniform writeonly image2D imTargetLighting;
layout(rgba16f) uniform writeonly image2D imTargetOcclusion;
layout(rgba8) uniform writeonly image2D imDebug;

vec3 unpack_gbuffer_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

float voxel_size() {
  vec3 cells = vec3(max(textureSize(s_voxel_occupancy_filtered, 0), ivec3(1)));
  vec3 size = voxel_box_extent() / cells;
  return max(max(size.x, size.y), size.z);
}

// Light (rgb) and occlusion (a) gathered along one cone.
vec4 cone_trace(vec3 origin, vec3 direction, float aperture, float max_distance) {
  float voxel = voxel_size();
  float max_mip = voxel_top_level(s_voxel_occupancy_filtered);
  float light_falloff = max(vx.voxel0.w, 0.0);
  float occlusion_falloff = max(vx.voxel1.x, 0.0);
  vec3 light = vec3(0.0);
  float occlusion = 0.0;
  // The part of the cone's axis inside the box: the march starts where the axis
  // enters (one voxel out from the surface at the earliest) and ends where it leaves.
  float enter, leave;
  if (!voxel_box_clip(origin, direction, max_distance, enter, leave)) {
    return vec4(0.0);
  }
  float t = max(voxel, enter);
  for (int i = 0; i < VX_MAX_CONE_STEPS && t < leave && occlusion < 0.98; ++i) {
    float diameter = max(voxel, 2.0 * aperture * t);
    float mip = clamp(log2(diameter / voxel), 0.0, max_mip);
    // The colour's alpha is the coverage, equal to the occupancy at every level the
    // voxelizer builds: one filtered read gives both.
    vec4 voxel_sample = textureLod(s_voxel_colors_filtered, voxel_uvw(origin + direction * t), mip);
    float a = voxel_sample.a;
    vec3 c = voxel_sample.rgb;
    light += (1.0 - occlusion) * a * c / (1.0 + t * light_falloff);
    occlusion += (1.0 - occlusion) * a / (1.0 + t * occlusion_falloff);
    t += max(diameter * 0.5, voxel * 0.5);
  }
  return vec4(light, clamp(occlusion, 0.0, 1.0));
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  float depth = texelFetch(sTextureDepth, p, 0).r;
  if (depth >= 1.0 || !voxel_box_valid()) {
    imageStore(imTargetLighting, p, vec4(0.0));
    imageStore(imTargetOcclusion, p, vec4(1.0));
    imageStore(imDebug, p, vec4(0.0, 0.0, 0.0, 1.0));
    return;
  }
  vec3 world = dispatch_world_position(p, depth);
  vec3 normal = unpack_gbuffer_normal(texelFetch(imNormalMaterial, p, 0).r);
  uvec4 material = texelFetch(imMetalnessRoughnessMaterialTags, p, 0);
  float roughness = clamp(float(material.y) / 65535.0, 0.02, 1.0);
  vec3 camera = (deferred_params.world * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
  vec3 view = normalize(camera - world);

  vec3 extent = voxel_box_extent();
  float range = vx.voxel1.z > 0.0 ? vx.voxel1.z : length(extent);
  range *= vx.voxel1.y > 0.0 ? vx.voxel1.y : 1.0;
  vec3 origin = world + normal * voxel_size();

  // The hemisphere: the normal and four cones 45 degrees off it.
  vec3 helper = abs(normal.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 tangent = normalize(cross(helper, normal));
  vec3 bitangent = cross(normal, tangent);
  vec4 diffuse = cone_trace(origin, normal, VX_DIFFUSE_APERTURE, range) * 0.25;
  const float side = 0.70710678;
  diffuse += cone_trace(origin, normalize(normal * side + tangent * side), VX_DIFFUSE_APERTURE, range) * 0.1875;
  diffuse += cone_trace(origin, normalize(normal * side - tangent * side), VX_DIFFUSE_APERTURE, range) * 0.1875;
  diffuse += cone_trace(origin, normalize(normal * side + bitangent * side), VX_DIFFUSE_APERTURE, range) * 0.1875;
  diffuse += cone_trace(origin, normalize(normal * side - bitangent * side), VX_DIFFUSE_APERTURE, range) * 0.1875;

  vec3 mirror = reflect(-view, normal);
  vec4 specular = cone_trace(origin, mirror, clamp(roughness, 0.05, 1.0), range);

  vec3 light = vec3(0.0);
  if (vx.diffuse != 0) light += diffuse.rgb;
  if (vx.specular != 0) light += specular.rgb;
  // The light goes to the current target without a resolve: nothing that is not
  // finite may reach it.
  if (any(isnan(light)) || any(isinf(light))) light = vec3(0.0);
  vec4 visibility = vec4(1.0 - diffuse.a, 1.0 - specular.a, 1.0, 1.0);
  imageStore(imTargetLighting, p, vec4(max(light, vec3(0.0)), 1.0));
  imageStore(imTargetOcclusion, p, visibility);
  imageStore(imDebug, p, vec4(clamp(light, vec3(0.0), vec3(1.0)), 1.0));
}
