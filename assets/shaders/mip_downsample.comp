#version 460
// Single-pass mip chain: every work group reduces a 64 x 64 tile of mip 0 down to
// one texel of mip 6 (mips 1 to 6 of its tile); the last group to finish then
// builds every level below mip 6 from it. Each texel of level L is the average of
// the 2 x 2 texels of level L - 1 below it; a level is half the size of the one
// above it, rounded down (odd last rows and columns are dropped), and at least
// one texel (a side of one texel is averaged with itself).
//
// MIP_OUTPUT_FORMAT is the storage format of the texture (rgba8, rgba16f, r8,
// r16f). Up to MIP_MAX_LEVELS levels below mip 0 are written; "imgDst" element i
// is mip i + 1, and elements past the texture's last mip repeat it (never written).

#ifndef MIP_OUTPUT_FORMAT
#define MIP_OUTPUT_FORMAT rgba8
#endif
#define MIP_MAX_LEVELS 14

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(std140) uniform MipConstants {
  uint mips;               // levels of the texture, mip 0 included
  uint numWorkGroups;      // groups of the dispatch
  uvec2 workGroupOffset;   // added to the group id
  vec2 invInputSize;       // 1 / size of mip 0
};

layout(std430) coherent buffer MipAtomicBuffer {
  uint counter;  // groups finished so far; the last group sets it back to 0
};

uniform sampler2D imgSrc;
layout(MIP_OUTPUT_FORMAT) uniform coherent image2D imgDst[MIP_MAX_LEVELS];

shared vec4 tile[16][16];
shared uint lastGroup;

// Arrays of storage images are indexed with constants only.
#define MIP_CASE(n) case n: imageStore(imgDst[n - 1], p, v); break;
void storeLevel(int level, ivec2 p, vec4 v) {
  switch (level) {
    MIP_CASE(1) MIP_CASE(2) MIP_CASE(3) MIP_CASE(4) MIP_CASE(5) MIP_CASE(6) MIP_CASE(7)
    MIP_CASE(8) MIP_CASE(9) MIP_CASE(10) MIP_CASE(11) MIP_CASE(12) MIP_CASE(13) MIP_CASE(14)
    default: break;
  }
}
#undef MIP_CASE

#define MIP_CASE(n) case n: return imageLoad(imgDst[n - 1], p);
vec4 loadLevel(int level, ivec2 p) {
  switch (level) {
    MIP_CASE(1) MIP_CASE(2) MIP_CASE(3) MIP_CASE(4) MIP_CASE(5) MIP_CASE(6) MIP_CASE(7)
    MIP_CASE(8) MIP_CASE(9) MIP_CASE(10) MIP_CASE(11) MIP_CASE(12) MIP_CASE(13) MIP_CASE(14)
    default: return vec4(0.0);
  }
}
#undef MIP_CASE

ivec2 levelSize(int level) {
  ivec2 size = textureSize(imgSrc, 0);
  return max(size >> level, ivec2(1));
}

// The offset of the second texel of a 2 x 2 average over `level`: 1, or 0 along a
// side that is one texel long (the texel is then counted twice).
ivec2 pairOffset(int level) { return ivec2(greaterThan(levelSize(level), ivec2(1))); }

bool inside(ivec2 p, ivec2 size) { return all(lessThan(p, size)); }

vec4 fetchSource(ivec2 p, ivec2 size) { return texelFetch(imgSrc, min(p, size - 1), 0); }

void main() {
  const int levels = int(min(mips, uint(MIP_MAX_LEVELS + 1)));
  const uint t = gl_LocalInvocationIndex;
  const ivec2 local = ivec2(t % 16u, t / 16u);
  const ivec2 group = ivec2(gl_WorkGroupID.xy + workGroupOffset);
  const ivec2 size0 = textureSize(imgSrc, 0);

  // Mips 1 and 2: each thread owns one texel of mip 2 of the tile and the 2 x 2
  // texels of mip 1 below it.
  const ivec2 p2 = group * 16 + local;
  vec4 v1[2][2];
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      const ivec2 p1 = p2 * 2 + ivec2(i, j);
      const ivec2 p0 = p1 * 2;
      const vec4 v = 0.25 * (fetchSource(p0, size0) + fetchSource(p0 + ivec2(1, 0), size0) +
                             fetchSource(p0 + ivec2(0, 1), size0) + fetchSource(p0 + ivec2(1, 1), size0));
      if (levels > 1 && inside(p1, levelSize(1))) {
        storeLevel(1, p1, v);
      }
      v1[j][i] = v;
    }
  }
  const ivec2 o1 = pairOffset(1);
  const vec4 v2 = 0.25 * (v1[0][0] + v1[0][o1.x] + v1[o1.y][0] + v1[o1.y][o1.x]);
  if (levels > 2 && inside(p2, levelSize(2))) {
    storeLevel(2, p2, v2);
  }
  tile[local.y][local.x] = v2;
  barrier();

  // Mips 3 to 6 inside the tile, through shared memory.
  for (int level = 3, n = 8; level <= 6; ++level, n >>= 1) {
    const bool inTile = local.x < n && local.y < n;
    vec4 v = vec4(0.0);
    if (inTile) {
      const ivec2 q = local * 2;
      const ivec2 o = q + pairOffset(level - 1);
      v = 0.25 * (tile[q.y][q.x] + tile[q.y][o.x] + tile[o.y][q.x] + tile[o.y][o.x]);
    }
    barrier();
    if (inTile) {
      tile[local.y][local.x] = v;
      const ivec2 p = group * n + local;
      if (levels > level && inside(p, levelSize(level))) {
        storeLevel(level, p, v);
      }
    }
    barrier();
  }

  if (levels <= 7) {
    return;
  }

  // Every group has written its texel of mip 6; the last one to arrive goes on.
  memoryBarrierImage();
  barrier();
  if (t == 0u) {
    lastGroup = atomicAdd(counter, 1u) == numWorkGroups - 1u ? 1u : 0u;
  }
  barrier();
  if (lastGroup == 0u) {
    return;
  }
  if (t == 0u) {
    counter = 0u;
  }
  memoryBarrierImage();

  for (int level = 7; level < levels; ++level) {
    const ivec2 size = levelSize(level);
    const uint count = uint(size.x * size.y);
    for (uint index = t; index < count; index += 256u) {
      const ivec2 p = ivec2(int(index % uint(size.x)), int(index / uint(size.x)));
      const ivec2 q = p * 2;
      const ivec2 o = q + pairOffset(level - 1);
      const vec4 v = 0.25 * (loadLevel(level - 1, q) + loadLevel(level - 1, ivec2(o.x, q.y)) +
                             loadLevel(level - 1, ivec2(q.x, o.y)) + loadLevel(level - 1, o));
      storeLevel(level, p, v);
    }
    memoryBarrierImage();
    barrier();
  }
}
