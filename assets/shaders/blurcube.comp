#version 460
// Prefilters one face of one mip of a cube map from the cube's mip 0: every texel of
// the target face gathers the source around its direction with a GGX lobe of the
// mip's roughness, weighted by the cosine to the lobe's centre. The program is built
// with CUBE_FORMAT, the storage format of the cube's texels.

#ifndef CUBE_FORMAT
#define CUBE_FORMAT rgba16f
#endif

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform FilterCubemapParamsBuffer {
  float face;         // the target face as a float
  float roughness;    // roughness of the target mip
  float one;
  float unused;
  int face_index;     // the target face, 0..5: +x, -x, +y, -y, +z, -z
  float epsilon;
  float source_mip;   // the level below the target
  uint target_size;   // texels per side of the target mip
} params;

uniform samplerCube sSourceCubemapMip;
layout(CUBE_FORMAT) writeonly uniform image2D imTarget;

const float kPi = 3.14159265358979;
const uint kSamples = 64u;

vec3 face_direction(int face, vec2 uv) {
  // uv in [-1, 1], texel rows top first
  switch (face) {
    case 0: return vec3(1.0, -uv.y, -uv.x);
    case 1: return vec3(-1.0, -uv.y, uv.x);
    case 2: return vec3(uv.x, 1.0, uv.y);
    case 3: return vec3(uv.x, -1.0, -uv.y);
    case 4: return vec3(uv.x, -uv.y, 1.0);
    default: return vec3(-uv.x, -uv.y, -1.0);
  }
}

vec2 hammersley(uint i, uint n) {
  uint bits = bitfieldReverse(i);
  return vec2(float(i) / float(n), float(bits) * 2.3283064365386963e-10);
}

vec3 ggx_half_vector(vec2 xi, float alpha, vec3 n) {
  float phi = 2.0 * kPi * xi.x;
  float cos_theta = sqrt((1.0 - xi.y) / (1.0 + (alpha * alpha - 1.0) * xi.y));
  float sin_theta = sqrt(max(0.0, 1.0 - cos_theta * cos_theta));
  vec3 h = vec3(sin_theta * cos(phi), sin_theta * sin(phi), cos_theta);
  vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 tx = normalize(cross(up, n));
  vec3 ty = cross(n, tx);
  return normalize(tx * h.x + ty * h.y + n * h.z);
}

void main() {
  uvec2 texel = gl_GlobalInvocationID.xy;
  if (texel.x >= params.target_size || texel.y >= params.target_size) {
    return;
  }
  vec2 uv = (vec2(texel) + 0.5) / float(params.target_size) * 2.0 - 1.0;
  vec3 n = normalize(face_direction(params.face_index, uv));
  float roughness = clamp(params.roughness, 0.0, 1.0);
  float alpha = max(roughness * roughness, params.epsilon);

  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (uint i = 0u; i < kSamples; ++i) {
    vec3 h = ggx_half_vector(hammersley(i, kSamples), alpha, n);
    vec3 l = normalize(2.0 * dot(n, h) * h - n);
    float n_dot_l = dot(n, l);
    if (n_dot_l > 0.0) {
      sum += textureLod(sSourceCubemapMip, l, 0.0).rgb * n_dot_l;
      weight += n_dot_l;
    }
  }
  vec3 colour = weight > 0.0 ? sum / weight : textureLod(sSourceCubemapMip, n, 0.0).rgb;
  imageStore(imTarget, ivec2(texel), vec4(colour, params.one));
}
