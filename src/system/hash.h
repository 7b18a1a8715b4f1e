// MurmurHash3, x64 128-bit variant: the program's own non-table hash. The shader
// cache keys compiled shaders with it, so its output must never change.
#pragma once

#include <cstdint>

// Hash of len bytes at key with seed 0: out[0] = h1, out[1] = h2. Blocks are read
// little-endian whatever the host, so digests are the same on every machine.
// A negative length, or a null key with a positive length, is logged and hashed
// as zero bytes.
void murmurhash3_x64_128(const void* key, int32_t len, uint64_t out[2]);

// The same function with an explicit seed (the seed-0 form above is the one the
// program uses; this one exists for the algorithm's own verification).
void murmurhash3_x64_128_seeded(const void* key, int32_t len, uint32_t seed, uint64_t out[2]);
