// Along path: live particles follow the path the node sampled from its keyed
// transforms (samples_per_second samples per second of path time, rows 0 to 2 of
// each sample's matrix, read through the transforms buffer's device address).
// A particle of age a is at path time a x "Velocity": every step it is carried by
// the path's movement over that step, and pulled onto the path point itself by
// "Attraction" x the running factor (1: exactly on the path). Without samples (no
// device address) nothing happens.
#ifndef ALONG_PATH_INL
#define ALONG_PATH_INL

#extension GL_EXT_buffer_reference_uvec2 : require

layout(buffer_reference, scalar, buffer_reference_align = 16) readonly buffer ParticlePathSamples {
  vec4 rows[];
};

struct ParticleModifierAlongPath_Params {
  float velocity;
  float attraction;
  float samples_per_second;
  int sample_count;
  uvec2 transforms_address;  // the 64-bit device address, low word first
};

// The path point (the sample translations, linear between samples) at path time s.
vec3 prt_path_point(ParticlePathSamples samples, int count, float per_second, float s) {
  const float x = clamp(s * per_second, 0.0, float(count - 1));
  const int i0 = int(floor(x));
  const int i1 = min(i0 + 1, count - 1);
  const vec3 a = vec3(samples.rows[3 * i0].w, samples.rows[3 * i0 + 1].w, samples.rows[3 * i0 + 2].w);
  const vec3 b = vec3(samples.rows[3 * i1].w, samples.rows[3 * i1 + 1].w, samples.rows[3 * i1 + 2].w);
  return mix(a, b, x - float(i0));
}

void particle_modifier_along_path(ParticleModifierAlongPath_Params params, ModifierFactor mf,
                                  ParticleLifecycleParams lp, inout Particle p, uint id) {
  const int count = min(params.sample_count, 1024);
  if (count <= 0 || (params.transforms_address.x == 0u && params.transforms_address.y == 0u)) {
    return;
  }
  ParticlePathSamples samples = ParticlePathSamples(params.transforms_address);
  const float now = p.age * params.velocity;
  const float before = max(p.age - lp.time_step, 0.0) * params.velocity;
  const vec3 here = prt_path_point(samples, count, params.samples_per_second, now);
  const vec3 carried = p.pos + here - prt_path_point(samples, count, params.samples_per_second, before);
  p.pos = mix(carried, here, clamp(params.attraction * mf.factor, 0.0, 1.0));
}

#endif
