/*
 * Checks the 128-bit MurmurHash3 functions, first against the algorithm's published check value
 * and then for properties that value does not cover. These are the zero digest of empty input,
 * agreement of the unseeded function with seed 0, independence from the address of the data, and
 * the handling of a negative length or null data. Digests are compared as two 64-bit halves,
 * except in the published procedure, which needs them as bytes.
 */
#include "system/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Appends the 16-byte digest in little-endian order (h1 first), the byte form in
// which the algorithm's verification procedure feeds digests back in.
void append_digest(std::vector<uint8_t>& bytes, const uint64_t h[2]) {
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) {
      // Shifting takes the low byte first whatever the host's byte order: a half of 0x0102 gives
      // 02, 01, then six zeros.
      bytes.push_back(static_cast<uint8_t>(h[half] >> (8 * i)));
    }
  }
}

TEST(MurmurHash3, EmptyInputWithSeedZeroIsZero) {
  const uint8_t byte = 0xAB;
  const void* keys[] = {nullptr, &byte};
  for (const void* key : keys) {
    // Nonzero start values, so that zeros afterwards show the function wrote both halves.
    uint64_t out[2] = {1, 2};
    murmurhash3_x64_128(key, 0, out);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
  }
}

// The published verification procedure of the algorithm: hash the keys {}, {0},
// {0, 1}, ..., {0, ..., 254} with seed 256 - length, hash the concatenated digests
// with seed 0, and read the first four bytes of that digest little-endian.
TEST(MurmurHash3, PublishedVerificationValue) {
  uint8_t key[256];
  std::vector<uint8_t> digests;
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    uint64_t h[2];
    // The length is i, so the byte just stored at key[i] is not hashed until the next round. The
    // first round hashes nothing with seed 256, the last 255 bytes with seed 1.
    murmurhash3_x64_128_seeded(key, i, static_cast<uint32_t>(256 - i), h);
    append_digest(digests, h);
  }
  ASSERT_EQ(digests.size(), 16u * 256u);

  uint64_t final_hash[2];
  murmurhash3_x64_128_seeded(digests.data(), static_cast<int32_t>(digests.size()), 0, final_hash);
  std::vector<uint8_t> final_bytes;
  append_digest(final_bytes, final_hash);
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
  // int would reach the sign bit.
  const uint32_t verification = static_cast<uint32_t>(final_bytes[0]) |
                                (static_cast<uint32_t>(final_bytes[1]) << 8) |
                                (static_cast<uint32_t>(final_bytes[2]) << 16) |
                                (static_cast<uint32_t>(final_bytes[3]) << 24);
  EXPECT_EQ(verification, 0x6384BA69u);
}

TEST(MurmurHash3, PublicFunctionIsSeedZero) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Lengths on both sides of the 16-byte block size: 15 is tail only, 16 one block without a tail,
  // 33 two blocks and one byte.
  for (int32_t len : {1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
    uint64_t a[2], b[2], seeded[2];
    murmurhash3_x64_128(data.data(), len, a);
    murmurhash3_x64_128_seeded(data.data(), len, 0, b);
    murmurhash3_x64_128_seeded(data.data(), len, 1, seeded);
    EXPECT_EQ(a[0], b[0]) << "len " << len;
    EXPECT_EQ(a[1], b[1]) << "len " << len;
    EXPECT_NE(a[0], seeded[0]) << "the seed must change the digest, len " << len;
  }
}

TEST(MurmurHash3, UnalignedInputGivesTheSameDigest) {
  std::vector<uint8_t> data(80);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i * 3);
  std::vector<uint8_t> shifted(data.size() + 8);
  // Every shift within an 8-byte word. The 8 spare bytes leave room for the largest: 7 + 80 = 87
  // of 88.
  for (size_t offset = 1; offset < 8; ++offset) {
    std::memcpy(shifted.data() + offset, data.data(), data.size());
    for (int32_t len : {16, 37, 64, 80}) {
      uint64_t aligned[2], unaligned[2];
      murmurhash3_x64_128(data.data(), len, aligned);
      murmurhash3_x64_128(shifted.data() + offset, len, unaligned);
      EXPECT_EQ(aligned[0], unaligned[0]) << "offset " << offset << " len " << len;
      EXPECT_EQ(aligned[1], unaligned[1]) << "offset " << offset << " len " << len;
    }
  }
}

TEST(MurmurHash3, InvalidLengthOrNullDataHashesAsEmpty) {
  const uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    const void* key;
    int32_t len;
  };
  // A negative length with readable data, and a null pointer with a length of one whole block;
  // both must give the zero digest of empty input with seed 0.
  const Case cases[] = {{data, -1}, {data, -1000}, {nullptr, 16}};
  for (const Case& c : cases) {
    uint64_t out[2] = {7, 7};
    murmurhash3_x64_128(c.key, c.len, out);
    EXPECT_EQ(out[0], 0u) << "len " << c.len;
    EXPECT_EQ(out[1], 0u) << "len " << c.len;
  }
}

}  // namespace
