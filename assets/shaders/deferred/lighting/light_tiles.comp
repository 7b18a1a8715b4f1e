// Sorts the screen into tiles for the tiled lighting passes. One workgroup per
// 16 x 16 tile: the view-depth bounds of its drawn pixels, then the lights whose
// reach meets the tile's box between those bounds (local lights: range and cone;
// directional and area lights reach every tile). A tile where nothing was drawn
// gets its lit pixels (0) written here and is not listed; every other tile is
// listed with its light mask (light_tiles.glsl): at the front when a light reaches
// it, at the back when none does (the ambient pass then writes its lit pixels and
// the lights pass never visits it). With LIGHT_TILES_ALL_LIT every drawn tile is
// listed as lit, so the lights pass visits them all (for comparisons).
//
// The software rasteriser runs both sides of every branch, so skipping work
// inside an invocation saves nothing there; leaving tiles out of the dispatches
// that follow does, and so does a tile's loop over only its own lights.
#version 450

#define LIGHT_TILE_LIST_WRITE 1
#include "lighting_common.glsl"
#include "light_records.glsl"
#include "light_tiles.glsl"

// Each invocation takes a 4 x 4 block of the tile's pixels, so the 16 invocations
// of a tile are as many as the lights they test: the software rasteriser runs the
// light test for every invocation, masked or not.
#define SORT_BLOCK 4
layout(local_size_x = LIGHT_TILE_SIZE / SORT_BLOCK, local_size_y = LIGHT_TILE_SIZE / SORT_BLOCK) in;

layout(rgba16f) uniform writeonly image2D imTarget;

// View depths are positive, so their bit patterns order as the floats do.
shared uint tile_near;
shared uint tile_far;
shared uint tile_lights;

// The view-space point of the picture's edge coordinates (x, y in pixels of the
// G-buffer, row 0 at the top) at view depth z, in world space.
vec3 tile_corner(vec2 edge, float z) {
  vec2 ndc = vec2(edge.x / lights_params.size.x * 2.0 - 1.0, 1.0 - edge.y / lights_params.size.y * 2.0);
  vec3 view = vec3(ndc.x * basic_params.frustum.z * z, ndc.y * basic_params.frustum.w * z, z);
  return (basic_params.world * vec4(view, 1.0)).xyz;
}

// Whether light i can light any point of the box [lo, hi]. Conservative: a light
// is left out only where its own shading gives exactly 0 (past its range, outside
// its cone).
bool light_reaches(int i, vec3 lo, vec3 hi) {
  if ((LIGHT.flags & LIGHT_LOCAL) == 0u || LIGHT.area != 0) {
    return true;
  }
  vec3 p = LIGHT.position.xyz;
  // The window of the falloff is 0 from the range on.
  float reach = max(LIGHT.range, 0.0) * 1.0001 + 1e-4;
  vec3 nearest = clamp(p, lo, hi) - p;
  if (dot(nearest, nearest) > reach * reach) {
    return false;
  }
  if ((LIGHT.flags & LIGHT_SPOT) == 0u || (LIGHT.flags & LIGHT_CUBE_FACE) != 0u) {
    return true;  // point lights and the faces of one: the range alone
  }
  // The box's bounding sphere against the cone: its centre's distance from the
  // cone's side (in the plane of the axis and the centre) bounds its distance
  // from the cone from below, for narrow and wide cones alike.
  vec3 centre = 0.5 * (lo + hi) - p;
  float radius = 0.5 * length(hi - lo);
  vec3 axis = LIGHT.direction.xyz;
  float along = dot(centre, axis);
  float across = length(centre - along * axis);
  float cos_cone = clamp(LIGHT.cone_cosine, -1.0, 1.0);
  float sin_cone = sqrt(max(1.0 - cos_cone * cos_cone, 0.0));
  return across * cos_cone - along * sin_cone <= radius * 1.0001 + 1e-4;
}

void main() {
  ivec2 size = imageSize(imTarget);
  ivec2 block = ivec2(gl_WorkGroupID.xy) * LIGHT_TILE_SIZE + ivec2(gl_LocalInvocationID.xy) * SORT_BLOCK;
  if (gl_LocalInvocationIndex == 0u) {
    tile_near = floatBitsToUint(1e30);
    tile_far = 0u;
    tile_lights = 0u;
  }
  barrier();
  // The stored depth bounds of the block's drawn pixels: view_depth is monotonic
  // in the stored depth (rounding included), so its bounds are the view depths of
  // those two, and the block converts two depths instead of sixteen.
  float nearest = 1.0;
  float farthest = -1.0;
  for (int y = 0; y < SORT_BLOCK; ++y) {
    for (int x = 0; x < SORT_BLOCK; ++x) {
      ivec2 pixel = block + ivec2(x, y);
      float depth = all(lessThan(pixel, size)) ? texelFetch(sDepth, min(pixel, size - 1), 0).r : 1.0;
      if (depth < 1.0) {
        nearest = min(nearest, depth);
        farthest = max(farthest, depth);
      }
    }
  }
  if (nearest <= farthest) {
    uint z0 = floatBitsToUint(max(view_depth(nearest), 0.0));
    uint z1 = floatBitsToUint(max(view_depth(farthest), 0.0));
    atomicMin(tile_near, min(z0, z1));
    atomicMax(tile_far, max(z0, z1));
  }
  barrier();
  bool drawn = tile_near <= tile_far;
  if (drawn) {
    // One light per invocation.
    int i = int(gl_LocalInvocationIndex);
    if (i < min(lights_params.light_count, 16)) {
      ivec2 origin = ivec2(gl_WorkGroupID.xy) * LIGHT_TILE_SIZE;
      vec2 lo_edge = vec2(origin);
      vec2 hi_edge = vec2(min(origin + LIGHT_TILE_SIZE, size));
      float z0 = uintBitsToFloat(tile_near);
      float z1 = uintBitsToFloat(tile_far);
      vec3 c[8] = vec3[8](tile_corner(lo_edge, z0), tile_corner(vec2(hi_edge.x, lo_edge.y), z0),
                          tile_corner(vec2(lo_edge.x, hi_edge.y), z0), tile_corner(hi_edge, z0),
                          tile_corner(lo_edge, z1), tile_corner(vec2(hi_edge.x, lo_edge.y), z1),
                          tile_corner(vec2(lo_edge.x, hi_edge.y), z1), tile_corner(hi_edge, z1));
      vec3 lo = c[0];
      vec3 hi = c[0];
      for (int k = 1; k < 8; ++k) {
        lo = min(lo, c[k]);
        hi = max(hi, c[k]);
      }
      if (light_reaches(i, lo, hi)) {
        atomicOr(tile_lights, 1u << uint(i));
      }
    }
  }
  barrier();
  if (!drawn) {
    for (int y = 0; y < SORT_BLOCK; ++y) {
      for (int x = 0; x < SORT_BLOCK; ++x) {
        ivec2 pixel = block + ivec2(x, y);
        if (all(lessThan(pixel, size))) {
          imageStore(imTarget, pixel, vec4(0.0));
        }
      }
    }
    return;
  }
  if (gl_LocalInvocationIndex == 0u) {
    atomicAdd(tile_list.drawn_groups[0], 1u);
#ifdef LIGHT_TILES_ALL_LIT
    bool lit = true;
#else
    bool lit = tile_lights != 0u;
#endif
    uint slot = lit ? atomicAdd(tile_list.groups[0], 1u)
                    : gl_NumWorkGroups.x * gl_NumWorkGroups.y - 1u - atomicAdd(tile_list.unlit, 1u);
    tile_list.tiles[slot] = uvec2(gl_WorkGroupID.x | (gl_WorkGroupID.y << 16), tile_lights);
  }
}
