// GPU hash map: an open hash table in storage buffers.
//
// Key buffer: a 16-byte header followed by 8 bytes per slot.
//   header word 0  capacity (slots)
//   header word 1  capacity - 1 when the capacity is a power of two (then the hash
//                  is masked), else 0xFFFFFFFF (then it is taken modulo the capacity)
//   header word 2  keys inserted since setup (counted by hashmap_insert)
//   header word 3  insertions refused because every slot was taken
//   slot i         word 2i: the key; word 2i + 1: a second word the user may store
//                  with it. An empty slot holds 0xFFFFFFFF in both words, so the key
//                  0xFFFFFFFF cannot be stored.
// Value buffer (optional, the user's): 4 bytes per slot, indexed by the slot that
// hashmap_insert / hashmap_find return.
//
// Clearing (CPU side) fills the slots with 0xFFFFFFFF and leaves the header alone;
// the counters in header words 2 and 3 therefore count since setup.
//
// Two uses of this file:
// - Built with GPU_HASHMAP_MAIN_SETUP defined as main: the set-up entry writes the
//   header from "GPUHashMapSetupParamsBuffer" into "GPUHashMapHeaderBuffer".
// - Included by a shader that declares its key buffer and names it before the
//   include:
//       layout(std430) buffer HashMapKeysBuffer { uint words[]; } hash_keys;
//       #define HASHMAP_WORDS hash_keys.words
//       #include "hashmap.glsl"
//   which gives hashmap_insert(key, second word) and hashmap_find(key).
#ifndef HASHMAP_GLSL_INCLUDED
#define HASHMAP_GLSL_INCLUDED

#define HASHMAP_EMPTY 0xFFFFFFFFu
#define HASHMAP_HEADER_WORDS 4u
#define HASHMAP_NOT_FOUND 0xFFFFFFFFu

uint hashmap_hash(uint key) {
  // A 32-bit integer mix (good avalanche, cheap).
  key ^= key >> 16;
  key *= 0x7feb352du;
  key ^= key >> 15;
  key *= 0x846ca68bu;
  key ^= key >> 16;
  return key;
}

#ifdef GPU_HASHMAP_MAIN_SETUP
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std140) uniform GPUHashMapSetupParamsBuffer {
  uint capacity;
  uint reserved0;
  uint reserved1;
  uint reserved2;
} hashmap_setup;

layout(std430) buffer GPUHashMapHeaderBuffer {
  uint words[];
} hashmap_header;

void GPU_HASHMAP_MAIN_SETUP() {
  // The header's capacity never claims more slots than the buffer holds.
  const uint room = hashmap_header.words.length() >= HASHMAP_HEADER_WORDS
                        ? (uint(hashmap_header.words.length()) - HASHMAP_HEADER_WORDS) / 2u
                        : 0u;
  const uint capacity = min(hashmap_setup.capacity, room);
  if (hashmap_header.words.length() < HASHMAP_HEADER_WORDS) return;
  hashmap_header.words[0] = capacity;
  hashmap_header.words[1] = (capacity != 0u && (capacity & (capacity - 1u)) == 0u) ? capacity - 1u : HASHMAP_EMPTY;
  hashmap_header.words[2] = 0u;
  hashmap_header.words[3] = 0u;
}
#endif  // GPU_HASHMAP_MAIN_SETUP

#ifdef HASHMAP_WORDS
uint hashmap_first_slot(uint key) {
  const uint capacity = HASHMAP_WORDS[0];
  const uint mask = HASHMAP_WORDS[1];
  const uint h = hashmap_hash(key);
  return mask != HASHMAP_EMPTY ? (h & mask) : (h % max(capacity, 1u));
}

// Inserts the key (linear probing) and returns its slot, or HASHMAP_NOT_FOUND when
// the key is the empty marker or every slot is taken. An existing key keeps its slot;
// `second` is stored only by the insertion that took the slot.
uint hashmap_insert(uint key, uint second) {
  const uint capacity = HASHMAP_WORDS[0];
  if (key == HASHMAP_EMPTY || capacity == 0u) return HASHMAP_NOT_FOUND;
  uint slot = hashmap_first_slot(key);
  for (uint probe = 0u; probe < capacity; ++probe) {
    const uint word = HASHMAP_HEADER_WORDS + 2u * slot;
    const uint seen = atomicCompSwap(HASHMAP_WORDS[word], HASHMAP_EMPTY, key);
    if (seen == HASHMAP_EMPTY) {
      atomicExchange(HASHMAP_WORDS[word + 1u], second);
      atomicAdd(HASHMAP_WORDS[2], 1u);
      return slot;
    }
    if (seen == key) return slot;
    slot = (slot + 1u == capacity) ? 0u : slot + 1u;
  }
  atomicAdd(HASHMAP_WORDS[3], 1u);
  return HASHMAP_NOT_FOUND;
}

// The slot of the key, or HASHMAP_NOT_FOUND.
uint hashmap_find(uint key) {
  const uint capacity = HASHMAP_WORDS[0];
  if (key == HASHMAP_EMPTY || capacity == 0u) return HASHMAP_NOT_FOUND;
  uint slot = hashmap_first_slot(key);
  for (uint probe = 0u; probe < capacity; ++probe) {
    const uint seen = HASHMAP_WORDS[HASHMAP_HEADER_WORDS + 2u * slot];
    if (seen == key) return slot;
    if (seen == HASHMAP_EMPTY) return HASHMAP_NOT_FOUND;
    slot = (slot + 1u == capacity) ? 0u : slot + 1u;
  }
  return HASHMAP_NOT_FOUND;
}

// The second word stored with the key in `slot`.
uint hashmap_second(uint slot) { return HASHMAP_WORDS[HASHMAP_HEADER_WORDS + 2u * slot + 1u]; }
#endif  // HASHMAP_WORDS

#endif  // HASHMAP_GLSL_INCLUDED
