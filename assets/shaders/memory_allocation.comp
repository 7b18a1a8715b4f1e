// GPU-side memory allocator: places the attributes and triangle lists of one
// GPU-generated geometry in the shared data buffer ("GPUOnlyMemoryAllocator::Data").
//
// One dispatch of one invocation per allocation; the CPU resets the state every
// frame, so everything placed lives for one frame.
//
// GPUOnlyMemoryAllocatorInfoBuffer (16 bytes):
//   word 0  words of the data buffer handed out this frame (the CPU sets 0)
//   word 1  allocations placed this frame (the CPU sets 0)
//   word 2  capacity of the data buffer in 32-bit words (the CPU writes it with the
//           reset; a buffer lowered to the device's storage range has the lowered size)
//   word 3  allocations refused this frame for lack of space (the CPU sets 0, reads
//           the value back a few frames later and logs it)
//
// GeometryInformationBuffer: the geometry's 432-byte record. Read: vertex count
// (word 0), surface count (word 1), card count (word 3), per built-in slot the
// stride in words (word 13 + 4 x slot) and the triangle count of each surface (word
// 44 + surface). Written on success:
//   word 12 + 4 x slot   offset of the slot's data in words (present slots only)
//   word 4               offset of the first surface's indices in words; the
//                        surfaces' triangles follow one another (3 words each)
//   word 5               1: placed in the shared data buffer
// On failure word 5 is 2 and the vertex count and every triangle count are set to 0,
// so whatever draws or transforms the geometry does nothing this frame instead of
// reading or writing past the buffer.
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430) buffer GPUOnlyMemoryAllocatorInfoBuffer {
  uint used_words;
  uint placed;
  uint capacity_words;
  uint refused;
} allocator_info;

layout(std430) buffer GeometryInformationBuffer {
  uint words[];
} geometry_record;

const uint kSlotCount = 8u;
const uint kSlotsWord = 12u;
const uint kTrianglesWord = 44u;
const uint kMaxSurfaces = 64u;
const uint kIndexOffsetWord = 4u;
const uint kStatusWord = 5u;
const uint kStatusPlaced = 1u;
const uint kStatusRefused = 2u;
const uint kAlignWords = 16u;  // every block starts on 64 bytes

// n rounded up to a whole block; 0xFFFFFFFF (never fits) when that does not fit in 32 bits.
uint align_words(uint n) {
  if (n > 0xFFFFFFFFu - (kAlignWords - 1u)) return 0xFFFFFFFFu;
  return (n + (kAlignWords - 1u)) & ~(kAlignWords - 1u);
}

// a * b, or 0xFFFFFFFF when it does not fit in 32 bits.
uint mul_saturate(uint a, uint b) {
  if (a != 0u && b > 0xFFFFFFFFu / a) return 0xFFFFFFFFu;
  return a * b;
}

uint add_saturate(uint a, uint b) { return (b > 0xFFFFFFFFu - a) ? 0xFFFFFFFFu : a + b; }

void refuse() {
  atomicAdd(allocator_info.refused, 1u);
  geometry_record.words[kStatusWord] = kStatusRefused;
  geometry_record.words[0] = 0u;
  for (uint s = 0u; s < kMaxSurfaces; ++s) {
    geometry_record.words[kTrianglesWord + s] = 0u;
  }
}

void GPU_MEMORY_ALLOCATION_MAIN_ALLOCATE() {
  if (geometry_record.words.length() < kTrianglesWord + kMaxSurfaces) {
    atomicAdd(allocator_info.refused, 1u);
    return;
  }
  const uint vertices = geometry_record.words[0];
  const uint surfaces = min(geometry_record.words[1], kMaxSurfaces);
  const uint cards = max(geometry_record.words[3], 1u);
  const uint per_vertex_copies = mul_saturate(vertices, cards);

  // Sizes of the blocks: one per present slot, one for all triangle lists.
  uint slot_words[kSlotCount];
  uint total = 0u;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    const uint stride = geometry_record.words[kSlotsWord + 4u * slot + 1u];
    slot_words[slot] = align_words(mul_saturate(per_vertex_copies, stride));
    total = add_saturate(total, slot_words[slot]);
  }
  uint triangles = 0u;
  for (uint s = 0u; s < surfaces; ++s) {
    triangles = add_saturate(triangles, geometry_record.words[kTrianglesWord + s]);
  }
  const uint index_words = align_words(mul_saturate(triangles, 3u));
  total = add_saturate(total, index_words);

  // Take the space; a request that does not fit leaves the state untouched.
  const uint capacity = allocator_info.capacity_words;
  uint base = atomicAdd(allocator_info.used_words, 0u);
  for (;;) {
    if (total == 0xFFFFFFFFu || base > capacity || total > capacity - base) {
      refuse();
      return;
    }
    const uint seen = atomicCompSwap(allocator_info.used_words, base, base + total);
    if (seen == base) break;
    base = seen;
  }
  atomicAdd(allocator_info.placed, 1u);

  uint offset = base;
  for (uint slot = 0u; slot < kSlotCount; ++slot) {
    if (slot_words[slot] != 0u) {
      geometry_record.words[kSlotsWord + 4u * slot] = offset;
      offset += slot_words[slot];
    }
  }
  geometry_record.words[kIndexOffsetWord] = offset;
  geometry_record.words[kStatusWord] = kStatusPlaced;
}
