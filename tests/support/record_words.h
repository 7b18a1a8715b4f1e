// Checking a packed GPU record word by word: the expected 32-bit words (a float
// compared bit for bit, or an int) and the byte ranges that must stay zero.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace testrecord {

struct Word {
  uint32_t offset = 0;
  bool is_float = true;
  float f = 0.0f;
  int32_t i = 0;
};
inline Word F(uint32_t offset, float value) { return {offset, true, value, 0}; }
inline Word I(uint32_t offset, int32_t value) { return {offset, false, 0.0f, value}; }
// Three consecutive floats.
inline std::vector<Word> F3(uint32_t offset, float x, float y, float z) {
  return {F(offset, x), F(offset + 4, y), F(offset + 8, z)};
}
inline std::vector<Word> concat(std::initializer_list<std::vector<Word>> parts) {
  std::vector<Word> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// [begin, end) byte ranges.
using ZeroRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// Every word as expected and every byte of the ranges zero (a range is checked
// up to the record's end).
inline void expect_words(std::span<const uint8_t> bytes, const std::vector<Word>& words, const ZeroRanges& zeros) {
  for (const Word& w : words) {
    ASSERT_LE(w.offset + 4, bytes.size()) << w.offset;
    if (w.is_float) {
      float f;
      std::memcpy(&f, bytes.data() + w.offset, 4);
      EXPECT_EQ(f, w.f) << "float at " << w.offset;
    } else {
      int32_t i;
      std::memcpy(&i, bytes.data() + w.offset, 4);
      EXPECT_EQ(i, w.i) << "int at " << w.offset;
    }
  }
  for (const auto& [begin, end] : zeros) {
    for (uint32_t b = begin; b < end && b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0) << "byte " << b;
  }
}

}  // namespace testrecord
