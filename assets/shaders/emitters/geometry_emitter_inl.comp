// The geometry emitter's record and emission. Included once per geometry emitter
// of a program (through "#include_multiple"): the record and the helpers are
// guarded and appear once; the emit function below the guard is defined again
// for every emitter under the name PARTICLE_EMITTER_GEOMETRY_EMIT_NAME, and calls
// that emitter's own factor chain PARTICLE_EMITTER_GEOMETRY_EMIT_EVALUATE_MODIFIER_NAME
// (both macros are set by the emitter's params template around the include).
//
// How a new particle is placed, for a slot that claimed one unit of the budget:
//  - Faces: the faces of the surfaces first_surface .. first_surface +
//    surface_count - 1 of the partition's transformed geometry. A candidate is a
//    face chosen uniformly by face (every face equally likely, whatever its
//    area; there is no per-frame area table to draw from) and a point chosen
//    uniformly on that face.
//  - "surface distance": the point is moved that far along the face's geometric
//    normal (the normal of its winding).
//  - "Area Constrained": the candidate is kept with the probability of the
//    region weight at the moved point: 1 at "Position", falling to 0 at the
//    ellipsoid of extent "Radius" by the falloff (linear, quadratic,
//    smoothstep), 0 outside it; "Inverse Falloff" uses 1 - weight (emission
//    outside the region). Off: weight 1.
//  - Modifier factor: the emitter's factor chain runs at the moved point, on a
//    factor starting at 1, or with "transfer alpha to modifier factor" at the
//    surface's vertex-colour alpha interpolated at the point; identity
//    coordinate systems. The chain sees the candidate as its vertex: `vtx_input`
//    holds the moved point and the surface's interpolated normal there (UV 0),
//    `modifier_instance_index` the slot being filled; the lifecycle program's
//    `vtx_input` is given back afterwards. The running factor of the lifecycle
//    program belongs to the dead slot and is not used. The candidate is kept
//    with the probability weight x factor (factor clamped to 0..1): a factor of
//    0 emits nothing there.
//  - Up to 16 candidates are tried; when none is kept, the claimed unit is lost
//    (the slot stays dead), so a small region or a sparse factor emits fewer
//    particles than the budget.
//  - The random numbers of a claim come from the slot, the value of `pending`
//    it received (unique per claim in a step), "seed" and the frame counter.
//  - The new particle: at the kept point, no velocity, "color", lifetime
//    "lifetime" shortened by up to "lifetime randomness" of itself.
// With no source (first_surface -1 or no surfaces) or no faces nothing is emitted.
#ifndef GEOMETRY_EMITTER_INL_COMMON
#define GEOMETRY_EMITTER_INL_COMMON

#include <shaders/geometry_partitioning/raytrace_commons.glsl>
#include <shaders/particles/modifiers/falloff_inl.comp>

struct ParticleEmitterGeometry_Params {
  int area_constrained;                   // 0
  int pad0;                               // 4
  int pad1;                               // 8
  int pad2;                               // 12
  vec3 position;                          // 16
  int falloff;                            // 28: 0 linear, 1 quadratic, 2 smoothstep
  vec3 radius;                            // 32
  int inverse_falloff;                    // 44
  vec4 color;                             // 48
  float lifetime;                         // 64
  float lifetime_randomness;              // 68
  float emission_count;                   // 72
  float seed;                             // 76
  float surface_distance;                 // 80
  int pending;                            // 84
  int first_surface;                      // 88
  int surface_count;                      // 92
  int transfer_alpha_to_modifier_factor;  // 96
};

#define GEOMETRY_EMITTER_CANDIDATES 16

// Four numbers in [0, 1) from a running hash state.
vec4 prt_geometry_emitter_random(inout uint h) {
  vec4 r;
  for (int i = 0; i < 4; ++i) {
    h = prt_modifier_hash(h + 0x9e3779b9u);
    r[i] = float(h >> 8) * (1.0 / 16777216.0);
  }
  return r;
}

uint prt_geometry_emitter_seed(uint id, int pending, float seed, int frame) {
  return prt_modifier_hash(id * 0x85ebca6bu ^ prt_modifier_hash(uint(pending) * 0xc2b2ae35u) ^
                           floatBitsToUint(seed) ^ prt_modifier_hash(uint(frame) + 0x632be5abu));
}

#endif

void PARTICLE_EMITTER_GEOMETRY_EMIT_NAME(ParticleEmitterGeometry_Params params, ModifierFactor slot_factor,
                                         inout Particle p, uint id, int pending) {
  const uvec2 range = transformed_surfaces_faces(params.first_surface, params.surface_count);
  if (range.y == 0u) return;
  uint h = prt_geometry_emitter_seed(id, pending, params.seed, globals.frame);
  for (int candidate = 0; candidate < GEOMETRY_EMITTER_CANDIDATES; ++candidate) {
    const vec4 r = prt_geometry_emitter_random(h);
    const uint face = range.x + min(uint(r.x * float(range.y)), range.y - 1u);
    const TransformedTriangle t = transformed_triangle(face);
    if (!t.valid) continue;
    const vec2 at = transformed_triangle_sample(r.yz);
    const vec3 pos = transformed_triangle_point(t, at) + transformed_triangle_normal(t) * params.surface_distance;

    float weight = 1.0;
    if (params.area_constrained != 0) {
      weight = prt_falloff_weight(prt_region_distance(pos, params.position, params.radius), params.falloff,
                                  params.inverse_falloff);
    }
    ModifierFactor factor;
    factor.position = pos;
    factor.factor = params.transfer_alpha_to_modifier_factor != 0 ? transformed_triangle_color(t, at).a : 1.0;
    const VertexInput slot_input = vtx_input;
    vtx_input.pos = vec4(pos, 1.0);
    vtx_input.normal = transformed_triangle_shading_normal(t, at);
    vtx_input.uv0 = vec2(0.0);
    factor = PARTICLE_EMITTER_GEOMETRY_EMIT_EVALUATE_MODIFIER_NAME(factor);
    vtx_input = slot_input;
    if (!(r.w < weight * clamp(factor.factor, 0.0, 1.0))) continue;

    prt_emit(p, pos, vec3(0.0), params.color);
    const float spread = prt_geometry_emitter_random(h).x;
    const float lifetime = max(0.0, params.lifetime * (1.0 - params.lifetime_randomness * spread));
    prt_set_lifetime(p, lifetime, prt_lifecycle.max_lifetime);
    return;
  }
}
