// The geometry attractor: pulls every live particle toward the face it is
// attached to, among the faces of the surfaces first_surface .. first_surface +
// surface_count - 1 of the partition's transformed geometry.
//  - Face indices in the per-slot array are the face number + 1; 0 means "no
//    face". An index outside the source's current faces counts as no face.
//  - Search: a particle without a face, a particle just emitted (age 0, the slot
//    may have held another particle), and, each step, an attached particle with
//    probability "Reattach Probability" (from the slot and the per-frame seed)
//    look for the face whose closest point is nearest, within "Search
//    Distance". Up to 64 faces every face is looked at (the exact nearest);
//    beyond that 64 faces picked at random from the slot and the seed. Finding
//    nothing keeps the face the particle had.
//  - A face whose closest point is farther than "Search Distance" lets the
//    particle go (no face).
//  - Pull: the particle moves straight toward the closest point of its face by
//    strength x time step, where strength = "Strength" x s and the minimum
//    distance = "Min Distance" x m, with s = max(0, 1 + "Strength Modifier
//    Factor" x (factor - 1)) and m the same with "Min Distance Modifier Factor":
//    a scale of 0 ignores the running modifier factor, a factor of 1 leaves
//    the values alone. Closer than the minimum distance the move shrinks in
//    proportion to the distance (distance / minimum distance of it), so the
//    particle settles onto the face without overshooting; it never moves past
//    the closest point.
// With no source (first_surface -1, no surfaces) every particle loses its face
// and none moves.
#ifndef GEOMETRY_ATTRACTOR_INL
#define GEOMETRY_ATTRACTOR_INL

#include <shaders/geometry_partitioning/raytrace_commons.glsl>
#include <shaders/particles/modifiers/falloff_inl.comp>

// 48 bytes (std430).
struct ParticleModifierGeometryAttractorParams {
  float strength;                      // 0
  float strength_modifier_factor;      // 4
  float min_distance;                  // 8
  float min_distance_modifier_factor;  // 12
  float search_distance;               // 16
  int first_surface;                   // 20: -1 without a source
  int surface_count;                   // 24
  int seed;                            // 28: time x 100
  float reattach_probability;          // 32
  int pad0;                            // 36
  int pad1;                            // 40
  int nearest_face_buffer_size;        // 44
};

#define GEOMETRY_ATTRACTOR_SEARCH_FACES 64u

// The point of triangle abc closest to p.
vec3 prt_closest_point_on_triangle(vec3 p, vec3 a, vec3 b, vec3 c) {
  const vec3 ab = b - a;
  const vec3 ac = c - a;
  const vec3 ap = p - a;
  const float d1 = dot(ab, ap);
  const float d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return a;
  const vec3 bp = p - b;
  const float d3 = dot(ab, bp);
  const float d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return b;
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + ab * (d1 / (d1 - d3));
  const vec3 cp = p - c;
  const float d5 = dot(ab, cp);
  const float d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return c;
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + ac * (d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const float denom = va + vb + vc;
  if (!(abs(denom) > 1e-30)) return a;
  const float v = vb / denom;
  const float w = vc / denom;
  return a + ab * v + ac * w;
}

// The encoded face (face + 1) nearest to pos within the search distance, or 0.
uint prt_geometry_attractor_search(ParticleModifierGeometryAttractorParams params, uvec2 range, vec3 pos, uint h) {
  const bool every_face = range.y <= GEOMETRY_ATTRACTOR_SEARCH_FACES;
  const uint looks = min(range.y, GEOMETRY_ATTRACTOR_SEARCH_FACES);
  float best = params.search_distance;
  uint found = 0u;
  for (uint k = 0u; k < looks; ++k) {
    h = prt_modifier_hash(h + 0x9e3779b9u);
    const uint face = range.x + (every_face ? k : h % range.y);
    const TransformedTriangle t = transformed_triangle(face);
    if (!t.valid) continue;
    const float d = distance(pos, prt_closest_point_on_triangle(pos, t.p[0], t.p[1], t.p[2]));
    if (d <= best) {
      best = d;
      found = face + 1u;
    }
  }
  return found;
}

void particle_modifier_geometry_attractor(ParticleModifierGeometryAttractorParams params, ParticleLifecycleParams lp,
                                          ModifierFactor mf, inout Particle p, uint id, inout uint closest_face_idx) {
  const uvec2 range = transformed_surfaces_faces(params.first_surface, params.surface_count);
  if (range.y == 0u) {
    closest_face_idx = 0u;
    return;
  }
  const bool in_range = closest_face_idx != 0u && closest_face_idx - 1u >= range.x &&
                        closest_face_idx - 1u - range.x < range.y;
  uint face_idx = in_range ? closest_face_idx : 0u;
  const uint h = prt_modifier_hash(id * 0x85ebca6bu ^ prt_modifier_hash(uint(params.seed) + 0x632be5abu));
  const bool reattach = float(h >> 8) * (1.0 / 16777216.0) < params.reattach_probability;
  if (face_idx == 0u || p.age == 0.0 || reattach) {
    const uint found = prt_geometry_attractor_search(params, range, p.pos, h);
    face_idx = found != 0u ? found : face_idx;
  }
  closest_face_idx = face_idx;
  if (face_idx == 0u) return;

  const TransformedTriangle t = transformed_triangle(face_idx - 1u);
  if (!t.valid) {
    closest_face_idx = 0u;
    return;
  }
  const vec3 to_face = prt_closest_point_on_triangle(p.pos, t.p[0], t.p[1], t.p[2]) - p.pos;
  const float dist = length(to_face);
  if (dist > params.search_distance) {
    closest_face_idx = 0u;
    return;
  }
  const float strength = params.strength * max(0.0, 1.0 + params.strength_modifier_factor * (mf.factor - 1.0));
  const float min_distance =
      params.min_distance * max(0.0, 1.0 + params.min_distance_modifier_factor * (mf.factor - 1.0));
  float move = max(strength, 0.0) * lp.time_step;
  if (min_distance > 0.0 && dist < min_distance) move *= dist / min_distance;
  move = min(move, dist);
  if (dist > 1e-12) p.pos += to_face * (move / dist);
}

#endif
